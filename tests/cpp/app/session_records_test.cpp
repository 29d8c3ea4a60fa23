/*
 * Checks the read side of ExecResult and the ownership rules of KillTarget. Without an outcome, a
 * result reads as empty, with no exit code and not ok, in every phase. ok needs exit code zero and
 * the sixth Outcome flag clear, whatever the phase. KillTarget::make adds one transport reference
 * and keeps its own copy of the exec id.
 */
#include <gtest/gtest.h>

#include "app/session/exec_result.hpp"
#include "app/session/kill_target.hpp"

namespace tarnwick::app {
namespace {

TEST(ExecResult, WithoutOutcomeWhateverThePhase) {
  for (auto phase : {Phase::Running, Phase::Exited, Phase::Acked}) {
    // The phase does not matter: only the missing outcome makes every accessor come back empty.
    ExecResult r{"e", phase, std::nullopt};
    EXPECT_EQ(r.stdout_text(), "");
    EXPECT_EQ(r.stderr_text(), "");
    EXPECT_EQ(r.exit_code(), std::nullopt);
    EXPECT_FALSE(r.ok());
  }
}

TEST(ExecResult, OkNeedsExitZeroAndNoTimeout) {
  struct Row {
    Outcome outcome;
    bool ok;
  } rows[] = {
      {Outcome{0, std::nullopt, "out", "err", false, false, false}, true},
      {Outcome{0, std::nullopt, "", "", true, false, true}, true},  // truncated, writers alive
      {Outcome{0, std::nullopt, "", "", false, true, false}, false},
      {Outcome{1, std::nullopt, "", "", false, false, false}, false},
      {Outcome{std::nullopt, 9, "", "", false, false, false}, false},
      {Outcome{0, 9, "", "", false, false, false}, true},  // a signal value does not enter
  };
  // Every row uses Phase::Running, so ok and the accessors come from the outcome alone. Exit 0
  // with a signal value still counts as ok, and an absent exit code does not.
  for (const auto& row : rows) {
    ExecResult r{"e", Phase::Running, row.outcome};
    EXPECT_EQ(r.ok(), row.ok);
    EXPECT_EQ(r.exit_code(), row.outcome.exit_code);
    EXPECT_EQ(r.stdout_text(), row.outcome.stdout_text);
    EXPECT_EQ(r.stderr_text(), row.outcome.stderr_text);
  }
  EXPECT_EQ(phase_name(Phase::Running), "running");
  EXPECT_EQ(phase_name(Phase::Exited), "exited");
  EXPECT_EQ(phase_name(Phase::Acked), "acked");
}

TEST(KillTarget, HoldsOneReferenceAndItsOwnCopy) {
  auto transport = std::make_shared<SessionTransport>("token", core::TimeSpan{60, 0}, nullptr, nullptr, nullptr);
  std::string id = "exec-1";
  {
    auto target = KillTarget::make(transport, id);
    // make takes exactly one extra reference, released when the target leaves the scope.
    EXPECT_EQ(transport.use_count(), 2);
    EXPECT_EQ(target.exec_id(), "exec-1");
    // A different buffer address shows the id is copied, so editing id afterwards leaves the
    // target's "exec-1" intact.
    EXPECT_NE(target.exec_id().data(), id.data());
    EXPECT_EQ(target.transport(), transport);
    id[0] = 'X';
    EXPECT_EQ(target.exec_id(), "exec-1");
  }
  EXPECT_EQ(transport.use_count(), 1);
  EXPECT_EQ(id, "Xxec-1");
}

}  // namespace
}  // namespace tarnwick::app
