/*
 * Checks how ProcsResponse::read decodes a JSON list of process groups and the exact text it gives
 * when it refuses one, then checks that map_health_result flattens a Health value into its report
 * form. A group may be written as an object with named fields or as a positional array, and both
 * forms must give the same fields. fault_of passes every body it is given to fuzz_seed before
 * parsing it, so each refusal row is also recorded as a fuzz seed.
 */
#include "app/session/procs.hpp"

#include <gtest/gtest.h>

#include "app/session/health_report.hpp"
#include "support/fuzz_seed.hpp"

namespace tarnwick::app {
namespace {

// Returns an empty string when the body parses and the error text when it does not, so one
// comparison covers both outcomes.
std::string fault_of(const std::string& body) {
  testing::fuzz_seed(body);
  auto r = ProcsResponse::read(body);
  return r ? "" : r.error().text();
}

TEST(ProcsResponse, ReadsGroupsAsObjectsOrArrays) {
  // Three groups: an object with a null pgid, an object without pgid but with an unknown "future"
  // field, and a positional array in the order exec_id, pgid, started_at, child_exited, reap,
  // pids. The unknown top-level "other" is ignored.
  std::string body =
      R"({"procs":[{"exec_id":"e1","pgid":null,"started_at":1757412345,"child_exited":true,"reap":false,"pids":[]},)"
      R"({"exec_id":"e2","started_at":0,"child_exited":true,"reap":true,"pids":[],"future":{"x":1}},)"
      R"(["e3",4294967295,18446744073709551615,false,true,[7,4294967295]]],"other":1})";
  testing::fuzz_seed(body);
  auto r = ProcsResponse::read(body);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->procs.size(), 3u);
  EXPECT_EQ(r->procs[0].exec_id, "e1");
  EXPECT_FALSE(r->procs[0].pgid);
  EXPECT_TRUE(r->procs[0].pids.empty());
  EXPECT_EQ(r->procs[0].started_at, 1757412345u);
  // A missing pgid reads the same as null.
  EXPECT_FALSE(r->procs[1].pgid);
  EXPECT_TRUE(r->procs[1].reap);
  // The array form accepts the largest u32 for pgid and the largest u64 for started_at.
  EXPECT_EQ(r->procs[2].pgid, 4294967295u);
  EXPECT_EQ(r->procs[2].started_at, 18446744073709551615ull);
  EXPECT_EQ(r->procs[2].pids, (std::vector<std::uint32_t>{7, 4294967295u}));

  auto empty = ProcsResponse::read(R"({"procs":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->procs.empty());
  // The whole response may itself be an array: the outer array holds the single procs field, which
  // is a list of positional groups.
  auto wrapped = ProcsResponse::read(R"([[["e",null,1,false,false,[]]]])");
  ASSERT_TRUE(wrapped) << wrapped.error().text();
  EXPECT_EQ(wrapped->procs[0].exec_id, "e");
}

TEST(ProcsResponse, Refusals) {
  // head leaves the first group object open after pids, so each row appends its remaining fields.
  // The column in each fault counts into the joined text.
  const std::string head = R"({"procs":[{"exec_id":"e","child_exited":false,"reap":false,"pids":[])";
  struct Row {
    const char* label;
    std::string body;
    std::string fault;
  } rows[] = {
      {"started_at null", head + R"(,"started_at":null}]})",
       "invalid type: null, expected u64 at line 1 column 83"},
      {"reap missing", R"({"procs":[{"exec_id":"e","started_at":1,"child_exited":false,"pids":[]}]})",
       "missing field `reap` at line 1 column 71"},
      {"pgid 2^32", head + R"(,"started_at":1,"pgid":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 92"},
      {"pgid -1", head + R"(,"started_at":1,"pgid":-1}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 92"},
      {"pid fraction", R"({"procs":[["e",1,1,false,false,[1.5]]]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 33"},
      {"array without pgid", R"({"procs":[["e",null,1,false,false]]})",
       "invalid length 5, expected struct ProcGroup with 6 elements at line 1 column 34"},
      {"procs missing", R"({"groups":[]})", "missing field `procs` at line 1 column 13"},
      {"procs twice", R"({"procs":[],"procs":[]})", "duplicate field `procs` at line 1 column 13"},
      {"trailing text", R"({"procs":[]}])", "trailing characters at line 1 column 13"},
  };
  // The label is printed only when a row's fault text does not match.
  for (const auto& row : rows) EXPECT_EQ(fault_of(row.body), row.fault) << row.label;
}

// Without disk data, the three disk fields stay empty. Once disk is set, they are filled even when
// the value is 0 or false, so a zero reading can be told apart from no reading.
TEST(MapHealthResult, FlattensDiskAndPassesErrorsThrough) {
  Health h;
  h.version = "1.2.3";
  h.bootstrapped = true;
  h.execs = 4;
  h.hooks.push_back({"run", 10, HandlerOutcome{0, std::nullopt, false, 12, std::nullopt}});
  h.identity_steps.push_back({"machine-id", "repaired", std::nullopt});
  h.image_env_keys = 7;
  auto no_disk = map_health_result(h);
  ASSERT_TRUE(no_disk);
  EXPECT_EQ(no_disk->version, "1.2.3");
  EXPECT_FALSE(no_disk->available_bytes || no_disk->reserve_bytes || no_disk->under_pressure);
  EXPECT_EQ(no_disk->execs, 4u);
  EXPECT_EQ(no_disk->hooks.size(), 1u);
  EXPECT_EQ(no_disk->identity_steps.at(0).outcome, "repaired");
  EXPECT_EQ(no_disk->image_env_keys, 7u);

  h.disk = DiskHealth{100, 0, false};
  auto disk = map_health_result(h);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->available_bytes, 100u);
  EXPECT_EQ(disk->reserve_bytes, 0u);
  EXPECT_EQ(disk->under_pressure, false);

  // An error input is passed through with its kind and message unchanged, not wrapped.
  auto err = map_health_result(core::fail(core::Error::make(core::ErrorKind::Timeout, "late")));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "late");
  EXPECT_EQ(err.error().kind(), core::ErrorKind::Timeout);
}

}  // namespace
}  // namespace tarnwick::app
