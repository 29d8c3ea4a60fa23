// libFuzzer target: the extraction of a downloaded archive over arbitrary bytes. Each input
// is unpacked into a fresh directory that holds a link to its parent and a link to a
// directory beside it; afterwards nothing may have appeared outside the fresh directory,
// and nothing inside it may be anything but a directory or a regular file without
// setuid, setgid or sticky bits (apart from the two links placed there).
// Built with clang (make fuzz), so nothing here may need <expected>.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/workspace_records.hpp"
#include "edges/workspace/extract.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

const fs::path& sandbox() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-unpack-fuzz-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    fs::create_directory(fs::path(tmpl) / "beside");
    return fs::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& box = sandbox();
  fs::path out = box / "out";
  fs::remove_all(out);
  fs::create_directory(out);
  fs::create_directory_symlink("..", out / "up");
  fs::create_directory_symlink(box / "beside", out / "beside");

  static const std::vector<std::string> globs{"**", "*.txt", "{a,b}/**/[!x]*"};
  std::vector<tarnwick::core::DownloadedFile> files;
  std::string error;
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  bool ok = tarnwick::edges::unpack_archive(archive, out.string(), globs, files, error);
  check(ok || !error.empty());

  // Outside the fresh directory: only it and the untouched directory beside it.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(box)) {
    ++entries;
    check(e.path() == out || e.path() == box / "beside");
  }
  check(entries == 2);
  check(fs::is_empty(box / "beside"));
  // Inside it: directories and plain regular files only, besides the two links (a member
  // named like one replaces the link itself with a file).
  for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    check(::lstat(it->path().c_str(), &st) == 0);
    if ((it->path() == out / "up" || it->path() == out / "beside") && S_ISLNK(st.st_mode)) continue;
    check(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
    check((st.st_mode & 07000) == 0);
  }
  return 0;
}
