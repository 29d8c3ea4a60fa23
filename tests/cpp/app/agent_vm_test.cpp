// The agent steps on an agent VM's cell: the launched check first, then the task's own
// refusals, and the lock held by a prompt for its start and by a prompt run to completion
// from the check to the acknowledgement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/agents/on_vm.hpp"
#include "app/agents/roster.hpp"
#include "support/scripted_daemon.hpp"

namespace tarnwick::app::agents {
namespace {

using core::ErrorKind;
using core::TimeSpan;
using test_support::ExecRig;

constexpr const char* kNotLaunched = "this agent VM has not been launched; call `launch` first.";

PromptOptions with_timeout(TimeSpan timeout) {
  PromptOptions o;
  o.timeout = timeout;
  o.exec_id = "e";
  return o;
}

core::AgentSpec claude() { return default_agent_specs().front(); }

TEST(AgentVmSteps, EveryStepNeedsTheLiveSessionFirst) {
  ExecRig rig;
  auto cell = rig.cell();
  cell->record().session.reset();
  EXPECT_EQ(require_launched(cell->record()).error().message(), kNotLaunched);
  // A blank task and a zero timeout would be refused too: the launched check comes first.
  auto sync = test_support::run_now(rig.io, prompt_sync_on_vm(cell, claude(), " ", with_timeout(TimeSpan{})));
  auto start = test_support::run_now(rig.io, prompt_on_vm(cell, claude(), " ", PromptOptions{}));
  auto token = core::BearerToken("secret", core::Region(core::Region::Listed::UsEast1), 1);
  auto install = test_support::run_now(rig.io, install_access_on_vm(cell, default_agent_specs(), token));
  for (const core::Error* e : {&sync.error(), &start.error(), &install.error()}) {
    EXPECT_EQ(e->kind(), ErrorKind::Precondition);
    EXPECT_EQ(e->message(), kNotLaunched);
    EXPECT_FALSE(e->wire_kind());
  }
  EXPECT_TRUE(rig.daemon->sent.empty());
  EXPECT_FALSE(cell->mutex().is_locked());
}

TEST(AgentVmSteps, TheTasksOwnRefusalsSendNothing) {
  ExecRig rig;
  auto cell = rig.cell();
  auto blank = test_support::run_now(rig.io, prompt_sync_on_vm(cell, claude(), "\n", with_timeout(TimeSpan{0, 0})));
  EXPECT_EQ(blank.error().message().rfind("the task is empty.", 0), 0u);
  auto zero = test_support::run_now(rig.io, prompt_sync_on_vm(cell, claude(), "t", with_timeout(TimeSpan{0, 0})));
  EXPECT_EQ(zero.error().message(), "execution timeout must be positive");
  EXPECT_TRUE(rig.daemon->sent.empty());
  EXPECT_FALSE(cell->mutex().is_locked());
}

TEST(AgentVmSteps, APromptRunToCompletionHoldsTheLockThroughTheWaitAndTheAck) {
  ExecRig rig;
  rig.exec_script(1);
  auto cell = rig.cell();
  auto run = test_support::start(rig.io, prompt_sync_on_vm(cell, claude(), "fix it", with_timeout(TimeSpan{30, 0})));
  test_support::settle(rig.io);
  EXPECT_TRUE(cell->mutex().is_locked());
  rig.clock->advance(std::chrono::seconds(1));
  test_support::settle(rig.io);
  ASSERT_TRUE(*run && **run);
  EXPECT_EQ((**run)->phase, Phase::Acked);
  EXPECT_FALSE(cell->mutex().is_locked());
  EXPECT_EQ(rig.daemon->lines(), (std::vector<std::string>{"POST /v1/exec/start", "GET /v1/exec/e", "GET /v1/exec/e",
                                                            "POST /v1/exec/e/ack"}));
  // The daemon ends the task at the same timeout the client waits for.
  const std::string start_body = rig.daemon->sent.front().body();
  EXPECT_NE(start_body.find(R"("timeout_sec":30)"), std::string::npos) << start_body;
}

TEST(AgentVmSteps, APromptHoldsTheLockForTheStartOnly) {
  ExecRig rig;
  auto cell = rig.cell();
  auto handle = test_support::run_now(rig.io, prompt_on_vm(cell, claude(), "t", PromptOptions{}));
  ASSERT_TRUE(handle);
  EXPECT_EQ(rig.daemon->lines(), std::vector<std::string>{"POST /v1/exec/start"});
  EXPECT_FALSE(cell->mutex().is_locked());
}

}  // namespace
}  // namespace tarnwick::app::agents
