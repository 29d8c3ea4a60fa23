// Joins a switched local connection with the guest's upgraded stream, byte for byte.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "edges/http/client.hpp"

namespace tarnwick::edges::forward {

inline constexpr std::size_t kSpliceBuffer = 8192;

// Copies both ways at once, each direction through its own 8,192-byte buffer; `leftover`
// (what the local client sent behind its switching request) reaches the guest first. A
// direction that reaches its end shuts down the writing side of its destination while the
// other goes on; the splice ends when both have. No deadline. An I/O error on either side
// ends it at once: Unexpected "the upgraded connection ended abnormally: {}". Both streams
// are closed when it returns.
boost::asio::awaitable<core::Result<void>> splice(boost::asio::ip::tcp::socket local, std::string leftover,
                                                  std::unique_ptr<http::Upgraded> guest);

}  // namespace tarnwick::edges::forward
