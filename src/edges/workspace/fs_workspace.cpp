/*
 * Implements the workspace operations over the local file system: hashing a tree into a manifest,
 * packing a whole tree or chosen names into a tar archive, and unpacking an archive. The two
 * tree-wide operations start from walk_tree and then look at each recorded path again with lstat,
 * so an entry that changed kind in between is judged by what it is now. Regular files are read
 * through open_regular, which checks the kind on the open descriptor.
 */
#include "edges/workspace/fs_workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/tar/writer.hpp"
#include "core/text.hpp"
#include "edges/workspace/extract.hpp"
#include "edges/workspace/walk.hpp"

namespace tarnwick::edges {

namespace {

using app::WorkspaceError;

constexpr std::size_t kReadChunk = 65'536;

std::unexpected<WorkspaceError> failure(std::string text) { return std::unexpected(WorkspaceError(std::move(text))); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  // -1 means no descriptor is held, and a failed open leaves -1, so the destructor then closes
  // nothing.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a file for reading without following a link and without blocking on a FIFO that
// took a file's place, and checks it is still a regular file.
bool open_regular(const std::string& path, Fd& f, struct stat& st, std::string& why) {
  // O_NOFOLLOW makes the open fail if a link now stands at the path, and O_NONBLOCK keeps a FIFO
  // from stalling the open; fstat then checks the very descriptor that will be read.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) {
    why = os_text(errno);
    return false;
  }
  if (::fstat(f.fd, &st) != 0) {
    why = os_text(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "it is no longer a regular file";
    return false;
  }
  return true;
}

// Reads into `buf` until it is full or the file ends; answers the bytes read or -1.
ssize_t read_full(int fd, char* buf, std::size_t len) {
  // read may return fewer bytes than asked, so this loops until len bytes arrive or read returns 0
  // at end of file; EINTR retries the same piece.
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// The lowercase hex SHA-256 of a file, read in 64 KiB pieces.
app::WorkspaceResult<std::string> digest_file(const std::string& path) {
  Fd f;
  struct stat st {};
  std::string why;
  if (!open_regular(path, f, st, why)) return failure(fmt::format("reading {}: {}", shown(path), why));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return failure(fmt::format("hashing {}: the SHA-256 digest could not be set up", shown(path)));
  }
  std::array<char, kReadChunk> buf;
  for (;;) {
    // The file is hashed up to end of file, so bytes appended after the open are part of the
    // digest.
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(fmt::format("hashing {}: {}", shown(path), os_text(errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  return core::hex_lower(std::span<const std::uint8_t>(md.data(), len));
}

// A link's target, or the system's reason it could not be read in `why`.
std::optional<std::string> read_link(const std::string& path, std::string& why) {
  // readlink neither adds a NUL nor reports truncation, so a result that fills the buffer may be
  // cut: a 300-byte target fills 256, the buffer doubles to 512, and the second read of 300 is
  // kept.
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      why = os_text(errno);
      return std::nullopt;
    }
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Appends one member for `path` under `name`; the entry's own metadata decide its type.
bool append_entry(core::tar::Writer& w, std::string_view name, const std::string& path, std::string& why) {
  struct stat st {};
  // lstat, so a link is archived as a link and never followed.
  if (::lstat(path.c_str(), &st) != 0) {
    why = os_text(errno);
    return false;
  }
  auto meta = [](const struct stat& s) {
    // The mode keeps the setuid, setgid and sticky bits as well as the permissions (07777); the
    // time is whole seconds.
    return core::tar::Meta{static_cast<std::uint32_t>(s.st_mode & 07777), s.st_uid, s.st_gid,
                           static_cast<std::int64_t>(s.st_mtim.tv_sec)};
  };
  if (S_ISDIR(st.st_mode)) {
    w.directory(name, meta(st));
    return true;
  }
  if (S_ISLNK(st.st_mode)) {
    auto target = read_link(path, why);
    if (!target) return false;
    w.symlink(name, meta(st), *target);
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file, directory or symbolic link";
    return false;
  }
  Fd f;
  // This re-stats the file through the opened descriptor, so the member's size comes from the file
  // actually read rather than from the lstat above.
  if (!open_regular(path, f, st, why)) return false;
  auto size = static_cast<std::uint64_t>(st.st_size);
  auto content = w.file(name, meta(st), size);
  // At most size bytes are read, so a file that grew after fstat is archived cut to its earlier
  // size; one that shrank fails below.
  ssize_t got = read_full(f.fd, content.data(), content.size());
  if (got < 0) {
    why = os_text(errno);
    return false;
  }
  if (static_cast<std::uint64_t>(got) != size) {
    why = "the file shrank while it was read";
    return false;
  }
  return true;
}

// Path order: component by component, each compared as bytes ("a/b" before "a.b").
bool path_less(std::string_view a, std::string_view b) {
  // For "a/b" against "a.b", "a" is first compared with "a.b" and is less, whereas plain byte
  // order puts "a.b" first because '.' sorts below '/'. When the components so far match and one
  // path ends, the shorter sorts first, so a directory precedes its contents.
  for (;;) {
    std::size_t ea = a.find('/');
    std::size_t eb = b.find('/');
    std::string_view ca = a.substr(0, ea);
    std::string_view cb = b.substr(0, eb);
    if (ca != cb) return ca < cb;
    if (ea == std::string_view::npos || eb == std::string_view::npos) {
      return ea == std::string_view::npos && eb != std::string_view::npos;
    }
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

// The part of a recorded path below `root` (every recorded path begins with it).
std::string_view relative_to(std::string_view path, std::string_view root) {
  // Drops root's length and any slashes after it: root "/w" and path "/w/src/x" give "src/x"; a
  // path no longer than root gives an empty string.
  std::string_view rel = path.substr(std::min(root.size(), path.size()));
  while (rel.starts_with('/')) rel.remove_prefix(1);
  return rel;
}

}  // namespace

app::WorkspaceResult<app::Manifest> FsWorkspace::hash(const std::filesystem::path& root) const {
  const std::string& base = root.native();
  WalkRecord walk;
  if (auto r = walk_tree(base, walk); !r) return std::unexpected(std::move(r.error()));
  app::Manifest m;
  // Anything that is neither a link nor a directory goes to digest_file, which refuses whatever is
  // not a regular file.
  for (const std::string& path : walk.paths) {
    std::string key = core::utf8_lossy(relative_to(path, base));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return failure(fmt::format("reading {}: {}", shown(path), os_text(errno)));
    if (S_ISLNK(st.st_mode)) {
      std::string why;
      auto target = read_link(path, why);
      if (!target) return failure(fmt::format("reading link {}: {}", shown(path), why));
      m.symlinks.insert_or_assign(std::move(key), core::utf8_lossy(*target));
    } else if (S_ISDIR(st.st_mode)) {
      m.dirs.insert(std::move(key));
    } else {
      auto digest = digest_file(path);
      if (!digest) return std::unexpected(std::move(digest.error()));
      m.files.insert_or_assign(std::move(key), std::move(*digest));
    }
  }
  m.version = 1;
  return m;
}

app::WorkspaceResult<app::PackedArchive> FsWorkspace::collect(const std::filesystem::path& root) const {
  const std::string& base = root.native();
  WalkRecord walk;
  if (auto r = walk_tree(base, walk); !r) return std::unexpected(std::move(r.error()));
  // The sort is by path_less on relative names, so the archive's order does not depend on the
  // order in which the system lists directories.
  std::sort(walk.paths.begin(), walk.paths.end(), [&base](const std::string& a, const std::string& b) {
    return path_less(relative_to(a, base), relative_to(b, base));
  });
  core::tar::Writer w;
  std::string why;
  for (const std::string& path : walk.paths) {
    if (!append_entry(w, relative_to(path, base), path, why)) {
      return failure(fmt::format("packing {}: {}", shown(path), why));
    }
  }
  std::uint64_t members = walk.paths.size();
  return app::PackedArchive{w.finish(), members};
}

app::WorkspaceResult<app::PackedArchive> FsWorkspace::pack(const std::filesystem::path& root,
                                                           std::span<const std::string> names) const {
  std::vector<const std::string*> order;
  order.reserve(names.size());
  for (const std::string& n : names) order.push_back(&n);
  // This is plain byte order of the given names, not path_less; each name, duplicates included,
  // becomes one member archived under that name.
  std::sort(order.begin(), order.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  core::tar::Writer w;
  std::string why;
  for (const std::string* name : order) {
    std::string path = join_path(root.native(), *name);
    if (!append_entry(w, *name, path, why)) return failure(fmt::format("packing {}: {}", shown(path), why));
  }
  return app::PackedArchive{w.finish(), names.size()};
}

app::WorkspaceResult<std::vector<core::DownloadedFile>> FsWorkspace::unpack(std::string_view archive,
                                                                            const std::filesystem::path& local_dir,
                                                                            std::span<const std::string> globs) const {
  std::vector<core::DownloadedFile> out;
  std::string error;
  // unpack_archive's error text already names the member and step, so it is passed on unchanged.
  if (!unpack_archive(archive, local_dir.native(), globs, out, error)) return failure(std::move(error));
  return out;
}

}  // namespace tarnwick::edges
