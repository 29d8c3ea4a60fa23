/*
 * Builds the text of the default Dockerfile around the redave daemon. default_dockerfile_body
 * writes the daemon copy, the splice line, an optional workdir, an optional ecosystem install step
 * and the start lines. default_dockerfile puts a FROM line in front of that body, and
 * resolve_dockerfile uses that default only when the request carries no Dockerfile of its own.
 */
#include "app/images/stanza.hpp"

#include <fmt/format.h>

#include "app/images/project_files.hpp"

namespace tarnwick::app {

std::string default_dockerfile_body(std::uint16_t port, std::optional<std::string_view> workdir,
                                    std::optional<std::uint8_t> ecosystem) {
  std::string out = "COPY redave /redave\n";
  out += kStanzaSpliceLine;
  out += '\n';
  // A non-empty workdir wins; an ecosystem alone falls back to /project, so the manifest and
  // lockfile copy into "./" has a known destination.
  std::optional<std::string_view> dir;
  if (workdir && !workdir->empty()) {
    dir = *workdir;
  } else if (ecosystem) {
    dir = "/project";
  }
  if (dir) out += fmt::format("RUN mkdir -p {0}\nWORKDIR {0}\n", *dir);
  if (ecosystem) {
    const auto& row = ecosystem_row(*ecosystem);
    out += fmt::format("COPY {} {} ./\n{}\n", row.manifest, row.lockfile, row.install_line);
  }
  // The same {0} fills every port slot, so port 8080 gives both ENV REDAVE_PORT=8080 and EXPOSE
  // 8080.
  out += fmt::format("ENV REDAVE_PORT={0}\nENV REDAVE_LOG=info\nEXPOSE {0}\nENTRYPOINT []\nCMD [\"/redave\"]\n", port);
  return out;
}

std::string default_dockerfile(std::uint16_t port, std::optional<std::string_view> workdir,
                               const core::BaseImage& base_image, std::optional<std::uint8_t> ecosystem) {
  return fmt::format("FROM {}\n{}", base_image.docker_ref, default_dockerfile_body(port, workdir, ecosystem));
}

std::string resolve_dockerfile(std::uint16_t port, const ImageBuildRequest& request) {
  if (request.dockerfile) return *request.dockerfile;
  std::optional<std::uint8_t> ecosystem;
  if (request.project_files) ecosystem = request.project_files->ecosystem;
  return default_dockerfile(port, std::nullopt, request.base_image, ecosystem);
}

}  // namespace tarnwick::app
