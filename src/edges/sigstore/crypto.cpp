/*
 * Implements the shared helpers: error wrapping, SHA-256, byte and text views, strict readers for
 * DER certificates and public keys that refuse trailing bytes, signature checks for the two key
 * kinds, and conversion between RFC 3339 text, ASN.1 times and Unix milliseconds. key_kind is the
 * gate used by both read_public_key and verify_signature, so only ECDSA P-256 and Ed25519 keys
 * pass either. The readers and verify_signature leave the thread's OpenSSL error queue empty, so a
 * later failure message names its own error. All date arithmetic goes through days_from_civil,
 * whose day zero is 1970-01-01.
 */
#include "edges/sigstore/crypto.hpp"

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <cstring>
#include <ctime>

#include "core/text.hpp"

namespace tarnwick::edges::sigstore {

// Every error built here is of the Protocol kind.
core::Error sig_error(std::string text) { return core::Error::make(core::ErrorKind::Protocol, std::move(text)); }

Bytes sha256(ByteView bytes) {
  // Sized to the SHA-256 length up front; the length OpenSSL reports is not used.
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Reinterprets without copying, so the view lives only as long as the string it points into.
ByteView view(std::string_view bytes) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

std::string_view text_of(ByteView bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes sha256(std::string_view bytes) { return sha256(view(bytes)); }

bool same_bytes(ByteView a, ByteView b) noexcept {
  // The empty case skips memcmp, since an empty span's data pointer may be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string openssl_reason() {
  // Takes the earliest queued error and drops the rest; an empty queue gives "no detail".
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no detail";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

core::Result<SharedX509> read_certificate(ByteView der, std::string_view what) {
  const unsigned char* p = der.data();
  // d2i_X509 advances p past what it consumed, which gives the count of trailing bytes below.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    return core::fail(sig_error(fmt::format("Crypto error: {} is not a DER certificate ({})", what, openssl_reason())));
  }
  // Owned before the trailing check so the certificate is freed on that failure too.
  SharedX509 owned(cert, X509Free{});
  auto rest = static_cast<std::size_t>(der.data() + der.size() - p);
  if (rest != 0) {
    return core::fail(sig_error(fmt::format("Crypto error: {} has data after its DER value ({} bytes)", what, rest)));
  }
  return owned;
}

std::optional<Bytes> pem_certificate_der(std::string_view pem) {
  std::string_view body = core::trim_ascii(pem);
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  // The size check keeps the substr length from going negative when the two markers overlap.
  if (!body.starts_with(begin) || !body.ends_with(end) || body.size() < begin.size() + end.size()) return std::nullopt;
  body = body.substr(begin.size(), body.size() - begin.size() - end.size());
  std::string base64;
  // Only CR and LF are dropped; any other character reaches the strict base64 decoder as is.
  for (char c : body) {
    if (c != '\n' && c != '\r') base64 += c;
  }
  return core::base64_decode_strict(base64);
}

std::optional<KeyKind> key_kind(EVP_PKEY* key) noexcept {
  if (EVP_PKEY_is_a(key, "ED25519")) return KeyKind::Ed25519;
  // An EC key counts only on the prime256v1 group; any other curve gives nothing.
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) == 1 &&
        std::string_view(group, len) == "prime256v1") {
      return KeyKind::EcdsaP256Sha256;
    }
  }
  return std::nullopt;
}

core::Result<SharedPKey> read_public_key(ByteView der, KeyKind kind, std::string_view what) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) {
    return core::fail(sig_error(fmt::format("Crypto error: {} is not a DER public key ({})", what, openssl_reason())));
  }
  SharedPKey owned(key, PKeyFree{});
  auto rest = static_cast<std::size_t>(der.data() + der.size() - p);
  if (rest != 0) {
    return core::fail(sig_error(fmt::format("Crypto error: {} has data after its DER value ({} bytes)", what, rest)));
  }
  // Parsing alone accepts any key type, so the kind the caller expects is enforced here.
  if (key_kind(key) != kind) {
    return core::fail(sig_error(fmt::format("Crypto error: {} is not the key type its details name", what)));
  }
  return owned;
}

bool verify_signature(EVP_PKEY* key, ByteView message, ByteView signature) noexcept {
  auto kind = key_kind(key);
  if (!kind || signature.empty()) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  // Ed25519 needs a null digest and the one-shot EVP_DigestVerify; ECDSA hashes with SHA-256 and
  // takes a DER signature.
  const EVP_MD* md = *kind == KeyKind::Ed25519 ? nullptr : EVP_sha256();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

std::optional<Bytes> raw_public_key(EVP_PKEY* key) {
  // A key that cannot export a raw key, or whose raw key is not 32 bytes long, gives nothing.
  Bytes raw(32);
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1 || len != 32) return std::nullopt;
  return raw;
}

namespace {

// Exactly `count` ASCII digits from `at`; out of range or a non-digit gives false, with `out`
// partly written.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) noexcept {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Counts years from March so the leap day falls last; 1970-01-01 gives y = 1969, era 4, yoe 369,
// doy 306, doe 135080, and 584388 + 135080 − 719468 = 0.
std::int64_t days_from_civil(int y, int m, int d) noexcept {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

}  // namespace

std::optional<UnixMillis> parse_rfc3339(std::string_view text) noexcept {
  int year, month, day, hour, minute, second;
  // Fixed positions YYYY-MM-DDTHH:MM:SS; at least 20 characters leaves room for the zone, and
  // digits guards its own bounds.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month-day bounds come from kDays; a second of 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t millis = 0;
  // The first three fraction digits weigh 100, 10 and 1, and later ones add nothing as scale
  // reaches zero: ".5" gives 500, ".123456" gives 123. At least one digit is required.
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t first = at;
    int scale = 100;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      millis += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  std::int64_t offset_minutes = 0;
  // A zone is required: Z, or a sign with HH:MM.
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int oh, om;
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "+05:30" gives 330 minutes, subtracted below, and at moves past the sign and the five
    // characters after it.
    offset_minutes = (text[at] == '+' ? 1 : -1) * (oh * 60 + om);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone.
  if (at != text.size()) return std::nullopt;
  // 1970-01-01T01:00:00+01:00 gives 0 + 3600 − 3600 = 0 seconds, so 0 ms.
  std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                         offset_minutes * 60;
  return seconds * 1000 + millis;
}

std::string format_time(UnixMillis t) {
  // Milliseconds are truncated; the text is always UTC with a Z and no fraction.
  std::time_t seconds = static_cast<std::time_t>(t / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Whole seconds only, so the result is a multiple of 1000; a null or unconvertible time gives
// nothing.
std::optional<UnixMillis> asn1_time_millis(const ASN1_TIME* time) noexcept {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  std::int64_t seconds = days_from_civil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 + tm.tm_hour * 3600 +
                         tm.tm_min * 60 + tm.tm_sec;
  return seconds * 1000;
}

}  // namespace tarnwick::edges::sigstore
