// libFuzzer target: the Noise engine's readers over arbitrary bytes. Each input is read as the
// daemon's handshake reply at a fixed initiator state (the keys and ephemerals of the C++
// tests, whose vectors seed the corpus), and opened as a transport frame from the daemon.
// Built with clang (make fuzz), so nothing here may need <expected>.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "edges/noise/kk.hpp"
#include "edges/tunnel/prologue.hpp"
#include "support/noise_keys.hpp"

namespace {

using namespace tarnwick::edges;
using noise::Key;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

Key filled(std::uint8_t v) { return tarnwick::testing::filled_key(v); }
Key pub(const Key& priv) { return tarnwick::testing::public_of(priv); }
noise::EphemeralSource fixed(Key k) { return tarnwick::testing::fixed_ephemeral(k); }

const auto kPrologue = tunnel::identity_prologue(8080);
const std::uint8_t kOne = 1;

// The host's side with message 1 written: ready for the daemon's reply.
std::unique_ptr<noise::Handshake> initiator(std::vector<std::uint8_t>& buf) {
  auto hs = std::make_unique<noise::Handshake>(noise::Role::Initiator, kPrologue, filled(1), pub(filled(2)),
                                               fixed(filled(3)));
  check(hs->write_message(noise::Bytes(&kOne, 1), buf).size == 49);
  return hs;
}

// The host's transport after a whole handshake with our responder.
std::unique_ptr<noise::Transport> host_transport() {
  std::vector<std::uint8_t> m(noise::kMaxMessage), p(noise::kMaxMessage);
  auto ini = initiator(m);
  noise::Handshake resp(noise::Role::Responder, kPrologue, filled(2), pub(filled(1)), fixed(filled(4)));
  check(resp.read_message(noise::Bytes(m.data(), 49), p).ok());
  auto m2 = resp.write_message(noise::Bytes(&kOne, 1), m);
  check(m2.ok() && ini->read_message(noise::Bytes(m.data(), m2.size), p).ok());
  const char* fault = nullptr;
  auto t = ini->split(&fault);
  check(t != nullptr);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  noise::Bytes input(data, size);
  static std::vector<std::uint8_t> buf(noise::kMaxMessage + 64);
  static std::unique_ptr<noise::Transport> transport = host_transport();

  auto hs = initiator(buf);
  auto reply = hs->read_message(input, buf);
  check(reply.ok() == (reply.fault == nullptr));
  if (reply.ok()) {
    check(size >= 48 && size <= noise::kMaxMessage && reply.size == size - 48);
    const char* fault = nullptr;
    auto t = hs->split(&fault);
    check(t != nullptr);
    check(t->seal(noise::Bytes(&kOne, 1), buf).size == 17);
  } else {
    check(hs->read_message(input, buf).fault != nullptr);  // the state is spent
  }

  auto before = transport->receiving_nonce();
  auto opened = transport->open(input, buf);
  if (opened.ok()) {
    check(size >= noise::kTagSize && opened.size == size - noise::kTagSize);
    check(transport->receiving_nonce() == before + 1);
    transport = host_transport();  // keep every input read at nonce 0
  } else {
    check(transport->receiving_nonce() == before);
  }
  return 0;
}
