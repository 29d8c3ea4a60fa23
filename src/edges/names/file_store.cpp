/*
 * Keeps name records as one JSON file per name in a directory, using plain POSIX calls. Each
 * public operation first passes usable(): a store made by unavailable() refuses everything with
 * its message, and a given name must pass core::check_vm_name. A write goes to a hidden owner-only
 * sibling file that is synced and committed onto "<name>.json", followed by a directory fsync.
 * Listing reads every record file, skipping any that does not read or parse, and sorts by record
 * name.
 */
#include "edges/names/file_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.hpp"
#include "edges/files/dir_listing.hpp"
#include "edges/files/sibling_file.hpp"
#include "edges/files/unique_fd.hpp"

namespace tarnwick::edges {
namespace {

namespace fs = std::filesystem;

enum class ReadOutcome { Ok, Missing, Failed };

// The whole file; `err` set on failure.
ReadOutcome read_file(const fs::path& path, std::string& out, int& err) {
  // ENOENT is reported as Missing so that get can answer "no record" instead of failing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    err = errno;
    return err == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return ReadOutcome::Failed;
    }
    // A read of zero bytes is end of file; an empty file is Ok with nothing appended.
    if (n == 0) return ReadOutcome::Ok;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Returns 0 or the errno, looping over short writes and retrying on EINTR.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Kept when the name has an extension (a last "." that is not its first character) and
// that extension is exactly "json"; the stem, else nothing.
std::optional<std::string_view> record_stem(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // Examples: "web.json" gives "web"; ".json", "a.JSON" and "a.json.tmp" give nothing.
  if (dot == std::string_view::npos || dot == 0 || file_name.substr(dot + 1) != "json") return std::nullopt;
  return file_name.substr(0, dot);
}

// The rename is made durable where the platform allows; a failure here loses nothing the
// caller could act on, so it is not reported.
void sync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

// Does not check the name; callers check it through usable() first.
fs::path name_record_path(const fs::path& names_dir, std::string_view name) {
  return names_dir / (std::string(name) + ".json");
}

// Example message: "could not read name record /d/web.json: Permission denied", kind Precondition.
core::Error name_record_io_error(std::string_view op, const fs::path& path, int err) {
  std::string text = std::strerror(err);
  std::string debug = fmt::format("Os {{ code: {}, message: {} }}", err, core::quoted(text));
  return core::Error::make(core::ErrorKind::Precondition,
                           fmt::format("could not {} name record {}: {}", op, path.string(), text))
      .with_source(core::text_source(text, std::move(debug)));
}

FileNameStore FileNameStore::unavailable(std::string message) {
  // The empty path is never used, because usable() refuses first.
  FileNameStore s{fs::path()};
  s.unavailable_ = std::move(message);
  return s;
}

core::Result<void> FileNameStore::usable(std::optional<std::string_view> name) const {
  if (unavailable_) return core::fail(core::Error::make(core::ErrorKind::Precondition, *unavailable_));
  if (name) {
    if (auto refusal = core::check_vm_name(*name)) return core::fail(core::Error::invalid_arg(std::move(*refusal)));
  }
  return {};
}

std::string FileNameStore::directory_text() const { return dir_.string(); }

core::Result<std::optional<core::NameRecord>> FileNameStore::get(std::string_view name) const {
  if (auto ok = usable(name); !ok) return core::fail(std::move(ok.error()));
  fs::path path = name_record_path(dir_, name);
  std::string bytes;
  int err = 0;
  switch (read_file(path, bytes, err)) {
    case ReadOutcome::Missing:
      // A missing file is success with an empty optional.
      return std::optional<core::NameRecord>();
    case ReadOutcome::Failed:
      return core::fail(name_record_io_error("read", path, err));
    case ReadOutcome::Ok:
      break;
  }
  auto record = core::NameRecord::parse_stored(bytes);
  // An unparsable file is an error rather than an absence, so the name cannot be reused over it.
  if (!record) {
    return core::fail(core::Error::make(
        core::ErrorKind::Precondition,
        fmt::format("name record {} is unreadable; the name stays taken until you inspect or delete that file",
                    path.string())));
  }
  return record;
}

core::Result<void> FileNameStore::put(const core::NameRecord& record) const {
  if (auto ok = usable(record.name); !ok) return ok;
  std::error_code ec;
  // Succeeds when the directory already exists.
  fs::create_directories(dir_, ec);
  if (ec) return core::fail(name_record_io_error("create", dir_, ec.value()));
  std::optional<std::string> text = record.stored_text();
  if (!text) return core::fail(core::Error::make(core::ErrorKind::Unexpected, "a name record failed to serialize"));

  fs::path target = name_record_path(dir_, record.name);
  // Owner-only, and hidden under a name that cannot be taken for a record (it does not end
  // in ".json").
  SiblingFile sibling;
  int err = sibling.create(dir_.string(), record.name, 0600);
  // Each step runs only if all before it succeeded; any failure is reported against the target
  // path.
  if (err == 0) err = write_all(sibling.fd(), *text);
  if (err == 0) err = sibling.sync();
  if (err == 0) err = sibling.commit(target.string());
  if (err != 0) return core::fail(name_record_io_error("write", target, err));
  sync_directory(dir_);
  return {};
}

core::Result<bool> FileNameStore::remove(std::string_view name) const {
  if (auto ok = usable(name); !ok) return core::fail(std::move(ok.error()));
  fs::path path = name_record_path(dir_, name);
  // True when a record was deleted, false when there was none.
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return core::fail(name_record_io_error("delete", path, errno));
}

core::Result<std::vector<app::StoredName>> FileNameStore::list_entries() const {
  if (auto ok = usable(std::nullopt); !ok) return core::fail(std::move(ok.error()));
  std::vector<std::string> names;
  {
    UniqueDir dir(::opendir(dir_.c_str()));
    if (!dir) {
      // A missing directory holds no records.
      if (errno == ENOENT) return std::vector<app::StoredName>();
      return core::fail(name_record_io_error("list", dir_, errno));
    }
    // A listing that fails midway answers the records listed before it.
    read_names(dir.get(), names);
  }
  std::vector<app::StoredName> out;
  for (const std::string& name : names) {
    auto stem = record_stem(name);
    if (!stem) continue;
    std::string bytes;
    int err = 0;
    // Unlike get, files that fail to read or parse are skipped silently.
    if (read_file(dir_ / name, bytes, err) != ReadOutcome::Ok) continue;
    auto record = core::NameRecord::parse_stored(bytes);
    if (!record) continue;
    // The stem comes from the file name, and the record's own name may differ from it.
    out.push_back(app::StoredName{std::string(*stem), std::move(*record)});
  }
  // Stable, so records with equal names keep their listing order.
  std::stable_sort(out.begin(), out.end(),
                   [](const app::StoredName& a, const app::StoredName& b) { return a.record.name < b.record.name; });
  return out;
}

}  // namespace tarnwick::edges
