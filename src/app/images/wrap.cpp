/*
 * Checks a task's own Dockerfile and appends the redave daemon stanza to it. wrap_dockerfile
 * splits the text into lines and reads the escape directive. It then walks the lines, joining
 * continued lines into logical instructions, skipping heredoc bodies and remembering the last
 * USER. It refuses the cases that would swallow or misplace the stanza, or that carry a bad port
 * or workdir. Only then does it append USER root when needed, followed by the body from
 * default_dockerfile_body with no ecosystem.
 */
#include "app/images/wrap.hpp"

#include <deque>
#include <vector>

#include <fmt/format.h>

#include "app/images/build_request.hpp"
#include "app/images/dockerfile_rules.hpp"
#include "app/images/stanza.hpp"
#include "core/checks.hpp"
#include "core/heredoc.hpp"
#include "core/service_model.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/words.hpp"

namespace tarnwick::app {
namespace {

using core::Error;

// Cut at "\n", one trailing "\r" dropped; no line after a final "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  // Empty lines are kept so the walk sees every line. For example, "a\r\nb\n" gives "a" and "b",
  // and "a\n\nb" gives "a", "", "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Keeps leading whitespace and cuts only the trailing part, measuring where the trimmed view ends
// inside s; an all-white line gives an empty view.
std::string_view rtrim_white_space(std::string_view s) {
  const auto trimmed = core::trim_white_space(s);
  if (trimmed.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(trimmed.data() - s.data()) + trimmed.size());
}

// Only the leading run of comment lines is read as directives. A blank line, a comment without
// "=", or any key other than syntax or check ends the search. Only a backquote value switches the
// escape; any other escape value keeps the backslash.
char escape_character(const std::vector<std::string_view>& lines) {
  for (const auto line : lines) {
    const auto t = core::trim_white_space(line);
    if (t.empty() || t.front() != '#') break;
    const auto rest = t.substr(1);
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    const auto key = core::ascii_lower(core::trim_white_space(rest.substr(0, eq)));
    const auto value = core::trim_white_space(rest.substr(eq + 1));
    if (key == "escape") return value == "`" ? '`' : '\\';
    if (key != "syntax" && key != "check") break;
  }
  return '\\';
}

// Both halves of user:group must be root or 0, so "root:0" counts as root but "root:staff" and
// "0:" do not.
bool is_root_user(std::string_view user) {
  auto root = [](std::string_view s) { return s == "root" || s == "0"; };
  const auto colon = user.find(':');
  if (colon == std::string_view::npos) return root(user);
  return root(user.substr(0, colon)) && root(user.substr(colon + 1));
}

// Besides a leading "/", rejects any whitespace or C0/C1 control scalar, since the path is written
// unquoted into the mkdir and WORKDIR lines.
bool workdir_is_one_absolute_path(std::string_view w) {
  if (w.empty() || w.front() != '/') return false;
  std::size_t pos = 0;
  while (pos < w.size()) {
    const char32_t c = core::next_scalar(w, pos);
    if (core::is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

// Looks at raw physical lines, not the joined instructions of the main loop, and needs WORKDIR
// followed by at least one more word.
bool sets_workdir(const std::vector<std::string_view>& lines) {
  for (const auto line : lines) {
    core::SplitWhitespace words(line);
    auto first = words.next();
    if (first && core::ascii_iequals(*first, "WORKDIR") && words.next()) return true;
  }
  return false;
}

// Gives the text '\\' for a backslash escape and '`' otherwise.
std::string escape_quoted(char escape) { return escape == '\\' ? "'\\\\'" : "'`'"; }

}  // namespace

core::Result<std::string> wrap_dockerfile(std::string_view task, std::optional<std::uint16_t> port,
                                          std::optional<std::string> workdir, bool inherit_workdir) {
  if (!find_from_instruction(task)) {
    return core::fail(Error::invalid_arg(
        "the task Dockerfile has no FROM, so there is no image to append the redave stanza to and no base image to "
        "pair with it. Wrap the Dockerfile the task builds from, or pass `FROM <image>` for a task that names only an "
        "image."));
  }
  const auto lines = lines_of(task);
  const char escape = escape_character(lines);

  // Heredocs opened by one instruction close in the order they were opened; each keeps its
  // terminator and whether leading tabs are stripped before matching.
  struct Pending {
    std::string terminator;
    bool strip_tabs = false;
  };
  std::deque<Pending> pending;
  std::string logical;
  bool continued = false;
  std::optional<std::string> last_user;
  for (const auto line : lines) {
    // While a heredoc is open, a line is only body text. It is compared with the front terminator
    // after leading tabs (for a tab-stripping opener) and trailing "\r" are dropped, and it is
    // never parsed as an instruction.
    if (!pending.empty()) {
      std::string_view l = line;
      if (pending.front().strip_tabs) {
        while (!l.empty() && l.front() == '\t') l.remove_prefix(1);
      }
      while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l == pending.front().terminator) pending.pop_front();
      continue;
    }
    const auto trimmed = core::trim_white_space(line);
    // Blank and comment lines are skipped without ending a continuation, so a comment between
    // continued lines leaves the instruction joined.
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const auto body = rtrim_white_space(line);
    // A line ending in the escape character is appended without it, plus one space. For example,
    // "RUN a \" then "b" gives the instruction "RUN a  b".
    if (!body.empty() && body.back() == escape) {
      logical.append(body.substr(0, body.size() - 1));
      logical.push_back(' ');
      continued = true;
      continue;
    }
    logical.append(body);
    const std::string instruction = std::move(logical);
    logical.clear();
    continued = false;
    // Only the first word decides: USER keeps its next word and a bare USER clears it, while RUN,
    // COPY and ADD may open heredocs.
    core::SplitWhitespace words(instruction);
    const auto first = words.next();
    if (!first) continue;
    if (core::ascii_iequals(*first, "USER")) {
      auto second = words.next();
      last_user = second ? std::optional<std::string>(std::string(*second)) : std::nullopt;
    } else if (core::ascii_iequals(*first, "RUN") || core::ascii_iequals(*first, "COPY") ||
               core::ascii_iequals(*first, "ADD")) {
      // Every opener on the instruction is queued, so "RUN <<A <<B" needs A and then B to close.
      while (auto opener = core::next_heredoc_delimiter(words)) {
        pending.push_back({opener->delimiter, opener->strip_tabs});
      }
    }
  }
  if (!pending.empty()) {
    return core::fail(Error::invalid_arg(fmt::format(
        "the task Dockerfile ends inside a heredoc that is never terminated (no line {} closes it), so every line "
        "appended after it \u2014 the whole redave stanza \u2014 would become the heredoc's body. The image would "
        "build with no daemon in it and fail as a run-hook timeout. Terminate the heredoc.",
        core::quoted(pending.front().terminator))));
  }
  if (continued) {
    const auto e = escape_quoted(escape);
    return core::fail(Error::invalid_arg(fmt::format(
        "the task Dockerfile's last instruction ends with a line continuation ({}), so the first line appended after "
        "it \u2014 the redave stanza's `COPY redave /redave` \u2014 would be joined into that instruction instead of "
        "running. The image would build with no daemon in it and fail as a run-hook timeout. Finish the instruction, "
        "or drop the trailing {}.",
        e, e)));
  }
  if (auto ok = check_sse_keepalive_env(task); !ok) return core::fail(std::move(ok.error()));
  // A missing port takes the default; check_port_number is where port 0 is refused.
  const std::uint16_t agent_port = port.value_or(core::kDefaultAgentPort);
  if (auto ok = core::check_port_number("port", agent_port); !ok) return core::fail(std::move(ok.error()));
  // An empty workdir is dropped first, so it neither fails the path check nor counts as given for
  // inherit_workdir.
  if (workdir && workdir->empty()) workdir.reset();
  if (workdir) {
    if (!workdir_is_one_absolute_path(*workdir)) {
      return core::fail(Error::invalid_arg(fmt::format(
          "the workdir {} is not one absolute path. The stanza writes it as `RUN mkdir -p {}` and `WORKDIR {}`: a "
          "relative path resolves against whatever WORKDIR the task left, whitespace splits the mkdir into several "
          "directories, and a line break writes an instruction nobody reviewed. Pass an absolute path such as "
          "/workspace.",
          core::quoted(*workdir), *workdir, *workdir)));
    }
  } else if (inherit_workdir && !sets_workdir(lines)) {
    // Reached only when no workdir was given; with one, the stanza writes its own WORKDIR.
    return core::fail(Error::invalid_arg(
        "inherit_workdir was requested but the task Dockerfile sets no WORKDIR and no workdir option was given, so "
        "there is nothing to inherit: every exec with no cwd would run in `/`, and every relative path in it would "
        "resolve there. Pass a workdir, or set WORKDIR in the task Dockerfile."));
  }
  std::string out(task);
  // Ensures the stanza starts on its own line even when the task text lacks a final newline.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // The stanza's RUN lines would otherwise run as the task's last non-root user; a root or absent
  // USER adds nothing.
  if (last_user && !is_root_user(*last_user)) out += "USER root\n";
  const std::optional<std::string_view> wd = workdir ? std::optional<std::string_view>(*workdir) : std::nullopt;
  // With no ecosystem, only the daemon copy, its chmod, the optional workdir and the start lines
  // are appended.
  out += default_dockerfile_body(agent_port, wd, std::nullopt);
  return out;
}

}  // namespace tarnwick::app
