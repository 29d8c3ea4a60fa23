// Runs the release check or one release download against whatever TARNWICK_CONNECT_TO
// reaches, with a trusted root and a release repository of the caller's choosing, and prints
// the outcome as one JSON line.
//
//   {"op": "verify", "root": PATH, "repository": "owner/name", "tag": "v1.1.1",
//    "token": null, "release_dir": null}
//       {"ok": true, "verification": "attestation", "sha256": ..., "notes": [...]}
//       or {"ok": false, "message": ..., "notes": [...]}
//   {"op": "download", "url": URL, "cap": N, "token": null, "connect_ms": N, "request_ms": N}
//       {"ok": true, "size": N} or {"ok": false, "message": ..., "status": N or null}
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "edges/release/download.hpp"
#include "edges/release/sources.hpp"

namespace release = tarnwick::edges::release;
namespace provision = tarnwick::app::provision;
using nlohmann::json;

namespace {

std::optional<std::string> opt_text(const json& in, const char* key) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream out;
  out << f.rdbuf();
  return out.str();
}

release::DownloadSettings timeouts(const json& in) {
  release::DownloadSettings s;
  if (in.contains("connect_ms")) s.connect_timeout = std::chrono::milliseconds(in["connect_ms"].get<long>());
  if (in.contains("request_ms")) s.request_timeout = std::chrono::milliseconds(in["request_ms"].get<long>());
  return s;
}

json verify(const json& in) {
  release::FetchSetup setup;
  setup.config.repository = in.at("repository").get<std::string>();
  const std::string root = slurp(in.at("root").get<std::string>());
  setup.trust = [root] { return tarnwick::edges::sigstore::trust_material_from_json(root); };
  setup.download = timeouts(in);
  provision::ReleaseSettings settings{opt_text(in, "token"), opt_text(in, "release_dir")};
  json notes = json::array();
  auto progress = [&notes](const std::string& note) { notes.push_back(note); };
  const std::string destination = in.at("destination").get<std::string>();
  auto out = release::fetch_verified_release(settings, in.at("tag").get<std::string>(), destination, progress, setup);
  if (!out) return {{"ok", false}, {"message", out.error()}, {"notes", notes}};
  return {{"ok", true},
          {"verification", std::string(provision::name(out->verification))},
          {"sha256", out->sha256},
          {"notes", notes}};
}

json download(const json& in) {
  release::DownloadSettings s = timeouts(in);
  s.api_origin = provision::release_config().api_origin;
  auto out = release::download(in.at("url").get<std::string>(), opt_text(in, "token"), in.at("cap").get<std::uint64_t>(), s);
  if (out) return {{"ok", true}, {"size", out->size()}};
  json status = out.error().status ? json(*out.error().status) : json(nullptr);
  return {{"ok", false}, {"message", out.error().message}, {"status", status}};
}

}  // namespace

int main() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json in = json::parse(text);
  const std::string op = in.at("op").get<std::string>();
  json out = op == "verify" ? verify(in) : download(in);
  std::cout << out.dump() << "\n";
  return 0;
}
