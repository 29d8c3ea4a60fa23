// The control plane's answer records, member for member as the service names them, in the
// order the positional form uses. Each top-level answer has `read(operation, answer)`, which
// reads the body of a classified answer with the secrets its request carried (masked in what
// the error quotes of the body); the `decode` overloads read one record from a reader and
// serve nested records, the page reads and the fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/result.hpp"

namespace tarnwick::app {

using TextMap = core::json::TextMap;

struct ControlResponse;

// The state texts are kept as the service spells them; the closed vocabularies parse them.

struct IdlePolicy {
  std::uint32_t maxIdleDurationSeconds = 0;
  std::uint32_t suspendedDurationSeconds = 0;
  bool autoResumeEnabled = false;
};

// The answer of RunRozuzed and GetRozuzed.
struct RozuzedResponseWire {
  std::string rozuzedId;
  std::string state;
  std::string endpoint;
  std::string imageArn;
  std::string imageVersion;
  std::optional<std::string> stateReason;
  std::optional<IdlePolicy> idlePolicy;
  std::optional<std::uint32_t> maximumDurationInSeconds;
  std::optional<double> startedAt;
  std::optional<double> terminatedAt;
#if TARNWICK_HAS_EXPECTED
  static core::Result<RozuzedResponseWire> read(std::string_view operation, const ControlResponse& answer);
#endif
};

struct RozuzedItemWire {
  std::string rozuzedId;
  std::string state;
  std::string imageArn;
  std::string imageVersion;
};

// One page of ListRorozodu.
struct ListRorozoduResponseWire {
  std::vector<RozuzedItemWire> items;
  std::optional<std::string> nextToken;
#if TARNWICK_HAS_EXPECTED
  static core::Result<ListRorozoduResponseWire> read(std::string_view operation, const ControlResponse& answer);
#endif
};

// The answer of CreateRozuzedAuthToken: header name to header value. The values are
// credentials, so a body that does not read is never quoted in the error.
struct CreateAuthTokenResponseWire {
  TextMap authToken;
#if TARNWICK_HAS_EXPECTED
  static core::Result<CreateAuthTokenResponseWire> read(std::string_view operation, const ControlResponse& answer);
#endif
};

struct ManagedRozuzedImageSummaryWire {
  std::string imageArn;
  double createdAt = 0;
  std::optional<double> updatedAt;
};

// One page of ListManagedRozuzedImages.
struct ListManagedImagesResponseWire {
  std::vector<ManagedRozuzedImageSummaryWire> items;
  std::optional<std::string> nextToken;
#if TARNWICK_HAS_EXPECTED
  static core::Result<ListManagedImagesResponseWire> read(std::string_view operation, const ControlResponse& answer);
#endif
};

// The answer of DeleteRozuzedImage.
struct DeleteImageResponseWire {
  std::string imageIdentifier;
  std::string state;
#if TARNWICK_HAS_EXPECTED
  static core::Result<DeleteImageResponseWire> read(std::string_view operation, const ControlResponse& answer);
#endif
};

// The answer of GetRozuzedImage.
struct GetRozuzedImageResponseWire {
  std::string imageArn;
  std::string name;
  std::string state;
  std::optional<std::string> latestActiveImageVersion;
  std::optional<std::string> latestFailedImageVersion;
  double createdAt = 0;
  std::optional<double> updatedAt;
  std::optional<TextMap> tags;
#if TARNWICK_HAS_EXPECTED
  static core::Result<GetRozuzedImageResponseWire> read(std::string_view operation, const ControlResponse& answer);
#endif
};

struct RozuzedImageSummaryWire {
  std::string imageArn;
  std::string name;
  std::string state;
};

// The answer of CreateRozuzedImage.
struct CreateRozuzedImageResponseWire {
  std::string imageArn;
  std::string name;
  std::string state;
  std::string imageVersion;
#if TARNWICK_HAS_EXPECTED
  static core::Result<CreateRozuzedImageResponseWire> read(std::string_view operation, const ControlResponse& answer);
#endif
};

struct CodeArtifact {
  std::string uri;
};

struct Resources {
  std::uint32_t minimumMemoryInMiB = 0;
};

struct CpuConfiguration {
  std::string architecture;
};

// One image version: an item of ListRozuzedImageVersions and the whole answer of
// UpdateRozuzedImageVersion.
struct RozuzedImageVersionSummaryWire {
  std::string baseImageArn;
  std::string buildRoleArn;
  CodeArtifact codeArtifact;
  std::string imageArn;
  std::string imageVersion;
  std::string state;
  std::string status;
  double createdAt = 0;
  std::optional<std::string> baseImageVersion;
  std::optional<std::string> description;
  std::optional<std::vector<Resources>> resources;
  std::optional<std::vector<CpuConfiguration>> cpuConfigurations;
  std::optional<std::vector<std::string>> egressNetworkConnectors;
  std::optional<std::vector<std::string>> additionalOsCapabilities;
  std::optional<TextMap> environmentVariables;
  std::optional<double> updatedAt;
  std::optional<std::string> stateReason;
  std::optional<TextMap> tags;
#if TARNWICK_HAS_EXPECTED
  static core::Result<RozuzedImageVersionSummaryWire> read(std::string_view operation, const ControlResponse& answer);
#endif
};

struct RozuzedImageBuildSummaryWire {
  std::string imageArn;
  std::string imageVersion;
  std::string buildId;
  std::string buildState;
  std::string architecture;
  std::string chipset;
  std::string chipsetGeneration;
  double createdAt = 0;
  std::optional<std::string> stateReason;
};

struct SnapshotBuild {
  std::optional<std::uint64_t> memorySnapshotSizeInBytes;
  std::optional<std::uint64_t> codeInstallSizeInBytes;
  std::optional<std::uint64_t> diskSnapshotSizeInBytes;
};

// The answer of GetRozuzedImageBuild: a build summary's nine members, then the snapshot sizes.
struct GetImageBuildResponseWire {
  std::string imageArn;
  std::string imageVersion;
  std::string buildId;
  std::string buildState;
  std::string architecture;
  std::string chipset;
  std::string chipsetGeneration;
  double createdAt = 0;
  std::optional<std::string> stateReason;
  std::optional<SnapshotBuild> snapshotBuild;
#if TARNWICK_HAS_EXPECTED
  static core::Result<GetImageBuildResponseWire> read(std::string_view operation, const ControlResponse& answer);
#endif
};

struct ManagedRozuzedImageVersionWire {
  std::string imageArn;
  std::string imageVersion;
  double createdAt = 0;
  std::optional<double> updatedAt;
};

// One page of ListManagedRozuzedImageVersions.
struct ListManagedVersionsResponseWire {
  std::vector<ManagedRozuzedImageVersionWire> items;
  std::optional<std::string> nextToken;
#if TARNWICK_HAS_EXPECTED
  static core::Result<ListManagedVersionsResponseWire> read(std::string_view operation, const ControlResponse& answer);
#endif
};

// One page of ListRozuzedImages.
struct ListImagesResponseWire {
  std::vector<RozuzedImageSummaryWire> items;
  std::optional<std::string> nextToken;
#if TARNWICK_HAS_EXPECTED
  static core::Result<ListImagesResponseWire> read(std::string_view operation, const ControlResponse& answer);
#endif
};

// One page of ListRozuzedImageBuilds.
struct ListImageBuildsResponseWire {
  std::vector<RozuzedImageBuildSummaryWire> items;
  std::optional<std::string> nextToken;
#if TARNWICK_HAS_EXPECTED
  static core::Result<ListImageBuildsResponseWire> read(std::string_view operation, const ControlResponse& answer);
#endif
};

// One page of ListRozuzedImageVersions.
struct ListImageVersionsResponseWire {
  std::vector<RozuzedImageVersionSummaryWire> items;
  std::optional<std::string> nextToken;
#if TARNWICK_HAS_EXPECTED
  static core::Result<ListImageVersionsResponseWire> read(std::string_view operation, const ControlResponse& answer);
#endif
};

// Record decoders: one value from the reader, false with the reader's fault on failure.
#define TARNWICK_WIRE_DECODE(T) bool decode(core::json::Reader& r, T& out);
TARNWICK_WIRE_DECODE(IdlePolicy)
TARNWICK_WIRE_DECODE(RozuzedResponseWire)
TARNWICK_WIRE_DECODE(RozuzedItemWire)
TARNWICK_WIRE_DECODE(ListRorozoduResponseWire)
TARNWICK_WIRE_DECODE(CreateAuthTokenResponseWire)
TARNWICK_WIRE_DECODE(ManagedRozuzedImageSummaryWire)
TARNWICK_WIRE_DECODE(ListManagedImagesResponseWire)
TARNWICK_WIRE_DECODE(DeleteImageResponseWire)
TARNWICK_WIRE_DECODE(GetRozuzedImageResponseWire)
TARNWICK_WIRE_DECODE(RozuzedImageSummaryWire)
TARNWICK_WIRE_DECODE(CreateRozuzedImageResponseWire)
TARNWICK_WIRE_DECODE(CodeArtifact)
TARNWICK_WIRE_DECODE(Resources)
TARNWICK_WIRE_DECODE(CpuConfiguration)
TARNWICK_WIRE_DECODE(RozuzedImageVersionSummaryWire)
TARNWICK_WIRE_DECODE(RozuzedImageBuildSummaryWire)
TARNWICK_WIRE_DECODE(SnapshotBuild)
TARNWICK_WIRE_DECODE(GetImageBuildResponseWire)
TARNWICK_WIRE_DECODE(ManagedRozuzedImageVersionWire)
TARNWICK_WIRE_DECODE(ListManagedVersionsResponseWire)
TARNWICK_WIRE_DECODE(ListImagesResponseWire)
TARNWICK_WIRE_DECODE(ListImageBuildsResponseWire)
TARNWICK_WIRE_DECODE(ListImageVersionsResponseWire)
#undef TARNWICK_WIRE_DECODE

}  // namespace tarnwick::app
