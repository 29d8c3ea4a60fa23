// One local request of a port forward: checked, re-sent to the guest port through the
// endpoint proxy with its credential, and answered with the guest's response, a local
// explanation of a refusal, or a switch of protocols.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/session/token_cache.hpp"
#include "edges/forward/exchange.hpp"
#include "edges/forward/http_server.hpp"
#include "edges/http/client.hpp"

namespace tarnwick::edges::forward {

// What a connection lends the relay of each of its requests; touched on the connection's
// strand only, but for the event channel and the upgrade slot, which have locks of their own.
struct RelayContext {
  ForwardSettings settings;
  std::shared_ptr<app::ProxyTokenCache> token_cache;  // none on a direct session
  std::shared_ptr<http::Client> client;
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<UpgradeSlot> upgrade_slot;
  bool responded = false;  // set whenever a response was returned; never reset
  // A direct session's last request target and the URL it made: a keep-alive client asks
  // for the same target again and again.
  std::string last_target;
  std::string last_url;
};

// The whole road of one request (Host check, body, credential, URL, headers, the guest's
// answer). A response of any status sets `responded`; an error (a failed mint, a URL that
// cannot be addressed, a failed send, no head within the response timeout, a 101 that did
// not switch) goes back to the connection server, which ends the connection with it.
boost::asio::awaitable<core::Result<LocalResponse>> relay_request(LocalRequest request,
                                                                  std::shared_ptr<RelayContext> context);

}  // namespace tarnwick::edges::forward
