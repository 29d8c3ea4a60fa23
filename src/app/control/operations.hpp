// The control-plane operations: one request each (or one per page), sent through
// send_control_request and read by the answer's record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/control/transport.hpp"
#include "app/control/wire_records.hpp"
#include "core/error.hpp"
#include "core/states.hpp"
#include "core/time_span.hpp"

namespace tarnwick::app {

template <class T>
using Op = boost::asio::awaitable<core::Result<T>>;

// The client's record of one RozuzED as RunRozuzed or GetRozuzed last described it.
struct Rozuzed {
  std::string id;
  std::string state;
  std::string endpoint;
  std::string image_arn;
  std::string image_version;
  std::optional<std::string> state_reason;
  std::optional<IdlePolicy> idle_policy;
  std::optional<std::uint32_t> maximum_duration_seconds;
  std::optional<core::TimeSpan> started_at;  // since the Unix epoch
  std::optional<core::TimeSpan> terminated_at;
};

// Never fails: a timestamp that is negative or out of range becomes absent.
Rozuzed rozuzed_record_from_wire(RozuzedResponseWire wire);
// Float seconds since the epoch as a point, rounded to the nanosecond; absent when negative,
// not finite or too large.
std::optional<core::TimeSpan> timestamp_from_wire(double seconds);

// RunRozuzed with a body written by the launch request.
Op<Rozuzed> run_rozuzed(ClientPtr client, std::string body);
// ListRorozodu, every page: each VM once, at its first position, with its last content.
Op<std::vector<RozuzedItemWire>> list_rorozodu(ClientPtr client, std::optional<std::string> image_identifier,
                                               std::optional<std::string> image_version);
Op<CreateRozuzedImageResponseWire> create_rozuzed_image(ClientPtr client, std::string body);
Op<GetRozuzedImageResponseWire> get_rozuzed_image(ClientPtr client, std::string image);
Op<std::vector<RozuzedImageSummaryWire>> list_rozuzed_images(ClientPtr client, std::optional<std::string> name_filter);
// The first listed image named exactly `name`, reading pages only until it is found; nothing
// when the listing ends without one.
Op<std::optional<RozuzedImageSummaryWire>> find_image_by_name(ClientPtr client, std::string name);
Op<DeleteImageResponseWire> delete_rozuzed_image(ClientPtr client, std::string image);
Op<std::vector<RozuzedImageVersionSummaryWire>> list_rozuzed_image_versions(ClientPtr client, std::string image);
Op<RozuzedImageVersionSummaryWire> update_rozuzed_image_version(ClientPtr client, std::string image,
                                                                std::string version, core::ImageVersionStatus status);
Op<void> delete_rozuzed_image_version(ClientPtr client, std::string image, std::string version);
Op<std::vector<RozuzedImageBuildSummaryWire>> list_rozuzed_image_builds(ClientPtr client, std::string image,
                                                                        std::string version);
Op<GetImageBuildResponseWire> get_rozuzed_image_build(ClientPtr client, std::string image, std::string version,
                                                      std::string build_id);
Op<ListManagedImagesResponseWire> list_managed_rozuzed_images(ClientPtr client);
Op<std::vector<ManagedRozuzedImageVersionWire>> list_managed_rozuzed_image_versions(ClientPtr client,
                                                                                    std::string base_image_arn);

// The Platform error of a page whose nextToken is the one its request just sent.
core::Error repeated_token_error(std::string_view operation, std::string_view token);

}  // namespace tarnwick::app
