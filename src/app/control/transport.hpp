// The control context of one region and the descriptors of one control-plane exchange.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/ports/clock.hpp"
#include "app/ports/entropy.hpp"
#include "app/ports/services.hpp"
#include "core/error.hpp"
#include "core/region.hpp"
#include "core/service_model.hpp"

namespace tarnwick::app {

enum class Method : std::uint8_t { Get = 0, Post = 1, Patch = 2, Delete = 3 };

// "GET", "POST", "PATCH" or "DELETE".
std::string_view method_name(Method m) noexcept;

struct ControlRequest {
  std::string path;                 // path and query, beginning with "/"
  std::optional<std::string> body;  // JSON; absent for GET and DELETE
  std::string_view operation;       // the service's name for it; a static text
  Method method = Method::Get;

  // A POST whose body is "{}" (suspend and resume).
  static ControlRequest post_empty(std::string path, std::string_view operation);
};

struct ControlResponse {
  std::string body;
  std::optional<std::string> error_type;  // from "x-amzn-errortype", cut to the bare name
  std::uint16_t status = 0;
  // The secrets of the identity that signed the request: a service may quote the request
  // back, so every message that quotes this answer masks them.
  std::vector<std::string> secrets{};
};

// The signed control-plane transport. Both operations may run concurrently.
class ControlTransport {
 public:
  virtual ~ControlTransport() = default;
  // One signed attempt: the response whatever its status, or an error when none came.
  virtual boost::asio::awaitable<core::Result<ControlResponse>> send(ControlRequest request) = 0;
  // Asks the credentials provider once.
  virtual boost::asio::awaitable<core::Result<void>> check_credentials() = 0;
};

// The control context of one region; immutable once built and shared by counted reference.
struct ControlPlaneClient {
  core::Region region;
  std::shared_ptr<ControlTransport> transport;
  std::shared_ptr<ClockPort> clock;
  std::shared_ptr<EntropyPort> entropy;
  std::shared_ptr<SystemPort> system;
  std::uint16_t agent_port = core::kDefaultAgentPort;
};

using ClientPtr = std::shared_ptr<const ControlPlaneClient>;

// The error type a "x-amzn-errortype" value names: the part before the first ":", of that
// the part after the first "#", trimmed; nothing when the value is not valid UTF-8.
std::optional<std::string> cut_error_type(std::string_view header_value);

}  // namespace tarnwick::app
