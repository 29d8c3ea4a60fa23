/*
 * Resolves the `redave` daemon binary for one release version, trying in turn an explicit path
 * argument, the binary variable, a cache entry under the state directory, and finally a proven
 * fetch installed into that cache. Every file and network step goes through `ProvisionPort`. A
 * caller's file is only checked to exist, be readable and be an aarch64 ELF. Cache reads and
 * installs run under a per-process mutex keyed by the canonical cache directory. A fetch lands in
 * a partial file, is read back, rehashed and renamed into place, and its sidecar is then written
 * the same way.
 */
#include "app/provision/provide.hpp"

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "app/images/dockerfile_rules.hpp"
#include "app/names/state_dir.hpp"
#include "core/per_process.hpp"
#include "core/sha256.hpp"

namespace tarnwick::app::provision {

namespace fs = std::filesystem;
using core::ErrorKind;

namespace {

// An unset variable and one set to empty text both count as absent.
std::optional<std::string> env_setting(const ProvisionPort& port, std::string_view name) {
  auto value = port.env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string build_hint() { return fmt::format("build one: {}", daemon_build_command()); }

// The caller's own file: no cache, no network, no state directory.
core::Result<ProvisionedRedave> caller_supplied(const ProvisionPort& port, const std::string& path, SuppliedBy by,
                                                const std::string& version) {
  const bool from_env = by == SuppliedBy::env;
  // In the env case the label names the variable, so messages read "$VAR names path, which does
  // not exist".
  const std::string label = from_env ? fmt::format("${} names {}, which", kBinaryVariable, path)
                                     : fmt::format("the redave binary {}", path);
  // Env-supplied paths get hints about unsetting or repointing the variable; the build hint is
  // passed only for the wrong-architecture refusal.
  auto refuse = [&](std::string message, bool with_build_hint) {
    std::vector<std::string> hints;
    if (from_env) {
      hints.push_back(fmt::format("unset {} to provision the release asset instead", kBinaryVariable));
      hints.push_back("or point it at a real aarch64 redave binary");
    }
    if (with_build_hint) hints.push_back(build_hint());
    return core::fail(refusal(ErrorKind::Precondition, std::move(message), hints));
  };
  if (!port.exists(path)) {
    return refuse(fmt::format("{} does not exist. A caller-supplied binary short-circuits provisioning, so a stale "
                              "path blocks the fetch that would otherwise have worked.",
                              label),
                  false);
  }
  auto bytes = port.read(path);
  if (!bytes) return refuse(fmt::format("{} could not be read: {}", label, port.io_text(bytes.error())), false);
  // An answered reason means the bytes are not an aarch64 ELF; nothing means they are.
  if (auto reason = app::check_aarch64_elf(*bytes)) {
    return refuse(fmt::format("{} is {}. RorozODu are ARM64-only, and a wrong-architecture daemon fails as a run-hook "
                              "timeout 45 minutes into a build.",
                              label, *reason),
                  true);
  }
  // The requested version is recorded although the file is never checked against it, and no
  // verification is set here.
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
// waits for the first and then finds its entry. Each process has its own table: a child of
// fork() provisions beside its parent, whose thread may hold one of these locks for good there
// (the temporary names carry the process id, and the install is a rename).
struct CacheDirLocks {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::mutex>> table;
};

// Returns the mutex for one cache directory. Because the canonical key is used, two spellings of
// one directory share a mutex. The table holds weak pointers, so a mutex lives only while some
// provisioning holds it. Expired slots are purged on each call, so the map does not grow with
// directories no longer in use.
std::shared_ptr<std::mutex> cache_dir_lock(const ProvisionPort& port, const fs::path& dir) {
  // Never destroyed: a provisioning still running on another thread as the process exits
  // would find them gone (statics made after the exit handlers were registered go first).
  static auto* per_process =
      new core::PerProcess<CacheDirLocks>([](CacheDirLocks*) { return std::make_unique<CacheDirLocks>(); });
  CacheDirLocks& locks = per_process->get();
  const fs::path key = port.canonical_key(dir);
  std::lock_guard lock(locks.mutex);
  std::erase_if(locks.table, [](const auto& entry) { return entry.second.expired(); });
  // For a new key, `operator[]` makes an empty weak slot; its `lock()` yields null, so a fresh
  // mutex is made and stored.
  auto& slot = locks.table[key.string()];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

std::string partial_name(const ProvisionPort& port, std::string_view final_name) {
  // For final name "x" in process 4242 this gives ".x.partial-4242". The process id keeps
  // concurrent processes from writing the same temporary file.
  return fmt::format(".{}.partial-{}", final_name, port.process_id());
}

// The record of an entry in the cache, found there or just installed.
ProvisionedRedave from_cache(std::string bytes, const fs::path& entry, std::string digest, std::string version,
                             RedaveSourceKind source, RedaveVerification verification) {
  ProvisionedRedave out;
  out.data = std::move(bytes);
  out.path = entry.string();
  out.sha256 = std::move(digest);
  out.version = std::move(version);
  out.source = source;
  out.verification = verification;
  return out;
}

// Used only after a failure that is already being reported, where a removal error would only hide
// the first one.
void remove_quietly(const ProvisionPort& port, const fs::path& path) { std::ignore = port.remove(path); }

}  // namespace

core::Result<ProvisionedRedave> provision_redave(const ProvisionPort& port,
                                                 const std::optional<std::string>& version_arg,
                                                 const std::optional<std::string>& state_dir,
                                                 const std::optional<std::string>& binary) {
  ReleaseSettings settings{env_setting(port, kTokenVariable), env_setting(port, kReleaseDirVariable)};
  // The version is validated before any caller-supplied path, so a bad version is refused with
  // InvalidArg even when a binary is given.
  auto version = release_version(version_arg);
  if (!version) return core::fail(version.error());
  const std::string tag = release_tag(*version);

  // The argument wins over the variable; neither path touches the state directory or takes the
  // lock.
  if (binary) return caller_supplied(port, *binary, SuppliedBy::argument, *version);
  if (auto from_env = port.env(kBinaryVariable)) {
    return caller_supplied(port, *from_env, SuppliedBy::env, *version);
  }

  fs::path state;
  if (state_dir) {
    state = *state_dir;
  } else {
    auto found = app::default_state_dir([&port](std::string_view name) { return port.env(name); });
    // The state-directory failure is reported as Precondition, keeping only its message.
    if (!found) return core::fail(core::Error::make(ErrorKind::Precondition, found.error().message()));
    state = *found;
  }
  // There is one directory per release tag, so different versions never share an entry.
  const fs::path dir = state / kCacheSubdir / tag;
  const fs::path entry = dir / kAssetName;
  const fs::path sidecar = dir / kSidecarName;

  auto lock_handle = cache_dir_lock(port, dir);
  // The lock is held until return and covers the cache read, the discard, the fetch and the
  // install.
  std::lock_guard hold(*lock_handle);

  // The cache.
  auto cached = port.read(entry);
  // ENOENT means there is no entry yet and falls through to the fetch; any other read error stops
  // here.
  if (!cached && cached.error() != ENOENT) {
    return core::fail(filesystem_refusal("read", entry.string(), port.io_text(cached.error())));
  }
  if (cached) {
    const std::string digest = core::sha256_hex(*cached);
    auto sidecar_read = port.read(sidecar);
    // A missing or unreadable sidecar counts as no proof, the same as a mismatched one.
    auto proof = sidecar_read ? check_sidecar(*sidecar_read, *version, digest) : std::nullopt;
    // Even a proven entry must still pass the architecture check.
    if (proof && !app::check_aarch64_elf(*cached)) {
      return from_cache(std::move(*cached), entry, digest, *version, RedaveSourceKind::cache, *proof);
    }
    // An unproven entry discards both files; ENOENT is accepted because the sidecar may never have
    // been written.
    for (const fs::path& stale : {entry, sidecar}) {
      if (auto removed = port.remove(stale); !removed && removed.error() != ENOENT) {
        return core::fail(filesystem_refusal("discard", stale.string(), port.io_text(removed.error())));
      }
    }
  }

  // The fetch, into a temporary sibling of the entry.
  if (auto failed = port.create_directories(dir)) {
    return core::fail(filesystem_refusal("create", dir.string(), *failed));
  }
  const fs::path partial = dir / partial_name(port, kAssetName);
  auto fetched = port.fetch(settings, tag, partial);
  // On failure the partial file is removed and the caller is pointed at a manual download or a
  // self-built daemon.
  if (!fetched) {
    remove_quietly(port, partial);
    return core::fail(
        refusal(ErrorKind::Precondition,
                fmt::format("could not provision the redave daemon binary for {}: {}", tag, fetched.error()),
                {manual_download_hint(port.config(), tag),
                 fmt::format("a self-built daemon works too: {}", daemon_build_command())}));
  }

  // The install: the bytes read back must be the bytes that were proven.
  auto bytes = port.read(partial);
  // The read-back digest must equal the digest the fetch reported, so bytes that did not land as
  // proven never get installed.
  if (!bytes || core::sha256_hex(*bytes) != fetched->sha256) {
    remove_quietly(port, partial);
    std::string why = bytes ? "the bytes read back are not the bytes that were verified" : port.io_text(bytes.error());
    return core::fail(filesystem_refusal("read", partial.string(), why));
  }
  // The architecture check runs before the rename, so a wrong asset never enters the cache.
  if (auto reason = app::check_aarch64_elf(*bytes)) {
    remove_quietly(port, partial);
    return core::fail(refusal(
        ErrorKind::Precondition,
        fmt::format("the fetched {} asset is {}, so it was discarded rather than cached: a wrong-architecture daemon "
                    "fails as a run-hook timeout 45 minutes into a build.",
                    tag, *reason),
        {"this is a release-asset defect worth reporting, not a local mistake"}));
  }
  // The entry is installed before its sidecar. A failure in between leaves an entry with no
  // sidecar, which the next run's cache check discards and fetches again.
  if (auto moved = port.rename(partial, entry); !moved) {
    return core::fail(filesystem_refusal("install", entry.string(), port.io_text(moved.error())));
  }
  const std::string digest = fetched->sha256;
  const fs::path sidecar_partial = dir / partial_name(port, kSidecarName);
  auto recorded = port.write(sidecar_partial, sidecar_text(digest, fetched->verification, *version));
  // The rename runs only after a successful write, and `recorded` carries whichever error came
  // first.
  if (recorded) recorded = port.rename(sidecar_partial, sidecar);
  if (!recorded) {
    remove_quietly(port, sidecar_partial);
    return core::fail(filesystem_refusal("record", sidecar.string(), port.io_text(recorded.error())));
  }
  return from_cache(std::move(*bytes), entry, digest, *version, RedaveSourceKind::fetched, fetched->verification);
}

}  // namespace tarnwick::app::provision
