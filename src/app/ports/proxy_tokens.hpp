// What a daemon session mints endpoint-proxy credentials through.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace tarnwick::app {

// Header name to value; the values are credentials.
using ProxyHeaders = std::map<std::string, std::string>;

class ProxyTokenSource {
 public:
  virtual ~ProxyTokenSource() = default;
  // Headers of a token that allows the session's own proxy port alone.
  virtual boost::asio::awaitable<core::Result<ProxyHeaders>> mint_agent() = 0;
  // Headers of a token that allows exactly `ports`, in that order.
  virtual boost::asio::awaitable<core::Result<ProxyHeaders>> mint_ports(std::vector<std::uint16_t> ports) = 0;
};

}  // namespace tarnwick::app
