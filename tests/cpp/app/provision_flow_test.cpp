// The provisioning flow over an in-memory port: what it answers from the cache, how it
// installs a proven fetch, and what it leaves behind when a fetch cannot be trusted.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "app/provision/provide.hpp"
#include "core/sha256.hpp"

namespace tarnwick::app::provision {
namespace {

namespace fs = std::filesystem;

// Returned by the port's config() on every call; fetch ignores it, since fetch is faked.
const ReleaseConfig kConfig{"https://github.com", "https://api.github.com", "owner/redave"};
// A 64-byte image that the port serves and proves by default; the x86 case below differs from it
// in a single byte.
const std::string kElf = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(11, '\0') + "\xb7" +
                         std::string(45, '\0');
// The provision helper passes "/state" as the state directory; the versioned directory under it
// holds both the entry and its sidecar.
const std::string kDir = "/state/redave/v" + std::string(kDefaultVersion);
const std::string kEntry = kDir + "/redave";
const std::string kSidecar = kDir + "/redave.verified.json";

// Files in a map; the fetch writes `served` to its destination and reports `proven` as the
// digest it verified.
struct MemoryPort final : ProvisionPort {
  // Mutable because every port method is const; keyed by path string, so paths() lists them in
  // sorted order.
  mutable std::map<std::string, std::string> files;
  mutable std::vector<std::string> fetches;
  // served and proven agree by default, so an unchanged port gives a fetch that can be trusted;
  // each refusal case breaks exactly one of them.
  std::string served = kElf;
  std::string proven = core::sha256_hex(kElf);

  std::optional<std::string> env(std::string_view) const override { return std::nullopt; }
  bool exists(const fs::path& path) const override { return files.contains(path.string()); }
  std::expected<std::string, int> read(const fs::path& path) const override {
    auto it = files.find(path.string());
    // A missing file reads as ENOENT, and io_text renders any code as "errno N".
    if (it == files.end()) return std::unexpected(ENOENT);
    return it->second;
  }
  std::expected<void, int> write(const fs::path& path, std::string_view bytes) const override {
    files[path.string()] = std::string(bytes);
    return {};
  }
  std::expected<void, int> remove(const fs::path& path) const override {
    if (files.erase(path.string()) == 0) return std::unexpected(ENOENT);
    return {};
  }
  std::expected<void, int> rename(const fs::path& from, const fs::path& to) const override {
    auto it = files.find(from.string());
    if (it == files.end()) return std::unexpected(ENOENT);
    // Rename overwrites any existing destination and then drops the source key.
    files[to.string()] = std::move(it->second);
    files.erase(from.string());
    return {};
  }
  std::optional<std::string> create_directories(const fs::path&) const override { return std::nullopt; }
  std::string io_text(int error) const override { return "errno " + std::to_string(error); }
  fs::path canonical_key(const fs::path& dir) const override { return dir; }
  // The flow uses this value in the temporary download name, giving ".redave.partial-7".
  long process_id() const override { return 7; }
  const ReleaseConfig& config() const override { return kConfig; }
  // Records each destination, writes served there, and always claims an attestation over proven,
  // whatever bytes were written.
  TextResult<FetchedAsset> fetch(const ReleaseSettings&, const std::string&,
                                 const fs::path& destination) const override {
    fetches.push_back(destination.string());
    files[destination.string()] = served;
    return FetchedAsset{RedaveVerification::attestation, proven};
  }
};

core::Result<ProvisionedRedave> provision(const MemoryPort& port) {
  return provision_redave(port, std::nullopt, std::string("/state"), std::nullopt);
}

// Because std::map is ordered, the entry sorts before its sidecar, whose name extends the entry
// path.
std::vector<std::string> paths(const MemoryPort& port) {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : port.files) out.push_back(path);
  return out;
}

// An entry whose sidecar digest matches its bytes is reported as cached, with the verification
// kind read from the sidecar, and no fetch happens.
TEST(ProvisionFlow, AnEntryItsSidecarProvesIsAnsweredWithoutAFetch) {
  MemoryPort port;
  const std::string digest = core::sha256_hex(kElf);
  port.files[kEntry] = kElf;
  port.files[kSidecar] = sidecar_text(digest, RedaveVerification::checksum, kDefaultVersion);
  auto out = provision(port);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->source, RedaveSourceKind::cache);
  EXPECT_EQ(out->verification, RedaveVerification::checksum);
  EXPECT_EQ(out->path, kEntry);
  EXPECT_EQ(out->sha256, digest);
  EXPECT_TRUE(port.fetches.empty());
}

// A stale entry with no sidecar forces a fetch into a temporary file in the same directory.
// Afterwards only the entry and a sidecar recording attestation remain, so the temporary was
// renamed or removed.
TEST(ProvisionFlow, AProvenFetchIsInstalledWithItsSidecarAndNoTemporaryLeft) {
  MemoryPort port;
  port.files[kEntry] = "a stale entry without a sidecar";
  auto out = provision(port);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->source, RedaveSourceKind::fetched);
  EXPECT_EQ(out->data, kElf);
  EXPECT_EQ(port.fetches, std::vector<std::string>{kDir + "/.redave.partial-7"});
  EXPECT_EQ(paths(port), (std::vector<std::string>{kEntry, kSidecar}));
  EXPECT_EQ(port.files[kEntry], kElf);
  EXPECT_EQ(port.files[kSidecar], sidecar_text(core::sha256_hex(kElf), RedaveVerification::attestation,
                                               kDefaultVersion));
}

// The bytes installed must be the bytes that were proven: anything else, or a daemon for
// another machine, is refused and nothing is installed.
TEST(ProvisionFlow, AFetchThatCannotBeTrustedInstallsNothing) {
  struct Case {
    const char* name;
    std::string served;
    const char* refusal;
  };
  const std::string x86 = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(11, '\0') + ">" +
                          std::string(45, '\0');
  const std::vector<Case> cases = {
      {"other bytes than proven", "other bytes", "the bytes read back are not the bytes that were verified"},
      {"another machine", x86, "not aarch64"},
  };
  for (const Case& c : cases) {
    MemoryPort port;
    port.served = c.served;
    // For the x86 case, proven is set to match what is served, so only the machine check can
    // refuse it; the first case keeps kElf's digest against different bytes.
    if (c.served == x86) port.proven = core::sha256_hex(x86);
    auto out = provision(port);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind(), core::ErrorKind::Precondition) << c.name;
    EXPECT_NE(out.error().message().find(c.refusal), std::string::npos) << c.name << ": " << out.error().message();
    // Even the temporary download must be gone, so the port's map is empty after a refusal.
    EXPECT_TRUE(port.files.empty()) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::app::provision
