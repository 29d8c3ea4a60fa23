/*
 * Builds ExecOptions values: make sets every default, and each rvalue-qualified with_ method sets
 * one field and moves the record out. Calls therefore chain on a temporary, as in make(id,
 * argv).with_cwd(dir).in_default_shell().
 */
#include "core/exec_options.hpp"

namespace tarnwick::core {

ExecOptions ExecOptions::make(std::string exec_id, std::vector<std::string> argv) {
  ExecOptions o;
  o.exec_id = std::move(exec_id);
  o.argv = std::move(argv);
  return o;
}

ExecOptions ExecOptions::in_default_shell() && {
  // Assigning true replaces a shell name held in the variant.
  shell = true;
  return std::move(*this);
}

ExecOptions ExecOptions::with_cwd(std::string value) && {
  cwd = std::move(value);
  return std::move(*this);
}

ExecOptions ExecOptions::with_env(std::map<std::string, std::string> value) && {
  env = std::move(value);
  return std::move(*this);
}

ExecOptions ExecOptions::with_user(Principal value) && {
  user = std::move(value);
  return std::move(*this);
}

ExecOptions ExecOptions::with_group(Principal value) && {
  group = std::move(value);
  return std::move(*this);
}

}  // namespace tarnwick::core
