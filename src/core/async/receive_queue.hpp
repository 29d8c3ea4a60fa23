// The receiving end of a channel shared by any number of readers, each served one receive
// at a time in arrival order: blocking readers, awaiting coroutines and polled readers
// (an event loop's step) all queue in the same line.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/channel.hpp"
#include "core/async/waiters.hpp"

namespace tarnwick::core {

// Shared by counted reference; when the last holder goes the channel is closed, so the
// producer's next send fails. The producer ends its stream with an in-band end value
// (`is_end`): the reader that takes it closes the channel and sees the end, and so does
// every later reader, at once.
//
// A reader's turn (`Step`) is held across exactly one receive: from the moment it reaches
// the front of the line until it takes a value or the end. Values are taken only by a poll,
// so a reader that gives up (drops its step) never takes one, and passes the turn on.
template <class T>
class ReceiveQueue {
 public:
  using Item = T;
  using IsEnd = bool (*)(const T&);
  using ReceiveSignature = void(async_detail::error_code, std::optional<T>);

  ReceiveQueue(Channel<T> channel, IsEnd is_end) : channel_(std::move(channel)), is_end_(is_end) {}
  ~ReceiveQueue() { channel_.close(); }
  ReceiveQueue(const ReceiveQueue&) = delete;
  ReceiveQueue& operator=(const ReceiveQueue&) = delete;

  // One receive. It joins the line on its first poll; dropping it leaves the line (handing
  // the turn to the next reader when it held it). A step answers once: poll it no more
  // after it answered a value or the end.
  class Step;

 private:
  struct Ticket {
    Waker waker;  // the reader's, while it waits behind another
  };

 public:
  class Step {
   public:
    explicit Step(std::shared_ptr<ReceiveQueue> queue) : queue_(std::move(queue)) {}
    Step(Step&&) noexcept = default;
    Step& operator=(Step&&) = delete;
    Step(const Step&) = delete;
    ~Step() { leave(); }

    // The value or the end when this step holds the turn and one is there; otherwise
    // pending, with `waker` kept (a null waker asks without being woken).
    Polled<T> poll(Waker waker) {
      Waker wake_next, replaced;  // called and dropped once the lock is released
      Polled<T> out;
      {
        ReceiveQueue& q = *queue_;
        std::lock_guard lock(q.mutex_);
        if (!ticket_) {
          ticket_ = std::make_shared<Ticket>();
          q.line_.push_back(ticket_);
        }
        if (q.line_.front() != ticket_) {
          replaced = std::exchange(ticket_->waker, std::move(waker));
          return Polled<T>::waiting();
        }
        out = q.channel_.poll_receive(std::move(waker));
        if (out.pending()) return out;
        if (out.value && q.is_end_(*out.value)) {
          q.channel_.close();
          out = Polled<T>::end();
        }
        q.line_.pop_front();
        ticket_.reset();
        if (!q.line_.empty()) wake_next = std::move(q.line_.front()->waker);
      }
      if (wake_next) wake_next();
      return out;
    }

   private:
    void leave() noexcept {
      if (!ticket_ || !queue_) return;
      Waker wake_next, mine, kept;
      {
        ReceiveQueue& q = *queue_;
        std::lock_guard lock(q.mutex_);
        const bool front = q.line_.front() == ticket_;
        std::erase(q.line_, ticket_);
        mine = std::move(ticket_->waker);
        if (front) {
          kept = q.channel_.forget_waker();
          if (!q.line_.empty()) wake_next = std::move(q.line_.front()->waker);
        }
      }
      ticket_.reset();
      if (wake_next) wake_next();
    }

    std::shared_ptr<ReceiveQueue> queue_;
    std::shared_ptr<Ticket> ticket_;  // in the line while set
  };

  // One receive awaited through Asio: the value, or eof at the end. Honours cancellation:
  // a cancelled receive completes with operation_aborted, having taken nothing.
  template <class Token = boost::asio::use_awaitable_t<>>
  static auto async_receive(Step step, Token&& token = {}) {
    return boost::asio::async_initiate<Token, ReceiveSignature>(Initiate{std::move(step)}, token);
  }

 private:
  // A receive parked behind the line or the channel, polled again on its handler's
  // executor each time it is woken.
  struct Pending : std::enable_shared_from_this<Pending> {
    using Handler = boost::asio::any_completion_handler<ReceiveSignature>;
    Pending(Step s, boost::asio::any_io_executor ex, Handler h)
        : step(std::move(s)), executor(std::move(ex)), handler(std::move(h)) {}

    std::mutex mutex;
    std::optional<Step> step;
    boost::asio::any_io_executor executor;
    std::optional<Handler> handler;  // empty once answered

    void poll() {
      async_detail::Deliveries out;
      std::lock_guard lock(mutex);
      if (!handler) return;
      auto self = this->shared_from_this();
      auto again = [self] { boost::asio::post(self->executor, [self] { self->poll(); }); };
      Polled<T> r = step->poll(Waker(std::move(again)));
      if (r.pending()) return;
      step.reset();
      answer(out, r.value ? async_detail::error_code() : async_detail::error_code(boost::asio::error::eof),
             std::move(r.value));
    }

    void cancel() {
      async_detail::Deliveries out;
      std::optional<Step> gone;  // leaves the line once the lock is released
      std::lock_guard lock(mutex);
      if (!handler) return;
      gone.emplace(std::move(*step));
      step.reset();
      answer(out, async_detail::aborted(), std::nullopt);
    }

    void answer(async_detail::Deliveries& out, async_detail::error_code ec, std::optional<T> value) {
      Handler h(std::move(*handler));
      handler.reset();
      out.add(executor, std::move(h), ec, std::move(value));
    }
  };

  struct CancelPending {
    std::shared_ptr<Pending> pending;
    void operator()(boost::asio::cancellation_type type) const {
      if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                   boost::asio::cancellation_type::total)) != boost::asio::cancellation_type::none) {
        pending->cancel();
      }
    }
  };

  struct Initiate {
    Step step;
    template <class Handler>
    void operator()(Handler&& handler) {
      auto ex = async_detail::executor_of(handler);
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      auto p = std::make_shared<Pending>(std::move(step), ex, typename Pending::Handler(std::forward<Handler>(handler)));
      if (slot.is_connected()) slot.template emplace<CancelPending>(p);
      p->poll();
    }
  };

  std::mutex mutex_;
  std::deque<std::shared_ptr<Ticket>> line_;
  Channel<T> channel_;
  IsEnd is_end_;
};

}  // namespace tarnwick::core
