/*
 * Runs the Noise KK handshake and the transport it hands over to. A Handshake seeds h and ck from
 * the protocol name, the prologue and both static public keys. Then write_message and read_message
 * alternate: the initiator writes message 0 and the responder message 1, and each message mixes an
 * ephemeral key and two Diffie-Hellman results into ck and k before sealing its payload with h as
 * associated data. split derives two keys from ck and moves them into a Transport's
 * CipherDirection pair, whose nonces count up from zero. StaticKeys is shared read-only, so it
 * holds only what every handshake of one pairing computes alike.
 */
#include "edges/noise/kk.hpp"

#include <cstring>
#include <limits>

#include <openssl/rand.h>

#include "core/x25519.hpp"
#include "edges/noise/primitives.hpp"

namespace tarnwick::edges::noise {

using detail::wipe;

namespace {

// seal and open refuse a counter equal to this value, so the largest nonce ever used is this minus
// one.
constexpr std::uint64_t kNonceLimit = std::numeric_limits<std::uint64_t>::max();  // reserved, never used

const char* const kTooLong = "the message is longer than 65535 bytes";
const char* const kSmallBuffer = "the output buffer is too small";
const char* const kNonceSpent = "the nonce counter is exhausted";
const char* const kCipherFailed = "the cipher could not run";

}  // namespace

EphemeralSource system_ephemerals() {
  // RAND_priv_bytes returns 1 only when all 32 bytes were filled; anything else reports no
  // randomness.
  return [](std::span<std::uint8_t, kKeySize> out) {
    return RAND_priv_bytes(out.data(), static_cast<int>(out.size())) == 1;
  };
}

Step public_key(const Key& private_key, Key& out) {
  auto key = core::x25519_public_key(private_key);
  if (!key) return Step::failed("the private key is not a usable X25519 key");
  out = *key;
  // On success the step's size is the 32 bytes written to out; on failure out is left untouched.
  return Step::done(kKeySize);
}

// ---- transport ------------------------------------------------------------------------------

class CipherDirection {
 public:
  // Each direction keys its own context once; n_ counts messages through that context and indexes
  // its nonce.
  CipherDirection(const Key& key, bool encrypt) : aead_(key, encrypt) {}
  detail::Aead aead_;
  std::uint64_t n_ = 0;
};

Transport::Transport(std::unique_ptr<CipherDirection> send, std::unique_ptr<CipherDirection> receive)
    : send_(std::move(send)), receive_(std::move(receive)) {}
Transport::~Transport() = default;
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;

// A moved-from Transport has null directions, so it fails here instead of dereferencing them.
Step Transport::seal(Bytes plain, Buffer out) {
  if (!send_) return Step::failed(kCipherFailed);
  // kMaxPlaintext is 65535 - 16 = 65519, so plaintext plus tag always fits in one Noise message.
  if (plain.size() > kMaxPlaintext) return Step::failed("the plaintext is longer than 65519 bytes");
  if (out.size() < plain.size() + kTagSize) return Step::failed(kSmallBuffer);
  if (send_->n_ == kNonceLimit) return Step::failed(kNonceSpent);
  // The counter rises only after a successful seal, so a failed call leaves the next nonce
  // unchanged.
  if (!send_->aead_.seal(send_->n_, {}, plain, out.data())) return Step::failed(kCipherFailed);
  ++send_->n_;
  return Step::done(plain.size() + kTagSize);
}

Step Transport::open(Bytes message, Buffer out) {
  if (!receive_) return Step::failed(kCipherFailed);
  if (message.size() > kMaxMessage) return Step::failed(kTooLong);
  if (message.size() < kTagSize) return Step::failed("the message is shorter than its 16-byte tag");
  // Safe to subtract: the line above guarantees at least kTagSize bytes. A 16-byte message opens
  // to an empty plaintext.
  if (out.size() < message.size() - kTagSize) return Step::failed(kSmallBuffer);
  if (receive_->n_ == kNonceLimit) return Step::failed(kNonceSpent);
  if (!receive_->aead_.open(receive_->n_, {}, message, out.data())) {
    return Step::failed("the message did not authenticate");
  }
  // Advanced only on authentication, so a forged or corrupted message does not desynchronise the
  // two sides' counters.
  ++receive_->n_;
  return Step::done(message.size() - kTagSize);
}

// Reports 0 for a moved-from Transport.
std::uint64_t Transport::sending_nonce() const noexcept { return send_ ? send_->n_ : 0; }
std::uint64_t Transport::receiving_nonce() const noexcept { return receive_ ? receive_->n_ : 0; }

// ---- handshake ------------------------------------------------------------------------------

StaticKeys::StaticKeys(const Key& local_private, const Key& remote_public)
    : rs_(remote_public), s_key_(std::make_unique<detail::PrivateKey>(local_private)) {
  // ss_ is computed only for a usable local key; ss_ok_ stays false when the key is unusable or
  // the exchange gives all zeros, and mix_key_ss then fails.
  if (s_key_->ready()) ss_ok_ = s_key_->dh(rs_.data(), ss_);
}

StaticKeys::~StaticKeys() { wipe(ss_); }

const char* StaticKeys::build_fault() const noexcept {
  return s_key_->ready() ? nullptr : "the local static private key is not a usable X25519 key";
}

Handshake::Handshake(Role role, Bytes prologue, const Key& local_private, const Key& remote_public,
                     EphemeralSource ephemerals)
    : Handshake(role, prologue, std::make_shared<const StaticKeys>(local_private, remote_public), std::move(ephemerals)) {}

Handshake::Handshake(Role role, Bytes prologue, std::shared_ptr<const StaticKeys> statics, EphemeralSource ephemerals)
    : role_(role), ephemerals_(std::move(ephemerals)), statics_(std::move(statics)) {
  // The name is longer than HASHLEN, so h starts as its hash rather than the padded name.
  detail::hash({Bytes(reinterpret_cast<const std::uint8_t*>(kProtocolName.data()), kProtocolName.size())}, h_);
  // ck and h start equal; they diverge at the first key mix.
  ck_ = h_;
  mix_hash(prologue);
  // Either fault stops construction here, before the statics are dereferenced; spent_ makes every
  // later step fail.
  if (const char* fault = statics_ ? statics_->build_fault() : "no static keys") {
    build_fault_ = fault;
    spent_ = true;
    return;
  }
  const Key& spub = statics_->s_key_->public_key();
  const Key& rs = statics_->rs_;
  // Pre-messages: the initiator's static key, then the responder's.
  if (role_ == Role::Initiator) {
    mix_hash(spub);
    mix_hash(rs);
  } else {
    mix_hash(rs);
    mix_hash(spub);
  }
  // An empty std::function would throw when called in write_message, so the state is spent up
  // front.
  if (!ephemerals_) {
    build_fault_ = "no ephemeral key source";
    spent_ = true;
  }
}

Handshake::~Handshake() {
  wipe(e_);
  wipe(ck_);
  wipe(k_);
}

// split sets spent_, so this turns false again after the transport is taken and split cannot run
// twice.
bool Handshake::complete() const noexcept { return !spent_ && next_ == 2; }

// Every secret the handshake holds is wiped, so nothing from a failed handshake can be reused.
Step Handshake::fail(const char* why) {
  spent_ = true;
  wipe(e_);
  e_key_.reset();
  wipe(ck_);
  wipe(k_);
  has_k_ = false;
  return Step::failed(why);
}

void Handshake::mix_hash(Bytes data) { detail::hash({Bytes(h_), data}, h_); }

bool Handshake::mix_key_dh(const detail::PrivateKey& local, const std::uint8_t* remote_public) {
  Key shared{};
  if (!local.dh(remote_public, shared)) return false;
  // HKDF replaces ck and sets a fresh k; n_ restarts at 0 because each k seals at most one payload
  // here.
  detail::hkdf2(ck_, shared, ck_, k_);
  wipe(shared);
  has_k_ = true;
  n_ = 0;
  return true;
}

// The static-static exchange, done once for the pairing.
bool Handshake::mix_key_ss() {
  if (!statics_->ss_ok_) return false;
  // Uses the DH result cached in StaticKeys instead of recomputing it; the key schedule matches a
  // per-handshake DH(s, rs).
  detail::hkdf2(ck_, statics_->ss_, ck_, k_);
  has_k_ = true;
  n_ = 0;
  return true;
}

Step Handshake::encrypt_and_hash(Bytes plain, Buffer out) {
  // Every payload of this pattern follows a key mix, so it is always sealed.
  if (!has_k_) return Step::failed(kCipherFailed);
  // A fresh context per payload, since k changes with every mix.
  detail::Aead aead(k_, true);
  if (!aead.seal(n_, h_, plain, out.data())) return Step::failed(kCipherFailed);
  ++n_;
  std::size_t size = plain.size() + kTagSize;
  // The ciphertext, not the plaintext, goes into h, as the peer's decrypt_and_hash does.
  mix_hash(Bytes(out.data(), size));
  return Step::done(size);
}

Step Handshake::decrypt_and_hash(Bytes sealed, Buffer out) {
  if (!has_k_) return Step::failed(kCipherFailed);
  detail::Aead aead(k_, false);
  if (!aead.open(n_, h_, sealed, out.data())) return Step::failed("the handshake message did not authenticate");
  ++n_;
  mix_hash(sealed);
  return Step::done(sealed.size() - kTagSize);
}

Step Handshake::write_message(Bytes payload, Buffer out) {
  // The spent, turn and size checks below return without spending the state, so a caller can retry
  // with a larger buffer.
  if (spent_) return Step::failed("the handshake state is spent");
  bool my_turn = (next_ == 0 && role_ == Role::Initiator) || (next_ == 1 && role_ == Role::Responder);
  if (!my_turn) return Step::failed("it is not this side's turn to write");
  // The message is the 32-byte ephemeral public key, then the sealed payload; an empty payload
  // gives 32 + 0 + 16 = 48 bytes.
  std::size_t size = kKeySize + payload.size() + kTagSize;
  if (size > kMaxMessage) return Step::failed(kTooLong);
  if (out.size() < size) return Step::failed(kSmallBuffer);

  // e
  if (!ephemerals_(std::span<std::uint8_t, kKeySize>(e_))) return fail("no ephemeral key could be drawn");
  e_key_ = std::make_unique<detail::PrivateKey>(e_);
  if (!e_key_->ready()) return fail("the ephemeral private key is not a usable X25519 key");
  const Key& epub = e_key_->public_key();
  std::memcpy(out.data(), epub.data(), kKeySize);
  mix_hash(epub);
  const auto* rs = statics_->rs_.data();
  // The initiator mixes es = DH(e, rs) then ss; the responder mixes ee = DH(e, re) then se = DH(e,
  // rs). This order must mirror read_message.
  bool ok = next_ == 0 ? mix_key_dh(*e_key_, rs) && mix_key_ss()                          // es, ss
                       : mix_key_dh(*e_key_, re_.data()) && mix_key_dh(*e_key_, rs);  // ee, se
  if (!ok) return fail("a Diffie-Hellman result was unusable (a key of small order)");
  auto sealed = encrypt_and_hash(payload, out.subspan(kKeySize));
  if (!sealed.ok()) return fail(sealed.fault);
  ++next_;
  return Step::done(kKeySize + sealed.size);
}

// Unlike write_message, a size failure here spends the state; only the turn check leaves it
// usable.
Step Handshake::read_message(Bytes message, Buffer payload_out) {
  if (spent_) return Step::failed("the handshake state is spent");
  bool their_turn = (next_ == 0 && role_ == Role::Responder) || (next_ == 1 && role_ == Role::Initiator);
  if (!their_turn) return Step::failed("it is not the peer's turn to write");
  if (message.size() > kMaxMessage) return fail(kTooLong);
  if (message.size() < kKeySize + kTagSize) return fail("the handshake message is too short");
  // Safe to subtract after the minimum-length check; a 48-byte message carries an empty payload.
  if (payload_out.size() < message.size() - kKeySize - kTagSize) return fail(kSmallBuffer);

  // e
  std::memcpy(re_.data(), message.data(), kKeySize);
  mix_hash(re_);
  // The initiator reads after it wrote, so its ephemeral key is ready.
  if (next_ == 1 && !e_key_) return fail("the ephemeral private key is not a usable X25519 key");
  const auto& s_key = *statics_->s_key_;
  // The responder mixes es = DH(s, re) then ss; the initiator mixes ee = DH(e, re) then se = DH(s,
  // re), matching the writer's order.
  bool ok = next_ == 0 ? mix_key_dh(s_key, re_.data()) && mix_key_ss()                        // es, ss
                       : mix_key_dh(*e_key_, re_.data()) && mix_key_dh(s_key, re_.data());  // ee, se
  if (!ok) return fail("a Diffie-Hellman result was unusable (a key of small order)");
  auto opened = decrypt_and_hash(message.subspan(kKeySize), payload_out);
  if (!opened.ok()) return fail(opened.fault);
  ++next_;
  return opened;
}

std::unique_ptr<Transport> Handshake::split(const char** fault) {
  if (!complete()) {
    if (fault != nullptr) *fault = "the handshake is not complete";
    return nullptr;
  }
  Key k1{};
  Key k2{};
  // HKDF with empty input: k1 and k2 come from ck alone, as the same calls give on the peer's
  // side.
  detail::hkdf2(ck_, Bytes(), k1, k2);
  // The first key seals what the initiator sends.
  bool initiator = role_ == Role::Initiator;
  auto send = std::make_unique<CipherDirection>(initiator ? k1 : k2, true);
  auto receive = std::make_unique<CipherDirection>(initiator ? k2 : k1, false);
  wipe(k1);
  wipe(k2);
  // The handshake secrets are wiped before the contexts are checked, so even a failed split leaves
  // this state spent.
  spent_ = true;
  wipe(e_);
  e_key_.reset();
  wipe(ck_);
  wipe(k_);
  has_k_ = false;
  if (!send->aead_.ready() || !receive->aead_.ready()) {
    if (fault != nullptr) *fault = kCipherFailed;
    return nullptr;
  }
  // The constructor is private with Handshake as friend, so std::make_unique cannot reach it and
  // plain new is used.
  return std::unique_ptr<Transport>(new Transport(std::move(send), std::move(receive)));
}

}  // namespace tarnwick::edges::noise
