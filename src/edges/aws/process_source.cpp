#include "edges/aws/process_source.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "edges/files/unique_fd.hpp"
#include "edges/runtime/spawn_window.hpp"

extern char** environ;

namespace tarnwick::edges::aws {
namespace {

using core::Error;
using core::ErrorKind;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxOutput = 1 << 20;

using Fd = UniqueFd;

// Kills the process group and reaps the child; used on every early exit once it runs.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// What the shell starts with: stdin from /dev/null, stdout the pipe (added once the pipe
// exists), stderr this process's, and no other descriptor; a process group of its own, so that a
// time-out kills what the shell started too; an empty mask, and default dispositions for the
// signals a host may ignore (Python ignores SIGPIPE and SIGXFSZ, a shell SIGINT and SIGQUIT in
// its background jobs), since an ignored signal stays ignored across exec.
class SpawnSettings {
 public:
  SpawnSettings() noexcept {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // All but the output; 0 or the error.
  int prepare() noexcept {
    if (int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0); rc != 0) return rc;
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&defaults, s);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

struct Started {
  pid_t pid = -1;
  int output = -1;  // the pipe's read end
  int error = 0;
};

// Makes the output pipe and starts the shell with its write end as stdout, inside a spawn window:
// a fork() by another thread between the pipe and the close of this process's write end would
// give its child a copy, and the output would end only when that child exits. Nothing here takes
// a lock or waits for another thread (see SpawnWindow); the messages are made after.
Started start_shell(SpawnSettings& settings, char* const argv[]) noexcept {
  SpawnWindow window;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Started{.error = errno};
  Started s;
  // The dup2 clears close-on-exec on the child's stdout; then every descriptor above stderr goes,
  // whatever the host left inheritable, as a subprocess's close_fds would.
  s.error = posix_spawn_file_actions_adddup2(&settings.actions, fds[1], 1);
  if (s.error == 0) s.error = posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);
  if (s.error == 0) s.error = ::posix_spawn(&s.pid, "/bin/sh", &settings.actions, &settings.attr, argv, environ);
  ::close(fds[1]);  // so that the child's exit ends the output
  if (s.error != 0) {
    ::close(fds[0]);
    return s;
  }
  s.output = fds[0];
  return s;
}

}  // namespace

std::expected<ProcessOutput, ProcessFailure> run_shell_command(const std::string& command,
                                                               std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  SpawnSettings settings;
  if (int rc = settings.prepare(); rc != 0) {
    return std::unexpected(ProcessFailure{ProcessFault::SpawnFailed, std::strerror(rc)});
  }
  std::string sh = "/bin/sh";
  std::string dash_c = "-c";
  std::string cmd = command;
  char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
  const Started started = start_shell(settings, argv);
  if (started.error != 0) {
    return std::unexpected(ProcessFailure{ProcessFault::SpawnFailed, std::strerror(started.error)});
  }
  const pid_t pid = started.pid;
  Fd read_end(started.output);

  ProcessOutput out;
  char buf[8192];
  for (;;) {
    pollfd p{read_end.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      auto detail = std::string(std::strerror(errno));
      kill_and_reap(pid);
      return std::unexpected(ProcessFailure{ProcessFault::ReadFailed, detail});
    }
    if (ready == 0) {
      kill_and_reap(pid);
      return std::unexpected(ProcessFailure{ProcessFault::TimedOut, {}});
    }
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      auto detail = std::string(std::strerror(errno));
      kill_and_reap(pid);
      return std::unexpected(ProcessFailure{ProcessFault::ReadFailed, detail});
    }
    if (n == 0) break;
    if (out.stdout_text.size() + static_cast<std::size_t>(n) > kMaxOutput) {
      kill_and_reap(pid);
      return std::unexpected(ProcessFailure{ProcessFault::OutputTooLarge, {}});
    }
    out.stdout_text.append(buf, static_cast<std::size_t>(n));
  }

  // The output is closed; the shell is about to exit (or has closed stdout and lingers).
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno == ECHILD) {
      // The host ignores SIGCHLD, so the child was reaped for us and its status is lost;
      // the output decides.
      status = 0;
      break;
    }
    if (r < 0 && errno != EINTR) {
      return std::unexpected(ProcessFailure{ProcessFault::ReadFailed, std::strerror(errno)});
    }
    if (Clock::now() >= deadline) {
      kill_and_reap(pid);
      return std::unexpected(ProcessFailure{ProcessFault::TimedOut, {}});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Helpers it left running with stdout closed are its own business (an agent, a cache).
  if (WIFEXITED(status)) {
    out.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.exit_status = 128 + WTERMSIG(status);
  }
  return out;
}

core::Result<Credentials> parse_process_output(std::string_view text, std::string_view where) {
  using nlohmann::json;
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    // The parser's own text quotes what it read, which may be a secret: give the offset only.
    return core::fail(credentials_error(fmt::format(
        "{} printed output that is not JSON (the parse stopped at byte {}); it must print one JSON object "
        "with Version 1, AccessKeyId and SecretAccessKey",
        where, e.byte)));
  } catch (const std::exception&) {
    return core::fail(credentials_error(fmt::format("{} printed output that could not be read as JSON", where)));
  }
  if (!doc.is_object()) {
    return core::fail(credentials_error(fmt::format(
        "{} printed JSON that is not an object; it must print one JSON object with Version 1, AccessKeyId and "
        "SecretAccessKey",
        where)));
  }
  auto version = doc.find("Version");
  if (version == doc.end()) {
    return core::fail(credentials_error(fmt::format("{} printed no Version; only Version 1 output is understood", where)));
  }
  if (!version->is_number_integer() || version->get<long long>() != 1) {
    std::string shown = version->is_number_integer() ? std::to_string(version->get<long long>()) : "that is not the number 1";
    return core::fail(credentials_error(
        fmt::format("{} printed Version {}; only Version 1 output is understood", where, shown)));
  }
  auto text_member = [&](const char* name, bool required) -> core::Result<std::optional<std::string>> {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) {
      if (!required) return std::optional<std::string>();
      return core::fail(credentials_error(fmt::format("{} printed no {}; the output must carry it", where, name)));
    }
    if (!it->is_string() || (required && it->get_ref<const std::string&>().empty())) {
      return core::fail(
          credentials_error(fmt::format("{} printed a {} that is not a non-empty string", where, name)));
    }
    return std::optional<std::string>(it->get<std::string>());
  };
  auto key = text_member("AccessKeyId", true);
  if (!key) return core::fail(key.error());
  auto secret = text_member("SecretAccessKey", true);
  if (!secret) return core::fail(secret.error());
  auto token = text_member("SessionToken", false);
  if (!token) return core::fail(token.error());
  auto expiration = text_member("Expiration", false);
  if (!expiration) return core::fail(expiration.error());

  Credentials c;
  c.access_key_id = std::move(**key);
  c.secret_access_key = std::move(**secret);
  if (*token && !(*token)->empty()) c.session_token = std::move(**token);
  if (*expiration) {
    auto t = parse_timestamp(**expiration);
    if (!t) {
      return core::fail(credentials_error(fmt::format(
          "{} printed an Expiration that is not an RFC 3339 time such as 2026-01-02T03:04:05Z", where)));
    }
    c.expires_at = *t;
  }
  return c;
}

core::Result<Credentials> ProcessProvider::provide_credentials() {
  auto where = fmt::format("the credential_process of profile \"{}\"", profile_);
  auto ran = run_shell_command(command_, timeout_);
  if (!ran) {
    const auto& f = ran.error();
    switch (f.fault) {
      case ProcessFault::TimedOut:
        return core::fail(credentials_error(fmt::format(
            "{} did not finish within {} ms and was stopped; run the command by hand to see why it hangs, then "
            "fix it in {}",
            where, timeout_.count(), config_path_)));
      case ProcessFault::OutputTooLarge:
        return core::fail(credentials_error(fmt::format(
            "{} printed more than 1 MiB and was stopped; it must print one small JSON object", where)));
      case ProcessFault::SpawnFailed:
        return core::fail(credentials_error(fmt::format("{} could not be started: {}", where, f.detail)));
      case ProcessFault::ReadFailed:
        return core::fail(credentials_error(fmt::format("{} could not be read: {}", where, f.detail)));
    }
  }
  if (ran->exit_status != 0) {
    return core::fail(credentials_error(fmt::format(
        "{} exited with status {}; its error output went to standard error, not into this message. Run the "
        "command by hand to see it, then fix it in {}",
        where, ran->exit_status, config_path_)));
  }
  return parse_process_output(ran->stdout_text, where);
}

}  // namespace tarnwick::edges::aws
