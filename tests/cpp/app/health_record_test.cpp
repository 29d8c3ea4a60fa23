/*
 * Exercises Health::read, the parser for the daemon's health body. A body holding only the base
 * members reads with defaults for every optional member, and a full body with unknown members
 * reads with those members skipped. A table of malformed bodies must each be refused, with the
 * reader's exact reason checked where a row names one. Every case builds on the same base members
 * through body(), so it only adds what it changes.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/session/health_report.hpp"

namespace tarnwick::app {
namespace {

constexpr const char* kBase = R"("version":"0.9.1","bootstrapped":true,"identity_degraded":false,"identity_repaired":true)";

std::string body(const std::string& extra) { return "{" + std::string(kBase) + extra + "}"; }

TEST(HealthRecord, MinimalBodyTakesDefaults) {
  auto h = Health::read(body(""));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->version, "0.9.1");
  EXPECT_TRUE(h->bootstrapped);
  EXPECT_FALSE(h->disk);
  EXPECT_FALSE(h->busy);
  EXPECT_EQ(h->execs, 0u);
  EXPECT_TRUE(h->hooks.empty());
  EXPECT_EQ(h->hooks_dropped, 0u);
  EXPECT_TRUE(h->identity_steps.empty());
  EXPECT_FALSE(h->image_env_keys);
}

TEST(HealthRecord, FullBodyWithUnknownMembersSkipped) {
  auto h = Health::read(body(
      R"(,"disk":{"available_bytes":18446744073709551615,"reserve_bytes":0,"under_pressure":false},)"
      R"("busy":true,"execs":3,"capabilities":["poweroff",{"x":1}],"hooks_dropped":2,"image_env_keys":null,)"
      R"("hooks":[{"hook":"ready","fired_at":1757412345,"handler":null},)"
      R"({"hook":"later","fired_at":1,"handler":{"exit_code":0,"duration_ms":12}},)"
      R"({"hook":"run","fired_at":2,"handler":{"exit_code":0,"timed_out":true,"duration_ms":5000}},)"
      R"({"hook":"run","fired_at":3,"handler":{"signal":9,"duration_ms":1,"error":null}},)"
      R"({"hook":"run","fired_at":4,"handler":{"exit_code":0,"duration_ms":1,"error":"not executable"}}],)"
      R"("identity_steps":[{"name":"machine-id","outcome":"skipped"},{"name":"boot-id","outcome":"failed","error":"EROFS"}])"));
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_TRUE(h->disk);
  EXPECT_EQ(h->disk->available_bytes, 18446744073709551615ull);
  EXPECT_TRUE(h->busy);
  EXPECT_EQ(h->execs, 3u);
  EXPECT_EQ(h->hooks_dropped, 2u);
  EXPECT_FALSE(h->image_env_keys);
  ASSERT_EQ(h->hooks.size(), 5u);
  EXPECT_FALSE(h->hooks[0].handler);
  EXPECT_EQ(h->hooks[1].hook, "later");
  EXPECT_TRUE(h->hooks[1].handler->succeeded());
  EXPECT_FALSE(h->hooks[2].handler->succeeded());  // timed out
  EXPECT_FALSE(h->hooks[3].handler->succeeded());  // no exit code
  EXPECT_EQ(h->hooks[3].handler->signal, 9);
  EXPECT_FALSE(h->hooks[4].handler->succeeded());  // could not run
  ASSERT_EQ(h->identity_steps.size(), 2u);
  EXPECT_EQ(h->identity_steps[0].outcome, "skipped");
  EXPECT_EQ(h->identity_steps[1].error, "EROFS");
}

TEST(HealthRecord, Refusals) {
  struct Row {
    std::string body;
    const char* what;  // the reason, or "" for any reader fault
  } rows[] = {
      {R"({"version":"v","identity_degraded":false,"identity_repaired":false})", "missing field `bootstrapped`"},
      {R"({"identity_degraded":false,"identity_repaired":false})", "missing field `version`"},
      {body(R"(,"disk":{"available_bytes":1,"under_pressure":true})"), "missing field `reserve_bytes`"},
      {body(R"(,"hooks":[{"hook":"run"}])"), "missing field `fired_at`"},
      {body(R"(,"hooks":[{"hook":"run","fired_at":1,"handler":{"exit_code":1}}])"), "missing field `duration_ms`"},
      {body(R"(,"identity_steps":[{"name":"x"}])"), "missing field `outcome`"},
      {body(R"(,"busy":false,"busy":true)"), "duplicate field `busy`"},
      {body(R"(,"execs":-1)"), ""},
      {body(R"(,"execs":1.5)"), ""},
      {body(R"(,"execs":null)"), ""},
      {body(R"(,"busy":null)"), ""},
      {body(R"(,"hooks":null)"), ""},
      {R"({"version":"v","bootstrapped":null,"identity_degraded":false,"identity_repaired":false})", ""},
      {body(R"(,"hooks":[{"hook":"run","fired_at":1,"handler":{"exit_code":3000000000,"duration_ms":1}}])"), ""},
      {body(R"(,"image_env_keys":-2)"), ""},
      {body("") + "x", ""},
  };
  for (const auto& row : rows) {
    auto h = Health::read(row.body);
    ASSERT_FALSE(h) << row.body;
    if (*row.what) {
      EXPECT_EQ(h.error().what, row.what) << row.body;
    }
  }
}

}  // namespace
}  // namespace tarnwick::app
