// Contenders that run side by side, and a wait for whichever of them finishes first.
//
// A FirstOf holds one slot per contender type. `start<I>` runs an awaitable in slot I; `next`
// waits until some started contender has finished and answers its slot; `take<I>` hands over
// what it ended with (its value, or the exception it threw) and frees the slot for the next
// start. A contender that has not been taken keeps running across waits: a loop can keep a
// read outstanding while it handles what the other side sent. `cancel<I>` asks one contender to
// stop; it still finishes (and can be waited for), but nobody is made to wait for it.
// Dropping the FirstOf cancels whatever still runs and drops its result; a contender that
// ignores its cancellation never holds anyone up. That cancellation may reach a contender after
// the FirstOf and its owner are gone, so a contender owns (shares) whatever it works on.
//
// The contenders run on one strand: the caller's own when its executor is a strand, else a
// fresh one. A caller on that strand finds a finished contender without any thread hand-off.
//
// Two Asio 1.81 quirks shape the cancellation. A cancellation_signal is not thread-safe, so it
// is only emitted on the contenders' strand. And co_spawn's entry point throws out of the
// runtime when a cancellation reaches a coroutine that finishes without ever suspending, so a
// contender is only cancelled once it has started (and so is suspended while the strand runs
// the canceller) and has not yet finished; one cancelled before it starts skips its awaitable
// and ends at once with operation_aborted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/async/waiters.hpp"

namespace tarnwick::core {

// Which finished contender `next` answers when several are ready: the lowest slot, the one
// that finished first, or one chosen at random so that no contender starves the others.
enum class FirstPick : std::uint8_t { in_order, earliest, at_random };

// What a contender ended with: its value (std::monostate for void), or what it threw.
template <class T>
using Ended = std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::exception_ptr>;

// The value of an ended contender; rethrows what it threw.
template <class T>
auto value_of(Ended<T> ended) {
  if (auto* e = std::get_if<std::exception_ptr>(&ended)) std::rethrow_exception(*e);
  return std::move(std::get<0>(ended));
}

namespace first_of_detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

// The strand the contenders run on: the caller's own when it is one.
inline Strand contenders_strand(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<Strand>()) return *strand;
  return asio::make_strand(ex);
}

inline bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

// One started contender. The flags and the signal are touched on the strand only; the
// completion handler keeps the signal alive until co_spawn is done with its slot.
struct Contender {
  asio::cancellation_signal signal;
  bool started = false;
  bool finished = false;
  bool cancelled = false;
};

// Emits the cancellation on the strand, only to a contender that is suspended in its awaitable.
inline void cancel_contender(const Strand& strand, std::shared_ptr<Contender> c) {
  auto emit = [c]() {
    c->cancelled = true;
    if (c->started && !c->finished) c->signal.emit(asio::cancellation_type::terminal);
  };
  asio::dispatch(strand, std::move(emit));
}

template <class... T>
struct State {
  using Signature = void(async_detail::error_code);
  using W = async_detail::Waiter<Signature>;
  static constexpr std::size_t N = sizeof...(T);

  explicit State(Strand s) : strand(std::move(s)) {}

  Strand strand;
  std::mutex mutex;
  // Per slot: the contender now running there (none when the slot is free), and its end.
  std::array<std::shared_ptr<Contender>, N> current;
  std::tuple<std::optional<Ended<T>>...> results;
  std::array<std::uint64_t, N> finished_at{};  // when each ready slot's contender finished
  std::uint64_t finishes = 0;
  std::deque<std::shared_ptr<W>> waiters;

  template <std::size_t I>
  bool ready() const {
    return std::get<I>(results).has_value();
  }
  std::array<bool, N> ready_slots() const {
    return [this]<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<bool, N>{ready<I>()...};
    }(std::index_sequence_for<T...>{});
  }

  // A ready slot by `pick`, if any (mutex held).
  std::optional<std::size_t> choose(FirstPick pick) const {
    auto ready = ready_slots();
    std::size_t count = 0;
    for (bool r : ready) count += r ? 1 : 0;
    if (count == 0) return std::nullopt;
    if (pick == FirstPick::earliest) {
      std::optional<std::size_t> first;
      for (std::size_t i = 0; i < N; ++i) {
        if (ready[i] && (!first || finished_at[i] < finished_at[*first])) first = i;
      }
      return first;
    }
    std::size_t skip = 0;
    if (pick == FirstPick::at_random && count > 1) {
      if (count == 2) {
        skip = coin() ? 1 : 0;
      } else {
        thread_local std::minstd_rand rng{std::random_device{}()};
        skip = rng() % count;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!ready[i]) continue;
      if (skip == 0) return i;
      --skip;
    }
    return std::nullopt;
  }
  bool any_running() const {
    for (const auto& c : current) {
      if (c) return true;
    }
    return false;
  }

  // Stores a contender's end if it still owns its slot, and wakes the waiter.
  template <std::size_t I>
  void finish(const std::shared_ptr<Contender>& c, Ended<std::tuple_element_t<I, std::tuple<T...>>> ended) {
    std::vector<std::shared_ptr<W>> woken;  // (a deque would allocate even when empty)
    {
      std::lock_guard lock(mutex);
      if (current[I] != c || ready<I>()) return;
      std::get<I>(results).emplace(std::move(ended));
      finished_at[I] = ++finishes;
      while (!waiters.empty()) woken.push_back(async_detail::pop(waiters));
    }
    for (auto& w : woken) wake(std::move(w));
  }

  // A waiter on this strand resumes here and now: posted, it would wait for the strand to
  // schedule itself again, which Asio does through the shared queue (a thread hand-off). A
  // waiter elsewhere gets its completion posted.
  void wake(std::shared_ptr<W> w) {
    const auto* on = w->executor.template target<Strand>();
    Resume resume{std::move(w->handler)};
    if (on && *on == strand && strand.running_in_this_thread()) {
      asio::dispatch(strand, std::move(resume));
    } else {
      asio::post(w->executor, std::move(resume));
    }
  }
  struct Resume {
    // Move-constructed only: Boost 1.81's any_completion_handler move assignment recurses.
    explicit Resume(asio::any_completion_handler<Signature> h) : handler(std::move(h)) {}
    Resume(Resume&&) = default;
    Resume(const Resume&) = delete;
    asio::any_completion_handler<Signature> handler;
    void operator()() { std::move(handler)(async_detail::error_code()); }
  };

  void cancel(const std::shared_ptr<W>& w) {
    async_detail::Deliveries out;
    std::lock_guard lock(mutex);
    if (async_detail::unpark(waiters, w)) out.add(w, async_detail::aborted());
  }

  // Completes once some slot is ready, or no contender is left to wait for.
  struct WaitReady {
    std::shared_ptr<State> state;
    template <class Handler>
    void operator()(Handler&& handler) const {
      auto ex = async_detail::executor_of(handler);
      async_detail::Deliveries out;
      std::lock_guard lock(state->mutex);
      if (state->choose(FirstPick::in_order) || !state->any_running()) {
        out.add(ex, std::forward<Handler>(handler), async_detail::error_code());
        return;
      }
      async_detail::park(state, state->waiters, ex, std::forward<Handler>(handler));
    }
  };
};

template <std::size_t I, class R, class... T>
asio::awaitable<void> run(std::shared_ptr<State<T...>> state, std::shared_ptr<Contender> c, asio::awaitable<R> op) {
  if (c->cancelled) {
    c->finished = true;
    auto aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    state->template finish<I>(c, Ended<R>(std::in_place_index<1>, aborted));
    co_return;
  }
  c->started = true;
  Ended<R> ended(std::in_place_index<1>, nullptr);
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::move(op);
      ended.template emplace<0>();
    } else {
      ended.template emplace<0>(co_await std::move(op));
    }
  } catch (...) {
    ended.template emplace<1>(std::current_exception());
  }
  c->finished = true;
  state->template finish<I>(c, std::move(ended));
}

}  // namespace first_of_detail

template <class... T>
class FirstOf {
  using State = first_of_detail::State<T...>;

 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  template <std::size_t I>
  using Type = std::tuple_element_t<I, std::tuple<T...>>;

  // Contenders run on `executor` when it is a strand, else on a fresh strand of it.
  explicit FirstOf(boost::asio::any_io_executor executor)
      : state_(std::make_shared<State>(first_of_detail::contenders_strand(executor))) {}
  FirstOf(const FirstOf&) = delete;
  FirstOf& operator=(const FirstOf&) = delete;
  ~FirstOf() { cancel_all(); }

  // Runs `op` in slot I, which must be free (never started, or taken since).
  template <std::size_t I>
  void start(boost::asio::awaitable<Type<I>> op) {
    auto c = std::make_shared<first_of_detail::Contender>();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->current[I]) throw std::logic_error("a FirstOf slot was started twice");
      state_->current[I] = c;
    }
    auto body = first_of_detail::run<I, Type<I>, T...>(state_, c, std::move(op));
    // The completion keeps the contender (and the signal in it) until co_spawn has let go of it.
    auto keep = [c](std::exception_ptr) {};
    boost::asio::co_spawn(state_->strand, std::move(body), boost::asio::bind_cancellation_slot(c->signal.slot(), std::move(keep)));
  }

  // True while slot I holds a contender, running or finished, that has not been taken.
  template <std::size_t I>
  bool armed() const {
    std::lock_guard lock(state_->mutex);
    return state_->current[I] != nullptr;
  }
  template <std::size_t I>
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->template ready<I>();
  }

  // Waits until a started contender has finished and answers its slot (by `pick` when several
  // have); npos when no slot holds a contender. Takes nothing. Honours the caller's
  // cancellation (the contenders go on: dropping the FirstOf cancels them).
  boost::asio::awaitable<std::size_t> next(FirstPick pick = FirstPick::in_order) {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (auto i = state->choose(pick)) co_return *i;
        if (!state->any_running()) co_return npos;
      }
      co_await wait_ready(state);
    }
  }

  // What the contender in slot I ended with; the slot is free again. Slot I must be ready.
  template <std::size_t I>
  Ended<Type<I>> take() {
    std::lock_guard lock(state_->mutex);
    auto& result = std::get<I>(state_->results);
    if (!result) throw std::logic_error("a FirstOf slot was taken before it finished");
    Ended<Type<I>> out = std::move(*result);
    result.reset();
    state_->current[I].reset();
    return out;
  }

  // Asks the contender in slot I to stop (a terminal cancellation); it stays in its slot until
  // it finishes and is taken.
  template <std::size_t I>
  void cancel() {
    std::shared_ptr<first_of_detail::Contender> c;
    {
      std::lock_guard lock(state_->mutex);
      c = state_->current[I];
    }
    if (c) first_of_detail::cancel_contender(state_->strand, std::move(c));
  }

  // Cancels every contender still running and frees every slot: what they end with is dropped.
  void cancel_all() {
    std::array<std::shared_ptr<first_of_detail::Contender>, sizeof...(T)> running;
    {
      std::lock_guard lock(state_->mutex);
      for (std::size_t i = 0; i < running.size(); ++i) running[i] = std::move(state_->current[i]);
      std::apply([](auto&... r) { (r.reset(), ...); }, state_->results);
    }
    for (auto& c : running) {
      if (c) first_of_detail::cancel_contender(state_->strand, std::move(c));
    }
  }

 private:
  static auto wait_ready(std::shared_ptr<State> state) {
    typename State::WaitReady wait{std::move(state)};
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, typename State::Signature>(
        std::move(wait), boost::asio::use_awaitable);
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::core
