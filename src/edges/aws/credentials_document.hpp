// The JSON credentials document that the container endpoint and instance metadata serve:
// {"AccessKeyId", "SecretAccessKey", "Token", "Expiration"} (and on instance metadata a
// "Code" that must be "Success").
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "edges/aws/credentials.hpp"

namespace tarnwick::edges::aws {

// Reads the document; `where` names the source in messages. A document that is not JSON,
// lacks a member or carries a "Code" other than "Success" is a Credentials error that quotes
// nothing of the document but that Code, cut to 100 characters, with the `secrets` the
// request carried masked in it before the cut (`core::redact_head_chars`).
core::Result<Credentials> parse_credentials_document(std::string_view text, std::string_view where,
                                                     std::span<const std::string> secrets);

// "code: message" of a JSON error answer ({"code"/"Code", "message"/"Message"}), the code cut
// to 100 characters and the message to 300; "no error text" when the body holds neither. The
// `secrets` the request carried are masked in both, each cut where it would fall unmasked
// (`core::redact_head_chars`).
std::string json_error_text(std::string_view body, std::span<const std::string> secrets);

}  // namespace tarnwick::edges::aws
