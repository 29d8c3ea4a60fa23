#include "app/session/output_stream.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "app/session/road.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

using core::json::Reader;
using core::json::RecordShape;
using core::json::required_mask;

constexpr std::array<core::TimeSpan, 5> kReconnectDelays = {
    core::TimeSpan{0, 250'000'000}, core::TimeSpan{0, 500'000'000}, core::TimeSpan{1, 0}, core::TimeSpan{2, 0},
    core::TimeSpan{4, 0}};
constexpr std::string_view kKinds[] = {"stdout", "stderr"};

struct OutputWire {
  StreamKind stream = StreamKind::Stdout;
  std::string output;
  std::uint64_t offset = 0;
};

template <class T, class F>
std::optional<T> read_record(std::string_view data, F decode) {
  Reader r(data);
  T out{};
  if (decode(r, out) && r.finish()) return out;
  return std::nullopt;
}

bool decode_output(Reader& r, OutputWire& o) {
  static constexpr std::string_view m[] = {"stream", "output", "offset"};
  static constexpr RecordShape s{"OutputEvent", m, required_mask("rrr"), false};
  return r.record(s, [&](std::size_t i) {
    if (i == 0) {
      std::size_t index = 0;
      if (!r.variant("stream", kKinds, index)) return false;
      o.stream = static_cast<StreamKind>(index);
      return true;
    }
    return i == 1 ? r.read(o.output) : r.read(o.offset);
  });
}

bool decode_gap(Reader& r, Gap& o) {
  static constexpr std::string_view m[] = {"from", "to"};
  static constexpr RecordShape s{"GapEvent", m, required_mask("rr"), false};
  return r.record(s, [&](std::size_t i) { return core::json::read_nth(r, i, o.start, o.end); });
}

bool decode_exit(Reader& r, Exit& o) {
  static constexpr std::string_view m[] = {"exit_code", "signal", "timed_out", "truncated", "writers_may_be_alive",
                                           "offset"};
  static constexpr RecordShape s{"ExitEvent", m, required_mask("oodrrr"), false};
  return r.record(s, [&](std::size_t i) {
    return core::json::read_nth(r, i, o.exit_code, o.signal, o.timed_out, o.truncated, o.writers_may_be_alive,
                                o.offset);
  });
}

core::Error give_up(const std::string& id, std::uint32_t drops, std::uint64_t cursor) {
  return core::Error::make(core::ErrorKind::Retryable,
                           fmt::format("the stream of {} dropped {} times without an exit event; last good offset {}",
                                       id, drops, cursor));
}

}  // namespace

std::string_view stream_kind_name(StreamKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)]; }

std::optional<core::Result<OutputStreamItem>> decode_output_event(const SseEvent& event) {
  if (event.event == "output") {
    auto wire = read_record<OutputWire>(event.data, decode_output);
    if (!wire) return std::nullopt;
    auto bytes = core::base64_decode_strict(wire->output);
    if (!bytes) {
      return core::Result<OutputStreamItem>(core::fail(core::Error::from_wire(
          core::DaemonErrorKind::ProtocolError,
          fmt::format("an output event at offset {} carried undecodable base64, so those bytes cannot be delivered: "
                      "{}",
                      wire->offset, "not canonical padded standard base64"))));
    }
    return core::Result<OutputStreamItem>(
        OutputChunk{wire->stream, wire->offset, std::string(bytes->begin(), bytes->end())});
  }
  if (event.event == "gap") {
    auto gap = read_record<Gap>(event.data, decode_gap);
    if (!gap) return std::nullopt;
    return core::Result<OutputStreamItem>(*gap);
  }
  if (event.event == "exit") {
    auto exit = read_record<Exit>(event.data, decode_exit);
    if (!exit) return std::nullopt;
    return core::Result<OutputStreamItem>(*exit);
  }
  return std::nullopt;
}

OutputStream::OutputStream(ExecHandle handle, StreamOptions options)
    : handle_(std::move(handle)), options_(options), cursor_(options.offset) {}

boost::asio::awaitable<std::optional<core::Result<OutputStreamItem>>> OutputStream::next() {
  using Answer = std::optional<core::Result<OutputStreamItem>>;
  for (;;) {
    if (phase_ == Phase::Done) co_return Answer();
    if (phase_ == Phase::Connect) {
      if (drops_ > 0) {
        if (drops_ > options_.max_reconnects) {
          phase_ = Phase::Done;
          co_return Answer(core::fail(give_up(handle_.exec_id, drops_, cursor_)));
        }
        const auto delay = kReconnectDelays[std::min<std::size_t>(drops_ - 1, kReconnectDelays.size() - 1)];
        co_await handle_.transport->clock()->sleep(delay);
      }
      auto opened = co_await open_exec_stream(handle_, cursor_, options_.idle_timeout);
      if (!opened) {
        if (opened.error().kind() == core::ErrorKind::Retryable && options_.reconnect) {
          ++drops_;
          continue;
        }
        phase_ = Phase::Done;
        co_return Answer(core::fail(std::move(opened.error())));
      }
      body_ = std::move(*opened);
      reader_ = SseReader();
      queue_.clear();
      phase_ = Phase::Read;
    }
    // Read: one queued event at a time, the body read only when the queue is empty.
    std::optional<core::Result<OutputStreamItem>> item;
    bool ended = false;
    while (!item && !ended) {
      if (!queue_.empty()) {
        item = decode_output_event(queue_.front());
        queue_.pop_front();
        continue;
      }
      auto chunk = co_await body_->next();
      if (!chunk) {
        item = core::Result<OutputStreamItem>(core::fail(std::move(chunk.error())));
      } else if (!*chunk) {
        ended = true;
      } else {
        auto events = reader_.feed(**chunk);
        if (!events) {
          item = core::Result<OutputStreamItem>(core::fail(std::move(events.error())));
        } else {
          for (auto& e : *events) queue_.push_back(std::move(e));
        }
      }
    }
    if (ended) {
      body_.reset();
      queue_.clear();
      if (!options_.reconnect) {
        phase_ = Phase::Done;
        co_return Answer();
      }
      ++drops_;
      phase_ = Phase::Connect;
      continue;
    }
    if (!*item) {
      if ((*item).error().kind() == core::ErrorKind::Retryable && options_.reconnect) {
        body_.reset();
        queue_.clear();
        ++drops_;
        phase_ = Phase::Connect;
        continue;
      }
      phase_ = Phase::Done;
      body_.reset();
      co_return item;
    }
    auto& value = **item;
    if (auto* c = std::get_if<OutputChunk>(&value)) {
      cursor_ = std::max(cursor_, c->end());
    } else if (auto* g = std::get_if<Gap>(&value)) {
      cursor_ = std::max(cursor_, g->end);
      if (options_.error_on_gap) {
        phase_ = Phase::Done;
        body_.reset();
        co_return Answer(core::fail(core::Error::from_wire(
            core::DaemonErrorKind::OutputGap, fmt::format("output bytes [{}, {}) are unrecoverable", g->start, g->end))));
      }
    } else {
      phase_ = Phase::Done;
      body_.reset();
    }
    co_return item;
  }
}

}  // namespace tarnwick::app
