// A Sigstore bundle as read from its JSON form (media types 0.1 to 0.3). Reading checks
// shape only; every cryptographic claim is checked by the verifier.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "edges/sigstore/crypto.hpp"

namespace tarnwick::edges::sigstore {

enum class BundleVersion : std::uint8_t { V0_1, V0_2, V0_3 };

struct InclusionProof {
  std::int64_t log_index = 0;  // relative to the log's shard
  Bytes root_hash;
  std::int64_t tree_size = 0;
  std::vector<Bytes> hashes;
  std::optional<std::string> checkpoint;
};

struct TlogEntry {
  std::int64_t log_index = 0;  // the global index
  Bytes log_id;
  std::string kind;
  std::string version;
  std::int64_t integrated_time = 0;
  std::optional<Bytes> signed_entry_timestamp;
  std::optional<InclusionProof> proof;
  Bytes body;
};

struct DsseSignature {
  Bytes sig;
  std::string keyid;
};

struct DsseEnvelope {
  Bytes payload;
  std::string payload_type;
  std::vector<DsseSignature> signatures;
};

struct MessageSignature {
  std::optional<std::string> digest_algorithm;
  std::optional<Bytes> digest;
  Bytes signature;
};

struct Bundle {
  BundleVersion version = BundleVersion::V0_1;
  std::string media_type;
  std::vector<Bytes> certificates;  // leaf first
  std::vector<TlogEntry> tlog_entries;
  std::vector<Bytes> rfc3161_timestamps;
  std::variant<DsseEnvelope, MessageSignature> content;
};

// Reads one bundle; the failure text names the fault (the caller adds its own lead).
core::Result<Bundle> read_bundle(std::string_view json);

}  // namespace tarnwick::edges::sigstore
