// The HTTP side of a guest-daemon session, and the request and answer records every daemon
// call is described in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/shared_bytes.hpp"
#include "core/time_span.hpp"

namespace tarnwick::app {

// Header fields in sending order; a repeated name is sent repeatedly.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
// Response headers: names in lower case, values decoded lossily; a repeated name keeps
// its last value.
using ResponseHeaders = std::map<std::string, std::string>;

struct DaemonRequest {
  std::string method;  // "GET", "POST" or "PUT"
  std::string path;    // begins with "/", query included
  HeaderPairs headers;  // sent after the credential headers, in this order
  core::SharedBytes body;  // empty: no body is sent; read in place, never copied
  // This request's bound; absent means the session's request timeout.
  std::optional<core::TimeSpan> timeout;

  // No headers, no body, no timeout of its own.
  DaemonRequest(std::string_view method_text, std::string path_text) : method(method_text), path(std::move(path_text)) {}
};

// A collected answer.
struct DaemonResponse {
  std::uint16_t status = 0;
  ResponseHeaders headers;
  std::string body;
};

// A response body pulled chunk by chunk; after an error or the end it answers the end
// forever. Belongs to one reader at a time; dropping it closes the response.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  // The next chunk, an error, or nothing at the end.
  virtual boost::asio::awaitable<core::Result<std::optional<std::string>>> next() = 0;
};

struct StreamingResponse {
  std::uint16_t status = 0;
  ResponseHeaders headers;
  // The body of a non-2xx answer (capped); empty for a 2xx one.
  std::string body_prefix;
  // Live after a 2xx answer, already ended otherwise.
  std::unique_ptr<ChunkStream> chunks;
};

// Shared by every copy of a session; requests may run concurrently.
class DaemonBackend {
 public:
  virtual ~DaemonBackend() = default;
  // Sends the request and collects the whole answer, whatever its status.
  virtual boost::asio::awaitable<core::Result<DaemonResponse>> send(DaemonRequest request) = 0;
  // Sends the request without a whole-request bound; a 2xx body is handed over as a stream
  // that fails once it stays silent for `idle`.
  virtual boost::asio::awaitable<core::Result<StreamingResponse>> open_stream(DaemonRequest request,
                                                                               core::TimeSpan idle) = 0;
  // A resumed VM answers on a new endpoint: later requests go there. A backend bound to no
  // address of its own ignores it.
  virtual void retarget(std::string_view /*endpoint*/) {}
};

}  // namespace tarnwick::app
