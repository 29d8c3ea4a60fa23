// Runs the attestation check on the offline Sigstore fixtures for the Python tests and the
// benchmark.
//
//   sigstore_verify CASES_JSON
//       one line per case: "<name>\tok" or "<name>\tfail\t<text>"
//   sigstore_verify --bench ROUNDS ROOT BUNDLE ARTIFACT IDENTITY ISSUER PREDICATE_TYPE
//       verifies the bundle ROUNDS times (the root read once) and prints the mean seconds
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "edges/sigstore/json_tree.hpp"
#include "edges/sigstore/verifier.hpp"

namespace sig = tarnwick::edges::sigstore;

namespace {

// Any unreadable file ends the whole process with status 2, the same status as a usage or manifest
// error, so one missing fixture stops every remaining case instead of failing just that case.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int run_cases(const std::filesystem::path& manifest_path) {
  // Fixture paths in the manifest are resolved against the manifest's own directory, not the
  // working directory.
  auto dir = manifest_path.parent_path();
  auto manifest = sig::parse_json(slurp(manifest_path));
  const sig::JsonValue* cases = manifest ? manifest->find("cases") : nullptr;
  if (cases == nullptr) {
    std::fprintf(stderr, "%s has no cases\n", manifest_path.c_str());
    return 2;
  }
  for (const sig::JsonValue& c : cases->items) {
    auto field = [&](const char* key) { return c.find(key)->text; };
    auto trust = sig::trust_material_from_json(slurp(dir / field("root")));
    std::string artifact = slurp(dir / field("artifact"));
    sig::AttestationPolicy policy{field("identity"), field("issuer"), field("predicate_type")};
    // If the root does not parse, its error becomes this case's result, so the case prints "fail"
    // with the root's message and the loop moves on to the next case.
    auto result = trust ? sig::verify_attestation_bundle(*trust, slurp(dir / field("bundle")), sig::view(artifact), policy)
                        : tarnwick::core::Result<void>(std::unexpected(trust.error()));
    if (result) {
      std::printf("%s\tok\n", field("name").c_str());
    } else {
      std::printf("%s\tfail\t%s\n", field("name").c_str(), result.error().message().c_str());
    }
  }
  // The exit status is 0 even when some cases fail; the caller reads the per-case lines for the
  // outcome.
  return 0;
}

int run_bench(char** argv) {
  // A ROUNDS value that is not a number parses as 0, which the check below rejects.
  long rounds = std::strtol(argv[0], nullptr, 10);
  auto trust = sig::trust_material_from_json(slurp(argv[1]));
  if (!trust || rounds <= 0) {
    std::fprintf(stderr, "bad root or rounds\n");
    return 2;
  }
  std::string bundle = slurp(argv[2]);
  std::string artifact = slurp(argv[3]);
  sig::AttestationPolicy policy{argv[4], argv[5], argv[6]};
  // The timer starts only after every file is read and parsed, so only verification is measured:
  // for example, 2.5 s over 1000 rounds prints 0.002500000.
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < rounds; ++i) {
    if (!sig::verify_attestation_bundle(*trust, bundle, sig::view(artifact), policy)) {
      std::fprintf(stderr, "the bundle does not verify\n");
      return 1;
    }
  }
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  std::printf("%.9f\n", spent.count() / static_cast<double>(rounds));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return run_cases(argv[1]);
  // Nine arguments are the program name, "--bench" and seven values; passing argv + 2 puts ROUNDS
  // at index 0 for run_bench.
  if (argc == 9 && std::string(argv[1]) == "--bench") return run_bench(argv + 2);
  std::fprintf(stderr, "usage: sigstore_verify CASES_JSON | --bench ROUNDS ROOT BUNDLE ARTIFACT IDENTITY ISSUER PREDICATE_TYPE\n");
  return 2;
}
