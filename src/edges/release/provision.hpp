// The system as provisioning's port: the process environment, the file system and the proven
// download of a release.
#pragma once

#include "app/ports/provision.hpp"
#include "edges/release/sources.hpp"

namespace tarnwick::edges::release {

// All methods are const, and the only state is setup_, which nothing changes after construction.
class SystemProvision final : public provision::ProvisionPort {
 public:
  // A default FetchSetup uses the build's release_config, sigstore::load_trust_material and the
  // default download timeouts.
  explicit SystemProvision(FetchSetup setup = {}) : setup_(std::move(setup)) {}
  std::optional<std::string> env(std::string_view name) const override;
  bool exists(const std::filesystem::path& path) const override;
  std::expected<std::string, int> read(const std::filesystem::path& path) const override;
  std::expected<void, int> write(const std::filesystem::path& path, std::string_view bytes) const override;
  std::expected<void, int> remove(const std::filesystem::path& path) const override;
  std::expected<void, int> rename(const std::filesystem::path& from, const std::filesystem::path& to) const override;
  std::optional<std::string> create_directories(const std::filesystem::path& dir) const override;
  std::string io_text(int error) const override;
  std::filesystem::path canonical_key(const std::filesystem::path& dir) const override;
  long process_id() const override;
  // The config comes from the same setup that fetch passes on, so the two always agree.
  const provision::ReleaseConfig& config() const override { return setup_.config; }
  provision::TextResult<provision::FetchedAsset> fetch(const provision::ReleaseSettings& settings,
                                                       const std::string& tag,
                                                       const std::filesystem::path& destination) const override;

 private:
  // Passed whole to fetch_verified_release on each fetch. Replacing its trust loader or download
  // settings changes where and how the release is fetched.
  FetchSetup setup_;
};

// The one shared instance, with this build's release settings.
const provision::ProvisionPort& system_provision();

}  // namespace tarnwick::edges::release
