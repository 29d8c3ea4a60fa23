// Small path and message helpers of the workspace adapter. Free of <expected>, like the
// extraction that uses them.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::edges {

// `dir` joined with `name`, with one "/" between them.
std::string join_path(std::string_view dir, std::string_view name);
// The system's text for an errno value.
std::string os_text(int err);
// A local path or archived name as text for a message.
std::string shown(std::string_view path);

}  // namespace tarnwick::edges
