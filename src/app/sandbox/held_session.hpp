// What a Python session holds: a daemon session of its own, or the sandbox whose record keeps
// the live one. Every operation reaches the live session through one rule: an owned session
// at once, a sandbox-held one under the sandbox lock, held to the end of the operation.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/sandbox/record.hpp"
#include "app/session/session.hpp"
#include "core/async/mutex.hpp"
#include "core/error.hpp"

namespace tarnwick::app {

// Precondition, no wire kind: "this sandbox holds no session: it is {state} and terminate()
// drops the session because ... A new VM needs a new Sandbox."
core::Error no_live_session(RorozodUtate state);

// The record's live session (a copy sharing its transport), or the refusal. The lock is held.
core::Result<Session> require_live_session(const Sandbox& record);

// Cheap to copy: a copy of an owned session shares its transport; a copy of a sandbox holder
// is another reference to the same cell.
struct SessionHolder {
  std::variant<Session, SandboxHandle> held;

  bool in_sandbox() const noexcept { return held.index() == 1; }
};

// The live session and the guard that keeps it live (empty for an owned session). Dropping it
// releases the sandbox lock.
struct LiveSession {
  core::MutexGuard guard;
  Session session;
};

// Waits for the sandbox lock (a sandbox holder), then the live session or the refusal; the
// lock is released on a refusal.
boost::asio::awaitable<core::Result<LiveSession>> acquire_live_session(SessionHolder holder);

namespace live_detail {

template <class R>
struct Awaited {
  using type = R;
};
template <class T>
struct Awaited<boost::asio::awaitable<T>> {
  using type = T;
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<core::Result<T>> : std::true_type {};

template <class Fn, class... Args>
using Raw = typename Awaited<std::invoke_result_t<Fn&, Session, Args...>>::type;

template <class T>
using AsResult = std::conditional_t<IsResult<T>::value, T, core::Result<T>>;

}  // namespace live_detail

// What `with_live_session(holder, op, args...)` answers: the operation's result, an Error
// (the refusal of a record that holds no session) beside it.
template <class Fn, class... Args>
using LiveOutput = live_detail::AsResult<live_detail::Raw<Fn, Args...>>;

// Runs `op(session, args...)` on the holder's live session: an owned one at once; a
// sandbox-held one under the sandbox lock, kept until `op` has ended and released after it
// (so a lifecycle step never slips into the middle of it). `op` answers an operation
// (`awaitable<Result<T>>`) or a value at once (what it copies out under the lock); on a
// record that holds no session nothing runs and the refusal is the answer.
template <class Fn, class... Args>
boost::asio::awaitable<LiveOutput<Fn, Args...>> with_live_session(SessionHolder holder, Fn op, Args... args) {
  using Raw = live_detail::Raw<Fn, Args...>;
  auto live = co_await acquire_live_session(std::move(holder));
  if (!live) co_return core::fail(std::move(live.error()));
  if constexpr (std::is_same_v<std::invoke_result_t<Fn&, Session, Args...>, Raw>) {
    co_return std::invoke(op, std::move(live->session), std::move(args)...);
  } else {
    co_return co_await std::invoke(op, std::move(live->session), std::move(args)...);
  }
}

}  // namespace tarnwick::app
