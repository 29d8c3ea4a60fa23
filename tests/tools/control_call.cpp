// Test-only: runs one control-plane, S3 or STS call on the shared runtime against whatever
// the environment reaches (the stand-ins, through TARNWICK_CONNECT_TO and SSL_CERT_FILE) and
// prints the outcome as one JSON line.
//
//   echo '{"op": "get", "id": "rz-1"}' | control_call
//
// Input members: op, region (default us-east-1) and the call's own arguments. Output:
// {"ok": true, "value": ...} or {"ok": false, "kind": ..., "wire_kind": ..., "message": ...}.
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "app/control/lifecycle.hpp"
#include "app/control/operations.hpp"
#include "app/control/proxy_token.hpp"
#include "app/control/retry.hpp"
#include "edges/control/signed_transport.hpp"
#include "edges/control/system_adapters.hpp"
#include "edges/runtime/shared_runtime.hpp"
#include "tool_support.hpp"

namespace {

using namespace tarnwick;
using nlohmann::json;
namespace asio = boost::asio;
using tools::error_json;

// Turns an empty optional into JSON null, so optional fields still appear as keys in the printed
// value instead of being dropped.
template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// Flattens a Rozuzed into snake_case keys; started_at is printed as a number of seconds via
// as_seconds, or null when it is unset.
json to_json(const app::Rozuzed& r) {
  json out = {{"id", r.id},         {"state", r.state},
              {"endpoint", r.endpoint}, {"image_arn", r.image_arn},
              {"image_version", r.image_version}, {"state_reason", opt(r.state_reason)}};
  out["started_at"] = r.started_at ? json(r.started_at->as_seconds()) : json(nullptr);
  return out;
}
// Each wire overload keeps only a few identifying fields of its type, so tests compare a reduced
// view of the response rather than every member.
json to_json(const app::RozuzedItemWire& i) { return {{"id", i.rozuzedId}, {"state", i.state}}; }
json to_json(const app::RozuzedImageSummaryWire& i) { return {{"arn", i.imageArn}, {"name", i.name}, {"state", i.state}}; }
json to_json(const app::RozuzedImageVersionSummaryWire& v) {
  return {{"version", v.imageVersion}, {"state", v.state}, {"status", v.status}};
}
json to_json(const app::RozuzedImageBuildSummaryWire& b) { return {{"build_id", b.buildId}, {"state", b.buildState}}; }
json to_json(const app::ManagedRozuzedImageVersionWire& v) { return {{"arn", v.imageArn}, {"version", v.imageVersion}}; }
json to_json(const app::GetRozuzedImageResponseWire& i) { return {{"arn", i.imageArn}, {"name", i.name}, {"state", i.state}}; }
json to_json(const app::DeleteImageResponseWire& d) { return {{"image", d.imageIdentifier}, {"state", d.state}}; }
json to_json(const app::CreateRozuzedImageResponseWire& c) {
  return {{"arn", c.imageArn}, {"name", c.name}, {"state", c.state}, {"version", c.imageVersion}};
}
json to_json(const app::GetImageBuildResponseWire& b) { return {{"build_id", b.buildId}, {"state", b.buildState}}; }
// Only each item's imageArn is kept, giving a flat array of strings; next_token is null when the
// response has no nextToken.
json to_json(const app::ListManagedImagesResponseWire& m) {
  json items = json::array();
  for (const auto& i : m.items) items.push_back(i.imageArn);
  return {{"items", items}, {"next_token", opt(m.nextToken)}};
}
json to_json(const app::ControlResponse& r) {
  return {{"status", r.status}, {"body", r.body}, {"error_type", opt(r.error_type)}};
}
// Defers to the json library's own conversion for ProxyHeaders; the mint op prints through the
// same conversion.
json to_json(const app::ProxyHeaders& h) { return json(h); }
// Pass-through that lets finish and the vector overload print results that are plain strings or
// vectors of strings.
json to_json(const std::string& s) { return s; }
// Element conversion is an unqualified dependent call, so the element overloads it needs are the
// ones declared above this template.
template <class T>
json to_json(const std::vector<T>& items) {
  json out = json::array();
  for (const auto& i : items) out.push_back(to_json(i));
  return out;
}

// Every op except mint and the unknown-op reply ends here: an error becomes error_json, a
// Result<void> reports value null, and any other result goes through the matching to_json
// overload.
template <class T>
json finish(core::Result<T>&& r) {
  if (!r) return error_json(r.error());
  if constexpr (std::is_void_v<T>) {
    return {{"ok", true}, {"value", nullptr}};
  } else {
    return {{"ok", true}, {"value", to_json(*r)}};
  }
}

// A missing key and an explicit null both give nullopt; a present value that is not a string makes
// get throw.
std::optional<std::string> opt_text(const json& in, const char* key) {
  if (!in.contains(key) || in[key].is_null()) return std::nullopt;
  return in[key].get<std::string>();
}

core::TimeSpan seconds(const json& v) {
  auto s = v.get<double>();
  return core::TimeSpan{static_cast<std::uint64_t>(s), static_cast<std::uint32_t>((s - static_cast<std::uint64_t>(s)) * 1e9)};
}

// Any name not matched here, such as PUT or a lowercase method, is sent as Get.
app::Method method_of(const std::string& m) {
  if (m == "POST") return app::Method::Post;
  if (m == "PATCH") return app::Method::Patch;
  if (m == "DELETE") return app::Method::Delete;
  return app::Method::Get;
}

// Operation names must outlive the request; the tool keeps the one it was given.
std::string g_operation;

// region defaults to us-east-1. put_object and caller_identity load AWS services through
// SystemAdapters and return before a control context is built; every other op builds that context
// first and fails early if it cannot.
asio::awaitable<json> run(json in) {
  const std::string op = in.at("op");
  auto region = core::Region::unlisted(in.value("region", std::string("us-east-1")));
  if (op == "put_object" || op == "caller_identity") {
    edges::SystemAdapters system;
    auto services = co_await system.load_aws_config(region);
    if (!services) co_return error_json(services.error());
    if (op == "caller_identity") co_return finish(co_await (*services)->caller_identity());
    // The body is moved into a shared const string, the form upload_artifact takes.
    std::string bucket = in.at("bucket"), key = in.at("key"), body = in.at("body");
    auto shared = std::make_shared<const std::string>(std::move(body));
    co_return finish(co_await (*services)->upload_artifact(bucket, key, std::move(shared)));
  }
  auto built = co_await edges::build_control_context(region);
  if (!built) co_return error_json(built.error());
  app::ClientPtr client = *built;
  if (op == "check_credentials") co_return finish(co_await client->transport->check_credentials());
  if (op == "send") {
    g_operation = in.at("operation").get<std::string>();
    // body may be absent or null, in which case it is sent as nullopt, and method defaults to GET
    // when the input omits it.
    app::ControlRequest request{in.at("path").get<std::string>(), opt_text(in, "body"), g_operation,
                                method_of(in.value("method", std::string("GET")))};
    co_return finish(co_await app::send_control_request(client, std::move(request)));
  }
  if (op == "get") co_return finish(co_await app::get_rozuzed(client, in.at("id")));
  if (op == "suspend") co_return finish(co_await app::suspend_rozuzed(client, in.at("id")));
  if (op == "resume") co_return finish(co_await app::resume_rozuzed(client, in.at("id")));
  if (op == "terminate") co_return finish(co_await app::terminate_rozuzed(client, in.at("id")));
  if (op == "run") co_return finish(co_await app::run_rozuzed(client, in.at("body")));
  if (op == "wait") {
    // fail_on defaults to an empty list; timeout and poll are given in seconds, may be fractional,
    // and are converted with seconds().
    std::vector<std::string> wanted = in.at("wanted"), fail_on = in.value("fail_on", std::vector<std::string>{});
    auto timeout = seconds(in.at("timeout"));
    auto poll = seconds(in.at("poll"));
    co_return finish(co_await app::wait_for_state(client, in.at("id"), wanted, fail_on, timeout, poll));
  }
  if (op == "list_rorozodu") {
    auto image = opt_text(in, "image");
    auto version = opt_text(in, "version");
    co_return finish(co_await app::list_rorozodu(client, image, version));
  }
  if (op == "list_images") co_return finish(co_await app::list_rozuzed_images(client, opt_text(in, "name_filter")));
  if (op == "get_image") co_return finish(co_await app::get_rozuzed_image(client, in.at("image")));
  if (op == "delete_image") co_return finish(co_await app::delete_rozuzed_image(client, in.at("image")));
  if (op == "create_image") co_return finish(co_await app::create_rozuzed_image(client, in.at("body")));
  if (op == "list_versions") co_return finish(co_await app::list_rozuzed_image_versions(client, in.at("image")));
  if (op == "update_version") {
    // The status string is parsed before any request, so an unknown status returns an error
    // without contacting the service.
    auto status = core::image_version_status::parse(in.at("status").get<std::string>());
    if (!status) co_return error_json(status.error());
    co_return finish(co_await app::update_rozuzed_image_version(client, in.at("image"), in.at("version"), *status));
  }
  if (op == "delete_version")
    co_return finish(co_await app::delete_rozuzed_image_version(client, in.at("image"), in.at("version")));
  if (op == "list_builds")
    co_return finish(co_await app::list_rozuzed_image_builds(client, in.at("image"), in.at("version")));
  if (op == "get_build")
    co_return finish(co_await app::get_rozuzed_image_build(client, in.at("image"), in.at("version"), in.at("build_id")));
  if (op == "list_managed") co_return finish(co_await app::list_managed_rozuzed_images(client));
  if (op == "list_managed_versions")
    co_return finish(co_await app::list_managed_rozuzed_image_versions(client, in.at("arn")));
  // Each entry with a port member becomes one port, one with a range member becomes that range,
  // and anything else allows all ports; port is checked first, so an entry with both is treated as
  // a single port. For example {"range": [8000, 8100]} becomes Range{8000, 8100}.
  if (op == "mint") {
    std::vector<app::AllowedPort> entries;
    for (const auto& e : in.at("entries")) {
      if (e.contains("port")) {
        entries.push_back(app::AllowedPort{app::AllowedPort::Port{e["port"].get<std::uint16_t>()}});
      } else if (e.contains("range")) {
        entries.push_back(
            app::AllowedPort{app::AllowedPort::Range{e["range"][0].get<std::uint16_t>(), e["range"][1].get<std::uint16_t>()}});
      } else {
        entries.push_back(app::AllowedPort{app::AllowedPort::AllPorts{}});
      }
    }
    auto token = co_await app::create_auth_token(client, in.at("id"), std::move(entries));
    if (!token) co_return error_json(token.error());
    // Skips finish because the value printed is the headers minted from the token, not the token
    // itself.
    co_return json{{"ok", true}, {"value", app::mint_proxy_headers(*token)}};
  }
  // Both ops share one ControlTokenSource built from the id and this client; mint_ports
  // additionally reads a ports array.
  if (op == "mint_agent" || op == "mint_ports") {
    app::ControlTokenSource source(in.at("id"), client);
    if (op == "mint_agent") co_return finish(co_await source.mint_agent());
    std::vector<std::uint16_t> ports = in.at("ports");
    co_return finish(co_await source.mint_ports(ports));
  }
  // Unknown ops reply with kind Tool and name the op in the message.
  co_return json{{"ok", false}, {"kind", "Tool"}, {"message", "unknown op " + op}};
}

}  // namespace

// The whole program is run_tool_main given the run coroutine.
int main() { return tarnwick::tools::run_tool_main(run); }
