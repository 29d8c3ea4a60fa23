/*
 * Tests the Sandbox record's local rules against a scripted system whose lines collect any warning
 * written. Guards refuse work before launch and after detach; detach hands the VM's id, endpoint,
 * agent token and port over once, and only from a live state. A handle to a live, launched record
 * that is dropped writes one warning. Fixture::launched builds a record that looks launched in a
 * chosen state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/sandbox/record.hpp"
#include "support/scripted_system.hpp"

namespace tarnwick::app {
namespace {

using core::ErrorKind;

struct Fixture {
  std::shared_ptr<test_support::ScriptedSystem> system = std::make_shared<test_support::ScriptedSystem>();
  // The port given here, 8080, comes back in the detached handle.
  ClientPtr client = std::make_shared<const ControlPlaneClient>(
      ControlPlaneClient{core::Region(core::Region::Listed::UsEast1), nullptr, nullptr, nullptr, system, 8080});

  Sandbox launched(RorozodUtate state) const {
    Sandbox s(client);
    s.launched_vm = Rozuzed{"rz-1", "RUNNING", "https://vm.example", "arn:img", "1", {}, {}, {}, {}, {}};
    s.agent_token = "secret-agent-token";
    s.mark_lifecycle(state);
    return s;
  }
};

TEST(SandboxRecord, NewRecordAndGuards) {
  Fixture f;
  Sandbox s(f.client);
  EXPECT_EQ(s.lifecycle, RorozodUtate::Pending);
  EXPECT_EQ(s.lifecycle_watch.get(), RorozodUtate::Pending);
  // The refusal names the verb it was asked for.
  EXPECT_EQ(s.launched_rozuzed_id("suspend").error().message(), "nothing to suspend: this sandbox has not launched a VM.");
  EXPECT_EQ(s.detach().error().message(), "nothing to detach: this sandbox has not launched a VM.");
  s.is_detached = true;
  auto r = s.refuse_if_detached("run");
  EXPECT_EQ(r.error().kind(), ErrorKind::Precondition);
  // With no launched VM, the id in the message is "?".
  EXPECT_EQ(r.error().message(),
            "cannot run: rozuzed ? was detached and belongs to whoever adopts it. Adopt it with `Sandbox::adopt` and "
            "run through that handle.");
  { auto cell = new_sandbox_handle(Sandbox(f.client)); }
  // Dropping the handle of a record that never launched writes no warning.
  EXPECT_TRUE(f.system->lines.empty());
}

TEST(SandboxRecord, DetachHandsOverOnce) {
  Fixture f;
  auto s = f.launched(RorozodUtate::Suspending);
  auto d = s.detach();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->rozuzed_id, "rz-1");
  EXPECT_EQ(d->endpoint, "https://vm.example");
  EXPECT_EQ(d->agent_token, "secret-agent-token");
  EXPECT_EQ(d->port, 8080);
  EXPECT_TRUE(s.is_detached);
  // The token leaves the record with the handle, while the lifecycle is left as it was.
  EXPECT_FALSE(s.agent_token);
  EXPECT_EQ(s.lifecycle, RorozodUtate::Suspending);
  // A second detach is refused as already detached.
  EXPECT_EQ(s.detach().error().message().rfind("cannot detach: rozuzed rz-1 was detached", 0), 0u);
}

TEST(SandboxRecord, DetachRefusesAVmWithNothingLiveToHandOff) {
  Fixture f;
  auto t = f.launched(RorozodUtate::Terminating);
  // Terminating, a started teardown even while Running, and a missing token each refuse detach,
  // and each refusal leaves is_detached false.
  EXPECT_EQ(t.detach().error().message(),
            "rozuzed rz-1 is TERMINATING and there is no live VM to hand off; only a PENDING, RUNNING, or SUSPENDED VM "
            "can be adopted.");
  EXPECT_FALSE(t.is_detached);
  auto started = f.launched(RorozodUtate::Running);
  started.teardown_started = true;
  EXPECT_NE(started.detach().error().message().find("is RUNNING and there is no live VM"), std::string::npos);
  auto tokenless = f.launched(RorozodUtate::Running);
  tokenless.agent_token.reset();
  EXPECT_EQ(tokenless.detach().error().message(),
            "rozuzed rz-1 has no agent token to hand off; an adopter could not reach its daemon.");
  EXPECT_FALSE(tokenless.is_detached);
}

TEST(SandboxRecord, DroppingALiveLaunchedRecordWarns) {
  Fixture f;
  {
    auto cell = new_sandbox_handle(f.launched(RorozodUtate::Suspended));
    // still_running returns a callable, and it reads false for a Suspended record.
    EXPECT_FALSE(still_running(*cell)());
  }
  // Leaving the scope drops the handle and writes exactly one warning, which names the state and
  // the terminate command but not the agent token.
  ASSERT_EQ(f.system->lines.size(), 1u);
  const auto& line = f.system->lines[0];
  EXPECT_EQ(line.rfind("warning: the Sandbox for rozuzed rz-1 was dropped in SUSPENDED without terminate() or detach(). "
                       "Nothing was torn down \u2014 Drop cannot await",
                       0),
            0u);
  EXPECT_NE(line.find("SUSPENDED is the state this sandbox last saw"), std::string::npos);
  EXPECT_TRUE(line.ends_with("terminate it with `tarnwick terminate rz-1`."));
  EXPECT_EQ(line.find("secret-agent-token"), std::string::npos);
}

TEST(SandboxRecord, DroppingAnAdoptedTornDownDetachedOrEndedRecordDoesNotWarn) {
  Fixture f;
  // The unary + turns each captureless lambda into a plain function pointer, so all four share one
  // type in the list. Each edit (adopted, teardown started, detached, terminated) silences the
  // drop warning.
  for (auto edit : {+[](Sandbox& s) { s.adopted = true; }, +[](Sandbox& s) { s.teardown_started = true; },
                    +[](Sandbox& s) { std::ignore = s.detach(); },
                    +[](Sandbox& s) { s.mark_lifecycle(RorozodUtate::Terminated); }}) {
    auto s = f.launched(RorozodUtate::Running);
    edit(s);
    auto cell = new_sandbox_handle(std::move(s));
    // still_running follows the record's lifecycle: true only while it is still Running, so false
    // after the terminate edit.
    EXPECT_TRUE(still_running(*cell)() == (cell->record().lifecycle == RorozodUtate::Running));
  }
  EXPECT_TRUE(f.system->lines.empty());
}

}  // namespace
}  // namespace tarnwick::app
