// The session holder: an owned session reached at once, a sandbox-held one under the sandbox
// lock for the whole operation, and the refusal once the record holds no session.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include <boost/asio/io_context.hpp>

#include "app/sandbox/held_session.hpp"
#include "app/session/exec.hpp"
#include "support/io_driver.hpp"
#include "support/scripted_daemon.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using core::ErrorKind;
using core::TimeSpan;
using Rig = test_support::ExecRig;

// no_live_session builds a Precondition error with no wire kind, naming the lifecycle state in
// capitals inside one full sentence.
TEST(HeldSession, TheRefusalNamesTheStateInItsWholeSentence) {
  EXPECT_EQ(no_live_session(RorozodUtate::Terminated).message(),
            "this sandbox holds no session: it is TERMINATED and terminate() drops the session because the only "
            "remaining use of its cached proxy token would be a request against a VM that is going away. A new VM "
            "needs a new Sandbox.");
  EXPECT_EQ(no_live_session(RorozodUtate::Terminating).kind(), ErrorKind::Precondition);
  EXPECT_FALSE(no_live_session(RorozodUtate::Pending).wire_kind());
}

// The test holds the cell mutex itself, as a transition would. The owned holder completes without
// touching that lock and sends one request. The cell-held operation stays unfinished and unsent
// until unlock; it then sends the second request and leaves the mutex free.
TEST(HeldSession, AHeldOperationWaitsForTheLockAndSendsNothingMeanwhile) {
  Rig rig;
  auto cell = rig.cell();
  core::MutexGuard transition = cell->mutex().try_lock();
  ASSERT_TRUE(transition);
  auto owned = test_support::start(rig.io, with_live_session(SessionHolder{rig.session()}, &list_procs));
  auto held = test_support::start(rig.io, with_live_session(SessionHolder{cell}, &list_procs));
  test_support::settle(rig.io);
  EXPECT_TRUE(*owned);  // an owned session takes no sandbox lock
  EXPECT_FALSE(*held);
  EXPECT_EQ(rig.daemon->sent.size(), 1u);
  transition.unlock();
  test_support::settle(rig.io);
  ASSERT_TRUE(*held && **held);
  EXPECT_EQ(rig.daemon->sent.size(), 2u);
  EXPECT_FALSE(cell->mutex().is_locked());
}

// The mutex stays held across each one-second sleep between status polls, and through start, three
// status reads and the ack. It becomes free only once the ack is done.
TEST(HeldSession, RunSyncHoldsTheLockThroughTheWholeWait) {
  Rig rig;
  rig.exec_script(2);
  auto cell = rig.cell();
  auto run = test_support::start(
      rig.io, with_live_session(SessionHolder{cell}, &run_sync, core::ExecOptions::make("e", {"true"}), TimeSpan{30, 0}));
  test_support::settle(rig.io);
  EXPECT_TRUE(cell->mutex().is_locked());  // polling, one second apart
  rig.clock->advance(std::chrono::seconds(1));
  test_support::settle(rig.io);
  EXPECT_TRUE(cell->mutex().is_locked());
  rig.clock->advance(std::chrono::seconds(1));
  test_support::settle(rig.io);
  ASSERT_TRUE(*run && **run);
  EXPECT_EQ((**run)->phase, Phase::Acked);
  EXPECT_FALSE(cell->mutex().is_locked());
  EXPECT_EQ(rig.daemon->lines(), (std::vector<std::string>{"POST /v1/exec/start", "GET /v1/exec/e", "GET /v1/exec/e",
                                                            "GET /v1/exec/e", "POST /v1/exec/e/ack"}));
}

// A started exec hands back its handle with id "e", and the mutex is already free once start_exec
// returns it.
TEST(HeldSession, TheStartReleasesTheLockOnceStarted) {
  Rig rig;
  auto cell = rig.cell();
  auto handle =
      test_support::run_now(rig.io, with_live_session(SessionHolder{cell}, &start_exec, core::ExecOptions::make("e", {"x"})));
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->exec_id, "e");
  EXPECT_FALSE(cell->mutex().is_locked());
}

// With the record marked Terminated and its session reset, all four operations fail with the
// Precondition sentence. None of them sends a request, and none leaves the mutex held.
TEST(HeldSession, AfterTheDropEveryOperationIsRefusedUnsentAndTheLockIsFree) {
  Rig rig;
  auto cell = rig.cell();
  cell->record().mark_lifecycle(RorozodUtate::Terminated);
  cell->record().session.reset();
  SessionHolder holder{cell};
  auto procs = test_support::run_now(rig.io, with_live_session(holder, &list_procs));
  auto kill = test_support::run_now(rig.io, with_live_session(holder, &kill_in_session, std::string("e")));
  auto run = test_support::run_now(rig.io,
                                   with_live_session(holder, &run_sync, core::ExecOptions::make("e", {"x"}), TimeSpan{}));
  auto start = test_support::run_now(rig.io, with_live_session(holder, &start_exec, core::ExecOptions::make("e", {"x"})));
  for (const core::Error* e : {&procs.error(), &kill.error(), &run.error(), &start.error()}) {
    EXPECT_EQ(e->kind(), ErrorKind::Precondition);
    EXPECT_EQ(e->message().rfind("this sandbox holds no session: it is TERMINATED and", 0), 0u);
  }
  EXPECT_TRUE(rig.daemon->sent.empty());
  EXPECT_FALSE(cell->mutex().is_locked());
}

// The exec id is percent-encoded into a single path segment: "/" becomes %2F and the space becomes
// %20.
TEST(HeldSession, KillPutsTheIdInOneSegment) {
  Rig rig;
  auto killed = test_support::run_now(rig.io, with_live_session(SessionHolder{rig.cell()}, &kill_in_session, std::string("a/b c")));
  ASSERT_TRUE(killed && *killed);
  EXPECT_EQ(rig.daemon->lines(), std::vector<std::string>{"POST /v1/exec/a%2Fb%20c/kill"});
}

}  // namespace
}  // namespace tarnwick::app
