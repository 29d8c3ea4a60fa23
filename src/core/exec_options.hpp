// One command to run in a guest, as the session turns it into an exec start request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarnwick::core {

// A user or group: a numeric id or a name.
using Principal = std::variant<std::uint32_t, std::string>;
// Run argv through the daemon's default shell (true) or directly (false), or through the
// named shell.
using ShellChoice = std::variant<bool, std::string>;

struct ExecOptions {
  std::string exec_id;
  std::vector<std::string> argv;
  ShellChoice shell = false;
  std::optional<std::string> cwd;
  // Sorted by name; the order callers see is not a promise.
  std::map<std::string, std::string> env;
  std::optional<Principal> user;
  std::optional<Principal> group;
  std::optional<double> timeout;
  // The command accepts writes to its standard input.
  bool stdin_open = false;
  bool reap_group_on_exit = false;
  bool poweroff_on_exit = false;
  bool inherit_image_env = false;

  // The record with every default: argv runs directly, nothing else set.
  static ExecOptions make(std::string exec_id, std::vector<std::string> argv);

  // Run argv through the default shell; a shell name set earlier is dropped.
  ExecOptions in_default_shell() &&;
  ExecOptions with_cwd(std::string cwd) &&;
  // Replaces the whole map.
  ExecOptions with_env(std::map<std::string, std::string> env) &&;
  ExecOptions with_user(Principal user) &&;
  ExecOptions with_group(Principal group) &&;

  friend bool operator==(const ExecOptions&, const ExecOptions&) = default;
};

}  // namespace tarnwick::core
