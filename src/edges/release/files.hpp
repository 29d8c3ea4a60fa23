// The few file operations provisioning needs, each failing with the errno it met.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::edges::release {

// The I/O error's text ("No such file or directory").
std::string io_text(int error);

// At most `limit` bytes of an open file, from its current position.
std::expected<std::string, int> read_at_most(int fd, std::uint64_t limit);
// The whole file.
std::expected<std::string, int> read_whole(const std::filesystem::path& path);
// Creates or truncates the file and writes the bytes.
std::expected<void, int> write_file(const std::filesystem::path& path, std::string_view bytes);
// Removes one file (not a directory).
std::expected<void, int> remove_file(const std::filesystem::path& path);
// Replaces `to` with `from`.
std::expected<void, int> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tarnwick::edges::release
