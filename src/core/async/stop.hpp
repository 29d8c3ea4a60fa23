// A one-shot stop signal: triggered once, observed by any number of waiters.
#pragma once

#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/waiters.hpp"

namespace tarnwick::core {

// Copies share one signal. Waiting honours Asio cancellation.
class StopSignal {
 public:
  using Signature = void(async_detail::error_code);

  StopSignal();

  // Triggers the signal; true for the call that triggered it, false if it already was.
  bool trigger();
  bool triggered() const;

  // Completes once the signal is triggered (at once when it already is).
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) {
    return boost::asio::async_initiate<Token, Signature>(Initiate{state_}, token);
  }

 private:
  struct State;
  struct Initiate {
    std::shared_ptr<State> state;
    template <class Handler>
    void operator()(Handler&& handler) const {
      auto ex = async_detail::executor_of(handler);
      start(std::move(ex), std::forward<Handler>(handler));
    }
    void start(boost::asio::any_io_executor ex, boost::asio::any_completion_handler<Signature> handler) const;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::core
