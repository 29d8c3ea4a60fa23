// Waiting out an image build: ready, failed (with the causes the service stated and where the
// logs are), wedged (a build never scheduled), or past the deadline.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/control/transport.hpp"
#include "app/control/wire_records.hpp"
#include "app/images/image.hpp"

namespace tarnwick::app {

struct BuildWaitSettings {
  core::TimeSpan timeout{2700, 0};
  core::TimeSpan poll_interval{15, 0};
  core::TimeSpan wedge_threshold{240, 0};
  domain::SizeClass size = domain::SizeClass::default_class();
};

// "{id} {state} ({reason})", or "{id} {state}" without a reason.
std::string format_label_with_detail(const RozuzedImageBuildSummaryWire& build);
// "{id} {state} (chipset generation {g})", " \u2014 {reason}" when given, then the snapshot sizes.
std::string describe_image_build(const GetImageBuildResponseWire& build);

// Every listed build of a version, or nothing when any page fails (the error dropped).
boost::asio::awaitable<std::optional<std::vector<RozuzedImageBuildSummaryWire>>> list_builds_or_none(
    ClientPtr control, std::string image, std::string version);
// The first item of the first versions page, or nothing on any failure.
boost::asio::awaitable<std::optional<RozuzedImageVersionSummaryWire>> first_image_version(ClientPtr control,
                                                                                         std::string image);
// The Platform error of a failed build, naming what the service stated; never anything else.
boost::asio::awaitable<core::Error> explain_build_failure(ClientPtr control, GetRozuzedImageResponseWire summary);

Image image_from_summary(const GetRozuzedImageResponseWire& summary, domain::SizeClass size);

boost::asio::awaitable<core::Result<Image>> wait_for_image_build(ClientPtr control, std::string identifier,
                                                                 BuildWaitSettings settings);

}  // namespace tarnwick::app
