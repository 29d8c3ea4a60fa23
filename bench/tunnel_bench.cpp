// Tunnel throughput and connection rate through the real serve loop and pump, each as a ratio
// against a baseline measured in the same run:
// - verified MB/s host to guest, guest to host and both ways at once, against one core's
//   ChaCha20-Poly1305 sealing of 32 KiB chunks (an EVP loop here) and against a raw loopback
//   TCP copy;
// - plain MB/s the same three ways, against the raw copy;
// - tunnel connections per second (connect, one byte there and back, close) against raw
//   loopback connections doing the same;
// - one-byte round trips per second through a verified tunnel, with the local sockets as the
//   pump leaves them and with TCP_NODELAY set on them.
// The far end is this program's own WebSocket server (Beast, with the Noise engine's
// responder), one thread per connection, which sinks, sources or echoes by guest port: it
// does no relaying, so it is never the bottleneck. Bytes per direction: --mib (default 256).
// --only NAME runs the baselines and one figure alone (for a profile): plain-up, plain-down,
// plain-both, verified-up, verified-down, verified-both, plain-cps, verified-cps, trips. The
// far end's threads are named "far-end", the local client's "local" (the module's are its own).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/text.hpp"
#include "edges/clock/clock.hpp"
#include "edges/noise/kk.hpp"
#include "edges/runtime/shared_runtime.hpp"
#include "edges/tunnel/identity_handshake.hpp"
#include "edges/tunnel/prologue.hpp"
#include "edges/tunnel/pump.hpp"
#include "edges/tunnel/serve.hpp"

namespace {

using namespace tarnwick;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace noise = edges::noise;
namespace tunnel = edges::tunnel;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kSink = 1, kSource = 2, kEcho = 3;
constexpr std::size_t kChunk = 32 * 1024;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "tunnel_bench: %s\n", why.c_str());
  std::exit(1);
}

noise::Key filled(std::uint8_t v) {
  noise::Key k{};
  k.fill(v);
  return k;
}
noise::Key pub(const noise::Key& k) {
  noise::Key out{};
  if (!noise::public_key(k, out).ok()) die("public key");
  return out;
}
const noise::Key kHostSeed = filled(1), kVmPrivate = filled(2);

std::string g_only;  // one figure alone, or every figure
bool runs(const std::string& figure) { return g_only.empty() || g_only == figure; }
bool runs_any(const std::string& prefix) { return g_only.empty() || g_only.rfind(prefix, 0) == 0; }

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- the far end ---------------------------------------------------------------------------

std::atomic<std::uint64_t> g_source_bytes{0};
std::mutex g_sunk_mutex;
std::condition_variable g_sunk_cv;
std::uint64_t g_sunk = 0;

using Ws = websocket::stream<tcp::socket>;

void send(Ws& ws, noise::Transport* t, const std::uint8_t* data, std::size_t n, std::vector<std::uint8_t>& seal) {
  if (!t) {
    ws.write(asio::buffer(data, n));
    return;
  }
  auto s = t->seal(noise::Bytes(data, n), noise::Buffer(seal.data(), n + noise::kTagSize));
  if (!s.ok()) die("seal");
  ws.write(asio::buffer(seal.data(), s.size));
}

// The far end's keys, made ready once as the module makes the host's.
std::shared_ptr<const noise::StaticKeys> far_statics() {
  static const auto keys = std::make_shared<const noise::StaticKeys>(kVmPrivate, pub(kHostSeed));
  return keys;
}

// One tunnel connection on the far end; ends at the client's close or end marker.
void serve_one(tcp::socket socket) {
  name_thread("far-end");
  try {
    socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    beast::http::read(socket, buffer, req);
    std::string target(req.target());
    const bool verified = target.find("identity=true") != std::string::npos;
    auto at = target.find("port=");
    const auto port = static_cast<std::uint16_t>(std::atoi(target.c_str() + at + 5));
    Ws ws(std::move(socket));
    ws.accept(req);
    ws.binary(true);
    ws.auto_fragment(false);
    ws.read_message_max(0);
    std::unique_ptr<noise::Transport> t;
    std::vector<std::uint8_t> in, plain(noise::kMaxMessage), seal(noise::kMaxMessage);
    beast::flat_buffer frame;
    auto read_frame = [&]() -> std::size_t {
      frame.clear();
      ws.read(frame);
      return frame.size();
    };
    auto frame_bytes = [&]() { return static_cast<const std::uint8_t*>(frame.data().data()); };
    if (verified) {
      auto prologue = tunnel::identity_prologue(port);
      noise::Handshake hs(noise::Role::Responder, prologue, far_statics());
      auto n = read_frame();
      if (!hs.read_message(noise::Bytes(frame_bytes(), n), plain).ok()) die("message 1");
      const std::uint8_t marks_end = 1;
      auto m2 = hs.write_message(noise::Bytes(&marks_end, 1), seal);
      ws.write(asio::buffer(seal.data(), m2.size));
      const char* fault = nullptr;
      t = hs.split(&fault);
      if (!t) die("split");
      n = read_frame();
      if (!t->open(noise::Bytes(frame_bytes(), n), plain).ok()) die("confirmation");
    }
    // The data frames: their plaintext size, or 0 for the end (marker, close, end of stream).
    auto next = [&]() -> std::size_t {
      beast::error_code ec;
      frame.clear();
      ws.read(frame, ec);
      if (ec) return 0;
      if (!t) return frame.size();
      auto o = t->open(noise::Bytes(frame_bytes(), frame.size()), plain);
      if (!o.ok()) die("a frame did not open");
      return o.size;
    };
    if (port == kSink) {
      std::uint64_t total = 0;
      while (auto n = next()) total += n;
      {
        std::lock_guard lock(g_sunk_mutex);
        g_sunk += total;
      }
      g_sunk_cv.notify_all();
    } else if (port == kSource) {
      std::vector<std::uint8_t> chunk(kChunk, 0x5a);
      for (std::uint64_t left = g_source_bytes; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        send(ws, t.get(), chunk.data(), n, seal);
        left -= n;
      }
      if (t) send(ws, t.get(), nullptr, 0, seal);
      while (next()) {
      }
    } else {
      // Reading and writing on threads of their own with a queue between them: an echo that
      // stopped reading while it writes would deadlock against a pump that, while it sends,
      // does not read.
      std::mutex m;
      std::condition_variable cv;
      std::deque<std::vector<std::uint8_t>> queue;
      bool done = false;
      std::thread writer([&] {
        name_thread("far-end");
        std::vector<std::uint8_t> wseal(noise::kMaxMessage);
        for (;;) {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return done || !queue.empty(); });
          if (queue.empty()) return;
          auto chunk = std::move(queue.front());
          queue.pop_front();
          lock.unlock();
          try {
            send(ws, t.get(), chunk.data(), chunk.size(), wseal);
          } catch (const std::exception&) {
            return;  // the client went; the reader sees it too
          }
        }
      });
      while (auto n = next()) {
        const std::uint8_t* data = t ? plain.data() : frame_bytes();
        {
          std::lock_guard lock(m);
          queue.emplace_back(data, data + n);
        }
        cv.notify_one();
      }
      {
        std::lock_guard lock(m);
        done = true;
      }
      cv.notify_one();
      writer.join();
    }
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  } catch (const std::exception&) {
    // a connection the client ended early
  }
}

std::uint16_t start_far_end(asio::io_context& ioc) {
  static tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::thread([] {
    for (;;) {
      tcp::socket s(acceptor.get_executor());
      acceptor.accept(s);
      std::thread(serve_one, std::move(s)).detach();
    }
  }).detach();
  return acceptor.local_endpoint().port();
}

// ---- the local side --------------------------------------------------------------------------

int connect_to(const tcp::endpoint& to, bool nodelay) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  int one = 1;
  if (nodelay) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void write_all(int fd, std::uint64_t total) {
  std::vector<char> buf(64 * 1024, 'a');
  while (total > 0) {
    auto n = ::write(fd, buf.data(), std::min<std::uint64_t>(total, buf.size()));
    if (n <= 0) die("write");
    total -= static_cast<std::uint64_t>(n);
  }
}

std::uint64_t read_all(int fd, std::uint64_t want) {
  std::vector<char> buf(256 * 1024);
  std::uint64_t got = 0;
  while (got < want) {
    auto n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  return got;
}

void wait_sunk(std::uint64_t target) {
  std::unique_lock lock(g_sunk_mutex);
  g_sunk_cv.wait(lock, [&] { return g_sunk >= target; });
}

struct Rates {
  double up = 0, down = 0, both = 0;
};

// MB/s host to guest, guest to host, and each direction while both run.
Rates throughput(const tcp::endpoint& sink, const tcp::endpoint& source, const tcp::endpoint& echo,
                 std::uint64_t bytes, const std::string& name) {
  Rates r;
  if (runs(name + "-up")) {
    std::uint64_t before;
    {
      std::lock_guard lock(g_sunk_mutex);
      before = g_sunk;
    }
    int fd = connect_to(sink, false);
    auto t0 = Clock::now();
    write_all(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    wait_sunk(before + bytes);
    r.up = static_cast<double>(bytes) / 1e6 / seconds_since(t0);
    ::close(fd);
  }
  if (runs(name + "-down")) {
    g_source_bytes = bytes;
    int fd = connect_to(source, false);
    auto t0 = Clock::now();
    if (read_all(fd, bytes) != bytes) die("the source stopped short");
    r.down = static_cast<double>(bytes) / 1e6 / seconds_since(t0);
    ::close(fd);
  }
  if (runs(name + "-both")) {
    int fd = connect_to(echo, false);
    auto t0 = Clock::now();
    auto write_side = [&] {
      name_thread("local");
      write_all(fd, bytes);
    };
    std::thread writer(write_side);
    if (read_all(fd, bytes) != bytes) die("the echo stopped short");
    writer.join();
    r.both = static_cast<double>(bytes) / 1e6 / seconds_since(t0);
    ::close(fd);
  }
  return r;
}

// ---- baselines -------------------------------------------------------------------------------

double evp_seal_rate(std::uint64_t bytes) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> key(32, 7), nonce(12, 0), in(kChunk, 1), out(kChunk + 16);
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  auto t0 = Clock::now();
  std::uint64_t counter = 0;
  for (std::uint64_t done = 0; done < bytes; done += kChunk) {
    std::memcpy(nonce.data() + 4, &counter, 8);
    ++counter;
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kChunk);
  }
  double rate = static_cast<double>(bytes) / 1e6 / seconds_since(t0);
  EVP_CIPHER_CTX_free(ctx);
  return rate;
}

// A loopback server that discards (one way) or echoes; its port.
std::uint16_t raw_server(bool echo) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) die("raw server");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread([fd, echo] {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c, echo] {
        name_thread("raw");
        std::vector<char> buf(256 * 1024);
        for (;;) {
          auto n = ::read(c, buf.data(), buf.size());
          if (n <= 0) break;
          if (echo && ::write(c, buf.data(), static_cast<std::size_t>(n)) != n) break;
        }
        ::close(c);
      }).detach();
    }
  }).detach();
  return ntohs(a.sin_port);
}

double raw_copy_rate(std::uint64_t bytes) {
  static const std::uint16_t port = raw_server(false);
  int fd = connect_to(tcp::endpoint(asio::ip::address_v4::loopback(), port), false);
  auto t0 = Clock::now();
  write_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  char c;
  while (::read(fd, &c, 1) > 0) {
  }  // the server's end: it has read everything
  double rate = static_cast<double>(bytes) / 1e6 / seconds_since(t0);
  ::close(fd);
  return rate;
}

// Connections per second: connect, one byte there and back, close.
double connection_rate(const tcp::endpoint& to, int count) {
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = connect_to(to, true);
    char c = 'x';
    if (::write(fd, &c, 1) != 1 || ::read(fd, &c, 1) != 1) die("a connection did not echo");
    ::close(fd);
  }
  return count / seconds_since(t0);
}

double round_trip_rate(const tcp::endpoint& to, bool nodelay, int count) {
  int fd = connect_to(to, nodelay);
  char c = 'x';
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (::write(fd, &c, 1) != 1 || ::read(fd, &c, 1) != 1) die("a round trip failed");
  }
  double rate = count / seconds_since(t0);
  ::close(fd);
  return rate;
}

// ---- tunnels -------------------------------------------------------------------------------

struct Started {
  std::shared_ptr<tunnel::TunnelHandle> handle;
  tcp::endpoint local;
};

Started start(std::uint16_t far_port, std::uint16_t mode, bool verified, bool nodelay = false) {
  auto rt = edges::shared_runtime();
  if (!rt) die(rt.error().text);
  auto target = std::make_shared<tunnel::TunnelTarget>();
  target->endpoint = "http://127.0.0.1:" + std::to_string(far_port);
  target->agent_token = "bench";
  target->guest_port = mode;
  if (verified) {
    auto vm = pub(kVmPrivate);
    auto identity = core::TunnelIdentity::from_base64(core::base64_encode(std::span<const std::uint8_t>(kHostSeed)),
                                                      core::base64_encode(std::span<const std::uint8_t>(vm)));
    if (!identity) die(identity.error().message());
    target->identity = *identity;
  }
  tunnel::TunnelConnectionTask task;
  if (nodelay) {
    task = [](tcp::socket local, std::shared_ptr<const tunnel::TunnelTarget> t) {
      boost::system::error_code ignored;
      local.set_option(tcp::no_delay(true), ignored);
      return tunnel::serve_tunnel_connection(std::move(local), std::move(t));
    };
  }
  auto bind = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto handle = tunnel::start_tunnel((*rt)->executor(), target, bind, std::nullopt, std::move(task));
  if (!handle) die(handle.error().message());
  return {*handle, (*handle)->local_address()};
}

void stop(Started& s) {
  auto rt = edges::shared_runtime();
  auto clock = std::make_shared<edges::RuntimeClock>();
  auto report = (*rt)->block_on(tunnel::TunnelHandle::stop(s.handle, std::nullopt, clock));
  if (!report || !*report) die("stop");
  if (!(*report)->ended.empty()) die("a benchmark connection did not end clean: " + (*report)->ended[0].detail);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 256;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::string(argv[i]) == "--only") g_only = argv[i + 1];
  }
  name_thread("local");
  const std::uint64_t bytes = mib << 20;
  asio::io_context far_ioc;
  const auto far = start_far_end(far_ioc);

  const double evp = evp_seal_rate(bytes);
  const double raw = raw_copy_rate(bytes);
  std::printf("baselines: ChaCha20-Poly1305 sealing of 32 KiB chunks %.0f MB/s on one core; raw loopback TCP copy "
              "%.0f MB/s\n",
              evp, raw);

  for (bool verified : {false, true}) {
    const char* name = verified ? "verified" : "plain";
    if (!runs_any(std::string(name) + "-") || g_only == std::string(name) + "-cps") continue;
    auto sink = start(far, kSink, verified), source = start(far, kSource, verified), echo = start(far, kEcho, verified);
    auto r = throughput(sink.local, source.local, echo.local, bytes, name);
    std::printf("%-8s host to guest %6.0f MB/s (%.2f of the raw copy", name, r.up, r.up / raw);
    if (verified) std::printf(", %.2f of sealing", r.up / evp);
    std::printf(")\n%-8s guest to host %6.0f MB/s (%.2f of the raw copy", name, r.down, r.down / raw);
    if (verified) std::printf(", %.2f of sealing", r.down / evp);
    std::printf(")\n%-8s both ways     %6.0f MB/s each way (%.2f of the raw copy", name, r.both, r.both / raw);
    if (verified) std::printf(", %.2f of sealing", r.both / evp);
    std::printf(")\n");
    stop(sink);
    stop(source);
    stop(echo);
  }

  const int connections = 300;
  const double raw_cps = runs_any("plain-cps") || runs_any("verified-cps")
                             ? connection_rate(tcp::endpoint(asio::ip::address_v4::loopback(), raw_server(true)), connections)
                             : 0;
  for (bool verified : {false, true}) {
    if (!runs(verified ? "verified-cps" : "plain-cps")) continue;
    auto echo = start(far, kEcho, verified);
    const double cps = connection_rate(echo.local, connections);
    std::printf("%-8s connections %6.0f /s (%.3f of raw loopback connections, %.0f /s)\n",
                verified ? "verified" : "plain", cps, cps / raw_cps, raw_cps);
    stop(echo);
  }

  const int trips = 2000;
  if (!runs("trips")) {
    std::fflush(stdout);
    std::_Exit(0);
  }
  auto as_left = start(far, kEcho, true, false);
  auto nodelay = start(far, kEcho, true, true);
  const double left = round_trip_rate(as_left.local, false, trips);
  const double set = round_trip_rate(nodelay.local, true, trips);
  std::printf("verified 1-byte round trips %.0f /s with the local sockets as they are, %.0f /s with TCP_NODELAY "
              "(%.2f)\n",
              left, set, set / left);
  stop(as_left);
  stop(nodelay);
  // The far end's and the baselines' threads block in accept() for good: leave without
  // running static destructors under them.
  std::fflush(stdout);
  std::_Exit(0);
}
