// What a piece of work ended with, carried to the coroutine that awaits it on another turn: its
// value, or the exception that ended it, to be rethrown there (dropped, it would leave the
// awaiter suspended for good).
#pragma once

#include <cxxabi.h>

#include <exception>
#include <optional>

namespace tarnwick::edges {

template <class T>
struct Captured {
  std::exception_ptr failure;
  std::optional<T> value;
};

// Runs `work` and keeps what it ended with. A forced unwind (the thread is being ended) goes on.
template <class T, class F>
Captured<T> capture(F& work) {
  Captured<T> out;
  try {
    out.value.emplace(work());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    out.failure = std::current_exception();
  }
  return out;
}

}  // namespace tarnwick::edges
