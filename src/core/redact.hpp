// Masking the secrets a request carried in what its peer sends back (an error body, a reason
// phrase, a close reason) before that text reaches a message, a repr or an output line.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::core {

// What stands in for a secret, the same marker the reprs print.
inline constexpr std::string_view kRedacted = "<redacted>";

// `text` with every occurrence of every secret replaced by "<redacted>". Secrets are matched
// byte for byte, in their plain form only (an echo that percent-encodes or base64-encodes one
// is not recognised); empty secrets are ignored. Occurrences that overlap, of one secret or of
// several, become one marker.
std::string redact_secrets(std::string_view text, std::span<const std::string> secrets);

// The first `cut` bytes of `text` (all of it when shorter) with its secrets masked, where the
// secrets are looked for in the whole text, not in the cut piece: a secret that begins before
// the cut is replaced whole, even when it runs past it, so no prefix of one is ever shown, and
// nothing follows its marker; one that begins at the cut or later is simply not shown. The
// bytes that are kept stand exactly where the cut of the unmasked text would have kept them.
std::string redact_head(std::string_view text, std::size_t cut, std::span<const std::string> secrets);

// `redact_head` with the cut after the first `max_chars` Unicode scalar values of a UTF-8 text
// (the cut of `truncate_chars`).
std::string redact_head_chars(std::string_view text, std::size_t max_chars, std::span<const std::string> secrets);

// How a message quotes a peer's body: the first `max_bytes` bytes, secrets masked as
// `redact_head` does, decoded as UTF-8 with U+FFFD for every invalid sequence (a character
// the cut splits included). Not trimmed.
std::string quote_body_head(std::string_view body, std::size_t max_bytes, std::span<const std::string> secrets);

}  // namespace tarnwick::core
