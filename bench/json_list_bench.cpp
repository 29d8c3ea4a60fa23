// Reads a 1 MiB ListRozuzedImageVersions answer with the client's reader (straight into the
// typed page) and parses the same bytes with nlohmann-json's DOM parser, in the same run,
// and reports the throughput of each and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/control/transport.hpp"
#include "app/control/wire_records.hpp"
#include "core/json/writer.hpp"

namespace {

using namespace tarnwick;

// A page of image versions with every member present, like a busy account's listing.
std::string list_answer(std::size_t target_bytes) {
  // The loop tests the buffer size only between whole items, so the body goes a little past
  // target_bytes; a target already below the page prefix's size yields an empty items array.
  core::json::Writer w;
  core::json::JsonMapWriter page(w);
  page.key("items");
  // The items array is opened and closed with raw bytes and its commas are written by hand, one
  // before every item but the first.
  w.raw('[');
  for (std::size_t i = 0; w.text().size() < target_bytes; ++i) {
    if (i) w.raw(',');
    core::json::JsonMapWriter v(w);
    v.text("baseImageArn", "arn:aws:lambda:us-east-1:123456789012:rozuzed-image/al2023-1");
    v.text("buildRoleArn", "arn:aws:iam::123456789012:role/tarnwick-build");
    v.key("codeArtifact");
    {
      core::json::JsonMapWriter c(w);
      c.text("uri", fmt::format("s3://tarnwick-artifacts-123456789012/images/app-{}/artifact.zip", i));
      c.end();
    }
    v.text("imageArn", fmt::format("arn:aws:lambda:us-east-1:123456789012:rozuzed-image/app-{}", i));
    // Versions cycle through 1.0 to 17.0; for example, i = 20 gives 20 % 17 + 1 = 4, so "4.0".
    v.text("imageVersion", fmt::format("{}.0", i % 17 + 1));
    // Items 0, 5, 10 and so on are FAILED, and items 0, 3, 6 and so on (next line) are INACTIVE,
    // so the values vary across the page.
    v.text("state", i % 5 ? "CREATED" : "FAILED");
    v.text("status", i % 3 ? "ACTIVE" : "INACTIVE");
    v.key("createdAt");
    w.f64(1757412345.25 + static_cast<double>(i));
    v.text("baseImageVersion", "1.0");
    // Carries an escaped quote, a newline, a tab and non-ASCII UTF-8 bytes, so both parsers run
    // their escape and multibyte paths.
    v.text("description", "a build of the project with its \"locked\" dependencies\n\tand caf\xc3\xa9 assets");
    v.key("resources");
    w.raw('[');
    {
      core::json::JsonMapWriter r(w);
      r.u64("minimumMemoryInMiB", 2048);
      r.end();
    }
    w.raw(']');
    v.strings("egressNetworkConnectors", std::vector<std::string>{"arn:aws:lambda:us-east-1:123456789012:conn/a"});
    v.text_map("environmentVariables", core::json::TextMap{{"PATH", "/usr/bin"}, {"LANG", "C.UTF-8"}});
    v.key("updatedAt");
    w.f64(1757419999.5);
    // i * 7919 in 16 zero-padded hex digits; for example, i = 2 gives 15838, written as
    // 0000000000003dde.
    v.text_map("tags", core::json::TextMap{{"team", "sandbox"}, {"recipe", fmt::format("{:016x}", i * 7919)}});
    v.end();
  }
  w.raw(']');
  page.text("nextToken", "eyJvZmZzZXQiOjEwMDB9");
  page.end();
  return w.take();
}

// Returns the fastest of `rounds` runs of f; the 1e9 start is replaced by the first run, and with
// rounds <= 0 it is returned as is.
template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or non-positive argument makes atoi's result at most 0, which is raised to 1
  // round.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const std::string body = list_answer(1 << 20);
  const double mib = static_cast<double>(body.size()) / (1 << 20);
  // Built once outside the timed lambdas, so only reading the body is measured.
  const app::ControlResponse answer{body, std::nullopt, 200};

  std::size_t items = 0;
  double ours = best_seconds(rounds, [&] {
    auto page = app::ListImageVersionsResponseWire::read("ListRozuzedImageVersions", answer);
    if (!page) {
      std::fprintf(stderr, "%s\n", page.error().message().c_str());
      std::exit(1);
    }
    items = page->items.size();
  });

  std::size_t dom_items = 0;
  double dom = best_seconds(rounds, [&] {
    try {
      auto doc = nlohmann::json::parse(body);
      dom_items = doc["items"].size();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::exit(1);
    }
  });
  // Matching item counts show that both parsers read the same page; a mismatch means the timings
  // are not comparable.
  if (items != dom_items) {
    std::fprintf(stderr, "item counts differ: %zu and %zu\n", items, dom_items);
    return 1;
  }

  fmt::print("body: {} bytes, {} items, best of {} rounds\n", body.size(), items, rounds);
  fmt::print("tarnwick reader into the typed page: {:8.3f} ms  {:7.1f} MiB/s\n", ours * 1e3, mib / ours);
  fmt::print("nlohmann-json DOM parse:             {:8.3f} ms  {:7.1f} MiB/s\n", dom * 1e3, mib / dom);
  // Above 1 means the typed reader was faster; for example, 8 ms against 2 ms gives 4.00.
  fmt::print("ratio (nlohmann time / tarnwick time): {:.2f}\n", dom / ours);
  return 0;
}
