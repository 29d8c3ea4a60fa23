/*
 * Joins paths and turns errno values and raw path bytes into text for the workspace code's
 * messages.
 */
#include "edges/workspace/paths.hpp"

#include <system_error>

#include "core/text.hpp"

namespace tarnwick::edges {

// An empty dir yields name alone.
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string os_text(int err) { return std::generic_category().message(err); }

std::string shown(std::string_view path) { return core::utf8_lossy(path); }

}  // namespace tarnwick::edges
