#include "edges/release/provision.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "app/images/dockerfile_rules.hpp"
#include "app/names/state_dir.hpp"
#include "core/sha256.hpp"
#include "edges/release/files.hpp"
#include "edges/system/env_text.hpp"

namespace tarnwick::edges::release {

namespace fs = std::filesystem;
using core::ErrorKind;
using provision::ProvisionedRedave;
using provision::RedaveSourceKind;
using provision::SuppliedBy;

namespace {

std::optional<std::string> env_setting(std::string_view name) {
  auto value = env_var_text(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string build_hint() { return fmt::format("build one: {}", provision::daemon_build_command()); }

// The caller's own file: no cache, no network, no state directory.
core::Result<ProvisionedRedave> caller_supplied(const std::string& path, SuppliedBy by, const std::string& version) {
  const bool from_env = by == SuppliedBy::env;
  const std::string label = from_env ? fmt::format("${} names {}, which", provision::kBinaryVariable, path)
                                     : fmt::format("the redave binary {}", path);
  auto refuse = [&](std::string message, bool with_build_hint) {
    std::vector<std::string> hints;
    if (from_env) {
      hints.push_back(fmt::format("unset {} to provision the release asset instead", provision::kBinaryVariable));
      hints.push_back("or point it at a real aarch64 redave binary");
    }
    if (with_build_hint) hints.push_back(build_hint());
    return core::fail(provision::refusal(ErrorKind::Precondition, std::move(message), hints));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) < 0) {
    return refuse(fmt::format("{} does not exist. A caller-supplied binary short-circuits provisioning, so a stale "
                              "path blocks the fetch that would otherwise have worked.",
                              label),
                  false);
  }
  auto bytes = read_whole(path);
  if (!bytes) return refuse(fmt::format("{} could not be read: {}", label, io_text(bytes.error())), false);
  if (auto reason = app::check_aarch64_elf(*bytes)) {
    return refuse(fmt::format("{} is {}. RorozODu are ARM64-only, and a wrong-architecture daemon fails as a run-hook "
                              "timeout 45 minutes into a build.",
                              label, *reason),
                  true);
  }
  ProvisionedRedave out;
  out.sha256 = core::sha256_hex(*bytes);
  out.data = std::move(*bytes);
  out.path = path;
  out.version = version;
  out.source = RedaveSourceKind::caller_supplied;
  out.supplied_by = by;
  return out;
}

// Two provisionings of one version in this process share the temporary names: the second
// waits for the first and then finds its entry.
std::shared_ptr<std::mutex> cache_dir_lock(const fs::path& dir) {
  static std::mutex table_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> table;
  std::error_code ec;
  fs::path key = fs::absolute(dir, ec);
  if (ec) key = dir;
  key = key.lexically_normal();
  std::lock_guard lock(table_mutex);
  std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = table[key.string()];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

std::string partial_name(std::string_view final_name) {
  return fmt::format(".{}.partial-{}", final_name, ::getpid());
}

// The record of an entry in the cache, found there or just installed.
ProvisionedRedave from_cache(std::string bytes, const fs::path& entry, std::string digest, std::string version,
                             RedaveSourceKind source, provision::RedaveVerification verification) {
  ProvisionedRedave out;
  out.data = std::move(bytes);
  out.path = entry.string();
  out.sha256 = std::move(digest);
  out.version = std::move(version);
  out.source = source;
  out.verification = verification;
  return out;
}

void remove_quietly(const fs::path& path) { std::ignore = remove_file(path); }

}  // namespace

core::Result<ProvisionedRedave> provision_redave(const std::optional<std::string>& version_arg,
                                                 const std::optional<std::string>& state_dir,
                                                 const std::optional<std::string>& binary, const FetchSetup& setup) {
  provision::ReleaseSettings settings{env_setting(provision::kTokenVariable),
                                      env_setting(provision::kReleaseDirVariable)};
  auto version = provision::release_version(version_arg);
  if (!version) return core::fail(version.error());
  const std::string tag = provision::release_tag(*version);

  if (binary) return caller_supplied(*binary, SuppliedBy::argument, *version);
  if (auto from_env = env_var_text(provision::kBinaryVariable)) {
    return caller_supplied(*from_env, SuppliedBy::env, *version);
  }

  fs::path state;
  if (state_dir) {
    state = *state_dir;
  } else {
    auto found = app::default_state_dir([](std::string_view name) { return env_var_text(name); });
    if (!found) return core::fail(core::Error::make(ErrorKind::Precondition, found.error().message()));
    state = *found;
  }
  const fs::path dir = state / provision::kCacheSubdir / tag;
  const fs::path entry = dir / provision::kAssetName;
  const fs::path sidecar = dir / provision::kSidecarName;

  auto lock_handle = cache_dir_lock(dir);
  std::lock_guard hold(*lock_handle);

  // The cache.
  auto cached = read_whole(entry);
  if (!cached && cached.error() != ENOENT) {
    return core::fail(provision::filesystem_refusal("read", entry.string(), io_text(cached.error())));
  }
  if (cached) {
    const std::string digest = core::sha256_hex(*cached);
    auto sidecar_text = read_whole(sidecar);
    auto proof = sidecar_text ? provision::check_sidecar(*sidecar_text, *version, digest) : std::nullopt;
    if (proof && !app::check_aarch64_elf(*cached)) {
      return from_cache(std::move(*cached), entry, digest, *version, RedaveSourceKind::cache, *proof);
    }
    for (const fs::path& stale : {entry, sidecar}) {
      if (auto removed = remove_file(stale); !removed && removed.error() != ENOENT) {
        return core::fail(provision::filesystem_refusal("discard", stale.string(), io_text(removed.error())));
      }
    }
  }

  // The fetch, into a temporary sibling of the entry.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(provision::filesystem_refusal("create", dir.string(), ec.message()));
  const fs::path partial = dir / partial_name(provision::kAssetName);
  auto fetched = fetch_verified_release(settings, tag, partial, [](const std::string&) {}, setup);
  if (!fetched) {
    remove_quietly(partial);
    return core::fail(provision::refusal(
        ErrorKind::Precondition,
        fmt::format("could not provision the redave daemon binary for {}: {}", tag, fetched.error()),
        {provision::manual_download_hint(setup.config, tag),
         fmt::format("a self-built daemon works too: {}", provision::daemon_build_command())}));
  }

  // The install: the bytes read back must be the bytes that were proven.
  auto bytes = read_whole(partial);
  if (!bytes || core::sha256_hex(*bytes) != fetched->sha256) {
    remove_quietly(partial);
    std::string why = bytes ? "the bytes read back are not the bytes that were verified" : io_text(bytes.error());
    return core::fail(provision::filesystem_refusal("read", partial.string(), why));
  }
  if (auto reason = app::check_aarch64_elf(*bytes)) {
    remove_quietly(partial);
    return core::fail(provision::refusal(
        ErrorKind::Precondition,
        fmt::format("the fetched {} asset is {}, so it was discarded rather than cached: a wrong-architecture daemon "
                    "fails as a run-hook timeout 45 minutes into a build.",
                    tag, *reason),
        {"this is a release-asset defect worth reporting, not a local mistake"}));
  }
  if (auto moved = rename_file(partial, entry); !moved) {
    return core::fail(provision::filesystem_refusal("install", entry.string(), io_text(moved.error())));
  }
  const std::string digest = fetched->sha256;
  const fs::path sidecar_partial = dir / partial_name(provision::kSidecarName);
  auto recorded = write_file(sidecar_partial, provision::sidecar_text(digest, fetched->verification, *version));
  if (recorded) recorded = rename_file(sidecar_partial, sidecar);
  if (!recorded) {
    remove_quietly(sidecar_partial);
    return core::fail(provision::filesystem_refusal("record", sidecar.string(), io_text(recorded.error())));
  }
  return from_cache(std::move(*bytes), entry, digest, *version, RedaveSourceKind::fetched, fetched->verification);
}

}  // namespace tarnwick::edges::release
