#include "python/binding/twin_relay.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/use_awaitable.hpp>

#include "core/async/stop.hpp"

namespace tarnwick::python {

namespace {

// Answered once by the coroutine; a reply never answered (its coroutine gone) means stop.
struct RelayReply {
  core::StopSignal answered;
  std::atomic<bool> stop{true};
  void answer(bool stop_now) {
    stop.store(stop_now);
    answered.trigger();
  }
};

struct RelayMessage {
  app::OutputChunk chunk;
  std::shared_ptr<RelayReply> reply;
};

// The awaiting step's waker, shared by the drive's end and the relay: whichever comes first
// calls it.
struct OnceWaker {
  std::mutex mutex;
  edges::TaskCore::Waker waker;
  void fire() {
    edges::TaskCore::Waker w;
    {
      std::lock_guard lock(mutex);
      w = std::move(waker);
    }
    if (w) w();
  }
};

}  // namespace

// Capacity one: the drive waits for each reply before it sends the next chunk.
class ChunkRelay {
 public:
  std::optional<RelayMessage> take() {
    std::lock_guard lock(mutex_);
    auto m = std::move(pending_);
    pending_.reset();
    return m;
  }

  void close() {
    std::optional<RelayMessage> left;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      left = std::move(pending_);
      pending_.reset();
      waker_.reset();
    }
    if (left) left->reply->answered.trigger();  // unanswered: stop
  }

  // Leaves `waker` to the next send; false (nothing kept) when a chunk already waits.
  bool arm(std::shared_ptr<OnceWaker> waker) {
    std::lock_guard lock(mutex_);
    if (pending_) return false;
    waker_ = std::move(waker);
    return true;
  }

  // Puts the chunk in; false once the coroutine is gone.
  bool send(app::OutputChunk chunk, std::shared_ptr<RelayReply> reply) {
    std::shared_ptr<OnceWaker> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      pending_.emplace(RelayMessage{std::move(chunk), std::move(reply)});
      wake = std::move(waker_);
      waker_.reset();
    }
    if (wake) wake->fire();
    return true;
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;  // the coroutine is gone
  std::optional<RelayMessage> pending_;
  std::shared_ptr<OnceWaker> waker_;
};

namespace {

boost::asio::awaitable<bool> relay_chunk(std::shared_ptr<ChunkRelay> relay, app::OutputChunk chunk) {
  auto reply = std::make_shared<RelayReply>();
  if (!relay->send(std::move(chunk), reply)) co_return false;
  co_await reply->answered.async_wait(boost::asio::use_awaitable);
  co_return !reply->stop.load();
}

class RelayTwinTask final : public TwinTask {
 public:
  RelayTwinTask(std::shared_ptr<edges::TaskCore> task, std::function<PyObject*()> finish,
                std::shared_ptr<ChunkRelay> relay, ChunkConsumer consume)
      : task_(std::move(task)), finish_(std::move(finish)), relay_(std::move(relay)), consume_(std::move(consume)) {}
  ~RelayTwinTask() override {
    // The parent's drive, in a child of fork(): its relay's lock and the signal it would trigger
    // are the parent's, so nothing of it is touched (`TwinState::end` keeps this task for good).
    if (relay_ && !task_->inherited()) relay_->close();
  }

  std::shared_ptr<edges::TaskCore> core() override { return task_; }
  PyObject* finish() override { return finish_(); }

  // On the loop's thread between steps: the drive's end first, then one relayed chunk (its
  // answer lets the drive read on); then the waker is left with both. A chunk that arrives
  // meanwhile fires it at once, so the coroutine is stepped again on the loop's next turn.
  bool poll(StepWaker waker) override {
    if (task_->finished()) return true;
    serve();
    // Forked inside the callback: the step that polled ends the call in the child.
    if (!waker || task_->inherited()) return false;
    if (!relay_) return !task_->set_waker(std::move(waker.wake));
    auto once = std::make_shared<OnceWaker>();
    once->waker = std::move(waker.wake);
    auto fire = [once] { once->fire(); };
    if (!task_->set_waker(std::move(fire))) return true;
    if (!relay_->arm(once)) once->fire();
    return false;
  }

 private:
  void serve() {
    if (!relay_) return;
    auto message = relay_->take();
    if (!message) return;
    const bool go_on = consume_(std::move(message->chunk));
    if (task_->inherited()) {
      // The callback forked and this is the child: the reply wakes the parent's drive through the
      // parent's runtime (its strand, its reactor), so it is kept unanswered for good.
      new std::shared_ptr<RelayReply>(std::move(message->reply));
      return;
    }
    message->reply->answer(!go_on);
  }

  std::shared_ptr<edges::TaskCore> task_;
  std::function<PyObject*()> finish_;
  std::shared_ptr<ChunkRelay> relay_;
  ChunkConsumer consume_;
};

}  // namespace

RelayedSink relayed_sink() {
  auto relay = std::make_shared<ChunkRelay>();
  app::OutputSink sink = [relay](app::OutputChunk chunk) { return relay_chunk(relay, std::move(chunk)); };
  return RelayedSink{std::move(sink), std::move(relay)};
}

std::unique_ptr<TwinTask> relay_twin(std::shared_ptr<edges::TaskCore> task, std::function<PyObject*()> finish,
                                     std::shared_ptr<ChunkRelay> relay, ChunkConsumer consume) {
  return std::make_unique<RelayTwinTask>(std::move(task), std::move(finish), std::move(relay), std::move(consume));
}

}  // namespace tarnwick::python
