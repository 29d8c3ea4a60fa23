// The items of an exec's output stream and the event records they are read from. Free of
// Asio and of <expected>, so that the fuzz target builds the readers with clang.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::app {

enum class StreamKind : std::uint8_t { Stdout, Stderr };
// "stdout" or "stderr".
std::string_view stream_kind_name(StreamKind kind) noexcept;

struct OutputChunk {
  StreamKind stream = StreamKind::Stdout;
  std::uint64_t offset = 0;  // in the offset space both sides share
  std::string data;
  std::uint64_t end() const noexcept { return offset + data.size(); }
  friend bool operator==(const OutputChunk&, const OutputChunk&) = default;
};

struct Gap {
  std::uint64_t start = 0;  // inclusive
  std::uint64_t end = 0;    // exclusive
  std::uint64_t size() const noexcept { return end > start ? end - start : 0; }
  friend bool operator==(const Gap&, const Gap&) = default;
};

struct Exit {
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  bool timed_out = false;
  bool truncated = false;
  bool writers_may_be_alive = false;
  std::uint64_t offset = 0;  // total bytes published
  friend bool operator==(const Exit&, const Exit&) = default;
};

using OutputStreamItem = std::variant<OutputChunk, Gap, Exit>;

// An "output" event's record, its "output" member still in base64.
struct OutputRecord {
  StreamKind stream = StreamKind::Stdout;
  std::uint64_t offset = 0;
  std::string output;
};

// The strict readers: nothing when the text is not a valid record of its kind.
std::optional<OutputRecord> read_output_record(std::string_view data);
std::optional<Gap> read_gap_record(std::string_view data);
std::optional<Exit> read_exit_record(std::string_view data);

// The quick road for the record as the daemon writes it: one object holding exactly
// "stream", "offset" and "output", in any order, with plain strings, plain digits and white
// space between tokens, whose "output" is strict base64. Decodes it into `chunk`. False for
// anything else (escapes, another member or one given twice, another form of number, base64
// that does not decode), which is then the strict reader's to judge; whatever this reads,
// the strict reader reads as the same chunk.
bool read_plain_output(std::string_view data, OutputChunk& chunk);

}  // namespace tarnwick::app
