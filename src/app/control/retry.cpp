/*
 * Carries every control-plane request to its answer. send_control_request sends a copy of the
 * request on each attempt and returns the first 2xx response; classify_service_error turns any
 * other status into one Error. Only Retryable errors are retried, with delays from a RetryPolicy
 * seeded per call and slept on the client's clock. is_not_found recognizes the 404 error by the
 * message prefix that classify_service_error writes, so the two formats must change together.
 */
#include "app/control/retry.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "app/control/service_error_wire.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"

namespace tarnwick::app {

namespace {

// SplitMix64: fast, non-cryptographic; only spreads retries apart.
std::uint64_t splitmix(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

constexpr std::string_view kValidationText =
    "ValidationException — the service refused a value. Every constraint the pinned service model states on a "
    "member this client sends is checked locally before the call — min as well as max, pattern, and enum, "
    "because nothing else validates a request here: this client signs and sends its requests with its own "
    "SigV4 signer and HTTP client, so no AWS SDK's client-side validation ever applies to them. So reaching this "
    "status means a constraint this client does not yet check, and closing it is a guard in "
    "crates/tarnwick-app/src/control plus a line in tools/check-model-drift.";

}  // namespace

std::string_view method_name(Method m) noexcept {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  // Reached only for a value outside the four enumerators, such as a byte cast to Method, and
  // falls back to GET.
  return "GET";
}

ControlRequest ControlRequest::post_empty(std::string path, std::string_view operation) {
  return ControlRequest{std::move(path), std::string("{}"), operation, Method::Post};
}

// Example: "ns#ThrottlingException:more" is cut at the first ':' to "ns#ThrottlingException", then
// after the '#' to "ThrottlingException". Without a ':' the whole value is kept, and a '#' after
// the ':' is ignored.
std::optional<std::string> cut_error_type(std::string_view value) {
  // A value that lossy UTF-8 conversion would alter is not valid UTF-8 and names no type.
  if (core::utf8_lossy(value) != value) return std::nullopt;
  auto name = value.substr(0, value.find(':'));
  if (auto hash = name.find('#'); hash != std::string_view::npos) name = name.substr(hash + 1);
  return std::string(core::trim_ascii(name));
}

RetryPolicy RetryPolicy::seeded(const ControlPlaneClient& client) {
  std::uint64_t seed = 0;
  if (client.entropy) {
    std::array<std::uint8_t, 8> bytes{};
    if (client.entropy->fill(bytes)) std::memcpy(&seed, bytes.data(), sizeof seed);
  }
  // A seed still zero after the entropy step (no entropy port, a failed fill, or zero bytes) falls
  // back to elapsed clock time.
  if (seed == 0 && client.clock) seed = static_cast<std::uint64_t>(client.clock->elapsed().to_chrono().count());
  return RetryPolicy(seed);
}

double RetryPolicy::next_unit() noexcept {
  // The top 53 bits of the next output, scaled by 2^-53, fit a double's mantissa exactly, giving a
  // value in [0, 1) that never rounds up to 1.
  return static_cast<double>(splitmix(state_) >> 11) * 0x1.0p-53;
}

std::optional<std::chrono::nanoseconds> RetryPolicy::next_delay() noexcept {
  // With five retries the base never reaches the 20 s ceiling. The delays before jitter are 200,
  // 400, 800, 1600 and 3200 ms, and the sixth call returns nothing.
  if (retries_ >= kMaxRetries) return std::nullopt;
  ++retries_;
  auto d = base_;
  // The base grows only while below the ceiling, and is then clamped to it.
  if (base_ < kCeiling) base_ = std::min<std::chrono::nanoseconds>(base_ * 2, kCeiling);
  d = std::min<std::chrono::nanoseconds>(d, kCeiling);
  // Jitter adds d times r, so each delay lies in [d, 2d); for example, d = 400 ms and r = 0.5 give
  // 600 ms.
  auto jitter = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * next_unit()));
  return d + jitter;
}

core::Error classify_service_error(std::string_view operation, const ControlResponse& response) {
  auto wire = ServiceErrorWire::read(response.body);
  std::string message =
      wire.message ? core::redact_secrets(core::trim_ascii(*wire.message), response.secrets) : std::string();
  const auto status = response.status;
  core::ErrorKind kind = core::ErrorKind::Platform;
  std::string explanation;
  // The header is checked before the status, so a throttling error is retryable whatever status
  // carries it.
  if (response.error_type && *response.error_type == "ThrottlingException") {
    kind = core::ErrorKind::Retryable;
    explanation = fmt::format(
        "ThrottlingException, named by the x-amzn-ErrorType header on an HTTP {} — retry the identical request.",
        status);
  } else if (status == 400) {
    explanation = std::string(kValidationText);
  } else if (status == 402) {
    explanation = "ServiceQuotaExceededException — an account limit, not a request defect.";
  } else if (status == 403) {
    kind = core::ErrorKind::Credentials;
    explanation = message.empty()
                      ? "AccessDeniedException with an empty or null message field. Measured 2026-08-07: this is the "
                        "signature of a region that does not carry RorozODu, and it is indistinguishable from a "
                        "genuine IAM denial except that a real denial names the principal and the action "
                        "(docs/PLATFORM.md, 'Calling an unpriced region returns AccessDeniedException with a null "
                        "message'). Check the region before the policy."
                      : "AccessDeniedException, with a message — so this is a genuine denial rather than the "
                        "null-message region trap.";
  } else if (status == 404) {
    explanation = "ResourceNotFoundException — the image or RozuzED does not exist.";
  } else if (status == 409) {
    explanation =
        "ConflictException — the resource is in a state that forbids this call. An image in CREATING refuses "
        "deletion, which is why teardown retries.";
  } else if (status == 429) {
    kind = core::ErrorKind::Retryable;
    explanation = "ThrottlingException — retry the identical request.";
  } else if (status >= 500) {
    kind = core::ErrorKind::Retryable;
    explanation = "InternalServerException — a service fault, retry the identical request.";
  } else {
    explanation =
        "an unmodeled status: the service model declares 400, 402, 403, 404, 409, 429, and 500 for these "
        "operations.";
  }
  std::string said =
      message.empty() ? std::string("the service sent no message") : "the service said " + core::quoted(message);
  // is_not_found matches the prefix of this text, so this wording cannot change without updating
  // that check.
  return core::Error::make(kind, fmt::format("{} failed with HTTP {}: {}. {}", operation, status, said, explanation));
}

bool is_not_found(const core::Error& error, std::string_view operation) {
  if (error.kind() != core::ErrorKind::Platform) return false;
  const auto prefix = fmt::format("{} failed with HTTP 404:", operation);
  return error.message().starts_with(prefix);
}

boost::asio::awaitable<core::Result<ControlResponse>> send_control_request(ClientPtr client, ControlRequest request) {
  auto policy = RetryPolicy::seeded(*client);
  for (;;) {
    // send takes its request by value, so each attempt gets a copy and the original stays for the
    // next retry and for the operation name.
    ControlRequest copy = request;
    auto answer = co_await client->transport->send(std::move(copy));
    std::optional<core::Error> error;
    if (answer) {
      if (answer->status >= 200 && answer->status <= 299) co_return std::move(*answer);
      error.emplace(classify_service_error(request.operation, *answer));
    } else {
      error.emplace(std::move(answer.error()));
    }
    // A failed send with no response is retried only if its own error is Retryable. Otherwise, and
    // once the policy is spent, the last error is returned after at most six attempts.
    if (error->kind() != core::ErrorKind::Retryable) co_return core::fail(std::move(*error));
    auto delay = policy.next_delay();
    if (!delay) co_return core::fail(std::move(*error));
    // The delay splits into whole seconds and leftover nanoseconds; for example, 1,234,567,890 ns
    // becomes {1, 234567890}.
    auto span = core::TimeSpan{static_cast<std::uint64_t>(delay->count() / 1'000'000'000),
                               static_cast<std::uint32_t>(delay->count() % 1'000'000'000)};
    co_await client->clock->sleep(span);
  }
}

}  // namespace tarnwick::app
