/*
 * Turns an exec's server-sent events into output items and follows them across connection cuts.
 * `decode_output_event` maps one event to a chunk, gap, exit or error. `OutputStream::next` cycles
 * through Connect, Read and Done: it opens the stream at the byte cursor, feeds body chunks to the
 * SSE reader, and decodes the queued events one per pull. The cursor moves past every chunk and
 * gap answered, so a reopen resumes after the last good byte.
 */
#include "app/session/output_stream.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "app/session/road.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

// The wait before reopen n is entry n-1, held at the last entry: 0.25 s, 0.5 s, 1 s, 2 s, then 4 s
// for every later drop.
constexpr std::array<core::TimeSpan, 5> kReconnectDelays = {
    core::TimeSpan{0, 250'000'000}, core::TimeSpan{0, 500'000'000}, core::TimeSpan{1, 0}, core::TimeSpan{2, 0},
    core::TimeSpan{4, 0}};

core::Error give_up(const std::string& id, std::uint32_t drops, std::uint64_t cursor) {
  return core::Error::make(core::ErrorKind::Retryable,
                           fmt::format("the stream of {} dropped {} times without an exit event; last good offset {}",
                                       id, drops, cursor));
}

}  // namespace

std::optional<core::Result<OutputStreamItem>> decode_output_event(SseEventView event) {
  if (event.event == "output") {
    OutputChunk chunk;
    // The quick reader goes first. When it declines, the strict reader decides: a record it cannot
    // read is skipped (nothing), while a readable record with undecodable base64 becomes an error
    // item.
    if (read_plain_output(event.data, chunk)) return core::Result<OutputStreamItem>(std::move(chunk));
    auto record = read_output_record(event.data);
    if (!record) return std::nullopt;
    if (!core::base64_decode_strict_into(record->output, chunk.data)) {
      return core::Result<OutputStreamItem>(core::fail(core::Error::from_wire(
          core::DaemonErrorKind::ProtocolError,
          fmt::format("an output event at offset {} carried undecodable base64, so those bytes cannot be delivered: "
                      "{}",
                      record->offset, "not canonical padded standard base64"))));
    }
    chunk.stream = record->stream;
    chunk.offset = record->offset;
    return core::Result<OutputStreamItem>(std::move(chunk));
  }
  if (event.event == "gap") {
    auto gap = read_gap_record(event.data);
    if (!gap) return std::nullopt;
    return core::Result<OutputStreamItem>(*gap);
  }
  if (event.event == "exit") {
    auto exit = read_exit_record(event.data);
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
      // A reopen after a drop. Drops are counted before this check, so with the default of 20, the
      // 21st drop gives up instead of reopening.
      if (drops_ > 0) {
        if (drops_ > options_.max_reconnects) {
          phase_ = Phase::Done;
          co_return Answer(core::fail(give_up(handle_.exec_id, drops_, cursor_)));
        }
        // A first drop waits 0.25 s; the seventh and any later drop wait 4 s.
        const auto delay = kReconnectDelays[std::min<std::size_t>(drops_ - 1, kReconnectDelays.size() - 1)];
        co_await handle_.transport->clock()->sleep(delay);
      }
      // Opened at the cursor, so the daemon resumes from the end of the last chunk or gap
      // answered.
      auto opened = co_await open_exec_stream(handle_, cursor_, options_.idle_timeout);
      if (!opened) {
        // A retryable open failure with reconnect on counts as one more drop and loops back to
        // Connect, where the limit is checked again.
        if (opened.error().kind() == core::ErrorKind::Retryable && options_.reconnect) {
          ++drops_;
          continue;
        }
        phase_ = Phase::Done;
        co_return Answer(core::fail(std::move(opened.error())));
      }
      body_ = std::move(*opened);
      // A fresh reader and an empty queue, so no partial event of the cut connection is joined to
      // the new connection's bytes.
      reader_ = SseReader();
      queue_.clear();
      taken_ = 0;
      phase_ = Phase::Read;
    }
    // Read: one queued event at a time, the body read only when the queue is empty.
    std::optional<core::Result<OutputStreamItem>> item;
    bool ended = false;
    // An event that decodes to nothing leaves `item` empty, so the next queued event is taken
    // without answering the skipped one.
    while (!item && !ended) {
      if (taken_ < queue_.size()) {
        item = decode_output_event(queue_[taken_++]);
        continue;
      }
      // Every event of the last chunk is taken: its bytes are not held while the wire is quiet.
      queue_.clear();
      taken_ = 0;
      piece_ = std::string();
      auto chunk = co_await body_->next();
      // A read failure becomes an error item, which is judged below like any other error:
      // retryable with reconnect on means reopen.
      if (!chunk) {
        item = core::Result<OutputStreamItem>(core::fail(std::move(chunk.error())));
      } else if (!*chunk) {
        ended = true;
      } else {
        // The events are read in place: the chunk is kept until all of them are taken.
        piece_ = std::move(**chunk);
        // An answer from the reader means an event grew past its ceiling; that ends the read with
        // the ceiling's error.
        if (auto held = reader_.feed_views(piece_, queue_)) {
          item = core::Result<OutputStreamItem>(core::fail(SseReader::ceiling_error(*held)));
        }
      }
    }
    // The body ended with no exit event. With reconnect off the stream simply ends; otherwise it
    // is a drop and a reopen at the cursor.
    if (ended) {
      body_.reset();
      queue_.clear();
      taken_ = 0;
      if (!options_.reconnect) {
        phase_ = Phase::Done;
        co_return Answer();
      }
      ++drops_;
      phase_ = Phase::Connect;
      continue;
    }
    // Only a retryable error with reconnect on is hidden as a drop; any other error is answered
    // once, and every later pull answers the end.
    if (!*item) {
      if ((*item).error().kind() == core::ErrorKind::Retryable && options_.reconnect) {
        body_.reset();
        queue_.clear();
        taken_ = 0;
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
      // `max` keeps replayed bytes from moving the cursor back: with cursor 100, a chunk at offset
      // 40 of 30 bytes leaves it at 100.
      cursor_ = std::max(cursor_, c->end());
    } else if (auto* g = std::get_if<Gap>(&value)) {
      cursor_ = std::max(cursor_, g->end);
      // The cursor passes the gap even when the gap is answered as an `OutputGap` error instead of
      // the gap itself.
      if (options_.error_on_gap) {
        phase_ = Phase::Done;
        body_.reset();
        co_return Answer(core::fail(core::Error::from_wire(
            core::DaemonErrorKind::OutputGap, fmt::format("output bytes [{}, {}) are unrecoverable", g->start, g->end))));
      }
    } else {
      // An exit ends the stream and drops the connection; the exit is still answered by this pull.
      phase_ = Phase::Done;
      body_.reset();
    }
    co_return item;
  }
}

}  // namespace tarnwick::app
