// Exec start bodies, exec records and the exec control calls against a scripted daemon.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "app/session/exec.hpp"
#include "support/scripted_daemon.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using core::ErrorKind;
using core::ExecOptions;
using core::TimeSpan;
using std::chrono::nanoseconds;
using test_support::VirtualClock;

// Compared byte for byte. With defaults, the members come in a fixed order and unset options are
// written as null, false or {}. poweroff_on_exit is absent unless it is set.
TEST(ExecStartBody, MembersInOrderByteExact) {
  const std::string head = R"({"exec_id":"e1","command":["true"],)";
  struct Row {
    const char* name;
    ExecOptions options;
    std::string body;
  } rows[] = {
      {"defaults", ExecOptions::make("e1", {"true"}),
       head + R"("shell":false,"cwd":null,"env":{},"user":null,"group":null,"timeout_sec":null,"stdin":false,)"
              R"("reap_group_on_exit":false,"inherit_image_env":false})"},
  };
  for (const auto& row : rows) EXPECT_EQ(*exec_start_body(row.options), row.body) << row.name;

  // With every option set, poweroff_on_exit appears between reap_group_on_exit and
  // inherit_image_env. Env given as B, A is written sorted as A, B. A numeric user is written as a
  // number and the string group "1000" as a string.
  auto o = ExecOptions::make("e1", {"true"});
  o.poweroff_on_exit = true;
  o.user = core::Principal(std::uint32_t{1000});
  o.group = core::Principal(std::string("1000"));
  o.shell = std::string("bash");
  o.cwd = "/w";
  o.env = {{"B", "2"}, {"A", "1"}};
  o.timeout = 2.5;
  o.stdin_open = true;
  EXPECT_EQ(*exec_start_body(o),
            head + R"("shell":"bash","cwd":"/w","env":{"A":"1","B":"2"},"user":1000,"group":"1000","timeout_sec":2.5,)"
                   R"("stdin":true,"reap_group_on_exit":false,"poweroff_on_exit":true,"inherit_image_env":false})");
}

// Whole timeouts keep ".0" (30.0, -1.0), a negative value is accepted, and positive infinity is
// written as null.
TEST(ExecStartBody, TimeoutsShellsAndUsersInTheirWireForms) {
  struct Field {
    std::optional<double> timeout;
    std::string text;
  } timeouts[] = {{30.0, "30.0"}, {2.5, "2.5"}, {-1.0, "-1.0"}, {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& t : timeouts) {
    auto x = ExecOptions::make("e1", {"true"});
    x.timeout = t.timeout;
    EXPECT_NE(exec_start_body(x)->find(R"("timeout_sec":)" + t.text + ","), std::string::npos) << t.text;
  }
  // shell set to true is written as a boolean, and the user id 4294967295 is written unchanged.
  auto big = ExecOptions::make("e1", {"true"});
  big.user = core::Principal(std::uint32_t{4294967295u});
  big.shell = true;
  EXPECT_NE(exec_start_body(big)->find(R"("shell":true,)"), std::string::npos);
  EXPECT_NE(exec_start_body(big)->find(R"("user":4294967295,)"), std::string::npos);
}

TEST(ExecStartBody, WhatWillNotSerializeIsRefused) {
  // NaN and negative infinity are refused as InvalidArg. `rfind(prefix, 0) == 0` checks that the
  // message starts with the prefix naming timeout_sec.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
    auto x = ExecOptions::make("e1", {"true"});
    x.timeout = bad;
    auto r = exec_start_body(x);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
    EXPECT_EQ(r.error().message().rfind("the start request will not serialize: timeout_sec is ", 0), 0u);
  }
  // A command holding the invalid UTF-8 byte 0xff is also refused, with the general serialization
  // prefix.
  auto utf = ExecOptions::make("e1", {"\xff"});
  EXPECT_EQ(exec_start_body(utf).error().message().rfind("the start request will not serialize: ", 0), 0u);
}

TEST(ExecRecords, PollOutcomeIsAllOrNothing) {
  // A running record parses with no outcome.
  auto r = read_poll_response(R"({"exec_id":"e","phase":"running"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->phase, Phase::Running);
  EXPECT_FALSE(r->outcome);
  // An exited record gets an outcome when every outcome field is present and well formed. Member
  // order does not matter, and unknown members such as "extra" are ignored.
  const std::string full =
      R"({"phase":"exited","extra":[1,{"a":2}],"exit_code":0,"stdout":"hi\n","stderr":"","truncated":false,"writers_may_be_alive":false,"exec_id":"e"})";
  auto f = read_poll_response(full);
  ASSERT_TRUE(f && f->outcome);
  EXPECT_EQ(f->outcome->exit_code, 0);
  EXPECT_FALSE(f->outcome->signal);
  EXPECT_FALSE(f->outcome->timed_out);
  EXPECT_EQ(f->outcome->stdout_text, "hi\n");
  // Each of these parses but yields no outcome: fields missing, stdout null, an exit code of
  // 3000000000, an exit code of 1.0, or exit_code given twice.
  for (const char* partial : {
           R"({"exec_id":"e","phase":"exited","stdout":"","stderr":"","truncated":false})",
           R"({"exec_id":"e","phase":"exited","stdout":null,"stderr":"","truncated":false,"writers_may_be_alive":false})",
           R"({"exec_id":"e","phase":"exited","exit_code":3000000000,"stdout":"","stderr":"","truncated":false,"writers_may_be_alive":false})",
           R"({"exec_id":"e","phase":"exited","exit_code":1.0,"stdout":"","stderr":"","truncated":false,"writers_may_be_alive":false})",
           R"({"exec_id":"e","phase":"exited","exit_code":1,"exit_code":1,"stdout":"","stderr":"","truncated":false,"writers_may_be_alive":false})",
       }) {
    auto p = read_poll_response(partial);
    ASSERT_TRUE(p) << partial;
    EXPECT_FALSE(p->outcome) << partial;
  }
  // A null exit code alongside signal -1 is accepted: the exit code is absent and the negative
  // signal is kept.
  auto neg = read_poll_response(
      R"({"exec_id":"e","phase":"exited","exit_code":null,"signal":-1,"timed_out":true,"stdout":"","stderr":"","truncated":true,"writers_may_be_alive":true})");
  ASSERT_TRUE(neg->outcome);
  EXPECT_FALSE(neg->outcome->exit_code);
  EXPECT_EQ(neg->outcome->signal, -1);
}

TEST(ExecRecords, PhasesReadInEitherFormAndNothingElse) {
  // A phase may also be a one-key object such as {"acked":null}.
  EXPECT_EQ(read_poll_response(R"({"exec_id":"e","phase":{"acked":null}})")->phase, Phase::Acked);
  // These are refused: an uppercase phase, a missing phase, the array form (for poll responses), a
  // duplicated phase, and trailing text after the object.
  for (const char* bad : {R"({"exec_id":"e","phase":"ACKED"})", R"({"exec_id":"e"})", R"(["e","running"])",
                          R"({"exec_id":"e","phase":"running","phase":"running"})", R"({"exec_id":"e","phase":"running"} x)"}) {
    EXPECT_FALSE(read_poll_response(bad)) << bad;
  }
}

TEST(ExecRecords, StartStdinAndKillAnswers) {
  // Start responses, unlike poll responses, accept the array form. An unknown phase such as "done"
  // is refused.
  EXPECT_EQ(read_start_response(R"(["e","exited"])")->phase, Phase::Exited);
  EXPECT_FALSE(read_start_response(R"({"exec_id":"e","phase":"done"})"));
  // Stdin answers parse in object or array form. A missing eof, a negative `written` count, or
  // trailing text is refused.
  EXPECT_EQ(*read_stdin_response(R"({"exec_id":"e","written":2,"eof":true})"), (StdinAck{"e", 2, true}));
  EXPECT_EQ(*read_stdin_response(R"(["e",0,false])"), (StdinAck{"e", 0, false}));
  for (const char* bad : {R"({"exec_id":"e","written":2})", R"({"exec_id":"e","written":-1,"eof":true})",
                          R"({"exec_id":"e","written":2,"eof":true}x)"}) {
    EXPECT_FALSE(read_stdin_response(bad)) << bad;
  }
  // A kill answer needs `killed`: false is readable, but a record without the field is refused.
  EXPECT_FALSE(read_kill_response(R"({"exec_id":"e","killed":false})")->killed);
  EXPECT_FALSE(read_kill_response(R"({"exec_id":"e"})"));
}

// Exec calls answer "running" until a test scripts them otherwise; health answers no markers.
struct Rig : test_support::DaemonRig {
  // The start route's canned answer carries an empty exec_id, which lets the start test show that
  // the id sent is the one kept.
  Rig() : DaemonRig(VirtualClock::Mode::Instant) {
    daemon->route("/v1/health", {DaemonResponse{200, {}, "{}"}});
    daemon->route("/v1/exec/start", {DaemonResponse{200, {}, R"({"exec_id":"","phase":"running"})"}});
    daemon->answers = {DaemonResponse{200, {}, R"({"exec_id":"e","phase":"running"})"}};
  }
  // Replaces the health answer with one carrying the tarnwick-poweroff-on-exit header set to
  // `marker`.
  void poweroff_marker(std::string marker) {
    daemon->route("/v1/health", {DaemonResponse{200, {{"tarnwick-poweroff-on-exit", std::move(marker)}}, "{}"}});
  }
};

TEST(ExecCalls, StartsWithThePowerOffCheckAndKeepsTheSentId) {
  // Only marker "1" allows a poweroff_on_exit start, giving two requests: the health read, then
  // the POST. No marker, "true" or "01" fail after the health read alone.
  for (const char* marker : {"", "true", "01", "1"}) {
    Rig rig;
    if (*marker) rig.poweroff_marker(marker);
    auto o = ExecOptions::make("a/b?c d", {"true"});
    o.poweroff_on_exit = true;
    auto h = rig.run(start_exec(rig.session(), o));
    if (std::string_view(marker) == "1") {
      ASSERT_TRUE(h);
      EXPECT_EQ(h->exec_id, "a/b?c d");  // the answer's id was empty
      ASSERT_EQ(rig.daemon->sent.size(), 2u);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().message(), "poweroff_on_exit requires a supporting daemon with CAP_SYS_BOOT");
      ASSERT_EQ(rig.daemon->sent.size(), 1u);  // the health read, no POST
    }
  }
}

TEST(ExecCalls, AStartWithADotSegmentIdSendsNothing) {
  Rig rig;
  // An id of ".." is refused as InvalidArg before any request is made.
  EXPECT_EQ(rig.run(start_exec(rig.session(), ExecOptions::make("..", {"true"}))).error().kind(), ErrorKind::InvalidArg);
  EXPECT_TRUE(rig.daemon->sent.empty());
}

TEST(ExecCalls, PathsAreOneEncodedSegment) {
  Rig rig;
  rig.daemon->answers = {DaemonResponse{200, {}, R"({"exec_id":"x","killed":true})"}};
  // The whole id becomes one path segment: / is %2F, ? is %3F, space is %20, # is %23, % is %25
  // and a newline is %0A.
  EXPECT_TRUE(*rig.run(kill_exec(rig.handle("a/b?c d#%\n"))));
  EXPECT_EQ(rig.daemon->sent.back().request.path, "/v1/exec/a%2Fb%3Fc%20d%23%25%0A/kill");
  for (const char* bad : {"", ".", ".."}) {
    auto r = rig.run(poll_exec(rig.handle(bad)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
    EXPECT_NE(r.error().message().find("exec_id"), std::string::npos);
  }
  // The empty, "." and ".." ids were refused without sending, so only the kill request reached the
  // daemon.
  EXPECT_EQ(rig.daemon->sent.size(), 1u);
}

TEST(ExecCalls, StdinCarriesBase64DataOrTheEndSignal) {
  Rig rig;
  rig.daemon->answers = {DaemonResponse{200, {}, R"({"exec_id":"e","written":2,"eof":false})"}};
  // "hi" is sent in base64 as "aGk=" with a null signal, while the end of input sends null data
  // and the signal "eof".
  ASSERT_TRUE(rig.run(write_stdin(rig.handle(), "hi", false)));
  EXPECT_EQ(rig.daemon->sent.back().body(), R"({"data_b64":"aGk=","signal":null})");
  rig.daemon->answers = {DaemonResponse{200, {}, R"({"exec_id":"e","written":0,"eof":true})"}};
  ASSERT_TRUE(rig.run(write_stdin(rig.handle(), "", true)));
  EXPECT_EQ(rig.daemon->sent.back().body(), R"({"data_b64":null,"signal":"eof"})");
}

TEST(ExecCalls, StdinRefusalsKeepTheirWireKinds) {
  Rig rig;
  // 409 and 410 refusals keep their Conflict and StdinClosed wire kinds through write_stdin.
  rig.daemon->answers = {DaemonResponse{409, {}, "stdin not enabled"}};
  EXPECT_EQ(rig.run(write_stdin(rig.handle(), "x", false)).error().wire_kind(), core::DaemonErrorKind::Conflict);
  rig.daemon->answers = {DaemonResponse{410, {}, "closed"}};
  EXPECT_EQ(rig.run(write_stdin(rig.handle(), "x", false)).error().wire_kind(), core::DaemonErrorKind::StdinClosed);
}

TEST(ExecCalls, WaitPollsEverySecondUntilItsDeadline) {
  Rig rig;
  // With a 2.5 s deadline, the daemon is polled at 0, 1 and 2 s, then a last time at 2.5 s. The
  // result is Timeout/ExecTimeout, and the message states 2s.
  auto r = rig.run(wait_exec(rig.handle(), TimeSpan{2, 500'000'000}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(r.error().wire_kind(), core::DaemonErrorKind::ExecTimeout);
  EXPECT_EQ(r.error().message(),
            "exec e was still running after 2s; the record and its output are untouched and can be re-polled");
  EXPECT_EQ(rig.daemon->times(), (std::vector<nanoseconds>{std::chrono::seconds(0), std::chrono::seconds(1),
                                                           std::chrono::seconds(2), std::chrono::milliseconds(2500)}));
}

TEST(ExecCalls, AWaitThatNeverReachesTheDaemonEndsWithThePhaseUnknown) {
  Rig flaky;
  // When every poll fails on the wire, the message reports the phase as unknown rather than still
  // running.
  flaky.daemon->answers = {core::fail(core::Error::from_wire(core::DaemonErrorKind::Transport, "refused"))};
  EXPECT_NE(flaky.run(wait_exec(flaky.handle(), TimeSpan{1, 0})).error().message().find("was still unknown after 1s"),
            std::string::npos);
}

TEST(ExecCalls, ACredentialRefusalEndsTheWaitAtOnce) {
  Rig creds;
  // A 401 ends the wait after one request, even though the deadline is 100 s.
  creds.daemon->answers = {DaemonResponse{401, {}, ""}};
  EXPECT_EQ(creds.run(wait_exec(creds.handle(), TimeSpan{100, 0})).error().kind(), ErrorKind::Credentials);
  EXPECT_EQ(creds.daemon->sent.size(), 1u);
}

TEST(ExecCalls, WaitAndAckSendsNoAckForAnAckedRecord) {
  Rig acked;
  // A record that is already acked returns after the single poll.
  acked.daemon->answers = {DaemonResponse{200, {}, R"({"exec_id":"e","phase":"acked"})"}};
  EXPECT_EQ(acked.run(wait_and_ack(acked.handle(), TimeSpan{5, 0}))->phase, Phase::Acked);
  EXPECT_EQ(acked.daemon->sent.size(), 1u);  // no ack for a record already acked
}

TEST(ExecCalls, WaitAndAckAcksAnExitedRecord) {
  Rig exited;
  // First an exited poll, then the ack, whose answer reports acked. The last request goes to the
  // ack path.
  exited.daemon->answers = {DaemonResponse{200, {}, R"({"exec_id":"e","phase":"exited"})"},
                            DaemonResponse{200, {}, R"({"exec_id":"e","phase":"acked"})"}};
  EXPECT_EQ(exited.run(wait_and_ack(exited.handle(), TimeSpan{5, 0}))->phase, Phase::Acked);
  EXPECT_EQ(exited.daemon->sent.back().request.path, "/v1/exec/e/ack");
}

}  // namespace
}  // namespace tarnwick::app
