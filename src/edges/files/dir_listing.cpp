/*
 * Collects a directory stream's names; errno is zeroed before each readdir, since null means the
 * end when it stays 0 and a failure otherwise.
 */
#include "edges/files/dir_listing.hpp"

#include <cerrno>
#include <string_view>

namespace tarnwick::edges {

int read_names(DIR* dir, std::vector<std::string>& names) {
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) return errno;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

}  // namespace tarnwick::edges
