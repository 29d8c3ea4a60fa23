// The Sigstore trusted root: its reader, and the trust material the bundle checks use
// (log keys by log id, certificate and timestamp authorities), each with its window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "edges/sigstore/crypto.hpp"

namespace tarnwick::edges::sigstore {

inline constexpr std::string_view kTrustedRootMediaType = "application/vnd.dev.sigstore.trustedroot+json;version=0.1";

// One transparency or certificate-transparency log as the root lists it.
struct RootLog {
  std::string base_url;
  std::string hash_algorithm;
  Bytes public_key;
  std::string key_details;
  Window valid;
  Bytes log_id;
};

// One certificate or timestamp authority; `chain` is leaf-most first.
struct RootAuthority {
  std::string uri;
  std::vector<Bytes> chain;
  Window valid;
};

struct TrustedRoot {
  std::string media_type;
  std::vector<RootLog> tlogs;
  std::vector<RootAuthority> certificate_authorities;
  std::vector<RootLog> ctlogs;
  std::vector<RootAuthority> timestamp_authorities;
};

struct LogKey {
  Bytes id;
  KeyKind kind = KeyKind::EcdsaP256Sha256;
  SharedPKey key;
  Window valid;
  // The signer name of the log's checkpoints (its URL without the scheme); an Ed25519 log's
  // id derives from it, and a checkpoint signature counts only under this name.
  std::string note_name;
};

struct Authority {
  std::vector<SharedX509> chain;  // leaf-most first; the last is the trust anchor
  Window valid;
};

struct TrustMaterial {
  std::vector<LogKey> tlogs;
  std::vector<LogKey> ctlogs;
  std::vector<Authority> certificate_authorities;
  std::vector<Authority> timestamp_authorities;

  const LogKey* tlog(ByteView id) const noexcept;
  const LogKey* ctlog(ByteView id) const noexcept;
};

// Reads a root document; the failure text names the fault.
core::Result<TrustedRoot> read_trusted_root(std::string_view json);
// Parses every key and certificate and indexes them; refuses duplicate log ids, empty
// chains, unknown key types and hash algorithms, and log ids that do not match their keys.
core::Result<TrustMaterial> build_trust_material(const TrustedRoot& root);
// Both steps, for a root given as text (tests and tools use their own roots).
core::Result<TrustMaterial> trust_material_from_json(std::string_view json);

// The embedded root compiled into this build.
std::string_view embedded_trusted_root() noexcept;
// The trust material of the embedded root; failures read "the embedded Sigstore trusted
// root: {}".
core::Result<TrustMaterial> load_trust_material();
// The same for a root given in its place (tests change one member of the embedded text).
core::Result<TrustMaterial> load_trust_material(std::string_view root_json);

// The id of a log's key: SHA-256 of the DER key, or for Ed25519 the signed-note key id
// (SHA-256 of the name, a line feed, 0x01 and the raw key).
std::optional<Bytes> log_id_for(const LogKey& key, ByteView der);

}  // namespace tarnwick::edges::sigstore
