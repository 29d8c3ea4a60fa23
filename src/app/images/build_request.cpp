/*
 * Checks an image-build request locally before anything is uploaded or sent. validate_image_build
 * runs a fixed chain of checks and returns the first refusal: the name, the inherited workdir, the
 * caller's Dockerfile (FROM, daemon port, keepalive, ENTRYPOINT/CMD, project lockfile), version
 * shape, logging, role and artifact strings, the base image ARN, the tags, then the daemon binary.
 * Each check returns an empty Result on success or an InvalidArg error built by refuse. The binary
 * check is the exception and fails as Precondition. The Dockerfile checks work on its text through
 * helpers such as find_from_instruction, last_env_number and last_instruction_argument.
 */
#include "app/images/build_request.hpp"

#include <fmt/format.h>

#include "app/images/dockerfile_rules.hpp"
#include "core/checks.hpp"
#include "core/service_model.hpp"
#include "core/text.hpp"
#include "domain/tags.hpp"

namespace tarnwick::app {
namespace {

using core::kServiceModelVersion;

// Lengths are compared against std::string size(), which counts bytes.
constexpr std::size_t kImageNameMax = 64;
constexpr std::size_t kTagKeyMax = 128;
constexpr std::size_t kTagValueMax = 256;
// The number of seconds of silence after which this client treats an output stream as dead.
// check_sse_keepalive_env requires the configured keepalive to be strictly below it.
constexpr std::uint64_t kStreamSilenceSecs = 60;
// Both patterns appear only in error messages. The matching itself is done by image_name_byte and
// domain::matches_tag_pattern.
constexpr std::string_view kImageNamePattern = "[a-zA-Z0-9-_]+";
constexpr std::string_view kTagPattern = "([\\p{L}\\p{Z}\\p{N}_.:/=+\\-@]*)";

// Every local refusal in this file except the binary check goes through here, so all of them share
// the InvalidArg kind.
core::Result<void> refuse(std::string message) { return core::fail(core::Error::invalid_arg(std::move(message))); }

// A byte-level form of kImageNamePattern covering ASCII only. Any byte outside these ranges,
// including every byte of a multi-byte character, fails.
bool image_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Accepts either letter case. from_matches uses it on the digest digits.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The checks run empty, then length, then bytes. An overlong name is therefore reported by its
// length even if it also holds bad characters.
core::Result<void> check_image_name(std::string_view name) {
  if (name.empty()) {
    return refuse(fmt::format(
        "the image name is empty, but ImageName requires at least 1 character (service model {}).",
        kServiceModelVersion));
  }
  if (name.size() > kImageNameMax) {
    return refuse(fmt::format(
        "the image name is {} characters, over the ImageName ceiling of {} (service model {}). Rejected here rather "
        "than by AWS, because the create call happens *after* the artifact upload — so the service's answer costs "
        "you the upload first.",
        name.size(), kImageNameMax, kServiceModelVersion));
  }
  for (char c : name) {
    if (!image_name_byte(c)) {
      return refuse(fmt::format(
          "the image name {} does not match the ImageName pattern {} (service model {}). Letters, digits, hyphen, "
          "and underscore only — no dots and no slashes, which are the two separators a namespaced name reaches for "
          "first.",
          core::quoted(name), core::quoted(kImageNamePattern), kServiceModelVersion));
    }
  }
  return {};
}

// Passes when inheritance is off or the base image declares a working dir. Otherwise only a caller
// Dockerfile that sets WORKDIR passes. With no caller Dockerfile and an empty base WorkingDir, the
// request is refused.
core::Result<void> check_inherited_workdir(const ImageBuildRequest& r) {
  if (!r.inherit_workdir || !r.base_image.working_dir.empty()) return {};
  if (r.dockerfile && sets_workdir(*r.dockerfile)) return {};
  return refuse(fmt::format(
      "inherit_workdir was requested but base image {} declares no WorkingDir and the Dockerfile sets none. Most "
      "public ARM64 base images leave it empty (docs/PLATFORM.md, 'Most public ARM64 base images have no WORKDIR'), "
      "so there is nothing to inherit and every relative path would resolve against `/`. Pass a workdir to "
      "default_dockerfile, or set WORKDIR in your own Dockerfile.",
      core::quoted(r.base_image.name)));
}

// The docker_ref itself, or the docker_ref pinned by a full sha256 digest.
bool from_matches(std::string_view from, std::string_view docker_ref) {
  // An exact match passes first. Otherwise the FROM must be docker_ref, then "@sha256:", then
  // exactly 64 hex digits. Example: docker_ref "img:1" matches "img:1@sha256:" followed by 64 hex
  // characters. A 63-digit pin, "img:10", or "img:1@sha256:" followed by non-hex text does not
  // match.
  if (from == docker_ref) return true;
  constexpr std::string_view kPin = "@sha256:";
  if (!from.starts_with(docker_ref)) return false;
  from.remove_prefix(docker_ref.size());
  if (!from.starts_with(kPin)) return false;
  from.remove_prefix(kPin.size());
  // A sha256 digest is 32 bytes, written as 64 hex digits. Shorter or longer pins are refused.
  if (from.size() != 64) return false;
  for (char c : from) {
    if (!is_hex(c)) return false;
  }
  return true;
}

// A format string with a single {} slot, filled with the port the daemon will actually listen on.
// It is formatted through fmt::runtime because it is not a compile-time format argument of the
// outer message.
constexpr std::string_view kPortTail =
    "These must agree: the platform calls the build-time ready/validate hooks on the port in the create call, and a "
    "daemon listening on {} answers none of them — the docker build succeeds, the daemon logs that it is listening, "
    "and the image still fails with CREATE_FAILED naming no port.";

// Passes 0xFFFF, the uint16_t maximum, to last_env_number. It refuses in two cases: the value read
// differs from hooks_port, or no value is read while hooks_port is not kDefaultAgentPort. Example:
// hooks_port 9000 with no REDAVE_PORT is refused and the message names the default port.
// hooks_port equal to the default with no REDAVE_PORT passes.
core::Result<void> check_daemon_port(std::string_view dockerfile, std::uint16_t hooks_port) {
  const auto value = last_env_number(dockerfile, "REDAVE_PORT", 0xFFFF);
  if (value && *value != hooks_port) {
    return refuse(fmt::format(
        "the Dockerfile sets ENV REDAVE_PORT={} but this client sends hooks.port={}. {} Set ENV REDAVE_PORT={} in "
        "the Dockerfile, or build it with default_dockerfile, which derives the value from the same port.",
        *value, hooks_port, fmt::format(fmt::runtime(kPortTail), *value), hooks_port));
  }
  if (!value && hooks_port != core::kDefaultAgentPort) {
    return refuse(fmt::format(
        "this client sends hooks.port={} but the Dockerfile sets no usable REDAVE_PORT, so the daemon will listen on "
        "its own default of {}. {} Add ENV REDAVE_PORT={} to the Dockerfile, or build it with default_dockerfile, "
        "which derives the value from the same port.",
        hooks_port, core::kDefaultAgentPort, fmt::format(fmt::runtime(kPortTail), core::kDefaultAgentPort),
        hooks_port));
  }
  return {};
}

// ENTRYPOINT is checked first. Any ENTRYPOINT other than an empty exec form is refused even when
// CMD is correct. Then CMD must be present, non-empty and not an empty exec form. Its content is
// not compared with the daemon's path.
core::Result<void> check_entrypoint_and_cmd(std::string_view dockerfile) {
  if (auto entry = last_instruction_argument(dockerfile, "ENTRYPOINT"); entry && !is_empty_exec_form(*entry)) {
    return refuse(fmt::format(
        "the Dockerfile sets ENTRYPOINT {}, which makes any CMD its arguments rather than the container's process — "
        "so the daemon this client uploads never starts. The build succeeds anyway: the ready/validate hooks just go "
        "unanswered and the image fails as CREATE_FAILED, or the launch dies as a run-hook timeout, and neither "
        "symptom names ENTRYPOINT. Set `ENTRYPOINT []` alongside `CMD [\"/redave\"]`, or build with "
        "default_dockerfile, which sets both.",
        *entry));
  }
  auto cmd = last_instruction_argument(dockerfile, "CMD");
  if (!cmd || cmd->empty() || is_empty_exec_form(*cmd)) {
    return refuse(
        "the Dockerfile has no CMD, so the container runs the base image's default process and the daemon this "
        "client uploads never starts. The build succeeds anyway: the ready/validate hooks just go unanswered and the "
        "image fails as CREATE_FAILED, or the launch dies as a run-hook timeout, and neither symptom names CMD. Add "
        "`ENTRYPOINT []` and `CMD [\"/redave\"]`, or build with default_dockerfile, which sets both.");
  }
  return {};
}

// Steps that read the caller's Dockerfile: base agreement, daemon port, keepalive, process,
// project layer.
core::Result<void> check_dockerfile(const ImageBuildRequest& r, std::string_view dockerfile,
                                    std::uint16_t hooks_port) {
  // A Dockerfile in which no FROM is found skips this comparison. Only a FROM that is found and
  // does not match is refused.
  if (auto from = find_from_instruction(dockerfile); from && !from_matches(*from, r.base_image.docker_ref)) {
    return refuse(fmt::format(
        "the Dockerfile's FROM is {} but base image {} pairs with {}. These must agree: baseImageArn and the FROM "
        "select the same base, and a mismatch builds against a base none of the measured platform behaviour applies "
        "to. Use default_dockerfile with this base, or pass a BaseImage whose docker_ref matches.",
        core::quoted(*from), core::quoted(r.base_image.name), core::quoted(r.base_image.docker_ref)));
  }
  // The remaining Dockerfile checks run in this order and stop at the first refusal.
  if (auto c = check_daemon_port(dockerfile, hooks_port); !c) return c;
  if (auto c = check_sse_keepalive_env(dockerfile); !c) return c;
  if (auto c = check_entrypoint_and_cmd(dockerfile); !c) return c;
  // Only the lockfile name is searched for, as a plain substring anywhere in the text. The
  // manifest and install command are not looked for.
  if (r.project_files) {
    const auto& row = r.project_files->row();
    if (dockerfile.find(row.lockfile) == std::string_view::npos) {
      return refuse(fmt::format(
          "the request carries project files ({} and {}) but the Dockerfile never mentions {}, so the image would "
          "bake no environment layer: the build succeeds, and every launch still installs dependencies inside the "
          "guest with nothing naming the COPY that was never written. Copy the pair and install from the lockfile "
          "({}), or build with default_dockerfile, which derives both lines — or drop the project files if the "
          "layer is not wanted.",
          row.lockfile, row.manifest, row.lockfile, row.install_command));
    }
  }
  return {};
}

// Keys are visited in the map's byte order, so when several tags are bad the refusal names the
// lowest key. For each tag the order is key emptiness, key length, key pattern, value length,
// value pattern. No emptiness check applies to the value.
core::Result<void> check_tags(const ImageBuildRequest& r) {
  for (const auto& [key, value] : r.tags) {
    if (key.empty()) {
      return refuse(fmt::format(
          "a tag key is empty, but TagKey requires at least 1 character (service model {}). Note TagValue's minimum "
          "is 0, so an empty tag *value* is legal and an empty key is not.",
          kServiceModelVersion));
    }
    if (key.size() > kTagKeyMax) {
      return refuse(fmt::format(
          "the tag key {} is {} characters, over the TagKey ceiling of {} (service model {}). TagValue allows {}, so "
          "the two halves are not interchangeable.",
          core::quoted(key), key.size(), kTagKeyMax, kServiceModelVersion, kTagValueMax));
    }
    if (!domain::matches_tag_pattern(key)) {
      return refuse(fmt::format(
          "the tag key {} has a character outside the TagKey pattern {} (service model {}). Letters, digits, "
          "separators, and `_ . : / = + - @` — spaces and non-Latin scripts are fine, commas and `#` and `%` are "
          "not, and neither is a newline (it is a control character, not a separator).",
          core::quoted(key), core::quoted(kTagPattern), kServiceModelVersion));
    }
    if (value.size() > kTagValueMax) {
      return refuse(fmt::format("the value of tag {} is {} characters, over the TagValue ceiling of {} (service model {}).",
                                core::quoted(key), value.size(), kTagValueMax, kServiceModelVersion));
    }
    if (!domain::matches_tag_pattern(value)) {
      return refuse(fmt::format(
          "the value of tag {} has a character outside the TagValue pattern {} (service model {}). It is the same "
          "character set the key takes; the value differs only in allowing an empty string.",
          core::quoted(key), core::quoted(kTagPattern), kServiceModelVersion));
    }
  }
  return {};
}

}  // namespace

// Copies the name and both strings out of their views, so the request owns them regardless of the
// caller's buffers.
ImageBuildRequest ImageBuildRequest::make(std::string_view name, std::string binary,
                                          std::string_view code_artifact_uri, std::string_view build_role_arn) {
  ImageBuildRequest r;
  r.name = std::string(name);
  r.binary = std::move(binary);
  r.code_artifact_uri = std::string(code_artifact_uri);
  r.build_role_arn = std::string(build_role_arn);
  return r;
}

// Neither the region name nor the base name is escaped or checked here.
std::string base_image_arn(const core::BaseImage& base_image, const core::Region& region) {
  return fmt::format("arn:aws:lambda:{}:aws:rozuzed-image:{}", region.name(), base_image.name);
}

// An absent value or one below 60 passes. Example: 59 passes, while 60 and 90 are refused, because
// the keepalive must be strictly shorter than the silence limit. v and s only shorten the
// message's argument list.
core::Result<void> check_sse_keepalive_env(std::string_view dockerfile) {
  const auto value = last_env_number(dockerfile, "REDAVE_SSE_KEEPALIVE_SECS", UINT64_MAX);
  if (!value || *value < kStreamSilenceSecs) return {};
  const auto v = *value;
  const auto s = kStreamSilenceSecs;
  return refuse(fmt::format(
      "the Dockerfile sets ENV REDAVE_SSE_KEEPALIVE_SECS={} but this client treats a stream as dead after {}s of "
      "silence. The keepalive must be shorter: the daemon sends nothing between events except that keepalive, so an "
      "interval of {}s makes a healthy stream look dead, and every attach reconnects until it gives up. The error it "
      "raises then reports the client's own {}s as though it were the keepalive interval, so it names neither the "
      "Dockerfile nor {}. Leave the variable unset for the daemon's 15s default, or keep it under {}.",
      v, s, v, s, v, s));
}

// check_aarch64_elf yields a reason only when the bytes fail, so an empty result means they pass.
// This is the one refusal here that uses the Precondition kind instead of InvalidArg.
core::Result<void> check_redave_binary(std::string_view bytes) {
  auto reason = check_aarch64_elf(bytes);
  if (!reason) return {};
  return core::fail(core::Error::make(
      core::ErrorKind::Precondition,
      fmt::format("the daemon binary is {}. RorozODu are ARM64-only, and a wrong-architecture daemon fails as a "
                  "run-hook timeout 45 minutes into a build.\n  - build one: cargo build --release --target "
                  "aarch64-unknown-linux-musl -p redave",
                  *reason)));
}

// The Dockerfile checks read control.agent_port and the base ARN uses control.region, so this must
// be given the same client that will send the create call. An empty binary skips the ELF check. A
// non-empty one is checked last and its result is returned as is.
core::Result<void> validate_image_build(const ImageBuildRequest& r, const ControlPlaneClient& control) {
  if (auto c = check_image_name(r.name); !c) return c;
  if (auto c = check_inherited_workdir(r); !c) return c;
  if (r.dockerfile) {
    if (auto c = check_dockerfile(r, *r.dockerfile, control.agent_port); !c) return c;
  }
  if (r.base_image_version) {
    if (auto c = core::validate_version_shape("baseImageVersion", *r.base_image_version); !c) return c;
  }
  if (r.log_group) {
    if (auto c = core::validate_log_group(*r.log_group); !c) return c;
  }
  if (r.log_stream) {
    // A stream without a group is refused before the stream's own shape is checked.
    if (!r.log_group) {
      return refuse(
          "logging.cloudWatch.logStream was configured with no logGroup. The stream lives inside the group, and with "
          "no group configured the service creates one with random stream names — so a configured stream alone "
          "names a location that does not exist. Configure the group too, or drop the stream.");
    }
    if (auto c = core::validate_log_stream(*r.log_stream); !c) return c;
  }
  if (auto c = core::validate_role_arn("buildRoleArn", r.build_role_arn); !c) return c;
  if (auto c = core::validate_non_blank_string("codeArtifact.uri", r.code_artifact_uri); !c) return c;
  // The ARN is built here the same way create_image_body builds it for the request.
  if (auto c = core::validate_non_blank_string("baseImageArn", base_image_arn(r.base_image, control.region)); !c) {
    return c;
  }
  if (auto c = check_tags(r); !c) return c;
  if (!r.binary.empty()) return check_redave_binary(r.binary);
  return {};
}

}  // namespace tarnwick::app
