/*
 * Turns the converted start keywords and the command into the core start request, minting an exec
 * id from the wall clock only when the caller gave none.
 */
#include "python/exec_args.hpp"

#include <map>

#include "app/session/exec_id.hpp"
#include "edges/clock/clock.hpp"

namespace tarnwick::python {

core::ExecOptions exec_request(const Command& command, ExecKeywords k) {
  // Built once on first use and shared by every call; it feeds only id minting.
  static const edges::RuntimeClock wall_clock;
  std::string id = k.track.exec_id ? std::move(*k.track.exec_id) : app::new_exec_id(wall_clock);
  auto options = core::ExecOptions::make(std::move(id), command.argv());
  options.shell = std::move(k.launch.shell.value);
  options.cwd = std::move(k.launch.cwd);
  // The pairs become a key-sorted map, so their given order is lost and a repeated key keeps a
  // single value.
  if (k.launch.env) options.env = std::map<std::string, std::string>(k.launch.env->begin(), k.launch.env->end());
  if (k.launch.user) options.user = std::move(k.launch.user->value);
  if (k.launch.group) options.group = std::move(k.launch.group->value);
  options.timeout = k.launch.timeout_sec;
  options.stdin_open = k.stdin_open;
  options.reap_group_on_exit = k.track.reap_group_on_exit;
  options.poweroff_on_exit = k.track.poweroff_on_exit;
  options.inherit_image_env = k.track.inherit_image_env;
  return options;
}

}  // namespace tarnwick::python
