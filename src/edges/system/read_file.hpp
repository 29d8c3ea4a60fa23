// Reading a whole small file (a token, a profile file) through a descriptor of its own.
#pragma once

#include <expected>
#include <string>

namespace tarnwick::edges {

// Why a file could not be read: the errno, and whether the open or a read met it.
struct FileReadFault {
  int error = 0;
  bool opened = false;
};

// The file's bytes. Its descriptor is close-on-exec from the open, which a std::ifstream's is
// not: a program another thread spawns meanwhile must not inherit it.
std::expected<std::string, FileReadFault> read_file_bytes(const std::string& path);

}  // namespace tarnwick::edges
