// The Noise_KK engine against itself: both roles agree, and the transport refuses what a
// network could do to its frames. Byte-for-byte agreement with noiseprotocol is held by
// tests/python/test_noise_kk.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edges/noise/kk.hpp"
#include "edges/tunnel/prologue.hpp"
#include "support/fuzz_seed.hpp"
#include "support/noise_keys.hpp"

namespace {

using namespace tarnwick::edges::noise;
using Vec = std::vector<std::uint8_t>;

// These wrappers shorten the support helpers: a key filled with one byte value, its public key,
// and an ephemeral source that always yields a given key.
Key filled(std::uint8_t v) { return tarnwick::testing::filled_key(v); }
Key pub(const Key& priv) { return tarnwick::testing::public_of(priv); }
EphemeralSource fixed(Key k) { return tarnwick::testing::fixed_ephemeral(k); }

Vec bytes(std::string_view s) { return Vec(s.begin(), s.end()); }

// The two transports come from splitting each side's handshake, and the two hashes are compared to
// confirm that both sides reached the same transcript.
struct Pair {
  std::unique_ptr<Transport> host;
  std::unique_ptr<Transport> vm;
  Key hash_host{};
  Key hash_vm{};
};

// A whole handshake between our two roles over the tunnel prologue.
Pair handshake(std::uint16_t port = 8080) {
  // Fixed ephemerals make every run produce the same bytes, which the tests below depend on when
  // they compare messages and hashes.
  auto prologue = tarnwick::edges::tunnel::identity_prologue(port);
  Key host = filled(1), vm = filled(2);
  Handshake ini(Role::Initiator, prologue, host, pub(vm), fixed(filled(3)));
  Handshake resp(Role::Responder, prologue, vm, pub(host), fixed(filled(4)));
  Vec m(kMaxMessage), p(kMaxMessage);
  const std::uint8_t one = 1;
  auto m1 = ini.write_message(Bytes(&one, 1), m);
  // 49 bytes is the 32-byte ephemeral public key, the 1-byte payload and its 16-byte tag.
  EXPECT_EQ(m1.size, 49u);
  // The bytes of each handshake message are also passed to fuzz_seed.
  tarnwick::testing::fuzz_seed(std::string_view(reinterpret_cast<const char*>(m.data()), m1.size));
  EXPECT_TRUE(resp.read_message(Bytes(m.data(), m1.size), p).ok());
  auto m2 = resp.write_message(Bytes(&one, 1), m);
  tarnwick::testing::fuzz_seed(std::string_view(reinterpret_cast<const char*>(m.data()), m2.size));
  // The single buffer m is reused for the second message, which is why each message is read before
  // the next one is written.
  auto r2 = ini.read_message(Bytes(m.data(), m2.size), p);
  EXPECT_TRUE(r2.ok()) << r2.fault;
  EXPECT_EQ(r2.size, 1u);
  EXPECT_TRUE(ini.complete() && resp.complete());
  Pair out;
  out.hash_host = ini.handshake_hash();
  out.hash_vm = resp.handshake_hash();
  const char* fault = nullptr;
  // The fault out-parameter is not checked because the completed handshake has already been
  // asserted above.
  out.host = ini.split(&fault);
  out.vm = resp.split(&fault);
  return out;
}

Vec seal(Transport& t, const Vec& plain) {
  // The output is sized to the plaintext plus one tag and then shrunk to whatever size seal
  // reports.
  Vec out(plain.size() + kTagSize);
  auto r = t.seal(plain, out);
  EXPECT_TRUE(r.ok()) << r.fault;
  out.resize(r.size);
  return out;
}

TEST(NoiseKk, BothRolesAgreeAndSplitCrosswise) {
  auto p = handshake();
  // The initiator's host transport seals frames that the responder's vm transport opens, and vice
  // versa.
  EXPECT_EQ(p.hash_host, p.hash_vm);
  auto ready = seal(*p.host, bytes("tarnwick-tunnel-ready"));
  // 37 bytes is the 21-byte text plus the 16-byte tag.
  EXPECT_EQ(ready.size(), 37u);
  Vec out(64);
  auto opened = p.vm->open(ready, out);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(Vec(out.begin(), out.begin() + static_cast<long>(opened.size)), bytes("tarnwick-tunnel-ready"));
  // The empty end marker is the tag alone and opens to nothing.
  auto marker = seal(*p.vm, {});
  EXPECT_EQ(marker.size(), kTagSize);
  tarnwick::testing::fuzz_seed(std::string_view(reinterpret_cast<const char*>(marker.data()), marker.size()));
  auto end = p.host->open(marker, out);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end.size, 0u);
  // Each direction used one nonce, so both counters now read 1.
  EXPECT_EQ(p.host->sending_nonce(), 1u);
  EXPECT_EQ(p.host->receiving_nonce(), 1u);
}

TEST(NoiseKk, TransportRefusesWhatTheNetworkDidToItsFrames) {
  // Each case builds a bad frame from three frames the vm sealed in order, after opened_before
  // good frames have been opened.
  struct Case {
    const char* name;
    const char* fault;
    std::function<Vec(std::vector<Vec>&)> frame;  // from three frames sealed in order
    std::uint64_t opened_before = 0;             // frames opened before the bad one
  };
  // Replaying frame 0 after it was opened, or sending frame 1 first, fails authentication because
  // the receiving nonce no longer matches the one used to seal it.
  std::vector<Case> cases = {
      {"tampered", "the message did not authenticate", [](auto& f) { auto v = f[0]; v[3] ^= 0x10; return v; }},
      {"tag tampered", "the message did not authenticate", [](auto& f) { auto v = f[0]; v.back() ^= 1; return v; }},
      {"replayed", "the message did not authenticate", [](auto& f) { return f[0]; }, 1},
      {"reordered", "the message did not authenticate", [](auto& f) { return f[1]; }, 0},
      {"truncated", "the message did not authenticate", [](auto& f) { auto v = f[0]; v.pop_back(); return v; }},
      {"shorter than a tag", "the message is shorter than its 16-byte tag", [](auto&) { return Vec(15); }},
      {"oversized", "the message is longer than 65535 bytes", [](auto&) { return Vec(kMaxMessage + 1); }},
  };
  for (const auto& c : cases) {
    auto p = handshake();
    std::vector<Vec> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(seal(*p.vm, bytes("frame " + std::to_string(i))));
    Vec out(kMaxMessage);
    // For the replay case, out already holds "frame 0" at this point, so the zero check further
    // down also requires a refused open to clear what was there before.
    for (std::uint64_t i = 0; i < c.opened_before; ++i) ASSERT_TRUE(p.host->open(frames[i], out).ok());
    auto bad = c.frame(frames);
    auto r = p.host->open(bad, out);
    EXPECT_FALSE(r.ok()) << c.name;
    if (r.fault != nullptr) {
      EXPECT_STREQ(r.fault, c.fault) << c.name;
    }
    // A refused frame does not advance the receiving nonce.
    EXPECT_EQ(p.host->receiving_nonce(), c.opened_before) << c.name;
    // Nothing of a refused frame reaches the caller.
    for (std::size_t i = 0; i < std::min<std::size_t>(bad.size(), 32); ++i) EXPECT_EQ(out[i], 0) << c.name;
  }
}

TEST(NoiseKk, SealRefusesTooMuchAndTooLittleRoom) {
  auto p = handshake();
  Vec big(kMaxPlaintext + 1), out(kMaxMessage + 16);
  // 65519 is the 65535-byte message limit minus the 16-byte tag.
  EXPECT_STREQ(p.host->seal(big, out).fault, "the plaintext is longer than 65519 bytes");
  Vec most(kMaxPlaintext);
  auto r = p.host->seal(most, out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.size, kMaxMessage);
  Vec small(4);
  EXPECT_STREQ(p.host->seal(bytes("hello"), small).fault, "the output buffer is too small");
  // Only the full-size seal used a nonce; both refusals left the counter unchanged.
  EXPECT_EQ(p.host->sending_nonce(), 1u);
}

TEST(NoiseKk, HandshakeStepsOutOfTurnOrAfterAFailureAreRefused) {
  auto prologue = tarnwick::edges::tunnel::identity_prologue(1);
  Key host = filled(1), vm = filled(2);
  Vec m(kMaxMessage), p(kMaxMessage);
  Handshake ini(Role::Initiator, prologue, host, pub(vm), fixed(filled(3)));
  // The initiator writes first, so reading before writing is refused, and splitting before the
  // handshake completes is refused too.
  EXPECT_STREQ(ini.read_message(Vec(64), p).fault, "it is not the peer's turn to write");
  const char* fault = nullptr;
  EXPECT_EQ(ini.split(&fault), nullptr);
  EXPECT_STREQ(fault, "the handshake is not complete");
  ASSERT_TRUE(ini.write_message({}, m).ok());
  EXPECT_STREQ(ini.write_message({}, m).fault, "it is not this side's turn to write");
  // The second message needs at least 48 bytes, a 32-byte ephemeral plus a 16-byte tag, so 47 is
  // too short; after that failure the state is spent and refuses the next read as well.
  EXPECT_STREQ(ini.read_message(Vec(47), p).fault, "the handshake message is too short");
  EXPECT_STREQ(ini.read_message(Vec(64), p).fault, "the handshake state is spent");

  // This ephemeral source always fails, so the first write cannot produce an ephemeral key.
  Handshake broke(Role::Initiator, prologue, host, pub(vm), [](auto) { return false; });
  EXPECT_STREQ(broke.write_message({}, m).fault, "no ephemeral key could be drawn");
}

// The messages a handshake writes, with its own statics or with ones made ready beforehand.
struct Written {
  Vec m1, m2;
  Key hash{};
  const char* fault = nullptr;
};

// It stops after the first message fails and returns only the fault; each message is copied out
// before the shared buffer is reused for the next one.
Written run_pair(Handshake& ini, Handshake& resp) {
  Written w;
  Vec m(kMaxMessage), p(kMaxMessage);
  const std::uint8_t one = 1;
  auto m1 = ini.write_message(Bytes(&one, 1), m);
  if (!m1.ok()) {
    w.fault = m1.fault;
    return w;
  }
  w.m1.assign(m.begin(), m.begin() + static_cast<long>(m1.size));
  EXPECT_TRUE(resp.read_message(w.m1, p).ok());
  auto m2 = resp.write_message(Bytes(&one, 1), m);
  w.m2.assign(m.begin(), m.begin() + static_cast<long>(m2.size));
  EXPECT_TRUE(ini.read_message(w.m2, p).ok());
  EXPECT_EQ(ini.handshake_hash(), resp.handshake_hash());
  w.hash = ini.handshake_hash();
  return w;
}

TEST(NoiseKk, StaticKeysMadeReadyOnceServeEveryHandshakeAlike) {
  auto prologue = tarnwick::edges::tunnel::identity_prologue(8080);
  Key host = filled(1), vm = filled(2);
  // The keys are built once and shared by every handshake in the loop below.
  auto host_keys = std::make_shared<const StaticKeys>(host, pub(vm));
  auto vm_keys = std::make_shared<const StaticKeys>(vm, pub(host));
  ASSERT_EQ(host_keys->build_fault(), nullptr);
  Handshake ini(Role::Initiator, prologue, host, pub(vm), fixed(filled(3)));
  Handshake resp(Role::Responder, prologue, vm, pub(host), fixed(filled(4)));
  auto own = run_pair(ini, resp);
  ASSERT_EQ(own.fault, nullptr);
  // The same bytes, however many handshakes share the keys.
  for (int round = 0; round < 3; ++round) {
    Handshake shared_ini(Role::Initiator, prologue, host_keys, fixed(filled(3)));
    Handshake shared_resp(Role::Responder, prologue, vm_keys, fixed(filled(4)));
    auto shared = run_pair(shared_ini, shared_resp);
    ASSERT_EQ(shared.fault, nullptr);
    // With the same fixed ephemerals, handshakes built from shared keys must produce the same
    // messages and hash as those built from raw keys.
    EXPECT_EQ(shared.m1, own.m1);
    EXPECT_EQ(shared.m2, own.m2);
    EXPECT_EQ(shared.hash, own.hash);
  }
  // A pinned key of small order fails the first message the same way either way.
  Key zero{};
  // An all-zero pinned key makes the first write's Diffie-Hellman results unusable, whichever
  // constructor is used.
  auto bad_keys = std::make_shared<const StaticKeys>(host, zero);
  Handshake bad_own(Role::Initiator, prologue, host, zero, fixed(filled(3)));
  Handshake bad_shared(Role::Initiator, prologue, bad_keys, fixed(filled(3)));
  Vec m(kMaxMessage);
  EXPECT_STREQ(bad_own.write_message({}, m).fault, "a Diffie-Hellman result was unusable (a key of small order)");
  EXPECT_STREQ(bad_shared.write_message({}, m).fault, "a Diffie-Hellman result was unusable (a key of small order)");
  // No keys at all is a build fault, not a crash.
  Handshake none(Role::Initiator, prologue, std::shared_ptr<const StaticKeys>(), fixed(filled(3)));
  EXPECT_NE(none.build_fault(), nullptr);
  EXPECT_STREQ(none.write_message({}, m).fault, "the handshake state is spent");
}

TEST(NoiseKk, ALowOrderEphemeralIsRefused) {
  auto prologue = tarnwick::edges::tunnel::identity_prologue(1);
  Key host = filled(1), vm = filled(2);
  Vec m(kMaxMessage), p(kMaxMessage);
  // Points of small order on Curve25519: zero, one, and one of order eight.
  std::vector<Key> low = {Key{}, Key{1}};
  Key order8{0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
             0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
  low.push_back(order8);
  for (const auto& point : low) {
    Handshake ini(Role::Initiator, prologue, host, pub(vm), fixed(filled(3)));
    ASSERT_TRUE(ini.write_message({}, m).ok());
    // The reply puts the low-order point in place of the responder's ephemeral and fills the rest
    // with zeros; the low-order fault comes back instead of an authentication failure, so the
    // Diffie-Hellman check runs before the tag is checked.
    Vec reply(48);
    std::copy(point.begin(), point.end(), reply.begin());
    EXPECT_STREQ(ini.read_message(reply, p).fault, "a Diffie-Hellman result was unusable (a key of small order)");
  }
}

}  // namespace
