// Fuzz target: arbitrary bytes as the daemon's side of an upgraded tunnel WebSocket, relayed to
// a local loopback client by the pump itself (relay_tunnel), over Beast's in-memory test stream.
//
// An input's first byte picks the road: bit 0 verified (after a fixed-key handshake), bit 1 the
// daemon announced that it marks its end. The rest arrives raw from the daemon's side after the
// upgrade, and then the daemon's side ends. Each run must end (no hang) without a sanitizer
// report, and on a verified road the local client must receive only a prefix of what the
// daemon's transport sealed (kSealed, nonce by nonce): no byte of a frame that did not open
// gets through.
//
// The pump uses std::expected, which clang 14 cannot read with libstdc++ 12, so this target is
// built by g++ under ASan and UBSan (`make fuzz`) with a driver of its own: it runs the seeds,
// then random mutations of them (flips, insertions, deletions, splices) until
// TARNWICK_FUZZ_SECONDS pass. Arguments are inputs to run once each (a crash's reproducer).
// The socket template, instantiated here over the test stream. Its anonymous namespace is this
// translation unit's own, which g++ would otherwise warn about as if it came from a header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#include "edges/ws/websocket.cpp"
#pragma GCC diagnostic pop

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "edges/tunnel/prologue.hpp"
#include "edges/tunnel/pump.hpp"
#include "support/noise_keys.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::edges::ws;
namespace noise = edges::noise;
namespace tunnel = edges::tunnel;
namespace wsd = edges::ws;
using TestWs = websocket::stream<beast::test::stream>;
using Bytes = std::vector<std::uint8_t>;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "tunnel_pump_fuzz: %s\n", what);
    std::abort();
  }
}

noise::Key filled(std::uint8_t v) { return testing::filled_key(v); }
noise::Key pub(const noise::Key& k) { return testing::public_of(k); }

// The host's and the daemon's transports after one handshake with fixed keys and ephemerals:
// the same keys on every run, so frames sealed once open in every run.
std::pair<std::unique_ptr<noise::Transport>, std::unique_ptr<noise::Transport>> transports() {
  const auto prologue = tunnel::identity_prologue(8080);
  const std::uint8_t one = 1;
  Bytes m(noise::kMaxMessage), p(noise::kMaxMessage);
  noise::Handshake host(noise::Role::Initiator, prologue, filled(1), pub(filled(2)),
                        testing::fixed_ephemeral(filled(3)));
  noise::Handshake daemon(noise::Role::Responder, prologue, filled(2), pub(filled(1)),
                          testing::fixed_ephemeral(filled(4)));
  auto m1 = host.write_message(noise::Bytes(&one, 1), m);
  check(m1.ok() && daemon.read_message(noise::Bytes(m.data(), m1.size), p).ok(), "message 1");
  auto m2 = daemon.write_message(noise::Bytes(&one, 1), m);
  check(m2.ok() && host.read_message(noise::Bytes(m.data(), m2.size), p).ok(), "message 2");
  const char* fault = nullptr;
  auto h = host.split(&fault);
  auto d = daemon.split(&fault);
  check(h && d, "split");
  return {std::move(h), std::move(d)};
}

// What the daemon's transport sealed for the seeds, in nonce order, and the frames.
const std::vector<std::string> kPlain = {"first words from the daemon", std::string(40000, 'x'), "third", "fourth"};
std::string g_sealed_text;  // every plaintext above, concatenated: what a client may see a prefix of

// One unmasked server frame.
void frame(Bytes& out, std::uint8_t opcode, const Bytes& payload, bool fin = true) {
  out.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 65536) {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes close_payload(std::uint16_t code, std::string_view reason) {
  Bytes b{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  b.insert(b.end(), reason.begin(), reason.end());
  return b;
}

std::vector<Bytes> make_seeds() {
  std::vector<Bytes> seeds;
  g_sealed_text.clear();
  auto [host, daemon] = transports();
  std::vector<Bytes> sealed;
  for (const auto& p : kPlain) {
    Bytes out(p.size() + noise::kTagSize);
    check(daemon->seal(noise::Bytes(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()), out).ok(), "seal");
    sealed.push_back(std::move(out));
    g_sealed_text += p;
  }
  Bytes marker(noise::kTagSize);
  check(daemon->seal({}, marker).ok(), "seal the marker");

  // Plain roads.
  Bytes plain{0x00};
  frame(plain, 0x2, text_bytes("hello"));
  frame(plain, 0x1, text_bytes("text too"));
  frame(plain, 0x9, text_bytes("ping"));
  frame(plain, 0x2, Bytes(70000, 0x5a));
  frame(plain, 0x2, text_bytes("part one, "), false);
  frame(plain, 0x0, text_bytes("part two"));
  frame(plain, 0x8, close_payload(1011, "no route"));
  seeds.push_back(plain);
  Bytes dropped{0x02};
  frame(dropped, 0x2, text_bytes("then nothing"));
  seeds.push_back(dropped);

  // Verified roads: every sealed frame, the end marker and a close; then variants.
  Bytes whole{0x03};
  for (const auto& s : sealed) frame(whole, 0x2, s);
  frame(whole, 0x2, marker);
  frame(whole, 0x8, close_payload(1000, ""));
  seeds.push_back(whole);
  Bytes tampered{0x03};
  frame(tampered, 0x2, sealed[0]);
  Bytes bad = sealed[1];
  bad[bad.size() / 2] ^= 1;
  frame(tampered, 0x2, bad);
  frame(tampered, 0x2, sealed[2]);
  seeds.push_back(tampered);
  Bytes unannounced{0x01};
  frame(unannounced, 0x2, sealed[0]);
  frame(unannounced, 0x9, text_bytes("ping"));
  frame(unannounced, 0x1, text_bytes("a text frame"));
  seeds.push_back(unannounced);
  Bytes long_frame{0x03};
  frame(long_frame, 0x2, Bytes(noise::kMaxMessage + 10, 0x11));
  seeds.push_back(long_frame);
  Bytes pieces{0x03};
  frame(pieces, 0x2, Bytes(sealed[0].begin(), sealed[0].begin() + 10), false);
  frame(pieces, 0x0, Bytes(sealed[0].begin() + 10, sealed[0].end()));
  frame(pieces, 0x2, sealed[1]);
  seeds.push_back(pieces);
  return seeds;
}

asio::awaitable<void> read_all(tcp::socket& client, std::string& got, bool& done) {
  std::array<char, 65536> buf;
  for (;;) {
    error_code ec;
    auto n = co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(kAwait, ec));
    got.append(buf.data(), n);
    if (ec) break;
  }
  done = true;
}

asio::awaitable<void> feed(TestWs& server, Bytes bytes) {
  error_code ec;
  co_await server.async_accept(asio::redirect_error(kAwait, ec));
  if (ec) co_return;
  co_await asio::async_write(server.next_layer(), asio::buffer(bytes), asio::redirect_error(kAwait, ec));
  server.next_layer().close();  // the daemon's side ends: the client reads what is left, then eof
}

asio::awaitable<void> pump(std::shared_ptr<State<TestWs>> st, tcp::socket local, bool verified, bool marks_end,
                           bool& ended) {
  error_code ec;
  co_await st->ws.async_handshake("127.0.0.1", "/v1/tcp?port=8080", asio::redirect_error(kAwait, ec));
  if (ec) {
    ended = true;
    co_return;
  }
  settle(st->ws);
  tunnel::ConnectedTunnel connected;
  connected.socket = std::unique_ptr<wsd::MessageSocket>(new Socket<TestWs>(std::move(st)));
  if (verified) connected.noise = transports().first;
  connected.daemon_marks_end = marks_end;
  std::ignore = co_await tunnel::relay_tunnel(std::move(local), std::move(connected), verified);
  ended = true;
}

// Runs one input; answers what the local client received.
std::string run_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  const bool verified = data[0] & 1;
  const bool marks_end = data[0] & 2;
  asio::io_context ioc;
  Strand strand(asio::any_io_executor(ioc.get_executor()));
  auto st = std::make_shared<State<TestWs>>(strand, nullptr);
  TestWs server(ioc);
  st->ws.next_layer().connect(server.next_layer());

  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  tcp::socket local = acceptor.accept();

  std::string got;
  bool read_done = false;
  bool ended = false;
  asio::co_spawn(ioc, feed(server, Bytes(data + 1, data + size)), asio::detached);
  asio::co_spawn(strand, pump(std::move(st), std::move(local), verified, marks_end, ended), asio::detached);
  asio::co_spawn(ioc, read_all(client, got, read_done), asio::detached);
  ioc.run_for(std::chrono::seconds(20));
  check(ended && read_done, "the pump did not end");
  if (verified) check(std::string_view(g_sealed_text).starts_with(got), "a byte that did not open reached the client");
  return got;
}

Bytes mutate(const std::vector<Bytes>& seeds, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n ? static_cast<std::size_t>(rng() % n) : 0; };
  Bytes b = seeds[pick(seeds.size())];
  for (int steps = 1 + static_cast<int>(pick(4)); steps > 0; --steps) {
    switch (pick(6)) {
      case 0:  // flip a bit
        if (b.size() > 1) b[1 + pick(b.size() - 1)] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:  // a random byte
        if (b.size() > 1) b[1 + pick(b.size() - 1)] = static_cast<std::uint8_t>(rng());
        break;
      case 2: {  // insert random bytes
        Bytes more(1 + pick(16));
        for (auto& x : more) x = static_cast<std::uint8_t>(rng());
        b.insert(b.begin() + 1 + static_cast<long>(pick(b.size())), more.begin(), more.end());
        break;
      }
      case 3: {  // delete a range
        if (b.size() < 3) break;
        std::size_t at = 1 + pick(b.size() - 1), n = 1 + pick(std::min<std::size_t>(64, b.size() - at));
        b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
        break;
      }
      case 4:  // truncate
        b.resize(1 + pick(b.size()));
        break;
      default: {  // splice another seed's tail
        const Bytes& other = seeds[pick(seeds.size())];
        if (other.size() < 2) break;
        std::size_t from = 1 + pick(other.size() - 1);
        b.resize(1 + pick(b.size()));
        b.insert(b.end(), other.begin() + static_cast<long>(from), other.end());
        break;
      }
    }
  }
  if (b.empty()) b.push_back(0);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool seeded = [] { return !make_seeds().empty(); }();
  (void)seeded;
  run_one(data, size);
  return 0;
}

int main(int argc, char** argv) {
  auto seeds = make_seeds();
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      run_one(b.data(), b.size());
    }
    return 0;
  }
  const char* env = std::getenv("TARNWICK_FUZZ_SECONDS");
  const auto budget = std::chrono::seconds(env ? std::atoi(env) : 60);
  for (const auto& s : seeds) run_one(s.data(), s.size());
  // The check above is not vacuous: the whole verified seed gets every sealed byte through.
  check(run_one(seeds[2].data(), seeds[2].size()) == g_sealed_text, "the whole verified seed was not relayed");
  std::mt19937_64 rng(std::random_device{}());
  const auto start = std::chrono::steady_clock::now();
  std::size_t runs = 0;
  while (std::chrono::steady_clock::now() - start < budget) {
    Bytes b = mutate(seeds, rng);
    // Kept on disk while it runs, so a crash leaves its reproducer behind.
    {
      std::ofstream out("tunnel_pump_fuzz.last", std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    run_one(b.data(), b.size());
    ++runs;
  }
  std::printf("tunnel_pump_fuzz: %zu seeds and %zu mutated inputs, no fault\n", seeds.size(), runs);
  return 0;
}
