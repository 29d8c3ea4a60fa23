/*
 * Checks where a build artifact is to be stored in S3 and packs the artifact zip. The bucket is
 * checked for length, characters and its first and last characters, and must have no "..". A key
 * prefix is refused for control characters or `.`/`..` segments, and the full upload key is
 * checked against S3's length limit. `build_artifact_zip` checks the daemon binary and refuses
 * context entries that clash with the project files. It then writes the entries in a fixed order,
 * finishes the writer and takes its bytes. `pack_build_artifact` uses the resolved Dockerfile, no
 * context and default limits.
 */
#include "app/images/artifact.hpp"

#include <fmt/format.h>

#include "app/images/stanza.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

constexpr std::size_t kBucketMin = 3;
constexpr std::size_t kBucketMax = 63;
constexpr std::size_t kKeyMax = 1024;
// The daemon entry is written executable (0755); every other fixed entry uses 0644.
constexpr std::uint32_t kDaemonMode = 0755;
constexpr std::uint32_t kFileMode = 0644;

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Covers the C0 controls, DEL and the C1 range.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }


}  // namespace

std::string S3Location::uri() const { return fmt::format("s3://{}/{}", bucket, key); }

core::Result<void> validate_artifact_bucket(std::string_view bucket) {
  // The `&&` chain checks the size first, so `front()` and `back()` are never reached on a bucket
  // shorter than 3.
  bool ok = bucket.size() >= kBucketMin && bucket.size() <= kBucketMax && lower_alnum(bucket.front()) &&
            lower_alnum(bucket.back()) && bucket.find("..") == std::string_view::npos;
  // Once `ok` is false, it stays false for the rest of the loop.
  for (char c : bucket) ok = ok && (lower_alnum(c) || c == '.' || c == '-');
  if (ok) return {};
  return core::fail(core::Error::invalid_arg(fmt::format(
      "the S3 bucket {} is not a bucket name S3 admits: 3 to 63 characters of lowercase letters, digits, `.` and `-`, "
      "starting and ending with a letter or digit. Pass the bucket the build role can read, in the sandbox's region.",
      core::quoted(bucket))));
}

core::Result<void> validate_key_prefix(const std::optional<std::string>& key_prefix, std::string_view image_name) {
  // An absent prefix passes, and so does an empty one: it has no control characters, no dot
  // segment and yields "{name}/artifact.zip".
  if (!key_prefix) return {};
  const std::string_view prefix = *key_prefix;
  for (std::size_t pos = 0; pos < prefix.size();) {
    if (is_control(core::next_scalar(prefix, pos))) {
      return core::fail(core::Error::invalid_arg(fmt::format(
          "the S3 key prefix {} carries a control character, which no S3 key should; pass a plain path such as "
          "`harbor/images`.",
          core::quoted(prefix))));
    }
  }
  // A "." or ".." segment is resolved away by URL normalisation on the way to S3, so the
  // object would land under another key than the one the build is told about.
  for (std::string_view rest = prefix;;) {
    const auto slash = rest.find('/');
    const auto seg = rest.substr(0, slash);
    // Empty segments pass here, because `artifact_upload_key` drops them.
    if (seg == "." || seg == "..") {
      return core::fail(core::Error::invalid_arg(fmt::format(
          "the S3 key prefix {} has a `{}` segment, which URL normalisation resolves away, so the artifact would be "
          "uploaded under another key than the one the build reads; pass a plain path such as `harbor/images`.",
          core::quoted(prefix), seg)));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The length is measured on the final key, which includes the image name and "/artifact.zip", in
  // bytes.
  const auto key = artifact_upload_key(key_prefix, image_name);
  if (key.size() > kKeyMax) {
    return core::fail(core::Error::invalid_arg(
        fmt::format("the S3 key prefix makes a {}-byte key, over S3's 1024; shorten it.", key.size())));
  }
  return {};
}

std::string artifact_upload_key(const std::optional<std::string>& key_prefix, std::string_view image_name) {
  std::string joined;
  if (key_prefix) {
    // Empty segments are dropped. For example, "//harbor//images/" with image "web" gives
    // "harbor/images/web/artifact.zip".
    for (std::string_view rest = *key_prefix;;) {
      const auto slash = rest.find('/');
      const auto seg = rest.substr(0, slash);
      if (!seg.empty()) {
        if (!joined.empty()) joined += '/';
        joined += seg;
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  // A prefix that is empty or made only of slashes puts the artifact directly under the image
  // name.
  if (joined.empty()) return fmt::format("{}/artifact.zip", image_name);
  return fmt::format("{}/{}/artifact.zip", joined, image_name);
}

core::Result<void> add_zip_entry(core::zip::Writer& writer, std::string_view name, std::string_view contents,
                                 std::uint32_t mode) {
  // `add` signals failure by returning a reason, which becomes the Unexpected error.
  if (auto why = writer.add(name, contents, mode)) {
    return core::fail(core::Error::unexpected(fmt::format("could not add {} to the build artifact: {}", name, *why)));
  }
  return {};
}

core::Result<std::string> build_artifact_zip(std::string_view binary, std::string_view dockerfile,
                                             const ProjectFiles* project_files,
                                             std::span<const ContextEntry> context, core::zip::FieldLimits limits) {
  // The binary is checked before anything is written.
  if (auto c = check_redave_binary(binary); !c) return core::fail(std::move(c.error()));
  if (project_files) {
    const auto& row = project_files->row();
    for (const auto& e : context) {
      // Names are compared exactly against the root manifest and lockfile names, so a clash is
      // refused before the writer exists.
      if (e.name == row.manifest || e.name == row.lockfile) {
        return core::fail(core::Error::invalid_arg(fmt::format(
            "the build context has {} at its root, which the project files already carry;              drop one of "
            "the two.",
            core::quoted(e.name))));
      }
    }
  }
  core::zip::Writer writer(limits);
  // Entries are written in a fixed order: Dockerfile, daemon, the project pair, then the context
  // entries in span order.
  if (auto c = add_zip_entry(writer, "Dockerfile", dockerfile, kFileMode); !c) return core::fail(std::move(c.error()));
  if (auto c = add_zip_entry(writer, "redave", binary, kDaemonMode); !c) return core::fail(std::move(c.error()));
  if (project_files) {
    const auto& row = project_files->row();
    if (auto c = add_zip_entry(writer, row.manifest, project_files->manifest, kFileMode); !c) {
      return core::fail(std::move(c.error()));
    }
    if (auto c = add_zip_entry(writer, row.lockfile, project_files->lockfile, kFileMode); !c) {
      return core::fail(std::move(c.error()));
    }
  }
  for (const auto& e : context) {
    if (auto c = add_zip_entry(writer, e.name, e.contents, e.mode); !c) return core::fail(std::move(c.error()));
  }
  // `finish` must succeed before `take` hands over the archive bytes.
  if (auto why = writer.finish()) {
    return core::fail(core::Error::unexpected(fmt::format("could not finish the build artifact: {}", *why)));
  }
  return std::move(writer).take();
}

core::Result<std::string> pack_build_artifact(std::uint16_t agent_port, const ImageBuildRequest& request) {
  const std::string dockerfile = resolve_dockerfile(agent_port, request);
  // Points at the request's project files when present, and is null otherwise.
  const ProjectFiles* project = request.project_files ? &*request.project_files : nullptr;
  return build_artifact_zip(request.binary, dockerfile, project, {}, {});
}

}  // namespace tarnwick::app
