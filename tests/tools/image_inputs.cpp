// Test-only: runs the image-build inputs on given files and prints one JSON line, for the
// Python tests (zipfile, Info-ZIP, hashlib, the dockerfile parser) and the benchmark.
//
//   echo '{"op": "pack", "context_dir": "...", "out": "a.zip", ...}' | image_inputs
//
// op "pack": detection (project_dir), collection (context_dir, ceiling), digests and the
//   artifact; inputs binary_path, dockerfile (absent: the default one), prefix, out, request
//   members (base_image_version, log_group, log_stream, size_mib, run_hook, build_hook,
//   repair_guest_identity, inherit_workdir, tags), zip64_offset and zip64_count (lowered
//   field limits), repeat (pack this many times, for timing).
// op "default_dockerfile": port, workdir, ecosystem.
// op "readers": dockerfiles (a list); what the Dockerfile readers make of each.
// Output: {"ok": true, ...} or {"ok": false, "kind": ..., "message": ...}.
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "app/images/artifact.hpp"
#include "app/images/digest.hpp"
#include "app/images/dockerfile_rules.hpp"
#include "app/images/stanza.hpp"
#include "edges/files/build_inputs.hpp"

namespace {

using namespace tarnwick;
using nlohmann::json;

// The failure line has the same shape as every op's error output: ok false, the kind's name, and
// the message.
json error_json(const core::Error& e) {
  return {{"ok", false}, {"kind", std::string(core::name(e.kind()))}, {"message", e.message()}};
}

// An empty optional becomes JSON null, and a present one becomes its value.
template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// An absent key and a null value both give nullopt. A non-string value throws from get().
std::optional<std::string> opt_text(const json& in, const char* key) {
  if (!in.contains(key) || in[key].is_null()) return std::nullopt;
  return in[key].get<std::string>();
}

// The steady clock is used, so wall-clock jumps do not distort the timings.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The name defaults to "img". The artifact location and role are fixed placeholder strings.
// Optional members are set only when their key is present, so everything else keeps make()'s
// defaults.
app::ImageBuildRequest request_from(const json& in, std::string binary) {
  auto r = app::ImageBuildRequest::make(in.value("name", "img"), std::move(binary), "s3://bkt/key", "arn");
  r.base_image_version = opt_text(in, "base_image_version");
  r.log_group = opt_text(in, "log_group");
  r.log_stream = opt_text(in, "log_stream");
  r.dockerfile = opt_text(in, "dockerfile");
  // The factory results are dereferenced directly, so the input must be a value they accept.
  if (in.contains("size_mib")) r.size = *domain::SizeClass::from_baseline_mib(in["size_mib"].get<std::uint32_t>());
  if (in.contains("run_hook")) r.run_hook_timeout = *core::RunHookTimeout::make(in["run_hook"].get<std::uint32_t>());
  if (in.contains("build_hook")) {
    r.build_hook_timeout = *core::BuildHookTimeout::make(in["build_hook"].get<std::uint32_t>());
  }
  // Both switches default to false.
  r.repair_guest_identity = in.value("repair_guest_identity", false);
  r.inherit_workdir = in.value("inherit_workdir", false);
  if (in.contains("tags")) {
    // Tags are copied key by key. A non-string tag value throws.
    for (auto& [k, v] : in["tags"].items()) r.tags[k] = v.get<std::string>();
  }
  return r;
}

json pack(const json& in) {
  std::string binary;
  // Without "binary_path" the binary stays empty. A file that cannot be opened also reads as
  // empty.
  if (auto path = opt_text(in, "binary_path")) {
    std::ifstream f(*path, std::ios::binary);
    binary.assign(std::istreambuf_iterator<char>(f), {});
  }
  // The "collect" timing covers ecosystem detection and context collection, but not reading the
  // binary.
  const auto t0 = std::chrono::steady_clock::now();
  auto project = edges::files::detect_ecosystem(opt_text(in, "project_dir"));
  if (!project) return error_json(project.error());
  std::optional<app::BuildContext> context;
  if (auto dir = opt_text(in, "context_dir")) {
    edges::files::ContextOptions options;
    // The file-size ceiling defaults to the library's kContextCeiling unless the input lowers or
    // raises it.
    options.ceiling = in.value("ceiling", edges::files::kContextCeiling);
    auto got = edges::files::collect_build_context(*dir, options);
    if (!got) return error_json(got.error());
    context = std::move(*got);
  }
  const double collect_s = seconds_since(t0);
  auto request = request_from(in, std::move(binary));
  request.project_files = *project;
  // project_files is set before the Dockerfile is resolved, so the default Dockerfile can follow
  // the detected ecosystem. The port defaults to 9000.
  const std::string dockerfile = app::resolve_dockerfile(in.value("port", 9000), request);
  // No detected project gives a null files pointer, and no "context_dir" gives an empty entry
  // span. Both feed the digest and the zip alike.
  const app::ProjectFiles* files = request.project_files ? &*request.project_files : nullptr;
  const std::span<const app::ContextEntry> entries =
      context ? std::span<const app::ContextEntry>(context->entries) : std::span<const app::ContextEntry>();

  const auto t1 = std::chrono::steady_clock::now();
  // Only the context digest is timed. The recipe digest then folds that digest together with the
  // request's members.
  const auto cd = app::context_digest(request.binary, dockerfile, files, entries);
  const double digest_s = seconds_since(t1);
  const auto rd = app::recipe_digest(cd, request);
  // The prefix defaults to "task". The image name derives from the recipe digest, so any request
  // member change alters it.
  auto name = app::derive_image_name(in.value("prefix", "task"), rd);
  if (!name) return error_json(name.error());

  core::zip::FieldLimits limits;
  // These limits default to FieldLimits' own values. Lowering them lets small test inputs cross
  // the zip64 thresholds.
  limits.offset = in.value("zip64_offset", limits.offset);
  limits.count = in.value("zip64_count", limits.count);
  const auto t2 = std::chrono::steady_clock::now();
  core::Result<std::string> zip = std::string();
  // Each repeat rebuilds the whole zip, and only the last result is kept. A repeat of 0 leaves the
  // empty string, which reports zip_size 0.
  for (int i = 0; i < in.value("repeat", 1); ++i) zip = app::build_artifact_zip(request.binary, dockerfile, files, entries, limits);
  const double zip_s = seconds_since(t2);
  if (!zip) return error_json(zip.error());
  // The zip file is written only after a successful build, and only when "out" is given.
  if (auto out = opt_text(in, "out")) std::ofstream(*out, std::ios::binary) << *zip;

  json names = json::array();
  for (const auto& e : entries) names.push_back(e.name);
  // "ecosystem" is null without detected project files. "warnings" is an empty array without a
  // collected context.
  return {{"ok", true},
          {"ecosystem", files ? json(files->ecosystem) : json(nullptr)},
          {"entries", names},
          {"warnings", context ? json(context->warnings) : json::array()},
          {"dockerfile", dockerfile},
          {"context_digest", cd},
          {"recipe_digest", rd},
          {"image_name", *name},
          {"zip_size", zip->size()},
          {"seconds", {{"collect", collect_s}, {"digest", digest_s}, {"zip", zip_s}}}};
}

// The readers' results are converted to std::string before they go into JSON. The empty-exec flags
// are false when the instruction is absent.
json readers_of(const std::string& text) {
  auto entry = app::last_instruction_argument(text, "ENTRYPOINT");
  auto cmd = app::last_instruction_argument(text, "CMD");
  return {{"from", opt(app::find_from_instruction(text).transform([](auto v) { return std::string(v); }))},
          {"entrypoint", opt(entry.transform([](auto v) { return std::string(v); }))},
          {"cmd", opt(cmd.transform([](auto v) { return std::string(v); }))},
          {"entrypoint_empty_exec", entry && app::is_empty_exec_form(*entry)},
          {"cmd_empty_exec", cmd && app::is_empty_exec_form(*cmd)}};
}

json readers(const json& in) {
  json results = json::array();
  // Results keep input order, and a non-string element throws.
  for (const auto& text : in.at("dockerfiles")) results.push_back(readers_of(text.get<std::string>()));
  return {{"ok", true}, {"results", results}};
}

}  // namespace

// The whole of stdin is parsed as one JSON document rather than line by line.
int main() {
  std::string text(std::istreambuf_iterator<char>(std::cin), {});
  json in = json::parse(text);
  const std::string op = in.at("op");
  json out;
  if (op == "pack") {
    out = pack(in);
  } else if (op == "default_dockerfile") {
    // "ecosystem" is read as a small unsigned number. Absent or null means no ecosystem is passed.
    std::optional<std::uint8_t> eco;
    if (in.contains("ecosystem") && !in["ecosystem"].is_null()) eco = in["ecosystem"].get<std::uint8_t>();
    const auto workdir = opt_text(in, "workdir");
    out = {{"ok", true},
           {"dockerfile", app::default_dockerfile(in.value("port", 9000), workdir, core::BaseImage::default_al2023(),
                                                  eco)}};
  } else if (op == "readers") {
    out = readers(in);
  } else {
    // Unlike the library errors, an unknown op's line has no "kind" member.
    out = {{"ok", false}, {"message", "unknown op " + op}};
  }
  // Exactly one line is printed and the exit status is 0, whether the op succeeded or not.
  std::cout << out.dump() << "\n";
  return 0;
}
