// A completion token for an operation that continues the work of the code that starts it.
//
// When an operation can complete at once (a read that finds bytes waiting, a write that fits
// the socket's buffer), Asio queues its completion. Unless the handler says it continues the
// current one, it goes to the shared queue and wakes another worker, which then takes the
// connection over: a thread hand-off, and a cold cache, per chunk. Marked as a continuation it
// stays on the thread that started it and runs as soon as that thread's current handler
// returns. Composed operations (Asio's writes, Beast's reads and writes) pass the mark on to
// every step.
//
// `co_await socket.async_read_some(buffer, core::continued)`, or wrapped in redirect_error.
// Everything else about the inner token (its executor, cancellation slot, allocator) is kept.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::core {

template <class Token>
struct continued_t {
  Token token;
};

inline constexpr continued_t<boost::asio::use_awaitable_t<>> continued{};

namespace continued_detail {

template <class Inner>
struct Handler {
  Inner inner;

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(inner)(std::forward<Args>(args)...);
  }

  // Asio's customisation point, found by argument-dependent lookup.
  friend bool asio_handler_is_continuation(Handler*) { return true; }
};

}  // namespace continued_detail

}  // namespace tarnwick::core

namespace boost::asio {

template <class Token, class Signature>
struct async_result<tarnwick::core::continued_t<Token>, Signature> {
  using return_type = typename async_result<Token, Signature>::return_type;

  template <class Initiation>
  struct init_wrapper {
    Initiation initiation;

    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) {
      using Wrapped = tarnwick::core::continued_detail::Handler<std::decay_t<Handler>>;
      std::move(initiation)(Wrapped{std::forward<Handler>(handler)}, std::forward<Args>(args)...);
    }
  };

  template <class Initiation, class RawToken, class... Args>
  static return_type initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    using Wrapper = init_wrapper<std::decay_t<Initiation>>;
    return async_initiate<Token, Signature>(Wrapper{std::forward<Initiation>(initiation)}, token.token,
                                            std::forward<Args>(args)...);
  }
};

template <template <class, class> class Associator, class Inner, class DefaultCandidate>
struct associator<Associator, tarnwick::core::continued_detail::Handler<Inner>, DefaultCandidate>
    : Associator<Inner, DefaultCandidate> {
  static typename Associator<Inner, DefaultCandidate>::type get(
      const tarnwick::core::continued_detail::Handler<Inner>& h) noexcept {
    return Associator<Inner, DefaultCandidate>::get(h.inner);
  }
  static auto get(const tarnwick::core::continued_detail::Handler<Inner>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Inner, DefaultCandidate>::get(h.inner, c)) {
    return Associator<Inner, DefaultCandidate>::get(h.inner, c);
  }
};

}  // namespace boost::asio
