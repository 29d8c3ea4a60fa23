// What each process keeps of its own: a cache and the locks around it, a fetcher with its
// reactor. A child of fork() makes its own on first use. The parent's copy is kept there for
// good, never used, locked or destroyed: a thread or task of the parent may have held it
// mid-change at the fork, and its reactor's descriptors are shared with the parent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/fork_generation.hpp"

namespace tarnwick::core {

template <class T>
class PerProcess {
 public:
  // Makes this process's T. `inherited` is the copy of the nearest process this one descends
  // from (null in the first process), to seed from only through what never waits: a lock of
  // it may be held for good.
  using Make = std::function<std::unique_ptr<T>(T* inherited)>;

  // `first` serves the process that makes this, when given; `make` every later process.
  explicit PerProcess(Make make, std::unique_ptr<T> first = nullptr) : make_(std::move(make)) {
    if (first) node_.store(new Node{fork_generation(), std::move(first)}, std::memory_order_release);
  }
  ~PerProcess() {
    Node* n = node_.load(std::memory_order_acquire);
    if (n && n->generation == fork_generation()) delete n;  // an ancestor's copy is kept for good
  }
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  // This process's T, made on its first use here.
  T& get() {
    const std::uint64_t here = fork_generation();
    Node* n = node_.load(std::memory_order_acquire);
    while (!n || n->generation != here) {
      auto* fresh = new Node{here, make_(n ? n->value.get() : nullptr)};
      if (node_.compare_exchange_strong(n, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return *fresh->value;
      delete fresh;  // another thread of this process made one first: `n` is now that one
    }
    return *n->value;
  }

 private:
  struct Node {
    std::uint64_t generation;
    std::unique_ptr<T> value;
  };
  Make make_;
  std::atomic<Node*> node_{nullptr};
};

}  // namespace tarnwick::core
