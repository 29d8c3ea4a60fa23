// The pure parts of the hand-built S3 PutObject and STS GetCallerIdentity: the shared failure
// classifier, element lookup in an XML answer, and the object key's encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick::app {

// The text between the first "<name>" and the first "</name>" after it, trimmed; nothing
// when either tag is missing. No XML parsing: attributes, prefixes and entities are not read.
std::optional<std::string> element_text(std::string_view body, std::string_view name);

// The error of a failed S3 or STS answer, worded for uploads and buckets. The `secrets` of the
// signing identity are masked in whatever it quotes of the body.
core::Error classify_s3_error(std::string_view description, std::uint16_t status, std::string_view body,
                              std::span<const std::string> secrets);

// Every "/"-separated piece percent-encoded, the slashes kept.
std::string encode_object_key(std::string_view key);

// The twelve-digit Account of a 200 GetCallerIdentity answer, or the Platform error quoting
// the first 512 characters of the body, `secrets` masked (`core::redact_head_chars`).
core::Result<std::string> read_caller_account(std::string_view body, std::span<const std::string> secrets);

}  // namespace tarnwick::app
