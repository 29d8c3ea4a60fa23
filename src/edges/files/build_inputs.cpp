/*
 * Gathers the two local inputs of an image build: the files of a build context and a project's
 * manifest and lockfile pair. collect_build_context reads the ignore rules first, then walks the
 * tree through descriptors relative to each opened directory. The walk fills one WalkState with
 * entries, warnings and a byte total that is checked against the options' ceiling before and
 * during each read. Names are sorted per directory, the first failure ends the walk, and the
 * finished entries are checked as names and sorted again.
 */
#include "edges/files/build_inputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <string_view>

#include <fmt/format.h>

#include "core/text.hpp"
#include "edges/files/dir_listing.hpp"
#include "edges/files/unique_fd.hpp"

namespace tarnwick::edges::files {
namespace {

using app::ignore::IgnorePattern;

// The order is the lookup order: read_ignore_rules takes the first that exists, and walk_entry
// leaves both out, with the Dockerfile, only at the context's root.
constexpr std::array<std::string_view, 2> kIgnoreFiles{"Dockerfile.dockerignore", ".dockerignore"};
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

core::Error invalid(std::string message) { return core::Error::invalid_arg(std::move(message)); }

std::string errno_text(int err) { return std::strerror(err); }

// The platform's display of a joined path; names that are not UTF-8 shown lossily.
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool valid_utf8(std::string_view s) { return core::utf8_lossy(s) == s; }

using Fd = UniqueFd;

// Reads at most `limit` bytes into `out`; sets `more` when the file held further bytes. 0 or
// the errno of the failed read.
int read_up_to(int fd, std::uint64_t limit, std::uint64_t size_hint, std::string& out, bool& more) {
  // With limit 10, a 15-byte file fills 10 bytes, then the one-byte probe gets 1, that byte is
  // dropped and `more` is set; a file of exactly 10 bytes gets 0 from the probe and ends with
  // `more` false.
  more = false;
  out.clear();
  // The stat size only sizes the reservation; the loop reads to end of file, so a file that grew
  // or shrank since is read as it is now.
  out.reserve(static_cast<std::size_t>(std::min(limit, size_hint)));
  for (;;) {
    const std::uint64_t room = limit - out.size();
    // Once the allowance is used up, one byte more tells whether the file went past it.
    const std::size_t want = room == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(room, kReadChunk));
    const std::size_t at = out.size();
    out.resize(at + want);
    const ssize_t got = ::read(fd, out.data() + at, want);
    if (got < 0) {
      const int err = errno;
      out.resize(at);
      // An interrupted read is retried with the buffer cut back to the bytes read so far.
      if (err == EINTR) continue;
      return err;
    }
    out.resize(at + static_cast<std::size_t>(got));
    if (got == 0) return 0;
    if (room == 0) {
      out.resize(at);
      more = true;
      return 0;
    }
  }
}

// One walk's state: the rules and options are borrowed from collect_build_context, whose locals
// outlive the walk, and entries, warnings and total are what the walk builds.
struct WalkState {
  const std::vector<IgnorePattern>& patterns;
  const bool negations;
  const ContextOptions& options;
  std::vector<app::ContextEntry> entries;
  std::vector<std::string> warnings;
  std::uint64_t total = 0;
};

std::string ceiling_text(std::uint64_t ceiling, std::string_view rel) {
  return fmt::format(
      "the build context is over {} bytes (5 GiB) by {}, which is S3's limit for the single PutObject the artifact is "
      "uploaded with. Exclude what the Dockerfile does not copy in .dockerignore.",
      ceiling, rel);
}

core::Result<void> read_context_file(WalkState& st, int dir_fd, const std::string& name, const std::string& path,
                                     const std::string& rel, std::uint64_t size) {
  const std::uint64_t before = st.total;
  // Written so nothing wraps: with ceiling 100 and 60 bytes taken, a 50-byte file fails as 60 >
  // 100 - 50, and a size above the ceiling fails before the subtraction.
  if (size > st.options.ceiling || before > st.options.ceiling - size) {
    return core::fail(invalid(ceiling_text(st.options.ceiling, rel)));
  }
  if (st.options.before_open) st.options.before_open(path);
  // Never through a symlink swapped in since the metadata was read, and never blocking on a
  // FIFO that took the file's place.
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return core::fail(invalid(fmt::format("could not read {}: {}", path, errno_text(errno))));
  // Checked again because the name may have been replaced between the fstatat in walk_entry and
  // this open.
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) {
    return core::fail(invalid(fmt::format("could not read {}: {}", path, errno_text(errno))));
  }
  if (!S_ISREG(now.st_mode)) {
    return core::fail(invalid(fmt::format("could not read {}: it is no longer a regular file", path)));
  }
  app::ContextEntry entry;
  entry.name = rel;
  bool more = false;
  // The allowance is what is left under the ceiling, not the stat size, so a file that grew since
  // its metadata was read still cannot carry the total past it; `more` then refuses it.
  if (int err = read_up_to(fd.get(), st.options.ceiling - before, size, entry.contents, more); err != 0) {
    return core::fail(invalid(fmt::format("could not read {}: {}", path, errno_text(err))));
  }
  if (more) return core::fail(invalid(ceiling_text(st.options.ceiling, rel)));
  // The total advances only for a file read whole, and any refusal ends the walk, so a partial
  // entry is never kept.
  st.total = before + entry.contents.size();
  st.entries.push_back(std::move(entry));
  return {};
}

core::Result<void> walk_context_dir(WalkState& st, int dir_fd, const std::string& dir_path, const std::string& rel_dir);

core::Result<void> walk_entry(WalkState& st, int dir_fd, const std::string& dir_path, const std::string& rel_dir,
                              const std::string& name) {
  const std::string path = join(dir_path, name);
  if (!valid_utf8(name)) {
    return core::fail(invalid(fmt::format(
        "the build context holds {}, whose name is not UTF-8; a zip entry name is text. Rename it or exclude it in "
        ".dockerignore.",
        core::utf8_lossy(path))));
  }
  const std::string rel = rel_dir.empty() ? name : fmt::format("{}/{}", rel_dir, name);
  // Only at the root: a nested file named Dockerfile or like an ignore file is an ordinary entry.
  if (rel_dir.empty() && (name == "Dockerfile" || name == kIgnoreFiles[0] || name == kIgnoreFiles[1])) return {};
  struct stat md {};
  // AT_SYMLINK_NOFOLLOW describes a link itself, so no symlink inside the context is followed.
  if (::fstatat(dir_fd, name.c_str(), &md, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::fail(invalid(fmt::format("could not read {}: {}", path, errno_text(errno))));
  }
  const bool excluded = app::ignore::is_excluded(st.patterns, rel);
  // An excluded symlink is dropped silently; any other is only warned about, never read.
  if (S_ISLNK(md.st_mode)) {
    if (!excluded) {
      st.warnings.push_back(fmt::format(
          "skipped {}: it is a symlink, which the build artifact cannot carry; copy the file it points to into the "
          "context instead",
          rel));
    }
    return {};
  }
  if (S_ISDIR(md.st_mode)) {
    // Without negated patterns an excluded directory is pruned whole; with any, it is still walked
    // and every entry beneath is judged by its own relative path.
    if (excluded && !st.negations) return {};
    // O_NOFOLLOW refuses a directory swapped for a symlink after fstatat; the child descriptor
    // closes when this returns, after its whole subtree is walked.
    Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return core::fail(invalid(fmt::format("could not list {}: {}", path, errno_text(errno))));
    return walk_context_dir(st, sub.get(), path, rel);
  }
  if (excluded) return {};
  if (!S_ISREG(md.st_mode)) {
    st.warnings.push_back(fmt::format(
        "skipped {}: it is not a regular file (a socket, FIFO or device), which the build artifact cannot carry", rel));
    return {};
  }
  return read_context_file(st, dir_fd, name, path, rel, static_cast<std::uint64_t>(md.st_size));
}

core::Result<void> walk_context_dir(WalkState& st, int dir_fd, const std::string& dir_path,
                                    const std::string& rel_dir) {
  // The listing reads through its own descriptor, closed once the names are read; `dir_fd`
  // stays ours for the entries.
  std::vector<std::string> names;
  {
    // fdopendir takes the descriptor it is given and closedir closes it, so a close-on-exec
    // duplicate is handed over and dir_fd stays open for the openat calls that follow.
    Fd listing_fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    UniqueDir dir(listing_fd ? ::fdopendir(listing_fd.get()) : nullptr);
    if (dir) listing_fd.release();  // the stream's now
    const int err = dir ? read_names(dir.get(), names) : errno;
    if (err != 0) return core::fail(invalid(fmt::format("could not list {}: {}", dir_path, errno_text(err))));
  }
  // Byte order makes the walk, and so the order entries are found in, the same on every run
  // whatever order the system lists names in.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (auto r = walk_entry(st, dir_fd, dir_path, rel_dir, name); !r) return r;
  }
  return {};
}

// Whether the path names a regular file, following symlinks; unreadable counts as absent.
bool is_file(const std::string& path) {
  struct stat md {};
  return ::stat(path.c_str(), &md) == 0 && S_ISREG(md.st_mode);
}

// The whole file; the errno of the failure otherwise.
int read_whole(const std::string& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  struct stat md {};
  if (::fstat(fd.get(), &md) != 0) return errno;
  bool more = false;
  return read_up_to(fd.get(), UINT64_MAX, static_cast<std::uint64_t>(md.st_size), out, more);
}

// Walked names come from directory entries, which cannot hold '/', and "." and ".." are left out
// when listed, so what this refuses among them is mainly a name with a backslash such as "a\b";
// "a//b" or "a/" would fail on an empty segment.
bool is_context_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  for (;;) {
    const auto slash = name.find('/');
    const auto seg = name.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

}  // namespace

core::Result<std::vector<IgnorePattern>> read_ignore_rules(const std::string& context_dir) {
  // The first name that is a regular file wins; the second is not looked at, even when the first
  // fails to read or parse.
  for (auto name : kIgnoreFiles) {
    const std::string path = join(context_dir, name);
    if (!is_file(path)) continue;
    std::string text;
    if (int err = read_whole(path, text); err != 0) {
      return core::fail(invalid(fmt::format("could not read {}: {}", path, errno_text(err))));
    }
    if (!valid_utf8(text)) {
      return core::fail(invalid(fmt::format("could not read {}: stream did not contain valid UTF-8", path)));
    }
    auto parsed = app::ignore::parse_ignore_file(text);
    if (parsed.refusal) return core::fail(invalid(fmt::format("{}: {}", path, *parsed.refusal)));
    return std::move(parsed.patterns);
  }
  return std::vector<IgnorePattern>{};
}

core::Result<app::BuildContext> collect_build_context(const std::string& context_dir, const ContextOptions& options) {
  struct stat md {};
  // stat follows a symlink, so the context itself may be reached through one; the walk beneath it
  // follows none.
  if (::stat(context_dir.c_str(), &md) != 0 || !S_ISDIR(md.st_mode)) {
    return core::fail(invalid(fmt::format(
        "the build context {} is not a directory. Pass the directory the task's Dockerfile builds from.", context_dir)));
  }
  auto patterns = read_ignore_rules(context_dir);
  if (!patterns) return core::fail(std::move(patterns.error()));
  Fd root(::open(context_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return core::fail(invalid(fmt::format("could not list {}: {}", context_dir, errno_text(errno))));
  WalkState st{*patterns, app::ignore::any_negated(*patterns), options, {}, {}, 0};
  if (auto r = walk_context_dir(st, root.get(), context_dir, ""); !r) return core::fail(std::move(r.error()));
  for (const auto& e : st.entries) {
    if (!is_context_entry_name(e.name)) {
      return core::fail(invalid(fmt::format(
          "{} is not a build context entry name: it must be a relative path of `/`-separated segments, none empty, "
          "`.` or `..`, and no backslash.",
          core::quoted(e.name))));
    }
    // An exact match can only be a root entry, since any deeper name contains '/'.
    if (e.name == "redave") {
      return core::fail(invalid(fmt::format(
          "the build context has a file named {} at its root, which would replace the daemon entry the artifact "
          "carries. Rename it or exclude it in .dockerignore.",
          core::quoted(e.name))));
    }
  }
  // Per-directory order is not byte order of full paths: with "a" and "a.txt" at the root, "a/b"
  // is found first, but '.' sorts before '/', so here "a.txt" moves ahead.
  std::sort(st.entries.begin(), st.entries.end(),
            [](const app::ContextEntry& a, const app::ContextEntry& b) { return a.name < b.name; });
  return app::BuildContext{std::move(st.entries), std::move(st.warnings)};
}

core::Result<std::optional<app::ProjectFiles>> detect_ecosystem(const std::optional<std::string>& project_dir) {
  if (!project_dir) return std::optional<app::ProjectFiles>();
  const std::string& d = *project_dir;
  std::vector<std::uint8_t> found;
  // A row is refused as soon as it has one file of its pair without the other; a row with neither
  // is passed over, and exactly one row must have both.
  for (std::uint8_t i = 0; i < app::kEcosystems.size(); ++i) {
    const auto& row = app::kEcosystems[i];
    const bool manifest = is_file(join(d, row.manifest));
    const bool lockfile = is_file(join(d, row.lockfile));
    if (lockfile && !manifest) {
      return core::fail(core::Error::precondition(fmt::format(
          "{} has {} but no {}: the install step reads both, so the layer could never build. This usually means a "
          "partial copy of the project.",
          d, row.lockfile, row.manifest)));
    }
    if (manifest && !lockfile) {
      return core::fail(core::Error::precondition(fmt::format(
          "{} has {} but no {}: the environment layer is keyed on the lockfile, so there is nothing to key on. Write "
          "one with `{}` and rebuild.",
          d, row.manifest, row.lockfile, row.lock_command)));
    }
    if (manifest) found.push_back(i);
  }
  if (found.empty()) {
    return core::fail(core::Error::precondition(fmt::format(
        "{} has no dependency files a project build understands. It looks for one manifest+lockfile pair: "
        "pyproject.toml+uv.lock, package.json+package-lock.json, or Cargo.toml+Cargo.lock.",
        d)));
  }
  if (found.size() > 1) {
    std::string locks;
    for (auto i : found) {
      if (!locks.empty()) locks += ", ";
      locks += app::kEcosystems[i].lockfile;
    }
    return core::fail(core::Error::precondition(fmt::format(
        "{} has dependency files for more than one ecosystem ({}), and one image bakes one environment layer. Name "
        "the directory that owns the layer you want baked.",
        d, locks)));
  }
  app::ProjectFiles files;
  files.ecosystem = found.front();
  const auto& row = files.row();
  // Both files are read through the output pointers into the ProjectFiles fields; the first
  // failure refuses, with its errno text attached as the source.
  for (auto [name, out] : {std::pair{row.manifest, &files.manifest}, std::pair{row.lockfile, &files.lockfile}}) {
    const std::string path = join(d, name);
    if (int err = read_whole(path, *out); err != 0) {
      return core::fail(core::Error::precondition(fmt::format("could not read {}: {}", path, errno_text(err)))
                            .with_source(core::plain_source(errno_text(err))));
    }
  }
  return std::optional<app::ProjectFiles>(std::move(files));
}

}  // namespace tarnwick::edges::files
