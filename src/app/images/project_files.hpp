// What a project directory and a build context contribute to an image build: the one
// manifest and lockfile pair, and the collected context files. Plain data, free of the
// error type, so the fuzz targets can compile the readers that use it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::app {

// One dependency ecosystem. The index into `kEcosystems` is what records store and digests hash.
struct Ecosystem {
  std::string_view manifest;
  std::string_view lockfile;
  // The command that installs from the lockfile, named in the Dockerfile rules' messages.
  std::string_view install_command;
  // The command that writes a missing lockfile, named in the detection's messages.
  std::string_view lock_command;
  // The default Dockerfile's line that installs the toolchain and the locked dependencies.
  std::string_view install_line;
};

inline constexpr std::array<Ecosystem, 3> kEcosystems{{
    {"pyproject.toml", "uv.lock", "uv sync --locked", "uv lock",
     "RUN dnf -y --setopt=install_weak_deps=0 install python3.12 python3.12-pip && dnf clean all && "
     "pip3.12 install --no-cache-dir uv && uv sync --locked"},
    {"package.json", "package-lock.json", "npm ci", "npm install --package-lock-only",
     "RUN dnf -y --setopt=install_weak_deps=0 install nodejs22-npm && dnf clean all && npm ci"},
    {"Cargo.toml", "Cargo.lock", "cargo fetch --locked", "cargo generate-lockfile",
     "RUN dnf -y --setopt=install_weak_deps=0 install cargo && dnf clean all && mkdir -p src && "
     "touch src/main.rs && cargo fetch --locked"},
}};

// The row of an index; an index past the table is taken as the last row (records only ever
// hold 0 to 2).
inline const Ecosystem& ecosystem_row(std::uint8_t index) noexcept {
  return kEcosystems[index < kEcosystems.size() ? index : kEcosystems.size() - 1];
}

// The one manifest and lockfile pair of a project directory; the file names follow from the
// ecosystem.
struct ProjectFiles {
  std::string manifest;
  std::string lockfile;
  std::uint8_t ecosystem = 0;

  const Ecosystem& row() const noexcept { return ecosystem_row(ecosystem); }
  friend bool operator==(const ProjectFiles&, const ProjectFiles&) = default;
};

// Every collected context file carries this mode, whatever the file system says.
inline constexpr std::uint32_t kContextFileMode = 0644;

// One collected regular file of a build context.
struct ContextEntry {
  // Relative to the context directory, "/"-separated, never starting or ending with "/".
  std::string name;
  std::string contents;
  std::uint32_t mode = kContextFileMode;

  friend bool operator==(const ContextEntry&, const ContextEntry&) = default;
};

// The collected build context: entries sorted by name bytes, and one warning line per
// skipped symlink or special file, in walk order.
struct BuildContext {
  std::vector<ContextEntry> entries;
  std::vector<std::string> warnings;
};

}  // namespace tarnwick::app
