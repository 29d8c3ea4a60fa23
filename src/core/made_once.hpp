// A value made once in the process on first use, through call_once rather than a guarded
// static: a fork() while a thread of the parent makes it leaves a guarded static's guard taken
// for good in the child, where call_once starts again. After the first use a read is one load.
#pragma once

#include <atomic>
#include <mutex>

namespace tarnwick::core {

template <class T>
class MadeOnce {
 public:
  // The value, made by `make()` (a pointer never freed) on the first call.
  template <class Make>
  T* get(Make make) {
    if (T* made = value_.load(std::memory_order_acquire)) return made;
    std::call_once(once_, [&] { value_.store(make(), std::memory_order_release); });
    return value_.load(std::memory_order_acquire);
  }

 private:
  std::atomic<T*> value_{nullptr};
  std::once_flag once_;
};

}  // namespace tarnwick::core
