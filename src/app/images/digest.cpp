/*
 * Computes SHA-256 digests over framed fields of a build's inputs and of its image-creation
 * parameters, then turns a free-text prefix and the leading hex of a digest into an image name.
 * `Framer` wraps one `core::Sha256`, and every variable-length field goes in as an 8-byte
 * big-endian length followed by its bytes, so neighbouring fields cannot run into each other. The
 * hex of `context_digest` is the input to `recipe_digest`, whose hex is the input to
 * `derive_image_name`. `agent_image_name` runs that whole chain with an empty build context.
 */
#include "app/images/digest.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/agents/roster.hpp"
#include "app/images/stanza.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

// 51 prefix characters, one "-" and 12 hex characters give the 64-character maximum of a derived
// name.
constexpr std::size_t kPrefixKeep = 51;
constexpr std::size_t kHashKeep = 12;

// Writes the low N bytes of `v` into `buf`, most significant first, and returns a view of `buf`
// that is valid only while `buf` lives; for N=4 and v=0x01020304 the bytes are 01 02 03 04, and
// any higher bytes of a 64-bit value are dropped.
template <std::size_t N>
std::string_view big_endian(std::array<char, N>& buf, std::uint64_t v) {
  for (std::size_t i = 0; i < N; ++i) buf[N - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return {buf.data(), N};
}

// Feeds length-prefixed frames and raw big-endian integers into one SHA-256.
class Framer {
 public:
  // The length prefix is always 8 bytes, so framing "ab" then "c" hashes differently from framing
  // "a" then "bc".
  Framer& frame(std::string_view bytes) {
    std::array<char, 8> len{};
    hash_.update(big_endian(len, bytes.size())).update(bytes);
    return *this;
  }
  // Fixed width, so no length prefix is needed; this is unlike `frame_u32`, which wraps its 4
  // bytes in a frame.
  Framer& raw_u64(std::uint64_t v) {
    std::array<char, 8> buf{};
    hash_.update(big_endian(buf, v));
    return *this;
  }
  Framer& raw_u32(std::uint32_t v) {
    std::array<char, 4> buf{};
    hash_.update(big_endian(buf, v));
    return *this;
  }
  Framer& frame_u32(std::uint32_t v) {
    std::array<char, 4> buf{};
    return frame(big_endian(buf, v));
  }
  // The member name and a single 0/1 byte are framed separately, so each flag is bound to its
  // label in the hash.
  Framer& frame_flag(std::string_view member, bool on) {
    const char byte = on ? 1 : 0;
    return frame(member).frame(std::string_view(&byte, 1));
  }
  // The presence byte comes first and the value is framed only when present, so an absent value
  // hashes differently from a present empty string.
  Framer& optional_member(std::string_view member, const std::optional<std::string>& value) {
    const char byte = value ? 1 : 0;
    frame(member).frame(std::string_view(&byte, 1));
    if (value) frame(*value);
    return *this;
  }
  // Returns the hex of the finished 32-byte digest, which is 64 characters.
  std::string hex() { return core::hex_encode_32(hash_.finish()); }

 private:
  core::Sha256 hash_;
};

// ASCII letters, digits and "_" only; every other scalar, including any non-ASCII one, is replaced
// in the name.
bool name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string context_digest(std::string_view binary, std::string_view dockerfile,
                           const ProjectFiles* project_files, std::span<const ContextEntry> context) {
  Framer f;
  f.frame(binary).frame(dockerfile);
  // The row's manifest and lockfile names are each framed just before their contents.
  if (project_files) {
    const auto& row = project_files->row();
    f.frame(row.manifest).frame(project_files->manifest).frame(row.lockfile).frame(project_files->lockfile);
  }
  if (!context.empty()) {
    // A domain string and the entry count open the context section; an empty context adds nothing
    // at all.
    f.frame(kBuildContextDomain).raw_u64(context.size());
    for (const auto& e : context) f.frame(e.name).raw_u32(e.mode).frame(e.contents);
  }
  return f.hex();
}

std::string recipe_digest(std::string_view context_digest, const ImageBuildRequest& request) {
  Framer f;
  // The domain string opens the stream, which keeps this digest apart from a context digest over
  // the same bytes.
  f.frame(kEnsureImageDomain).frame(context_digest).frame(request.base_image.name);
  f.frame_u32(request.size.baseline_mib());
  f.optional_member("baseImageVersion", request.base_image_version);
  f.frame_flag("repairGuestIdentity", request.repair_guest_identity);
  f.frame_flag("inheritWorkdir", request.inherit_workdir);
  // The hook timeouts are framed under fixed labels as whole seconds in 4 bytes.
  f.frame("rozuzedHooks").frame_u32(request.run_hook_timeout.seconds());
  f.frame("rozuzedImageHooks").frame_u32(request.build_hook_timeout.seconds());
  f.optional_member("logGroup", request.log_group);
  f.optional_member("logStream", request.log_stream);
  return f.hex();
}

core::Result<std::string> derive_image_name(std::string_view prefix, std::string_view recipe_digest) {
  // Every character outside [a-zA-Z0-9_] becomes one "-"; all survivors are ASCII, so byte
  // positions below are character positions.
  std::string cleaned;
  // `next_scalar` advances `pos` past one whole scalar, so each scalar yields exactly one
  // character: "My Task!" becomes "My-Task-", is trimmed to "My-Task", and is returned as
  // "My-Task-" followed by 12 hex characters.
  for (std::size_t pos = 0; pos < prefix.size();) {
    const char32_t c = core::next_scalar(prefix, pos);
    cleaned += name_char(c) ? static_cast<char>(c) : '-';
  }
  // Leading dashes go; a prefix made only of dashes becomes empty and is refused below.
  const auto first = cleaned.find_first_not_of('-');
  cleaned = first == std::string::npos ? std::string() : cleaned.substr(first);
  while (!cleaned.empty() && cleaned.back() == '-') cleaned.pop_back();
  if (cleaned.size() > kPrefixKeep) cleaned.resize(kPrefixKeep);
  while (!cleaned.empty() && cleaned.back() == '-') cleaned.pop_back();
  if (cleaned.empty()) {
    return core::fail(core::Error::invalid_arg(fmt::format(
        "the image name prefix {} has no character the service's ImageName pattern admits ([a-zA-Z0-9-_]), so "
        "the name would be a bare hash. Pass a prefix that says what the image is for, such as the task's name.",
        core::quoted(prefix))));
  }
  // `substr` on a digest shorter than 12 characters keeps the whole digest.
  return fmt::format("{}-{}", cleaned, recipe_digest.substr(0, kHashKeep));
}

std::string agent_image_name(std::uint16_t port, std::span<const core::AgentSpec> agents,
                             const ImageBuildRequest& request) {
  const std::string dockerfile = resolve_dockerfile(port, request);
  // Points into the request's optional, so it is valid only while `request` lives.
  const ProjectFiles* project = request.project_files ? &*request.project_files : nullptr;
  // The empty span means no context section is hashed.
  const std::string recipe = recipe_digest(context_digest(request.binary, dockerfile, project, {}), request);
  auto name = derive_image_name(agents::agent_vm_name_prefix(agents), recipe);
  // The roster prefix always keeps "agent-vm", so the derivation cannot refuse it.
  return name ? std::move(*name) : std::string();
}

}  // namespace tarnwick::app
