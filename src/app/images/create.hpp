// The one operation that sends CreateRozuzedImage: local guards first, the build's own log
// stream and idempotency token, the body, the call, the created image.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/control/transport.hpp"
#include "app/images/build_request.hpp"
#include "app/images/image.hpp"

namespace tarnwick::app {

// The prefix, "/", and 16 lower-case hex digits of 8 fresh random bytes.
core::Result<std::string> resolve_log_stream(std::string_view prefix, const EntropyPort& entropy);

// The CreateRozuzedImage body for a checked request, with its resolved stream and token.
core::Result<std::string> create_image_body(const ImageBuildRequest& request, const ControlPlaneClient& control,
                                            const std::optional<std::string>& log_stream,
                                            const std::string& client_token);

// Creates the image; does not wait for the build. A fresh token and stream suffix per call;
// the same body on every transport retry within it.
boost::asio::awaitable<core::Result<Image>> create_image(ClientPtr control, ImageBuildRequest request);

}  // namespace tarnwick::app
