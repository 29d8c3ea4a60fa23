// Credentials printed by a profile's credential_process command.
#pragma once

#include <chrono>
#include <string>

#include "edges/aws/provider.hpp"

namespace tarnwick::edges::aws {

// What a finished command left behind.
struct ProcessOutput {
  int exit_status = 0;  // the exit code, or 128 + the signal that ended it
  std::string stdout_text;
};

// Why running a command failed before it produced an exit status.
enum class ProcessFault { SpawnFailed, TimedOut, OutputTooLarge, ReadFailed };
struct ProcessFailure {
  ProcessFault fault;
  std::string detail;  // the system's error text, never the command's output
};

// Runs `/bin/sh -c command` in a process group of its own, stdin from /dev/null, stderr
// passed through to this process's stderr (never captured), no other descriptor of this
// process, and collects stdout (at most 1 MiB). No child of a fork() made meanwhile keeps the
// output open (see SpawnWindow). When the deadline passes the whole group is killed and reaped:
// this never waits past `timeout` plus the moment the kill takes. Blocks the calling thread.
std::expected<ProcessOutput, ProcessFailure> run_shell_command(const std::string& command,
                                                               std::chrono::milliseconds timeout);

// Reads the command's output: a JSON object with "Version": 1, "AccessKeyId",
// "SecretAccessKey", and optionally "SessionToken" and "Expiration" (RFC 3339). `where`
// names the source in messages ("the credential_process of profile \"dev\"").
core::Result<Credentials> parse_process_output(std::string_view stdout_text, std::string_view where);

class ProcessProvider final : public CredentialsProvider {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{60'000};

  // `profile` and `config_path` are for messages; the command is never shown (it may carry
  // a token on its command line).
  ProcessProvider(std::string command, std::string profile, std::string config_path,
                  std::chrono::milliseconds timeout = kDefaultTimeout)
      : command_(std::move(command)), profile_(std::move(profile)), config_path_(std::move(config_path)),
        timeout_(timeout) {}

  core::Result<Credentials> provide_credentials() override;

 private:
  const std::string command_;
  const std::string profile_;
  const std::string config_path_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace tarnwick::edges::aws
