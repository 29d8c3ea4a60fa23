/*
 * Implements the Noise engine's primitives on OpenSSL's EVP interfaces. The digest and cipher
 * handles are obtained once and reused by every hash, HMAC and Aead. HMAC is built by hand from
 * two BLAKE2s passes, and hkdf2 chains three HMACs. X25519 goes through EVP_PKEY keys, and Aead
 * keeps one keyed context and sets only the nonce for each message. On any library failure the
 * output key or plaintext is wiped, so callers see zeros rather than partial results.
 */
#include "edges/noise/primitives.hpp"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/made_once.hpp"

namespace tarnwick::edges::noise::detail {
namespace {

// Keys are zero-padded to this length before the 0x36 and 0x5c pads are applied.
constexpr std::size_t kBlockSize = 64;  // BLAKE2s's block, HMAC's pad length

// The digest and the cipher fetched from the provider once: passing OpenSSL's built-in
// descriptions instead makes every init look the implementation up again, by name.
core::MadeOnce<const EVP_MD> g_blake2s;
core::MadeOnce<const EVP_CIPHER> g_chacha;

const EVP_MD* blake2s() {
  return g_blake2s.get([] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    // Falls back to the built-in description when the provider fetch fails.
    return fetched != nullptr ? fetched : EVP_blake2s256();
  });
}

const EVP_CIPHER* chacha20_poly1305() {
  return g_chacha.get([] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return fetched != nullptr ? fetched : EVP_chacha20_poly1305();
  });
}

// HMAC-BLAKE2s over the concatenation of the parts; the key is at most one block (every key
// here is a 32-byte chaining key or HKDF temporary).
void hmac(const Key& key, std::initializer_list<Bytes> parts, Key& out) {
  std::array<std::uint8_t, kBlockSize> pad{};
  // The 32-byte key fills the first half; the rest stays zero, as HMAC requires for keys shorter
  // than a block.
  std::memcpy(pad.data(), key.data(), key.size());
  for (auto& b : pad) b ^= 0x36;
  Key inner{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, blake2s(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, pad.data(), pad.size()) == 1;
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, inner.data(), &len) == 1;
  // XORing 0x36 ^ 0x5c turns the inner pad into the outer pad in place, without copying the key
  // again.
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  ok = ok && EVP_DigestInit_ex(ctx, blake2s(), nullptr) == 1 && EVP_DigestUpdate(ctx, pad.data(), pad.size()) == 1 &&
       EVP_DigestUpdate(ctx, inner.data(), inner.size()) == 1 && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  wipe(pad.data(), pad.size());
  wipe(inner);
  // A digest that cannot run leaves a key nobody else derives: every later tag fails.
  if (!ok) wipe(out);
}

}  // namespace

void wipe(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

namespace {

// X25519 with a built local key; the all-zero check as dh() describes.
bool derive(EVP_PKEY* local, const std::uint8_t* public_key, Key& out) {
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key, kKeySize);
  EVP_PKEY_CTX* ctx = local != nullptr ? EVP_PKEY_CTX_new(local, nullptr) : nullptr;
  std::size_t len = kKeySize;
  // The len check rejects a derive that wrote other than 32 bytes.
  bool ok = ctx != nullptr && peer != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, peer) == 1 && EVP_PKEY_derive(ctx, out.data(), &len) == 1 &&
            len == kKeySize;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (ok) {
    // OpenSSL refuses an all-zero result itself; the check stays in case a build does not.
    std::uint8_t any = 0;
    for (auto b : out) any |= b;
    ok = any != 0;
  }
  // A failed exchange returns zeros in out, never a partial secret.
  if (!ok) wipe(out);
  return ok;
}

}  // namespace

bool dh(const Key& private_key, const std::uint8_t* public_key, Key& out) {
  // Builds the library key, and its public key, on every call; PrivateKey is kept for keys used
  // more than once.
  PrivateKey local(private_key);
  return local.dh(public_key, out);
}

PrivateKey::PrivateKey(const Key& raw) {
  key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), kKeySize);
  std::size_t len = public_.size();
  // When the public key cannot be read back, the key is freed so ready() reports false and dh()
  // refuses it.
  if (key_ != nullptr && (EVP_PKEY_get_raw_public_key(key_, public_.data(), &len) != 1 || len != public_.size())) {
    EVP_PKEY_free(key_);
    key_ = nullptr;
  }
}

PrivateKey::~PrivateKey() { EVP_PKEY_free(key_); }  // the library cleanses the private key

bool PrivateKey::dh(const std::uint8_t* public_key, Key& out) const {
  if (key_ == nullptr) {
    wipe(out);
    return false;
  }
  return derive(key_, public_key, out);
}

void hash(std::initializer_list<Bytes> parts, Key& out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, blake2s(), nullptr) == 1;
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) wipe(out);
}

void hkdf2(const Key& chaining_key, Bytes input, Key& out1, Key& out2) {
  Key temp{};
  // The extract step: temp = HMAC(ck, input). Then out1 = HMAC(temp, 0x01) and out2 = HMAC(temp,
  // out1 || 0x02).
  hmac(chaining_key, {input}, temp);
  const std::uint8_t one = 0x01;
  const std::uint8_t two = 0x02;
  hmac(temp, {Bytes(&one, 1)}, out1);
  hmac(temp, {Bytes(out1), Bytes(&two, 1)}, out2);
  wipe(temp);
}

std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) noexcept {
  std::array<std::uint8_t, 12> iv{};
  // Little-endian into bytes 4 to 11. For example, n = 0x0102 gives iv[4] = 0x02, iv[5] = 0x01 and
  // zeros elsewhere.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return iv;
}

Aead::Aead(const Key& key, bool encrypt) : encrypt_(encrypt) {
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) return;
  // Keyed with no IV; seal and open supply the nonce per message.
  bool ok = encrypt ? EVP_EncryptInit_ex(ctx_, chacha20_poly1305(), nullptr, key.data(), nullptr) == 1
                    : EVP_DecryptInit_ex(ctx_, chacha20_poly1305(), nullptr, key.data(), nullptr) == 1;
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }  // frees and cleanses the keyed context

bool Aead::seal(std::uint64_t n, Bytes ad, Bytes plain, std::uint8_t* out) {
  if (ctx_ == nullptr || !encrypt_) return false;
  auto iv = nonce_bytes(n);
  int len = 0;
  int tail = 0;
  // A null cipher keeps the context's key and sets only the IV. Associated data goes through an
  // update with a null output; empty parts skip their update.
  bool ok = EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data()) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            (plain.empty() ||
             EVP_EncryptUpdate(ctx_, out, &len, plain.data(), static_cast<int>(plain.size())) == 1);
  // After the associated-data update, len holds the associated-data length; with no plaintext it
  // must be reset, or the final write would land past the tag position.
  if (plain.empty()) len = 0;
  ok = ok && EVP_EncryptFinal_ex(ctx_, out + len, &tail) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out + plain.size()) == 1;
  return ok;
}

bool Aead::open(std::uint64_t n, Bytes ad, Bytes sealed, std::uint8_t* out) {
  // A context keyed for sealing is refused here, as seal refuses a decrypting one.
  if (ctx_ == nullptr || encrypt_ || sealed.size() < kTagSize) return false;
  auto iv = nonce_bytes(n);
  std::size_t body = sealed.size() - kTagSize;
  std::array<std::uint8_t, kTagSize> tag{};
  // The trailing 16 bytes are the tag; it must be set on the context before the final call
  // verifies it.
  std::memcpy(tag.data(), sealed.data() + body, kTagSize);
  int len = 0;
  int tail = 0;
  bool ok = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data()) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            (body == 0 || EVP_DecryptUpdate(ctx_, out, &len, sealed.data(), static_cast<int>(body)) == 1);
  // Same reset as in seal: with an empty body, len would otherwise hold the associated-data
  // length.
  if (body == 0) len = 0;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx_, out + len, &tail) == 1;
  // Plaintext that did not authenticate never reaches the caller.
  if (!ok && body > 0) wipe(out, body);
  return ok;
}

}  // namespace tarnwick::edges::noise::detail
