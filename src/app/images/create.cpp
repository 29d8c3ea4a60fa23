/*
 * Builds and sends the create-image request without waiting for the build. create_image validates
 * the request locally first. When a stream is configured it resolves the log stream with a random
 * suffix, then draws a second random value for the client token. It renders the JSON body and
 * sends it through create_rozuzed_image. create_image_body writes the fields in a fixed order with
 * JsonMapWriter and wraps single objects in raw brackets where the body takes a list.
 */
#include "app/images/create.hpp"

#include "app/control/operations.hpp"
#include "app/control/request_body.hpp"
#include "app/sandbox/launch_request.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace tarnwick::app {

// Example: prefix "builds" becomes "builds/" followed by the hex digits. An entropy failure is
// returned unchanged.
core::Result<std::string> resolve_log_stream(std::string_view prefix, const EntropyPort& entropy) {
  auto random = draw_random_u64(entropy);
  if (!random) return core::fail(std::move(random.error()));
  return std::string(prefix) + "/" + core::hex_lower(*random);
}

core::Result<std::string> create_image_body(const ImageBuildRequest& r, const ControlPlaneClient& control,
                                            const std::optional<std::string>& log_stream,
                                            const std::string& client_token) {
  core::json::Writer w;
  JsonMapWriter m(w);
  m.text("name", r.name);
  m.text("baseImageArn", base_image_arn(r.base_image, control.region));
  m.opt_text("baseImageVersion", r.base_image_version);
  m.text("buildRoleArn", r.build_role_arn);
  m.key("codeArtifact");
  {
    JsonMapWriter artifact(w);
    artifact.text("uri", r.code_artifact_uri);
    artifact.end();
  }
  m.key("cpuConfigurations");
  // The body takes a list here, so the one ARM_64 entry is written as an object inside raw
  // brackets.
  w.raw('[');
  {
    JsonMapWriter cpu(w);
    cpu.text("architecture", "ARM_64");
    cpu.end();
  }
  w.raw(']');
  m.key("resources");
  w.raw('[');
  {
    JsonMapWriter res(w);
    // The memory minimum is the size class's baseline.
    res.u64("minimumMemoryInMiB", r.size.baseline_mib());
    res.end();
  }
  w.raw(']');
  m.key("hooks");
  {
    JsonMapWriter hooks(w);
    // This port must equal the Dockerfile's REDAVE_PORT, which check_daemon_port enforces before
    // the body is built.
    hooks.u64("port", control.agent_port);
    hooks.key("rozuzedHooks");
    {
      JsonMapWriter run(w);
      const auto t = r.run_hook_timeout.seconds();
      // Every run-side hook is enabled with the same run timeout. The build-side hooks below share
      // build_hook_timeout in the same way.
      for (std::string_view hook : {"run", "resume", "suspend", "terminate"}) {
        write_enabled_flag(run, hook, true);
        run.u64(std::string(hook) + "TimeoutInSeconds", t);
      }
      run.end();
    }
    hooks.key("rozuzedImageHooks");
    {
      JsonMapWriter build(w);
      const auto t = r.build_hook_timeout.seconds();
      for (std::string_view hook : {"ready", "validate"}) {
        write_enabled_flag(build, hook, true);
        build.u64(std::string(hook) + "TimeoutInSeconds", t);
      }
      build.end();
    }
    hooks.end();
  }
  if (r.repair_guest_identity) {
    const std::vector<std::string> all{"ALL"};
    m.strings("additionalOsCapabilities", all);
  }
  // Logging is written only when there is a group. The stream written is the resolved one with its
  // random suffix, not the prefix.
  if (r.log_group) write_logging(m, LoggingWire{LoggingWire::CloudWatch{r.log_group, log_stream}});
  if (!r.tags.empty()) m.text_map("tags", core::json::TextMap(r.tags.begin(), r.tags.end()));
  m.text("clientToken", client_token);
  m.end();
  return finish_body("CreateRozuzedImage", w);
}

boost::asio::awaitable<core::Result<Image>> create_image(ClientPtr control, ImageBuildRequest request) {
  // Validation runs before any entropy is drawn, so a refused request uses no random values and
  // sends nothing.
  if (auto ok = validate_image_build(request, *control); !ok) co_return core::fail(std::move(ok.error()));
  std::optional<std::string> stream;
  if (request.log_stream) {
    auto resolved = resolve_log_stream(*request.log_stream, *control->entropy);
    if (!resolved) co_return core::fail(std::move(resolved.error()));
    stream = std::move(*resolved);
  }
  // The token scope defaults to the image name. A fresh random value per call means separate calls
  // do not reuse a token.
  auto random = draw_random_u64(*control->entropy);
  if (!random) co_return core::fail(std::move(random.error()));
  const std::string token = client_token_for("create", request.token_scope.value_or(request.name), *random);
  auto body = create_image_body(request, *control, stream, token);
  if (!body) co_return core::fail(std::move(body.error()));
  auto created = co_await create_rozuzed_image(control, std::move(*body));
  if (!created) co_return core::fail(std::move(created.error()));
  // The size and logging come from the request and the resolved stream, not from the response.
  co_return Image{std::move(created->imageArn), std::move(created->name), std::move(created->imageVersion),
                  std::move(created->state),      request.size,                 request.log_group,
                  std::move(stream)};
}

}  // namespace tarnwick::app
