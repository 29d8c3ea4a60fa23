// An output event read the quick way against the strict reader: the same chunk, the same
// error or the same nothing, whatever the record looks like.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "app/session/output_stream.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

// Renders a decode result in the same text form as strict, so the two can be compared. nullopt is
// a skip, an error carries its message, and a value must be an OutputChunk.
std::string describe(const std::optional<core::Result<OutputStreamItem>>& item) {
  if (!item) return "skip";
  if (!*item) return "error: " + item->error().message();
  const auto& c = std::get<OutputChunk>(**item);
  return fmt::format("{}@{}:{}", stream_kind_name(c.stream), c.offset, c.data);
}

// What the strict reader alone makes of the record.
std::string strict(std::string_view data) {
  // Parses the record with the strict reader, then decodes the payload separately with strict
  // base64.
  auto record = read_output_record(data);
  if (!record) return "skip";
  auto bytes = core::base64_decode_strict(record->output);
  // A payload that does not decode is reported only with its offset, because the decoder's wording
  // differs from decode_output_event's message.
  if (!bytes) return fmt::format("error at {}", record->offset);
  return fmt::format("{}@{}:{}", stream_kind_name(record->stream), record->offset,
                     std::string(bytes->begin(), bytes->end()));
}

TEST(OutputEvent, QuickReadingAgreesWithTheStrictOne) {
  // The full message decode_output_event gives for undecodable base64. Every error row uses offset
  // 5, so one string serves them all.
  const std::string bad_base64 =
      "error: an output event at offset 5 carried undecodable base64, so those bytes cannot be delivered: not "
      "canonical padded standard base64";
  // 300 bytes encode to exactly 400 characters with no padding. Putting an invalid character at
  // position 201 places the fault deep inside a long payload.
  const std::string long_bytes(300, 'z');
  const std::string long_b64 = core::base64_encode(long_bytes);
  std::string long_bad = long_b64;
  long_bad[201] = '-';
  struct Row {
    std::string data;
    bool quick;  // read by the quick road
    std::string want;
  } rows[] = {
      {R"({"stream":"stdout","offset":5,"output":"aGk="})", true, "stdout@5:hi"},
      {R"({"output":"aGk=","offset":5,"stream":"stderr"})", true, "stderr@5:hi"},
      {" { \"stream\" : \"stdout\" ,\n\t\"offset\" : 0 , \"output\" : \"\" } \r\n", true, "stdout@0:"},
      {R"({"stream":"stdout","offset":18446744073709551615,"output":"aGk="})", true,
       "stdout@18446744073709551615:hi"},
      {R"({"stream":"stdout","offset":5,"output":")" + long_b64 + "\"}", true, "stdout@5:" + long_bytes},
      // Unusual but valid: the strict reader decides.
      {R"({"stream":"stdout","offset":5,"output":"aGk=","extra":[1,{"x":null}]})", false, "stdout@5:hi"},
      {R"({"stream":"stdout","offset":5,"output":"aG\u006b="})", false, "stdout@5:hi"},
      {R"({"stream":"stdout","offset":5,"output":"a\/k="})", false, "stdout@5:k\xf9"},
      {R"({"str\u0065am":"stdout","offset":5,"output":"aGk="})", false, "stdout@5:hi"},
      {R"({"stream":"std\u006fut","offset":5,"output":"aGk="})", false, "stdout@5:hi"},
      {R"({"stream":{"stderr":null},"offset":5,"output":"aGk="})", false, "stderr@5:hi"},
      {R"({"stream":"stdout","offset":-0,"output":"aGk="})", false, "stdout@0:hi"},
      // Not a record: skipped.
      {R"({"stream":"stdout","stream":"stdout","offset":5,"output":"aGk="})", false, "skip"},
      {R"({"stream":"stdout","offset":5,"output":"aGk=","offset":6})", false, "skip"},
      {R"({"stream":"stdin","offset":5,"output":"aGk="})", false, "skip"},
      {R"({"stream":"stdout","offset":05,"output":"aGk="})", false, "skip"},
      {R"({"stream":"stdout","offset":5.0,"output":"aGk="})", false, "skip"},
      {R"({"stream":"stdout","offset":5e0,"output":"aGk="})", false, "skip"},
      {R"({"stream":"stdout","offset":"5","output":"aGk="})", false, "skip"},
      {R"({"stream":"stdout","offset":18446744073709551616,"output":"aGk="})", false, "skip"},
      {R"({"stream":"stdout","output":"aGk="})", false, "skip"},
      {R"({"stream":"stdout","offset":5,"output":"aGk="} x)", false, "skip"},
      {R"({"stream":"stdout",/* note */"offset":5,"output":"aGk="})", false, "skip"},
      {"{\"stream\":\"stdout\",\"offset\":5,\"output\":\"aG\x01k=\"}", false, "skip"},
      {R"({"stream":"stdout","offset":5,"output":"aGk=)", false, "skip"},
      {R"(["stdout",5,"aGk="])", false, "skip"},
      {"", false, "skip"},
      // A record whose base64 does not decode: the error.
      {R"({"stream":"stdout","offset":5,"output":"aGk"})", false, bad_base64},
      {R"({"stream":"stdout","offset":5,"output":"aGk\u00e9"})", false, bad_base64},
      {"{\"stream\":\"stdout\",\"offset\":5,\"output\":\"aG\xc3\xa9=\"}", false, bad_base64},
      {R"({"stream":"stdout","offset":5,"output":"aG\"k="})", false, bad_base64},
      {R"({"stream":"stdout","offset":5,"output":")" + long_bad + "\"}", false, bad_base64},
  };
  // Each row is checked three ways. The quick reader accepts only the rows marked true.
  // decode_output_event gives the wanted text whichever reader handled the row. The strict reader
  // on its own agrees.
  for (const auto& row : rows) {
    OutputChunk quick;
    // quick is only an output buffer; the row checks just the accept or decline answer.
    EXPECT_EQ(read_plain_output(row.data, quick), row.quick) << row.data;
    const auto got = describe(decode_output_event(SseEvent{"output", row.data}));
    EXPECT_EQ(got, row.want) << row.data;
    // The strict reader alone gives the same answer.
    const auto alone = strict(row.data);
    // Error texts differ in wording between the two paths, so for errors only the offset is
    // compared.
    if (got.rfind("error: ", 0) == 0) {
      EXPECT_EQ(alone, "error at 5") << row.data;
    } else {
      EXPECT_EQ(alone, got) << row.data;
    }
  }
}

}  // namespace
}  // namespace tarnwick::app
