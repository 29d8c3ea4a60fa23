// One output type for every operation the binding drives: the runtime's driving and spawning
// machinery (a coroutine entry point, its completion and its task per output type) is then
// compiled once, not once per result type of every method in every file.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::python {

struct ErasedValueBase {
  virtual ~ErasedValueBase() = default;
};

template <class T>
struct ErasedValue final : ErasedValueBase {
  explicit ErasedValue(T&& v) : value(std::move(v)) {}
  T value;
};

using ErasedOutput = std::unique_ptr<ErasedValueBase>;

template <class T>
boost::asio::awaitable<ErasedOutput> erase_output(boost::asio::awaitable<T> op) {
  static_assert(!std::is_void_v<T>);
  T value = co_await std::move(op);
  co_return ErasedOutput(new ErasedValue<T>(std::move(value)));
}

// The value an erased output of `erase_output<T>` holds.
template <class T>
T take_erased(ErasedOutput& out) {
  return std::move(static_cast<ErasedValue<T>&>(*out).value);
}

}  // namespace tarnwick::python
