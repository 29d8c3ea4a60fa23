/*
 * Runs a started exec to one result, with every instant measured on the transport's clock. With a
 * consumer, streamed delivery races the client deadline, and an exit seen in the stream gets one
 * ack. Otherwise `ack_by_deadline` waits and acks, retrying retryable failures until the deadline.
 * When the deadline passes, `kill_and_collect` kills the process group, waits up to the grace
 * period, and falls back to a synthesized result. `assemble_exec_result` then derives the flags,
 * the POSIX exit code and the notes from that result.
 */
#include "app/session/completion.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "app/session/health.hpp"
#include "core/async/race.hpp"

namespace tarnwick::app {
namespace {

using core::ErrorKind;
using core::TimeSpan;

// The pause between retryable failures, capped by the time that is left.
constexpr TimeSpan kRetryPause{1, 0};

// Why delivery stopped. Only ExitSeen leads straight to an ack; the others fall back to the wait.
enum class DeliveryEnd : std::uint8_t { ExitSeen, ConsumerFailed, StreamEnded, StreamFailed };

boost::asio::awaitable<DeliveryEnd> deliver(ExecHandle handle, StreamOptions options, OutputSink sink) {
  OutputStream stream(std::move(handle), options);
  for (;;) {
    auto next = co_await stream.next();
    // An empty item means the stream ended and an error means it failed. Chunks go to the sink, an
    // Exit stops delivery, and other items are skipped.
    if (!next) co_return DeliveryEnd::StreamEnded;
    if (!*next) co_return DeliveryEnd::StreamFailed;
    auto& item = **next;
    if (auto* chunk = std::get_if<OutputChunk>(&item)) {
      if (!co_await sink(std::move(*chunk))) co_return DeliveryEnd::ConsumerFailed;
    } else if (std::holds_alternative<Exit>(item)) {
      co_return DeliveryEnd::ExitSeen;
    }
  }
}

bool is_exec_timeout(const core::Error& e) { return e.wire_kind() == core::DaemonErrorKind::ExecTimeout; }

// For example, {30, 0} gives "30s" and {30, 500000000} gives "30.5s".
std::string deadline_text(TimeSpan d) {
  if (d.nanos == 0) return fmt::format("{}s", d.seconds);
  return fmt::format("{:.1f}s", d.as_seconds());
}

}  // namespace

core::Result<CompletionOptions> run_to_completion_options(std::optional<double> timeout_sec, double client_grace_sec) {
  CompletionOptions out;
  // The grace period is checked before the timeout, so an invalid grace is the error reported when
  // both are invalid.
  auto grace = core::seconds_to_duration_checked(client_grace_sec, "");
  if (!grace) return core::fail(std::move(grace.error()));
  out.client_grace = *grace;
  if (timeout_sec) {
    auto timeout = core::seconds_to_duration_checked(*timeout_sec, "");
    if (!timeout) return core::fail(std::move(timeout.error()));
    // Saturates at the largest span rather than failing.
    out.deadline = core::checked_add(*timeout, *grace)
                       .value_or(TimeSpan{std::numeric_limits<std::uint64_t>::max(), 999'999'999});
  } else {
    // Without a timeout the grace period is not added.
    out.deadline = TimeSpan{28800, 0};
  }
  out.stream = StreamOptions{0, true, 20, false, TimeSpan{60, 0}};
  return out;
}

boost::asio::awaitable<core::Result<ExecResult>> ack_by_deadline(ExecHandle handle, TimeSpan deadline) {
  const auto clock = handle.transport->clock();
  for (;;) {
    // Each attempt waits only for the time left, and that time is computed again after it returns.
    auto r = co_await wait_and_ack(handle, time_left(clock->elapsed(), deadline));
    // Success, a non-retryable error or the daemon's ExecTimeout is returned at once. Only other
    // retryable errors are retried.
    if (r || r.error().kind() != ErrorKind::Retryable || is_exec_timeout(r.error())) co_return r;
    const auto left = time_left(clock->elapsed(), deadline);
    // Out of time: an ExecTimeout naming the last failure is returned, which sends
    // `run_to_completion` to the kill path.
    if (left == TimeSpan{}) {
      co_return core::fail(core::Error::from_wire(
          core::DaemonErrorKind::ExecTimeout,
          fmt::format("exec {} was not acknowledged before the deadline; the last attempt failed: {}", handle.exec_id,
                      r.error().message())));
    }
    // For example, with 0.4 s left it sleeps 0.4 s rather than 1 s.
    co_await clock->sleep(std::min(kRetryPause, left));
  }
}

boost::asio::awaitable<ExecResult> kill_and_collect(ExecHandle handle, CompletionOptions options) {
  ClientDeadlineReport report;
  report.deadline = options.deadline;
  auto killed = co_await kill_exec(handle);
  // A kill error becomes KillFailed; otherwise true means Killed and false means AlreadyExited.
  if (!killed) {
    report.kill = ClientDeadlineReport::Kill::KillFailed;
    report.kill_error = killed.error().message();
  } else {
    report.kill = *killed ? ClientDeadlineReport::Kill::Killed : ClientDeadlineReport::Kill::AlreadyExited;
  }
  const auto clock = handle.transport->clock();
  // The grace deadline starts when the kill returns, not at the client deadline.
  auto collected = co_await ack_by_deadline(handle, deadline_after(clock->elapsed(), options.client_grace));
  if (collected) {
    report.ack = ClientDeadlineReport::Ack::Collected;
    collected->client_report = std::move(report);
    co_return std::move(*collected);
  }
  report.ack = ClientDeadlineReport::Ack::AckFailed;
  report.ack_error = collected.error().message();
  // The synthesized result has only the id, phase Running and the report, and no outcome.
  ExecResult synthesized;
  synthesized.exec_id = handle.exec_id;
  synthesized.phase = Phase::Running;
  synthesized.client_report = std::move(report);
  co_return synthesized;
}

boost::asio::awaitable<core::Result<ExecResult>> run_to_completion(ExecHandle handle, CompletionOptions options,
                                                                   OutputSink on_output) {
  const auto clock = handle.transport->clock();
  const TimeSpan deadline = deadline_after(clock->elapsed(), options.deadline);
  bool kill = false;
  if (on_output) {
    auto delivery = deliver(handle, options.stream, std::move(on_output));
    auto timer = clock->sleep(time_left(clock->elapsed(), deadline));
    // An empty result means the timer won the race, so the kill path follows.
    auto ended = co_await core::race_timer<DeliveryEnd>(std::move(delivery), std::move(timer));
    if (!ended) {
      kill = true;
    } else if (*ended == DeliveryEnd::ExitSeen) {
      auto acked = co_await ack_exec(handle);
      // The ack result is returned only when it shows a finished phase with an outcome. Otherwise
      // control falls through to the wait below, as do the other delivery ends.
      if (acked && acked->phase != Phase::Running && acked->outcome) co_return std::move(*acked);
    }
  }
  if (!kill) {
    auto waited = co_await ack_by_deadline(handle, deadline);
    if (waited) co_return std::move(*waited);
    // Only ExecTimeout, meaning the deadline has passed, leads on to the kill; any other error is
    // returned as it is.
    if (!is_exec_timeout(waited.error())) co_return core::fail(std::move(waited.error()));
  }
  co_return co_await kill_and_collect(std::move(handle), options);
}

AssembledExecResult assemble_exec_result(ExecResult record) {
  AssembledExecResult out;
  const auto& o = record.outcome;
  const auto& report = record.client_report;
  out.done = record.phase != Phase::Running;
  // Requires exit code 0 and no daemon timeout. A synthesized result has no outcome, so it is
  // never ok.
  out.ok = o && o->exit_code == 0 && !o->timed_out;
  out.synthesized = report && report->ack == ClientDeadlineReport::Ack::AckFailed;
  // Order of precedence: a failed final ack or a kill gives 124, then a daemon timeout gives 124,
  // then the exit code, then 128 plus the signal (for example signal 9 gives 137). Otherwise there
  // is no code.
  if (report && (report->ack == ClientDeadlineReport::Ack::AckFailed || report->kill == ClientDeadlineReport::Kill::Killed)) {
    out.posix_exit_code = 124;
  } else if (o) {
    if (o->timed_out) {
      out.posix_exit_code = 124;
    } else if (o->exit_code) {
      out.posix_exit_code = *o->exit_code;
    } else if (o->signal) {
      out.posix_exit_code = 128 + *o->signal;
    }
  }
  if (o && o->truncated) {
    out.notes.emplace_back(
        "output truncated: a stream reached the daemon's output cap (REDAVE_MAX_OUTPUT_BYTES, 8 MiB by default) and "
        "the rest was dropped");
  }
  if (o && o->timed_out) {
    out.notes.emplace_back(
        "timed out: the daemon's execution deadline (timeout_sec) expired and the process group was sent SIGTERM, "
        "then SIGKILL");
  }
  if (o && o->writers_may_be_alive) {
    out.notes.emplace_back(
        "a process the command started kept its output pipes open past the daemon's linger deadline; anything it "
        "wrote afterwards was not captured");
  }
  // A client report adds exactly one note, worded by whether the result was collected or
  // synthesized after the kill.
  if (report) {
    std::string kill;
    switch (report->kill) {
      case ClientDeadlineReport::Kill::Killed: kill = "its process group was killed"; break;
      case ClientDeadlineReport::Kill::AlreadyExited: kill = "its process group had already exited"; break;
      case ClientDeadlineReport::Kill::KillFailed: kill = fmt::format("the kill failed ({})", report->kill_error); break;
    }
    const auto when = deadline_text(report->deadline);
    if (report->ack == ClientDeadlineReport::Ack::Collected) {
      out.notes.push_back(fmt::format(
          "the client deadline of {} expired before the exec finished; {}, and the result was collected afterwards",
          when, kill));
    } else {
      out.notes.push_back(fmt::format(
          "the client deadline of {} expired; {}, and the final ack failed ({}), so this result is synthesized: exit "
          "code 124, output unknown",
          when, kill, report->ack_error));
    }
  }
  out.record = std::move(record);
  return out;
}

}  // namespace tarnwick::app
