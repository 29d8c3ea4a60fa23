// The forward's deadline on virtual time: when it fires, and that re-arming it costs no sleep
// of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "edges/forward/watchdog.hpp"
#include "support/virtual_clock.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;
using namespace std::chrono_literals;
using test_support::VirtualClock;

// One scripted action on the watchdog: span is the arm length for Arm and the jump in virtual time
// for Advance, and Disarm ignores it.
struct Step {
  enum Kind { Arm, Disarm, Advance } kind;
  std::chrono::milliseconds span{0};
  int fired_after = 0;  // callbacks run so far, checked after the step
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

// Spans go through the clock's helper so every deadline in the cases is measured in that clock's
// own TimeSpan.
core::TimeSpan span_of(std::chrono::milliseconds d) { return VirtualClock::span(d); }

// In the case "re-armed later", the first arm at 0 sets a deadline of 5 s. After 3 s, a re-arm
// moves it to 8. Advancing 2 s to reach 5 fires nothing, because only the latest deadline counts.
// The next 3 s reach 8 and fire once.
TEST(ForwardWatchdog, FiresOnceTheLatestDeadlinePasses) {
  const std::vector<Case> cases = {
      {"fires once its span has passed",
       {{Step::Arm, 5s, 0}, {Step::Advance, 4s, 0}, {Step::Advance, 1s, 1}, {Step::Advance, 10s, 1}}},
      {"disarmed in time, never fires", {{Step::Arm, 5s, 0}, {Step::Advance, 4s, 0}, {Step::Disarm, 0s, 0}, {Step::Advance, 10s, 0}}},
      {"re-armed later, the new deadline counts",
       {{Step::Arm, 5s, 0}, {Step::Advance, 3s, 0}, {Step::Arm, 5s, 0}, {Step::Advance, 2s, 0}, {Step::Advance, 3s, 1}}},
      {"re-armed earlier, the earlier deadline counts",
       {{Step::Arm, 5s, 0}, {Step::Arm, 1s, 0}, {Step::Advance, 1s, 1}, {Step::Advance, 10s, 1}}},
      {"re-armed earlier after its sleep began",
       {{Step::Arm, 5s, 0}, {Step::Advance, 1s, 0}, {Step::Arm, 1s, 0}, {Step::Advance, 1s, 1}, {Step::Advance, 10s, 1}}},
      {"re-armed after a disarmed sleep ran out",
       {{Step::Arm, 5s, 0}, {Step::Disarm, 0s, 0}, {Step::Advance, 6s, 0}, {Step::Arm, 5s, 0}, {Step::Advance, 4s, 0},
        {Step::Advance, 1s, 1}}},
      {"fires again when re-armed after firing",
       {{Step::Arm, 1s, 0}, {Step::Advance, 1s, 1}, {Step::Arm, 1s, 1}, {Step::Advance, 1s, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // Advance mode keeps virtual time still until the test calls advance(), so no deadline can
    // pass during a poll on its own.
    auto clock = std::make_shared<VirtualClock>(VirtualClock::Mode::Advance);
    int fired = 0;
    bool last_fired = false;  // what `fired()` answers: the last armed deadline passed
    {
      edges::forward::Watchdog dog(io.get_executor(), clock);
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const auto& step = c.steps[i];
        switch (step.kind) {
          case Step::Arm:
            dog.arm(span_of(step.span), [&fired] { ++fired; });
            EXPECT_FALSE(dog.fired());
            break;
          case Step::Disarm:
            dog.disarm();
            break;
          case Step::Advance:
            io.poll();  // lets the sleep begin before time moves
            clock->advance(step.span);
            break;
        }
        // Each step ends by running whatever handlers became ready. poll() leaves the context
        // stopped once it runs out of work, so restart() is needed or the next step's polls would
        // do nothing.
        io.poll();
        io.restart();
        // Expected fired(): an arm clears it, and a step that raised the count sets it. In "fires
        // again", step 2 re-arms (false), and step 3 takes the count from 1 to 2 (true).
        if (step.kind == Step::Arm) last_fired = false;
        if (i > 0 && step.fired_after > c.steps[i - 1].fired_after) last_fired = true;
        EXPECT_EQ(fired, step.fired_after) << "after step " << i;
        EXPECT_EQ(dog.fired(), last_fired) << "after step " << i;
      }
    }
    // Drains the handlers that the destroyed watchdog left behind, before the io_context itself
    // goes out of scope.
    io.poll();
  }
}

// A keep-alive connection re-arms its head deadline for every request: that must not start a
// sleep each time.
TEST(ForwardWatchdog, ReArmingLaterKeepsOneSleep) {
  asio::io_context io;
  auto clock = std::make_shared<VirtualClock>(VirtualClock::Mode::Advance);
  int fired = 0;
  edges::forward::Watchdog dog(io.get_executor(), clock);
  // There are 1000 rounds of 1 ms each. Every arm pushes the deadline later, to now plus 5 s, so
  // the sleep already running can serve it. The disarm at the end of each round does not end that
  // sleep.
  for (int i = 0; i < 1000; ++i) {
    dog.arm(span_of(5s), [&fired] { ++fired; });
    io.poll();
    io.restart();
    clock->advance(1ms);
    io.poll();
    io.restart();
    dog.disarm();
  }
  // Exactly one sleep was ever started, and it is still pending after about 1 s of virtual time.
  EXPECT_EQ(clock->sleeps.size(), 1u);
  EXPECT_EQ(clock->waiting(), 1u);
  // The last deadline, 5 s after the last arm, is the one that fires.
  dog.arm(span_of(5s), [&fired] { ++fired; });
  io.poll();
  io.restart();
  // The final arm at 1 s sets the deadline to 6 s. Advancing to 5 s passes the first arm's
  // deadline without a callback, and the last second fires it.
  clock->advance(4s);
  io.poll();
  io.restart();
  EXPECT_EQ(fired, 0);
  clock->advance(1s);
  io.poll();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(dog.fired());
}

// A watchdog destroyed while armed must not call back, even when virtual time later passes its
// deadline.
TEST(ForwardWatchdog, DroppedWhileArmedNeverCallsBack) {
  asio::io_context io;
  auto clock = std::make_shared<VirtualClock>(VirtualClock::Mode::Advance);
  int fired = 0;
  {
    edges::forward::Watchdog dog(io.get_executor(), clock);
    dog.arm(span_of(5s), [&fired] { ++fired; });
    io.poll();
    io.restart();
  }
  io.poll();
  io.restart();
  clock->advance(10s);
  io.poll();
  EXPECT_EQ(fired, 0);
}

}  // namespace
