// The waiting machinery shared by the asynchronous primitives: a queue of parked
// completion handlers, each removable again through its Asio cancellation slot.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <variant>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwick::core {

// Called once, with no lock of the primitive held, when a polled operation may be ready:
// the poller then polls again. A poll that answers pending keeps the latest waker only.
using Waker = std::move_only_function<void()>;

}  // namespace tarnwick::core

namespace tarnwick::core::async_detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Completions gathered while a primitive's mutex is held and delivered once it is
// released, each on its handler's own executor: a waiter is never resumed inside the
// notifier's lock or on the notifier's stack.
class Deliveries {
 public:
  Deliveries() = default;
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;
  ~Deliveries() {
    for (auto& f : items_) f();
  }

  template <class Handler, class... Args>
  void add(asio::any_io_executor ex, Handler h, Args... args) {
    items_.emplace_back([ex = std::move(ex), h = std::move(h), ... args = std::move(args)]() mutable {
      asio::post(ex, Bound<Handler, Args...>(std::move(h), std::move(args)...));
    });
  }
  // A plain call, made once the lock is released (a waker).
  void call(Waker waker) {
    if (waker) items_.push_back(std::move(waker));
  }
  // For a waiter taken out of its queue.
  template <class W, class... Args>
  void add(const std::shared_ptr<W>& w, Args... args) {
    add(std::move(w->executor), std::move(w->handler), std::move(args)...);
  }

 private:
  template <class Handler, class... Args>
  struct Bound {
    // A type-erased handler looks copyable to generic code but is not: keep copies out.
    Bound(Handler h, Args... a) : handler(std::move(h)), args(std::move(a)...) {}
    Bound(Bound&&) = default;
    Bound(const Bound&) = delete;
    Handler handler;
    std::tuple<Args...> args;
    void operator()() { std::apply(std::move(handler), std::move(args)); }
  };
  std::vector<std::move_only_function<void()>> items_;
};

// One parked operation. `queued` is true while it sits in its queue; whoever takes it
// out (a grant or a cancellation) clears it under the owner's mutex, so exactly one of
// them completes the handler.
template <class Signature, class Payload = std::monostate>
struct Waiter {
  asio::any_io_executor executor;  // where the completion is posted
  asio::any_completion_handler<Signature> handler;
  Payload payload{};
  bool queued = true;
};

// The cancellation handler put into a parked operation's slot. It may outlive the
// operation (the slot is reused by the next operation of the same coroutine); it then
// finds the waiter no longer queued and does nothing.
template <class Owner, class W>
struct CancelParked {
  std::shared_ptr<Owner> owner;
  std::shared_ptr<W> waiter;
  void operator()(asio::cancellation_type type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none) {
      owner->cancel(waiter);
    }
  }
};

// Parks `handler` at the back of `queue` (the owner's mutex is held) and wires its
// cancellation slot to `owner->cancel(waiter)`.
template <class Owner, class W>
std::shared_ptr<W> park(const std::shared_ptr<Owner>& owner, std::deque<std::shared_ptr<W>>& queue,
                        asio::any_io_executor executor, decltype(W::handler) handler,
                        decltype(W::payload) payload = {}) {
  // Built in place: in Boost 1.81 the move assignment of any_completion_handler recurses
  // without end, so a handler is only ever move-constructed.
  auto w = std::make_shared<W>(W{std::move(executor), std::move(handler), std::move(payload)});
  auto slot = asio::get_associated_cancellation_slot(w->handler);
  if (slot.is_connected()) slot.template emplace<CancelParked<Owner, W>>(owner, w);
  queue.push_back(w);
  return w;
}

// Removes a waiter from its queue (mutex held); false when it had already left.
template <class W>
bool unpark(std::deque<std::shared_ptr<W>>& queue, const std::shared_ptr<W>& w) {
  if (!w->queued) return false;
  w->queued = false;
  queue.erase(std::remove(queue.begin(), queue.end(), w), queue.end());
  return true;
}

// Takes the front waiter out of its queue (mutex held).
template <class W>
std::shared_ptr<W> pop(std::deque<std::shared_ptr<W>>& queue) {
  auto w = std::move(queue.front());
  queue.pop_front();
  w->queued = false;
  return w;
}

// The executor a handler completes on: its own, or the system executor.
template <class Handler>
asio::any_io_executor executor_of(const Handler& h) {
  return asio::any_io_executor(asio::get_associated_executor(h, asio::system_executor()));
}

inline error_code aborted() { return asio::error::operation_aborted; }

}  // namespace tarnwick::core::async_detail
