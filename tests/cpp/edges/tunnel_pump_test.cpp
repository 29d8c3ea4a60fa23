// The tunnel pump between a real loopback client and a scripted daemon socket: frame sizes,
// the end markers, every way the daemon's side can end, and what the local client sees.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/async/watch.hpp"
#include "edges/tunnel/pump.hpp"
#include "support/noise_keys.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;
using namespace tarnwick::edges;
using namespace std::chrono_literals;
using Vec = std::vector<std::uint8_t>;
using tunnel::tcp;

// One journal entry on the daemon side: a frame the pump wrote, or, with close set, an empty
// Binary record marking that the pump closed the socket.
struct Sent {
  ws::MessageKind kind;
  Vec data;
  bool close = false;
};

// The daemon's side: what the pump reads comes from `inbox` in pieces of at most 1000 bytes;
// what it writes lands in `sent`. A close from the pump is answered with the daemon's close.
struct Wire {
  std::mutex mutex;
  std::deque<ws::ReadEvent> events;  // Data events carry their bytes in `payloads`
  std::deque<Vec> payloads;
  std::vector<Sent> sent;
  // Bumped on each push, so a reader blocked in read_some waits for a version change instead of
  // polling.
  core::Watch<std::uint64_t> wake{0};

  // Events and payloads are pushed under one lock so they stay paired index for index; events that
  // are not Data carry an empty payload.
  void push(ws::ReadEvent ev, Vec bytes = {}) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(ev));
      payloads.push_back(std::move(bytes));
    }
    // Bumped after the event is in the queue, so a reader that wakes always finds it.
    wake.modify([](std::uint64_t& n) { ++n; });
  }
  void message(ws::MessageKind kind, Vec bytes) {
    ws::ReadEvent ev;
    ev.kind = kind;
    push(ev, std::move(bytes));
  }
  // A nullopt frame stands for a close that carries no code.
  void close(std::optional<ws::CloseFrame> frame) {
    ws::ReadEvent ev;
    ev.type = ws::ReadEvent::Type::Closed;
    ev.close = std::move(frame);
    push(ev);
  }
  void end() {
    ws::ReadEvent ev;
    ev.type = ws::ReadEvent::Type::Ended;
    push(ev);
  }
  // Copied under the lock, since the io thread may still be appending while the test inspects it.
  std::vector<Sent> journal() {
    std::lock_guard lock(mutex);
    return sent;
  }
};

// MessageSocket over a shared Wire: the pump reads scripted events from it, and its writes and
// close land in the journal.
class FakeDaemon final : public ws::MessageSocket {
 public:
  explicit FakeDaemon(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  ~FakeDaemon() override { wire_->end(); }  // a read in flight ends with the connection

  // The version is taken before looking at the queue, so a push between the check and the wait
  // still changes it and the wait returns at once.
  asio::awaitable<core::Result<ws::ReadEvent>> read_some(std::span<std::uint8_t> into) override {
    auto wire = wire_;
    for (;;) {
      auto seen = wire->wake.version();
      {
        std::lock_guard lock(wire->mutex);
        if (!wire->events.empty()) {
          auto ev = wire->events.front();
          // Closed and Ended events are handed back whole and consumed.
          if (ev.type != ws::ReadEvent::Type::Data) {
            wire->events.pop_front();
            wire->payloads.pop_front();
            co_return ev;
          }
          auto& bytes = wire->payloads.front();
          // Each read copies min(buffer, remaining, 1000) bytes; e.g. a 2500-byte message read
          // into a large buffer comes out as 1000, 1000 and 500, only the last with message_done
          // set and the event popped.
          auto n = std::min({into.size(), bytes.size(), std::size_t{1000}});
          std::copy_n(bytes.begin(), n, into.begin());
          bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(n));
          ev.size = n;
          ev.message_done = bytes.empty();
          if (ev.message_done) {
            wire->events.pop_front();
            wire->payloads.pop_front();
          }
          co_return ev;
        }
      }
      co_await wire->wake.async_changed(seen, asio::use_awaitable);
    }
  }
  asio::awaitable<core::Result<void>> write(ws::MessageKind kind, std::span<const std::uint8_t> data) override {
    std::lock_guard lock(wire_->mutex);
    wire_->sent.push_back(Sent{kind, Vec(data.begin(), data.end())});
    co_return core::Result<void>{};
  }
  // The pump's close is logged, then answered with a normal 1000 close so the pump's read loop
  // sees the daemon end.
  asio::awaitable<core::Result<void>> close(std::optional<ws::CloseFrame>) override {
    {
      std::lock_guard lock(wire_->mutex);
      wire_->sent.push_back(Sent{ws::MessageKind::Binary, {}, true});
    }
    wire_->close(ws::CloseFrame{1000, ""});
    co_return core::Result<void>{};
  }

 private:
  std::shared_ptr<Wire> wire_;
};

// Flattens an outcome into the strings the tests compare; Truncated with no code prints "-", and
// Failed keeps only its message.
std::string describe(const tunnel::ConnectionOutcome& o) {
  if (std::holds_alternative<tunnel::Clean>(o)) return "clean";
  if (auto* r = std::get_if<tunnel::Refused>(&o)) return "refused " + std::to_string(r->code) + " " + r->detail;
  if (auto* t = std::get_if<tunnel::Truncated>(&o)) return "truncated " + (t->code ? std::to_string(*t->code) : "-");
  if (std::holds_alternative<tunnel::Unproven>(o)) return "unproven";
  return "failed: " + std::get<tunnel::Failed>(o).error.message();
}

// Both sides' transports from one completed handshake.
struct Keys {
  std::unique_ptr<noise::Transport> host;
  std::unique_ptr<noise::Transport> daemon;
};
// Runs the two-message handshake between fixed keys, using the prologue for port 8080, so the host
// and daemon transports it returns are a matching pair; the initiator's first payload is one byte.
Keys handshake() {
  using tarnwick::testing::filled_key;
  using tarnwick::testing::public_of;
  auto prologue = tunnel::identity_prologue(8080);
  auto h = filled_key(0x11), v = filled_key(0x22);
  noise::Handshake ini(noise::Role::Initiator, prologue, h, public_of(v));
  noise::Handshake resp(noise::Role::Responder, prologue, v, public_of(h));
  Vec m(noise::kMaxMessage), p(noise::kMaxMessage);
  const std::uint8_t one = 1;
  auto m1 = ini.write_message(noise::Bytes(&one, 1), m);
  EXPECT_TRUE(resp.read_message(noise::Bytes(m.data(), m1.size), p).ok());
  auto m2 = resp.write_message({}, m);
  EXPECT_TRUE(ini.read_message(noise::Bytes(m.data(), m2.size), p).ok());
  const char* fault = nullptr;
  return Keys{ini.split(&fault), resp.split(&fault)};
}

// A sealed frame is the plaintext plus kTagSize bytes, so sealing an empty plaintext yields
// exactly kTagSize bytes, the end marker the verified tests look for.
Vec seal(noise::Transport& t, const Vec& plain) {
  Vec out(plain.size() + noise::kTagSize);
  EXPECT_TRUE(t.seal(plain, out).ok());
  return out;
}
// Produces sealed.size() - kTagSize bytes of plaintext, opening frames in the order they were
// sealed.
Vec open(noise::Transport& t, const Vec& sealed) {
  Vec out(sealed.size() - noise::kTagSize);
  EXPECT_TRUE(t.open(sealed, out).ok());
  return out;
}
// The i / 251 term shifts the byte sequence every 251 bytes, so chunks that are misplaced or
// dropped change the joined content.
Vec pattern(std::size_t n) {
  Vec v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

class TunnelPump : public ::testing::Test {
 protected:
  // The work guard keeps io_ running on its own thread until the destructor; the listener binds
  // loopback port 0 to take a free port.
  TunnelPump() : work_(asio::make_work_guard(io_)), listener_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TunnelPump() override {
    // Resetting the guard lets run() return once the pending work is done, so the join can finish.
    work_.reset();
    thread_.join();
  }

  // Starts the pump for a fresh local client; `keys` make it verified.
  void start(bool verified, bool marks_end = false) {
    // client_io_ is never run, so the client's connect and reads are blocking calls on the test
    // thread.
    client_ = std::make_unique<tcp::socket>(client_io_);
    client_->connect(listener_.local_endpoint());
    tcp::socket served(io_);
    listener_.accept(served);
    // The daemon socket shares wire_, so the test scripts and inspects it through that pointer;
    // marks_end is handed to the pump as given.
    tunnel::ConnectedTunnel connected{std::make_unique<FakeDaemon>(wire_), nullptr, marks_end};
    if (verified) {
      // keys_ keeps the daemon transport, used to seal scripted frames and open journaled ones.
      keys_ = handshake();
      connected.noise = std::move(keys_.host);
    }
    // relay_tunnel runs on io_'s thread, and the future carries its ConnectionOutcome back to the
    // test.
    outcome_ = asio::co_spawn(io_, tunnel::relay_tunnel(std::move(served), std::move(connected), verified),
                              asio::use_future);
  }
  std::string ended() {
    // Records a failure if the pump has not finished within 10 seconds, then waits for it.
    EXPECT_EQ(outcome_.wait_for(10s), std::future_status::ready);
    return describe(outcome_.get());
  }
  // What the client reads until its connection ends, and how it ended.
  std::pair<Vec, std::string> client_reads() {
    Vec got;
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
      boost::system::error_code ec;
      // eof means the pump shut the socket down in order and connection_reset means it aborted;
      // bytes from each read are added before the error is checked.
      auto n = client_->read_some(asio::buffer(buf), ec);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(n));
      if (ec == asio::error::eof) return {got, "orderly"};
      if (ec == asio::error::connection_reset) return {got, "reset"};
      if (ec) return {got, ec.message()};
    }
  }

  asio::io_context io_;
  asio::io_context client_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor listener_;
  std::thread thread_;
  std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
  std::unique_ptr<tcp::socket> client_;
  Keys keys_;
  std::future<tunnel::ConnectionOutcome> outcome_;
};

// kPlainChunk bounds each frame, so 100000 bytes take at least two frames; after the half-close
// only the close follows, with no end marker in plain mode.
TEST_F(TunnelPump, PlainChunksAreOneFrameEachAndALocalEndSendsOnlyTheClose) {
  start(false);
  auto data = pattern(100'000);
  asio::write(*client_, asio::buffer(data));
  client_->shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ended(), "clean");
  auto journal = wire_->journal();
  ASSERT_GE(journal.size(), 3u);  // at least two frames, then the close
  EXPECT_TRUE(journal.back().close);
  Vec joined;
  for (std::size_t i = 0; i + 1 < journal.size(); ++i) {
    EXPECT_FALSE(journal[i].close);
    EXPECT_LE(journal[i].data.size(), tunnel::kPlainChunk);
    EXPECT_FALSE(journal[i].data.empty());
    joined.insert(joined.end(), journal[i].data.begin(), journal[i].data.end());
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(client_reads().second, "orderly");
}

// Verified frames are sealed, each at most kVerifiedChunk plus the tag, and the half-close sends a
// tag-only frame (an empty plaintext) before the close.
TEST_F(TunnelPump, VerifiedChunksAreSealedAndALocalEndSendsTheMarkerThenTheClose) {
  start(true, true);
  auto data = pattern(100'000);
  asio::write(*client_, asio::buffer(data));
  client_->shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ended(), "clean");
  auto journal = wire_->journal();
  ASSERT_GE(journal.size(), 6u);  // four frames at least, the marker, the close
  EXPECT_TRUE(journal.back().close);
  EXPECT_EQ(journal[journal.size() - 2].data.size(), noise::kTagSize);
  Vec joined;
  for (std::size_t i = 0; i + 1 < journal.size(); ++i) {
    EXPECT_LE(journal[i].data.size(), tunnel::kVerifiedChunk + noise::kTagSize);
    // Opened in journal order with the daemon transport, matching the order in which they were
    // sealed.
    auto plain = open(*keys_.daemon, journal[i].data);
    joined.insert(joined.end(), plain.begin(), plain.end());
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(client_reads().second, "orderly");
}

// The 1 MiB message reaches the pump in 1000-byte reads from the fake, the Text frame's bytes are
// relayed as ordinary data, and the daemon's 1000 close ends the run cleanly.
TEST_F(TunnelPump, APlainDaemonMessageIsRelayedInPiecesAndATextFrameAsBytes) {
  start(false);
  auto big = pattern(1 << 20);
  wire_->message(ws::MessageKind::Binary, big);
  wire_->message(ws::MessageKind::Text, Vec{'h', 'i'});
  wire_->close(ws::CloseFrame{1000, ""});
  EXPECT_EQ(ended(), "clean");
  auto [got, how] = client_reads();
  auto expected = big;
  expected.push_back('h');
  expected.push_back('i');
  EXPECT_EQ(got, expected);
  EXPECT_EQ(how, "orderly");
}

// One row per way the daemon's side ends: the outcome, and what the local client sees.
struct EndCase {
  const char* name;
  bool verified;
  bool marks_end;
  std::function<void(Wire&, noise::Transport*)> daemon;
  std::string outcome;
  std::string client_sees;
  Vec client_gets;
};

TEST_F(TunnelPump, EachEndGivesItsOutcomeAndTheClientSeesItAsCutOrComplete) {
  const Vec hello{'h', 'e', 'l', 'l', 'o'};
  // Plain ends reach the client as orderly. Verified tunnels with marks_end set reset the client
  // unless the sealed empty marker arrives, the only row that delivers data; an unmarked verified
  // stream end is "unproven" but still orderly.
  const std::vector<EndCase> cases = {
      {"plain refused", false, false, [](Wire& w, noise::Transport*) { w.close(ws::CloseFrame{1011, "busy"}); },
       "refused 1011 busy", "orderly", {}},
      {"plain stream ended", false, false, [](Wire& w, noise::Transport*) { w.end(); }, "clean", "orderly", {}},
      {"verified marker", true, true,
       [&](Wire& w, noise::Transport* t) {
         w.message(ws::MessageKind::Binary, seal(*t, hello));
         w.message(ws::MessageKind::Binary, seal(*t, {}));
       },
       "clean", "orderly", hello},
      {"verified close 1000 without the marker", true, true,
       [](Wire& w, noise::Transport*) { w.close(ws::CloseFrame{1000, ""}); }, "truncated 1000", "reset", {}},
      {"verified empty close without the marker", true, true, [](Wire& w, noise::Transport*) { w.close(std::nullopt); },
       "truncated -", "reset", {}},
      {"verified unmarked stream ended", true, false, [](Wire& w, noise::Transport*) { w.end(); }, "unproven",
       "orderly", {}},
      {"verified refused", true, true, [](Wire& w, noise::Transport*) { w.close(ws::CloseFrame{1011, "no route"}); },
       "refused 1011 no route", "reset", {}},
      {"verified text frame", true, true,
       [](Wire& w, noise::Transport*) { w.message(ws::MessageKind::Text, Vec{'x'}); },
       "failed: a verified tunnel received a text frame, which cannot be a Noise message", "reset", {}},
      {"verified altered frame", true, true,
       [&](Wire& w, noise::Transport* t) {
         auto sealed = seal(*t, hello);
         // Flipping one bit of a sealed frame must make it fail authentication.
         sealed[2] ^= 1;
         w.message(ws::MessageKind::Binary, sealed);
       },
       "failed: a tunnel frame did not authenticate: ", "reset", {}},
      {"verified frame past the Noise limit", true, true,
       [](Wire& w, noise::Transport*) { w.message(ws::MessageKind::Binary, Vec(70'000, 1)); },
       "failed: a tunnel frame did not authenticate: the frame is longer than 65535 bytes", "reset", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Wire per row, so events and journal entries from earlier rows cannot leak in.
    wire_ = std::make_shared<Wire>();
    start(c.verified, c.marks_end);
    // keys_.daemon is null in plain rows; only verified rows' lambdas use it.
    c.daemon(*wire_, keys_.daemon.get());
    auto outcome = ended();
    if (c.outcome.ends_with(": ")) {
      EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome);
    }
    auto [got, how] = client_reads();
    EXPECT_EQ(how, c.client_sees);
    EXPECT_EQ(got, c.client_gets);
  }
}

TEST_F(TunnelPump, AClientThatWentAwayEndsTheConnection) {
  start(false);
  // Linger with a zero timeout makes close send a reset instead of an orderly FIN.
  client_->set_option(asio::socket_base::linger(true, 0));
  client_->close();
  // Its reset makes the next local read or write fail; either way the connection ends.
  wire_->message(ws::MessageKind::Binary, pattern(300'000));
  auto outcome = ended();
  // Either outcome is accepted, since whether the pump's read or its write meets the reset first
  // depends on timing.
  EXPECT_TRUE(outcome == "clean" || outcome.starts_with("failed: reading the local connection failed: ")) << outcome;
}

// Without a transport seal_chunk reports 0 bytes sealed; with one it writes the chunk plus the
// tag; a chunk of kMaxMessage bytes cannot fit once the tag is added, so sealing it fails.
TEST(SealChunk, APlainTunnelSealsNothingAndAVerifiedOneAddsTheTag) {
  Vec out(noise::kMaxMessage);
  auto plain = tunnel::seal_chunk(nullptr, pattern(10), out);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, 0u);
  auto keys = handshake();
  auto sealed = tunnel::seal_chunk(keys.host.get(), pattern(10), out);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, 10 + noise::kTagSize);
  auto too_big = tunnel::seal_chunk(keys.host.get(), pattern(noise::kMaxMessage), out);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().message().starts_with("encrypting a tunnel chunk failed: "));
}

}  // namespace
