// Member tables of the control plane's answer records. The order of each table is the
// listed order: the order required members are checked in and the positional order.
#include "app/control/wire_records.hpp"

namespace tarnwick::app {

using core::json::Reader;
using core::json::read_nth;
using core::json::RecordShape;
using core::json::required_mask;

namespace {

// Builds a record shape from a member table and a flag string with one character per member: 'r'
// for required and 'o' for optional, for example "ro" for items and nextToken.
template <std::size_t N>
constexpr RecordShape shape(std::string_view name, const std::string_view (&members)[N], std::string_view required) {
  // A table whose flags do not match its members does not compile.
  if (required.size() != N) throw "one required flag per member";
  return RecordShape{name, std::span<const std::string_view>(members, N), required_mask(required)};
}

// A page: `items` required, `nextToken` optional.
constexpr std::string_view kPage[] = {"items", "nextToken"};

// Every list answer shares this decoder. Each Page type needs items and nextToken members that
// read_nth can fill, in that order.
template <class Page>
bool decode_page(Reader& r, Page& o, std::string_view name) {
  const RecordShape s = shape(name, kPage, "ro");
  // The lambda maps a table index to a field: index 0 fills items and index 1 fills nextToken.
  return r.record(s, [&](std::size_t i) { return read_nth(r, i, o.items, o.nextToken); });
}

}  // namespace

// Here and in every decoder below, read_nth fills its i-th argument for table member i. The
// argument list must follow the table order, or members land in the wrong fields.
bool decode(Reader& r, IdlePolicy& o) {
  static constexpr std::string_view m[] = {"maxIdleDurationSeconds", "suspendedDurationSeconds", "autoResumeEnabled"};
  static constexpr RecordShape s = shape("IdlePolicy", m, "rrr");
  return r.record(s, [&](std::size_t i) {
    return read_nth(r, i, o.maxIdleDurationSeconds, o.suspendedDurationSeconds, o.autoResumeEnabled);
  });
}

bool decode(Reader& r, RozuzedResponseWire& o) {
  static constexpr std::string_view m[] = {"rozuzedId",   "state",      "endpoint",
                                           "imageArn",    "imageVersion", "stateReason",
                                           "idlePolicy",  "maximumDurationInSeconds",
                                           "startedAt",   "terminatedAt"};
  // The first five members, rozuzedId through imageVersion, are required; stateReason and the four
  // after it are optional.
  static constexpr RecordShape s = shape("RozuzedResponseWire", m, "rrrrrooooo");
  return r.record(s, [&](std::size_t i) {
    return read_nth(r, i, o.rozuzedId, o.state, o.endpoint, o.imageArn, o.imageVersion, o.stateReason, o.idlePolicy,
                    o.maximumDurationInSeconds, o.startedAt, o.terminatedAt);
  });
}

bool decode(Reader& r, RozuzedItemWire& o) {
  static constexpr std::string_view m[] = {"rozuzedId", "state", "imageArn", "imageVersion"};
  // A list item carries only these four members, and all are required.
  static constexpr RecordShape s = shape("RozuzedItemWire", m, "rrrr");
  return r.record(s, [&](std::size_t i) { return read_nth(r, i, o.rozuzedId, o.state, o.imageArn, o.imageVersion); });
}

bool decode(Reader& r, ListRorozoduResponseWire& o) { return decode_page(r, o, "ListRorozoduResponseWire"); }

bool decode(Reader& r, CreateAuthTokenResponseWire& o) {
  static constexpr std::string_view m[] = {"authToken"};
  // authToken is the one member and is required; create_auth_token then searches the map read here
  // for its proxy key.
  static constexpr RecordShape s = shape("CreateAuthTokenResponseWire", m, "r");
  return r.record(s, [&](std::size_t i) { return read_nth(r, i, o.authToken); });
}

bool decode(Reader& r, ManagedRozuzedImageSummaryWire& o) {
  static constexpr std::string_view m[] = {"imageArn", "createdAt", "updatedAt"};
  // Only updatedAt may be absent.
  static constexpr RecordShape s = shape("ManagedRozuzedImageSummaryWire", m, "rro");
  return r.record(s, [&](std::size_t i) { return read_nth(r, i, o.imageArn, o.createdAt, o.updatedAt); });
}

bool decode(Reader& r, ListManagedImagesResponseWire& o) {
  return decode_page(r, o, "ListManagedImagesResponseWire");
}

bool decode(Reader& r, DeleteImageResponseWire& o) {
  static constexpr std::string_view m[] = {"imageIdentifier", "state"};
  // A delete answer must name both the image identifier and its state.
  static constexpr RecordShape s = shape("DeleteImageResponseWire", m, "rr");
  return r.record(s, [&](std::size_t i) { return read_nth(r, i, o.imageIdentifier, o.state); });
}

bool decode(Reader& r, GetRozuzedImageResponseWire& o) {
  static constexpr std::string_view m[] = {"imageArn",  "name",      "state", "latestActiveImageVersion",
                                           "latestFailedImageVersion", "createdAt", "updatedAt", "tags"};
  // Required: imageArn, name, state and createdAt. The two latest-version members, updatedAt and
  // tags are optional.
  static constexpr RecordShape s = shape("GetRozuzedImageResponseWire", m, "rrrooroo");
  return r.record(s, [&](std::size_t i) {
    return read_nth(r, i, o.imageArn, o.name, o.state, o.latestActiveImageVersion, o.latestFailedImageVersion,
                    o.createdAt, o.updatedAt, o.tags);
  });
}

bool decode(Reader& r, RozuzedImageSummaryWire& o) {
  static constexpr std::string_view m[] = {"imageArn", "name", "state"};
  static constexpr RecordShape s = shape("RozuzedImageSummaryWire", m, "rrr");
  // An image-list summary carries three required members.
  return r.record(s, [&](std::size_t i) { return read_nth(r, i, o.imageArn, o.name, o.state); });
}

bool decode(Reader& r, CreateRozuzedImageResponseWire& o) {
  static constexpr std::string_view m[] = {"imageArn", "name", "state", "imageVersion"};
  // A create answer needs all four members, including the new imageVersion.
  static constexpr RecordShape s = shape("CreateRozuzedImageResponseWire", m, "rrrr");
  return r.record(s, [&](std::size_t i) { return read_nth(r, i, o.imageArn, o.name, o.state, o.imageVersion); });
}

// CodeArtifact, Resources and CpuConfiguration are nested records with one required member each.
bool decode(Reader& r, CodeArtifact& o) {
  static constexpr std::string_view m[] = {"uri"};
  static constexpr RecordShape s = shape("CodeArtifact", m, "r");
  return r.record(s, [&](std::size_t i) { return read_nth(r, i, o.uri); });
}

bool decode(Reader& r, Resources& o) {
  static constexpr std::string_view m[] = {"minimumMemoryInMiB"};
  static constexpr RecordShape s = shape("Resources", m, "r");
  return r.record(s, [&](std::size_t i) { return read_nth(r, i, o.minimumMemoryInMiB); });
}

bool decode(Reader& r, CpuConfiguration& o) {
  static constexpr std::string_view m[] = {"architecture"};
  static constexpr RecordShape s = shape("CpuConfiguration", m, "r");
  return r.record(s, [&](std::size_t i) { return read_nth(r, i, o.architecture); });
}

bool decode(Reader& r, RozuzedImageVersionSummaryWire& o) {
  static constexpr std::string_view m[] = {
      "baseImageArn",     "buildRoleArn",      "codeArtifact",           "imageArn",
      "imageVersion",     "state",             "status",                 "createdAt",
      "baseImageVersion", "description",       "resources",              "cpuConfigurations",
      "egressNetworkConnectors", "additionalOsCapabilities", "environmentVariables", "updatedAt",
      "stateReason",      "tags"};
  // Eight required members, baseImageArn through createdAt, then ten optional ones. The flag
  // string must stay eighteen characters long, one per table entry.
  static constexpr RecordShape s = shape("RozuzedImageVersionSummaryWire", m, "rrrrrrrroooooooooo");
  return r.record(s, [&](std::size_t i) {
    return read_nth(r, i, o.baseImageArn, o.buildRoleArn, o.codeArtifact, o.imageArn, o.imageVersion, o.state,
                    o.status, o.createdAt, o.baseImageVersion, o.description, o.resources, o.cpuConfigurations,
                    o.egressNetworkConnectors, o.additionalOsCapabilities, o.environmentVariables, o.updatedAt,
                    o.stateReason, o.tags);
  });
}

namespace {
// One table serves both build records: the summary shape uses its first nine members and the
// GetImageBuild shape uses all ten, so snapshotBuild must stay last.
constexpr std::string_view kBuildMembers[] = {"imageArn", "imageVersion",      "buildId",   "buildState",
                                              "architecture", "chipset", "chipsetGeneration", "createdAt",
                                              "stateReason", "snapshotBuild"};
}  // namespace

bool decode(Reader& r, RozuzedImageBuildSummaryWire& o) {
  // Built directly rather than through shape because the span covers only nine of the ten entries.
  // The nine flags must match that count by hand, since shape's check does not apply here.
  static constexpr RecordShape s{"RozuzedImageBuildSummaryWire", std::span<const std::string_view>(kBuildMembers, 9),
                                 required_mask("rrrrrrrro")};
  return r.record(s, [&](std::size_t i) {
    return read_nth(r, i, o.imageArn, o.imageVersion, o.buildId, o.buildState, o.architecture, o.chipset,
                    o.chipsetGeneration, o.createdAt, o.stateReason);
  });
}

bool decode(Reader& r, SnapshotBuild& o) {
  static constexpr std::string_view m[] = {"memorySnapshotSizeInBytes", "codeInstallSizeInBytes",
                                           "diskSnapshotSizeInBytes"};
  // None of the three sizes is required.
  static constexpr RecordShape s = shape("SnapshotBuild", m, "ooo");
  return r.record(s, [&](std::size_t i) {
    return read_nth(r, i, o.memorySnapshotSizeInBytes, o.codeInstallSizeInBytes, o.diskSnapshotSizeInBytes);
  });
}

bool decode(Reader& r, GetImageBuildResponseWire& o) {
  // The same members as the summary plus snapshotBuild; stateReason and snapshotBuild are
  // optional.
  static constexpr RecordShape s = shape("GetImageBuildResponseWire", kBuildMembers, "rrrrrrrroo");
  return r.record(s, [&](std::size_t i) {
    return read_nth(r, i, o.imageArn, o.imageVersion, o.buildId, o.buildState, o.architecture, o.chipset,
                    o.chipsetGeneration, o.createdAt, o.stateReason, o.snapshotBuild);
  });
}

bool decode(Reader& r, ManagedRozuzedImageVersionWire& o) {
  static constexpr std::string_view m[] = {"imageArn", "imageVersion", "createdAt", "updatedAt"};
  // Only updatedAt is optional.
  static constexpr RecordShape s = shape("ManagedRozuzedImageVersionWire", m, "rrro");
  return r.record(s, [&](std::size_t i) { return read_nth(r, i, o.imageArn, o.imageVersion, o.createdAt, o.updatedAt); });
}

bool decode(Reader& r, ListManagedVersionsResponseWire& o) {
  return decode_page(r, o, "ListManagedVersionsResponseWire");
}
// These list answers also use the page decoder; only the record name passed to it differs.
bool decode(Reader& r, ListImagesResponseWire& o) { return decode_page(r, o, "ListImagesResponseWire"); }
bool decode(Reader& r, ListImageBuildsResponseWire& o) { return decode_page(r, o, "ListImageBuildsResponseWire"); }
bool decode(Reader& r, ListImageVersionsResponseWire& o) {
  return decode_page(r, o, "ListImageVersionsResponseWire");
}

}  // namespace tarnwick::app
