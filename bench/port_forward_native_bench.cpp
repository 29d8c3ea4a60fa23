// A port forward against going direct, with native far ends and clients, so that the figures
// are the forward's own: the canned server and the clients are plain blocking C++ threads of
// this process, one per connection, that do no more than the protocol needs.
// - requests per second over 1 and 16 keep-alive connections (a GET answered "hello"), the
//   latency the forward adds per request on one connection, and the module's CPU per
//   forwarded request (the process's CPU time less the far end's and the clients' threads);
// - MB/s of one 64 MiB response body;
// - echo round trips per second of 64-byte messages over a switched (101) connection.
// The direct figure of each is the far end's own ceiling on this machine.
//
//   port_forward_native_bench [--seconds 3] [--only 1|16|big|echo]
// --only measures one figure, for a profiler.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "edges/clock/clock.hpp"
#include "edges/forward/serve.hpp"
#include "edges/runtime/shared_runtime.hpp"

namespace {

using namespace tarnwick;
namespace asio = boost::asio;
namespace forward = edges::forward;
using Clock = std::chrono::steady_clock;

// 64 MiB, that is 67,108,864 bytes, sent in a single response by the far end.
constexpr std::size_t kBig = 64u << 20;
// The body is exactly the 5 bytes of "hello", and the clients read exactly 5 body bytes after each
// head.
constexpr std::string_view kSmall = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello";
// After the far end sends this head, it echoes raw bytes until the client closes.
constexpr std::string_view kSwitch = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "port_forward_native_bench: %s\n", what.c_str());
  std::exit(1);
}

// CPU time of the far end's and the clients' threads, in nanoseconds.
std::atomic<std::int64_t> g_helper_cpu{0};

// Nanoseconds of CPU used by the calling thread; for example, 2 s and 500 ns give 2,000,000,500.
std::int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// User plus system CPU of the whole process, meaning all its threads: the module's, the far end's
// and the clients'.
double process_cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Counts the calling thread's CPU time as the helpers' when it ends.
struct HelperCpu {
  // The start is taken when the object is built, so each helper declares it first to cover all of
  // its work; the destructor adds the difference when the thread's scope ends.
  std::int64_t start = thread_cpu_ns();
  ~HelperCpu() { g_helper_cpu += thread_cpu_ns() - start; }
};

// Turns off Nagle's algorithm, so the small requests and answers leave at once instead of waiting
// to be coalesced; the result is ignored.
void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Loops over partial sends; MSG_NOSIGNAL makes a closed peer return an error rather than raise
// SIGPIPE; false on 0 or an error.
bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    auto w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Always the loopback address; a failed connect ends the process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) die("connect");
  no_delay(fd);
  return fd;
}

// Reads until a blank line; what follows it stays in `buf`. False at the end of the stream.
bool read_head(int fd, std::string& buf, std::string& head) {
  for (;;) {
    // The head's end is searched for in the whole buffer each time, and the head kept includes the
    // blank line (end + 4).
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      return true;
    }
    char chunk[4096];
    auto n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// ---- the far end ---------------------------------------------------------------------------

void serve_one(int fd) {
  // Declared first, so the CPU of this connection's thread counts as the helpers' when it returns.
  HelperCpu cpu;
  no_delay(fd);
  // Function-local statics are built once, on the first call, and shared by all connection
  // threads; C++ makes that first initialization thread-safe.
  static const std::string big_head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) + "\r\nContent-Type: application/octet-stream\r\n\r\n";
  static const std::string big(kBig, 'x');
  std::string buf, head;
  while (read_head(fd, buf, head)) {
    // The trailing space keeps a longer path such as "/bigger" from matching.
    if (head.starts_with("GET /big ")) {
      if (!send_all(fd, big_head.data(), big_head.size()) || !send_all(fd, big.data(), big.size())) break;
    } else if (head.starts_with("GET /echo ")) {
      if (!send_all(fd, kSwitch.data(), kSwitch.size())) break;
      // Bytes the client sent after the switch request's head were already read into buf, so they
      // are echoed before reading the socket again.
      if (!buf.empty() && !send_all(fd, buf.data(), buf.size())) break;
      char chunk[8192];
      for (;;) {
        auto n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0 || !send_all(fd, chunk, static_cast<std::size_t>(n))) break;
      }
      // The switched connection is never read as HTTP again; it closes when the echo loop ends.
      break;
    } else if (!send_all(fd, kSmall.data(), kSmall.size())) {
      break;
    }
  }
  ::close(fd);
}

// Binds to port 0 so the kernel picks a free port, which getsockname then reads back; returns it
// in host byte order.
std::uint16_t start_far_end() {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(lfd, 256) != 0) die("listen");
  socklen_t len = sizeof(a);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  // The accept loop and each connection's thread are detached and never joined; they live until
  // the process exits.
  std::thread([lfd] {
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread(serve_one, fd).detach();
    }
  }).detach();
  return ntohs(a.sin_port);
}

// ---- clients ---------------------------------------------------------------------------------

// Keep-alive GETs on `connections` connections for `seconds`: requests per second.
double requests_per_second(std::uint16_t port, const std::string& host, int connections, double seconds) {
  // Each client thread adds its own count once, at its end, so the atomic is not touched per
  // request.
  std::atomic<std::uint64_t> done{0};
  const auto stop = Clock::now() + std::chrono::duration<double>(seconds);
  const std::string request = "GET /bench HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    // Capturing by reference is sound here because every thread is joined before the function
    // returns.
    threads.emplace_back([&] {
      HelperCpu cpu;
      int fd = connect_to(port);
      std::string buf, head;
      std::uint64_t n = 0;
      while (Clock::now() < stop) {
        if (!send_all(fd, request.data(), request.size()) || !read_head(fd, buf, head)) die("a request failed");
        // Body bytes that arrived together with the head are already in buf and count toward the
        // 5.
        while (buf.size() < 5) {
          char chunk[256];
          auto got = ::recv(fd, chunk, sizeof(chunk), 0);
          if (got <= 0) die("a body ended early");
          buf.append(chunk, static_cast<std::size_t>(got));
        }
        buf.erase(0, 5);
        ++n;
      }
      ::close(fd);
      done += n;
    });
  }
  for (auto& t : threads) t.join();
  // Divides by the requested seconds, not the measured time, so the request in flight at the
  // deadline is counted in full.
  return static_cast<double>(done) / seconds;
}

double megabytes_per_second(std::uint16_t port, const std::string& host) {
  HelperCpu cpu;
  int fd = connect_to(port);
  const auto start = Clock::now();
  const std::string request = "GET /big HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  std::string buf, head;
  if (!send_all(fd, request.data(), request.size()) || !read_head(fd, buf, head)) die("the big request failed");
  // Bytes of the body that came in with the head are counted before the recv loop.
  std::size_t left = kBig - buf.size();
  std::vector<char> chunk(1 << 20);
  while (left > 0) {
    auto n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) die("the big body ended early");
    // The min keeps `left` from wrapping below zero if more bytes arrive than remain.
    left -= std::min(left, static_cast<std::size_t>(n));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  // Decimal megabytes; for example, 67,108,864 bytes in 0.05 s gives about 1342 MB/s.
  return static_cast<double>(kBig) / elapsed / 1e6;
}

double echoes_per_second(std::uint16_t port, const std::string& host, double seconds) {
  HelperCpu cpu;
  int fd = connect_to(port);
  const std::string request = "GET /echo HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
  std::string buf, head;
  if (!send_all(fd, request.data(), request.size()) || !read_head(fd, buf, head)) die("the switch failed");
  if (!head.starts_with("HTTP/1.1 101")) die("the switch was not answered with 101");
  const std::string message(64, 'm');
  std::uint64_t n = 0;
  const auto stop = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < stop) {
    if (!send_all(fd, message.data(), message.size())) die("an echo failed");
    // Waits for the whole 64-byte echo before sending again, so exactly one message is in flight.
    while (buf.size() < message.size()) {
      char chunk[256];
      auto got = ::recv(fd, chunk, sizeof(chunk), 0);
      if (got <= 0) die("the echo ended early");
      buf.append(chunk, static_cast<std::size_t>(got));
    }
    buf.erase(0, message.size());
    ++n;
  }
  ::close(fd);
  return static_cast<double>(n) / seconds;
}

// The module's CPU seconds while `run` runs: the process's, less the helper threads'.
template <class F>
double module_cpu(F&& run) {
  const double before = process_cpu_seconds();
  const auto helpers = g_helper_cpu.load();
  run();
  // Process CPU growth less the helper CPU added meanwhile; for example, 0.9 s of process CPU and
  // 600,000,000 ns of helper CPU leave 0.3 s for the module.
  return process_cpu_seconds() - before - static_cast<double>(g_helper_cpu.load() - helpers) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3.0;
  std::string only;
  // A flag counts only when a value follows it; other arguments are ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::strtod(argv[i + 1], nullptr);
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }
  auto wanted = [&](const std::string& name) { return only.empty() || only == name; };
  const auto far = start_far_end();
  const std::string direct_host = "127.0.0.1:" + std::to_string(far);

  auto rt = edges::shared_runtime();
  if (!rt) die(rt.error().text);
  forward::PortForwardOptions options;
  // The forward targets the far end's port on the direct host.
  options.guest_port = far;
  // Port 0 lets the kernel choose; the forward's actual port is read from local_address below.
  options.bind = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto handle = forward::start_port_forward((*rt)->executor(), forward::ForwardTarget{"http://" + direct_host, nullptr},
                                            options);
  if (!handle) die(handle.error().message());
  const auto fwd_port = (*handle)->local_address().port();
  const std::string fwd_host = "127.0.0.1:" + std::to_string(fwd_port);

  // Half a second through the forward whose rate is discarded, before any figure is taken.
  requests_per_second(fwd_port, fwd_host, 1, 0.5);  // warm-up
  for (int connections : {1, 16}) {
    // The connection counts match --only values "1" and "16".
    if (!wanted(std::to_string(connections))) continue;
    const double d = requests_per_second(far, direct_host, connections, seconds);
    double f = 0;
    const double cpu = module_cpu([&] { f = requests_per_second(fwd_port, fwd_host, connections, seconds); });
    std::printf("%2d keep-alive connection(s): direct %.0f requests/s, forward %.0f requests/s, ratio %.2f; "
                "module CPU %.1f us per request",
                connections, d, f, f / d, cpu / (f * seconds) * 1e6);
    // Difference of per-request times; for example, direct 50,000/s (20 us) and forward 40,000/s
    // (25 us) give 5.0 us.
    if (connections == 1) std::printf("; the forward adds %.1f us per request", (1 / f - 1 / d) * 1e6);
    std::printf("\n");
  }
  if (wanted("big")) {
    const double d = megabytes_per_second(far, direct_host);
    double f = 0;
    const double cpu = module_cpu([&] { f = megabytes_per_second(fwd_port, fwd_host); });
    std::printf("64 MiB body: direct %.0f MB/s, forward %.0f MB/s, ratio %.2f; module CPU %.1f ms\n", d, f, f / d,
                cpu * 1e3);
  }
  if (wanted("echo")) {
    const double d = echoes_per_second(far, direct_host, seconds);
    double f = 0;
    const double cpu = module_cpu([&] { f = echoes_per_second(fwd_port, fwd_host, seconds); });
    std::printf("switched echo: direct %.0f round trips/s, forward %.0f round trips/s, ratio %.2f; module CPU %.1f us "
                "per round trip; the forward adds %.1f us per round trip\n",
                d, f, f / d, cpu / (f * seconds) * 1e6, (1 / f - 1 / d) * 1e6);
  }

  auto clock = std::make_shared<edges::RuntimeClock>();
  // Stops the forward with a 5-second TimeSpan and blocks on the runtime until it is done.
  auto report = (*rt)->block_on(forward::PortForwardHandle::stop(*handle, core::TimeSpan{5, 0}, clock));
  if (!report || !*report) die("the forward did not stop cleanly");
  // Any connection left in `ended` counts as a failed benchmark, and its detail is printed.
  if (!(*report)->ended.empty()) die("a benchmark connection did not end clean: " + (*report)->ended[0].detail);
  return 0;
}
