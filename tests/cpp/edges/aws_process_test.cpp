/*
 * Tests the credential_process source end to end: parse_process_output turns a command's JSON
 * output into credentials or a Credentials error whose message starts with the given description.
 * ProcessProvider runs its command through the shell under a time-out and reports faults naming
 * the profile and the config file. run_shell_command is the spawn step beneath it, checked here
 * for what the child inherits. Time-outs, kills, endless output, ignored SIGCHLD and forks in the
 * host are each exercised. A stress test races spawns against a thread that keeps forking, to show
 * no forked child holds the output pipe open.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>

#include "aws_test_support.hpp"
#include "edges/aws/process_source.hpp"
#include "support/watchdog.hpp"

namespace tarnwick::edges::aws {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

TEST(CredentialProcess, ParsesVersionOneOutput) {
  // The second argument is the description that begins any error message; on success it does not
  // appear.
  auto c = parse_process_output(
      R"({"Version": 1, "AccessKeyId": "AKID", "SecretAccessKey": "SECRET", "SessionToken": "TOKEN",
          "Expiration": "2030-01-02T03:04:05.250Z", "AccountId": "123456789012"})",
      "w");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "AKID");
  EXPECT_EQ(c->secret_access_key, "SECRET");
  EXPECT_EQ(c->session_token, "TOKEN");
  ASSERT_TRUE(c->expires_at);
  // The fractional .250 seconds are dropped when formatted, so the expiry reads whole seconds.
  EXPECT_EQ(format_timestamp(*c->expires_at), "2030-01-02T03:04:05Z");

  // Without SessionToken or Expiration the credentials are long-term: both optionals stay empty.
  auto long_term = parse_process_output(R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S"})", "w");
  ASSERT_TRUE(long_term);
  EXPECT_FALSE(long_term->session_token);
  EXPECT_FALSE(long_term->expires_at);
}

TEST(CredentialProcess, BadOutputNamesTheFaultNotTheSecret) {
  // Each row pairs a bad output with a fragment its error message must contain; every secret is
  // SECRETSECRET so a leak can be searched for.
  struct Row {
    const char* output;
    const char* part;
  } rows[] = {
      {"", "not JSON"},
      {"SECRETSECRET", "not JSON"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"SECRETSECRET")", "not JSON"},
      {"[1]", "not an object"},
      {R"({"AccessKeyId":"A","SecretAccessKey":"SECRETSECRET"})", "no Version"},
      {R"({"Version":2,"AccessKeyId":"A","SecretAccessKey":"SECRETSECRET"})", "Version 2"},
      {R"({"Version":"1","AccessKeyId":"A","SecretAccessKey":"SECRETSECRET"})", "only Version 1"},
      {R"({"Version":1,"SecretAccessKey":"SECRETSECRET"})", "no AccessKeyId"},
      {R"({"Version":1,"AccessKeyId":"A"})", "no SecretAccessKey"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":7})", "SecretAccessKey that is not"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"SECRETSECRET","Expiration":"tomorrow"})",
       "Expiration that is not"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"SECRETSECRET","Expiration":"2030-01-02T03:04:05"})",
       "Expiration that is not"},
  };
  for (const auto& r : rows) {
    // The description with a quoted profile name is what every message must start with.
    auto c = parse_process_output(r.output, "the credential_process of profile \"p\"");
    ASSERT_FALSE(c) << r.output;
    EXPECT_EQ(c.error().kind(), core::ErrorKind::Credentials);
    EXPECT_NE(c.error().message().find(r.part), std::string::npos) << c.error().message();
    EXPECT_TRUE(c.error().message().starts_with("the credential_process of profile \"p\"")) << c.error().message();
    // No message may echo the output it rejected, even when the output itself is the secret.
    EXPECT_EQ(c.error().message().find("SECRETSECRET"), std::string::npos) << c.error().message();
  }
}

TEST(CredentialProcess, RunsThroughTheShell) {
  // The shell expands $((40+2)) to 42 inside the quoting, so AK42 proves the command went through
  // sh; the stderr noise must not spoil the parse.
  ProcessProvider p(R"sh(printf '%s' '{"Version": 1, "AccessKeyId": "AK'"$((40+2))"'", "SecretAccessKey": "S"}'; echo noise >&2)sh",
                    "p", "/cfg", 5s);
  auto c = p.provide_credentials();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "AK42");
}

TEST(CredentialProcess, FailureKeepsStderrOutOfTheMessage) {
  // Both streams carry a secret; the expected message contains neither, only the exit status and
  // the config path.
  ProcessProvider p("echo SECRET-ON-STDERR >&2; echo SECRET-ON-STDOUT; exit 3", "dev", "/home/u/.aws/config", 5s);
  auto c = p.provide_credentials();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), core::ErrorKind::Credentials);
  EXPECT_EQ(c.error().message(),
            "the credential_process of profile \"dev\" exited with status 3; its error output went to standard "
            "error, not into this message. Run the command by hand to see it, then fix it in /home/u/.aws/config");
}

TEST(CredentialProcess, HangIsStoppedWithinItsTimeOut) {
  TempDir dir;
  // The shell starts a grandchild that holds stdout open too: the whole group must go.
  auto marker = dir.path() + "/survivor";
  // The grandchild sleeps 3 s and then creates the marker, so the marker only appears if the group
  // survived the 300 ms time-out.
  auto command = "(sleep 3; touch " + marker + ") & sleep 30";
  ProcessProvider p(command, "slow", "/cfg", 300ms);
  auto start = std::chrono::steady_clock::now();
  auto c = p.provide_credentials();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "the credential_process of profile \"slow\" did not finish within 300 ms and was stopped; run the "
            "command by hand to see why it hangs, then fix it in /cfg");
  // Far less than the shell's 30 s sleep: the call returned because of the time-out, not because
  // the command ended.
  EXPECT_LT(took, 2s);
  // Waits past the grandchild's 3 s sleep so that a survivor would have had time to create the
  // marker.
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a process of the group outlived the time-out";
}

TEST(CredentialProcess, EndlessOutputIsCut) {
  // yes writes SECRET lines without end; the reader must give up at its 1 MiB limit rather than
  // run into the 10 s time-out.
  ProcessProvider p("yes SECRET", "loud", "/cfg", 10s);
  auto c = p.provide_credentials();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("more than 1 MiB"), std::string::npos) << c.error().message();
}

TEST(CredentialProcess, ExitBySignalAndMissingCommand) {
  // The shell kills itself with SIGKILL; the message reports it as status 137, that is 128 plus
  // signal 9.
  ProcessProvider killed("kill -9 $$", "k", "/cfg", 5s);
  auto c = killed.provide_credentials();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("exited with status 137"), std::string::npos) << c.error().message();

  // The shell reports a command it cannot find with status 127.
  ProcessProvider missing("/nonexistent/helper --flag", "m", "/cfg", 5s);
  auto m = missing.provide_credentials();
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("exited with status 127"), std::string::npos) << m.error().message();
}

TEST(CredentialProcess, HostThatIgnoresSigchld) {
  // Children are then reaped by the kernel; the output still decides.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGCHLD, &ignore, &old);
  // With SIGCHLD ignored, waiting for the child may not yield a status, so the test only requires
  // that valid output still succeeds.
  ProcessProvider p(R"(echo '{"Version":1,"AccessKeyId":"AK","SecretAccessKey":"S"}')", "p", "/cfg", 5s);
  auto c = p.provide_credentials();
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "AK");
}

TEST(CredentialProcess, CommandGetsOnlyStandardDescriptorsAndDefaultSignals) {
  // What a host may leave behind: an inheritable descriptor, and signals it ignores (an ignored
  // signal stays ignored across exec).
  int stray = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are taken, so the stray one must be 3 or higher to show up if inherited.
  ASSERT_GE(stray, 3);
  const int reset[] = {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGQUIT};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old[std::size(reset)];
  for (std::size_t i = 0; i < std::size(reset); ++i) ::sigaction(reset[i], &ignore, &old[i]);

  // $$ is the shell run by the command, so this lists the shell's own descriptors and its
  // ignored-signal mask.
  auto ran = run_shell_command("ls /proc/$$/fd; grep SigIgn /proc/$$/status", 5s);

  // Restores the host's dispositions and closes the stray descriptor before the asserts can return
  // early.
  for (std::size_t i = 0; i < std::size(reset); ++i) ::sigaction(reset[i], &old[i], nullptr);
  ::close(stray);
  ASSERT_TRUE(ran);
  const auto& text = ran->stdout_text;
  const auto ign = text.find("SigIgn:");
  ASSERT_NE(ign, std::string::npos) << text;
  // Only 0, 1 and 2 may be listed before the SigIgn line; a leaked stray descriptor would add its
  // number.
  EXPECT_EQ(text.substr(0, ign), "0\n1\n2\n") << "the command's descriptors";
  // SigIgn is a hexadecimal mask in which signal s is bit s-1; 7 skips the "SigIgn:" label.
  const auto mask = std::stoull(text.substr(ign + 7), nullptr, 16);
  for (int s : reset) EXPECT_EQ(mask & (1ull << (s - 1)), 0u) << "signal " << s << " is ignored in the command";
}

TEST(CredentialProcess, AChildOfForkRunsACommandOfItsOwn) {
  // The fork held the lock that spawns share: the child must find it free.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(5);  // ends a child that hangs
    auto ran = run_shell_command("echo ok", 3s);
    ::_exit(ran && ran->stdout_text == "ok\n" ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  // Retries the wait when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // SIGALRM means the child hung for 5 s, so its spawn never got going.
  EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "the child's command never started";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A credential process started again and again while another thread forks children that live a
// while. A child forked while the parent still holds the output pipe's write end keeps a copy of
// it, and the parent then reads until that child exits: every call must end well before a forked
// child's lifetime.

// How long a forked child lives: a call that takes this long waited for one to exit.
constexpr auto kForkedChildLife = 400ms;
// At most this many forked children live at once.
constexpr int kLiveChildren = 32;

// Counters shared by the forking thread, the two callers and the watchdog's report, hence all
// atomic.
struct ForkRaceState {
  std::atomic<int> calls{0};
  std::atomic<int> stalls{0};
  std::atomic<int> failures{0};
  std::atomic<int> forks{0};
  std::atomic<long long> slowest_ms{0};
  std::atomic<int> running{0};  // calls under way
};

// Forks children that sleep for kForkedChildLife and exit, as a prefork server or a worker pool
// would while another thread refreshes credentials; reaps only its own children.
void fork_children(ForkRaceState& state, const std::atomic<bool>& stop) {
  // Pids in fork order, so the front is the oldest child and the likeliest to have exited.
  std::deque<pid_t> live;
  // With wait set, blocks on the oldest child; otherwise stops at the first one still running. A
  // pid that fails to wait for any reason but EINTR is dropped as well.
  auto reap = [&](bool wait) {
    while (!live.empty()) {
      int status = 0;
      pid_t r = ::waitpid(live.front(), &status, wait ? 0 : WNOHANG);
      if (r == 0) return;
      if (r < 0 && errno == EINTR) continue;
      live.pop_front();
    }
  };
  while (!stop.load()) {
    // Blocks only once 32 children are alive, keeping at most that many at once.
    reap(live.size() >= static_cast<std::size_t>(kLiveChildren));
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only what is safe in a child of a threaded process: a sleep, then out.
      timespec life{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kForkedChildLife).count()};
      while (::nanosleep(&life, &life) != 0) {
      }
      ::_exit(0);
    }
    // A failed fork backs off 1 ms and tries again.
    if (pid < 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    state.forks.fetch_add(1);
    live.push_back(pid);
    // Paces forks at roughly one per 200 us plus the fork's own cost.
    std::this_thread::sleep_for(200us);
  }
  // Waits for every remaining child so none is left behind after the test.
  reap(true);
}

TEST(CredentialProcessForkRace, NoForkedChildKeepsTheOutputOpen) {
  // Calls stop at 3000 or after 3 s, whichever comes first.
  constexpr int kMaxCalls = 3000;
  constexpr auto kBudget = 3s;  // calls go on this long at most
  ForkRaceState state;
  // Prints the counters if the test is still running after 60 s, to show where it hung.
  tarnwick::testing::Watchdog watchdog(60s, [&state] {
    std::fprintf(stderr,
                 "credential process fork race: %d calls running, after %d calls (%d of them took >= a forked "
                 "child's lifetime, %d failed) and %d forks\n",
                 state.running.load(), state.calls.load(), state.stalls.load(), state.failures.load(),
                 state.forks.load());
  });
  // The 30 s time-out is far above a forked child's life, so a call held open by a child shows up
  // as a stall, not as a time-out failure.
  ProcessProvider provider(R"(printf '%s' '{"Version": 1, "AccessKeyId": "AK", "SecretAccessKey": "S"}')", "race",
                           "/cfg", 30s);

  std::atomic<bool> stop{false};
  std::thread forker([&] { fork_children(state, stop); });

  // Two callers, so that spawns overlap one another as well as the forks.
  const auto end = Clock::now() + kBudget;
  auto call_until_the_end = [&] {
    // Both callers share the call counter, so kMaxCalls bounds their sum.
    while (state.calls.load() < kMaxCalls && Clock::now() < end) {
      state.running.fetch_add(1);
      const auto start = Clock::now();
      auto c = provider.provide_credentials();
      const auto took = Clock::now() - start;
      state.running.fetch_sub(1);
      state.calls.fetch_add(1);
      if (!c || c->access_key_id != "AK") state.failures.fetch_add(1);
      // A call taking 400 ms or more must have waited for a forked child to exit and close its
      // copy of the pipe.
      if (took >= kForkedChildLife) state.stalls.fetch_add(1);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
      auto slowest = state.slowest_ms.load();
      // On failure compare_exchange_weak reloads slowest, so the loop ends once the stored maximum
      // is at least ms.
      while (ms > slowest && !state.slowest_ms.compare_exchange_weak(slowest, ms)) {
      }
    }
  };
  std::thread second_caller(call_until_the_end);
  call_until_the_end();
  second_caller.join();
  // Set only after both callers are done, so forks overlap every call.
  stop = true;
  forker.join();

  std::printf("%d calls, %d forks, slowest call %lld ms\n", state.calls.load(), state.forks.load(),
              state.slowest_ms.load());
  // Both counts must exceed 100, or the race was too thin to show anything.
  EXPECT_GT(state.forks.load(), 100) << "too few forks to race the calls";
  EXPECT_GT(state.calls.load(), 100) << "too few calls to race the forks";
  EXPECT_EQ(state.failures.load(), 0);
  EXPECT_EQ(state.stalls.load(), 0) << state.stalls.load() << " of " << state.calls.load()
                                    << " calls waited for a forked child to exit (a call took >= "
                                    << std::chrono::milliseconds(kForkedChildLife).count() << " ms)";
}

}  // namespace
}  // namespace tarnwick::edges::aws
