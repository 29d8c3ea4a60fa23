// The JSON credentials document that the container endpoint and instance metadata serve:
// {"AccessKeyId", "SecretAccessKey", "Token", "Expiration"} (and on instance metadata a
// "Code" that must be "Success").
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "edges/aws/credentials.hpp"

namespace tarnwick::edges::aws {

// Reads the document; `where` names the source in messages. A document that is not JSON,
// lacks a member or carries a "Code" other than "Success" is a Credentials error that
// never quotes the document.
core::Result<Credentials> parse_credentials_document(std::string_view text, std::string_view where);

// "code: message" of a JSON error answer ({"code"/"Code", "message"/"Message"}), the message
// cut to 300 characters; "no error text" when the body holds neither.
std::string json_error_text(std::string_view body);

}  // namespace tarnwick::edges::aws
