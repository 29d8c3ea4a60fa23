// A directory stream closed by its one owner, and the names it lists.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

namespace tarnwick::edges {

struct CloseDir {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// opendir() opens its descriptor close-on-exec; fdopendir() sets the flag only once the
// stream is made, so the descriptor it is given must be close-on-exec from its birth.
using UniqueDir = std::unique_ptr<DIR, CloseDir>;

// Appends the names the stream lists, "." and ".." left out, in the order the system lists
// them: 0, or the errno of the read that failed (the names before it appended).
int read_names(DIR* dir, std::vector<std::string>& names);

}  // namespace tarnwick::edges
