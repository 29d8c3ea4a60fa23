#include "edges/workspace/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/glob/glob.hpp"
#include "core/text.hpp"
#include "edges/files/sibling_file.hpp"
#include "edges/workspace/paths.hpp"

namespace tarnwick::edges {

namespace {

struct ArchiveFree {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown error";
}

// The value of a tar number field: octal digits, or GNU's base-256 form.
std::uint64_t field_number(const unsigned char* f, std::size_t width) {
  std::uint64_t v = 0;
  if (f[0] & 0x80) {
    for (std::size_t i = 1; i < width; ++i) v = (v << 8) | f[i];
    return v;
  }
  for (std::size_t i = 0; i < width && f[i] != 0 && f[i] != ' '; ++i) {
    if (f[i] < '0' || f[i] > '7') break;
    v = (v << 3) | static_cast<std::uint64_t>(f[i] - '0');
  }
  return v;
}

// The type flag of the header that describes the member whose header chain starts at
// `pos`: long-name, pax and other extension records in front of it are stepped over. A
// chain this cannot follow answers a flag that is never taken for a regular file.
char member_type(std::string_view archive, std::int64_t pos) {
  constexpr std::string_view kExtensions = "AEgKLNVXx";
  auto at = static_cast<std::uint64_t>(pos < 0 ? 0 : pos);
  for (int guard = 0; guard < 64; ++guard) {
    if (at + 512 > archive.size()) return '?';
    const auto* h = reinterpret_cast<const unsigned char*>(archive.data() + at);
    bool zero = true;
    for (std::size_t i = 0; i < 512 && zero; ++i) zero = h[i] == 0;
    if (zero) {
      at += 512;
      continue;
    }
    char type = static_cast<char>(h[156]);
    if (kExtensions.find(type) == std::string_view::npos) return type;
    std::uint64_t size = field_number(h + 124, 12);
    if (size > archive.size()) return '?';
    at += 512 + (size + 511) / 512 * 512;
  }
  return '?';
}

// Whether `inner` (a resolved path) is `root` or lies under it.
bool inside(const std::string& root, const std::string& inner) {
  if (inner == root) return true;
  std::string prefix = root.ends_with('/') ? root : root + "/";
  return inner.starts_with(prefix);
}

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// One extraction into one local directory.
class Extractor {
 public:
  Extractor(archive* a, const std::string& local_dir) : a_(a), local_dir_(local_dir) {}

  // Writes the member under `parts` (its cleaned components); false with `why` on failure.
  bool write(const std::vector<std::string_view>& parts, archive_entry* entry, std::string& why) {
    if (!root_ && !open_root(why)) return false;
    std::string dir = *root_;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      std::string next = join_path(dir, parts[i]);
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(next.c_str(), 0777) != 0) {
          why = fmt::format("failed to create `{}` ({})", shown(next), os_text(errno));
          return false;
        }
        dir = std::move(next);
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        auto resolved = real_path(next);
        if (!resolved || !inside(*root_, *resolved)) {
          why = fmt::format("trying to unpack outside of destination path: {}", shown(*root_));
          return false;
        }
        next = *resolved;
      }
      dir = std::move(next);
    }
    // Written beside the target and renamed over it once whole: a failure or a kill midway
    // leaves the file (or link) it replaces as it was, and the rename replaces a link at the
    // target, never what it points at. Not synced first, like the release cache and the guest
    // side of an upload: the crash of a process is what this guards against, and one
    // download may write thousands of files.
    std::string target = join_path(dir, parts.back());
    auto mode = static_cast<mode_t>(archive_entry_perm(entry) & 0777);
    SiblingFile file;
    if (int err = file.create(dir, parts.back(), mode); err != 0) {
      why = fmt::format("failed to unpack `{}` ({})", shown(target), os_text(err));
      return false;
    }
    if (!copy_data(file.fd(), target, why) || !set_mtime(file.fd(), target, entry, why)) return false;
    if (int err = file.commit(target); err != 0) {
      why = fmt::format("failed to unpack `{}` ({})", shown(target), os_text(err));
      return false;
    }
    return true;
  }

 private:
  bool open_root(std::string& why) {
    std::error_code ec;
    std::filesystem::create_directories(local_dir_, ec);
    auto resolved = real_path(local_dir_);
    if (!resolved) {
      why = fmt::format("failed to create `{}` ({})", shown(local_dir_), os_text(errno));
      return false;
    }
    root_ = std::move(resolved);
    return true;
  }

  bool copy_data(int fd, const std::string& target, std::string& why) {
    std::array<char, 65'536> buf;
    for (;;) {
      la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
      if (n < 0) {
        why = fmt::format("failed to unpack `{}` ({})", shown(target), archive_text(a_));
        return false;
      }
      if (n == 0) return true;
      std::size_t done = 0;
      while (done < static_cast<std::size_t>(n)) {
        ssize_t w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n) - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          why = fmt::format("failed to unpack `{}` ({})", shown(target), os_text(errno));
          return false;
        }
        done += static_cast<std::size_t>(w);
      }
    }
  }

  bool set_mtime(int fd, const std::string& target, archive_entry* entry, std::string& why) {
    std::array<timespec, 2> times{};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = archive_entry_mtime(entry);
    if (::futimens(fd, times.data()) != 0) {
      why = fmt::format("failed to set mtime for `{}` ({})", shown(target), os_text(errno));
      return false;
    }
    return true;
  }

  archive* a_;
  const std::string& local_dir_;
  std::optional<std::string> root_;
};

}  // namespace

bool unpack_archive(std::string_view archive_bytes, const std::string& local_dir, std::span<const std::string> globs,
                    std::vector<core::DownloadedFile>& out, std::string& error) {
  std::vector<core::glob::Glob> compiled;
  for (const std::string& g : globs) {
    std::string why;
    auto glob = core::glob::Glob::compile(g, why);
    if (!glob) {
      error = fmt::format("artifacts glob {} does not compile: {}", g, why);
      return false;
    }
    compiled.push_back(std::move(*glob));
  }
  core::glob::GlobSet selected(std::move(compiled));

  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) {
    error = "reading the returned archive: out of memory";
    return false;
  }
  archive_read_support_format_tar(a.get());
  // An empty answer is a directory with nothing in it.
  archive_read_support_format_empty(a.get());
  if (archive_read_open_memory(a.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
    error = fmt::format("reading the returned archive: {}", archive_text(a.get()));
    return false;
  }
  Extractor extractor(a.get(), local_dir);
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      error = fmt::format("reading the returned archive: {}", archive_text(a.get()));
      return false;
    }
    // Regular files only ('0' or NUL): not hard links, not contiguous files ('7').
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    char type = member_type(archive_bytes, archive_read_header_position(a.get()));
    if (type != '0' && type != '\0') continue;
    const char* raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) raw = archive_entry_pathname(entry);
    if (raw == nullptr) {
      error = fmt::format("a member's path: {}", "the member's name cannot be read as a path");
      return false;
    }
    std::string_view path = raw;
    std::vector<std::string_view> parts;
    bool climbs = false;
    bool in_git = false;
    for (std::size_t at = 0; at <= path.size();) {
      std::size_t end = path.find('/', at);
      if (end == std::string_view::npos) end = path.size();
      std::string_view part = path.substr(at, end - at);
      at = end + 1;
      if (part == ".git") in_git = true;
      if (part == "..") climbs = true;
      if (!part.empty() && part != ".") parts.push_back(part);
    }
    if (in_git) continue;
    std::string text = core::utf8_lossy(path);
    if (!selected.matches(text)) continue;
    if (climbs || parts.empty()) continue;
    std::string why;
    if (!extractor.write(parts, entry, why)) {
      error = fmt::format("writing {}: {}", text, why);
      return false;
    }
    out.push_back({std::move(text), static_cast<std::uint64_t>(archive_entry_size(entry))});
  }
  return true;
}

}  // namespace tarnwick::edges
