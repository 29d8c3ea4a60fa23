/*
 * Tests how the control-plane wire records read JSON answers. They check that required members
 * must be present, that null optional members read as absent, that unknown members are skipped,
 * and that the positional array form works. They also pin the exact fault text, with line and
 * column, for type, range, duplicate, missing and trailing errors. `with` builds bodies from a
 * base answer, and `read_as` wraps each body in a status-200 reply before calling `T::read`. The
 * tests also check the decode-failure message layout, that credential answers never quote their
 * body, and that `ServiceErrorWire::read` falls back to all-absent fields.
 */
#include "app/control/wire_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/control/decode_failure.hpp"
#include "app/control/service_error_wire.hpp"
#include "support/fuzz_seed.hpp"
#include "support/scripted_transport.hpp"

namespace tarnwick::app {
namespace {

// The five required members of a RozuzED answer; `with` adds members before the brace.
const std::string kRozuzed =
    R"({"rozuzedId":"rz-1","state":"RUNNING","endpoint":"https://e","imageArn":"arn:i","imageVersion":"1.0"})";

// Drops the last character of `body` and splits `members` in before a new closing brace. For
// example, `{"a":1}` with `"b":2` gives `{"a":1,"b":2}`. A comma is always inserted, so `body`
// must end in `}` and already hold at least one member.
std::string with(const std::string& body, const std::string& members) {
  return body.substr(0, body.size() - 1) + "," + members + "}";
}

// A 200 answer of this body read as T.
template <class T>
core::Result<T> read_as(std::string_view operation, std::string body) {
  // Status 200 sends the body down the record-decoding path, so these tests exercise the reader
  // rather than service-error handling.
  return T::read(operation, test_support::reply(200, std::move(body)));
}

// The reader's fault of a failed read (the error's source), or "" on success.
template <class T>
std::string fault_of(std::string_view operation, const std::string& body) {
  // Every body checked for a fault is also handed to `testing::fuzz_seed`.
  testing::fuzz_seed(body);
  auto r = read_as<T>(operation, body);
  if (r) return "";
  // A failed expectation here is only recorded and the helper still returns, so the caller's
  // comparison of the fault text still runs and reports.
  EXPECT_EQ(r.error().kind(), core::ErrorKind::Platform);
  EXPECT_NE(r.error().source(), nullptr);
  // With no source, the helper returns a marker that cannot match any expected fault, so the test
  // fails without dereferencing null.
  return r.error().source() ? r.error().source()->text() : "no source";
}

// Covers the base answer plus an unknown member whose value nests arrays, objects and nulls.
TEST(RozuzedResponseWire, ReadsRequiredMembersAndSkipsUnknown) {
  // The unknown member must be skipped whole, including its nested structure, for the known
  // members to read.
  std::string body = with(kRozuzed, R"("futureMember":{"nested":[1,{"deep":null}],"s":"x"})");
  testing::fuzz_seed(body);
  auto r = read_as<RozuzedResponseWire>("GetRozuzed", body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->rozuzedId, "rz-1");
  EXPECT_EQ(r->state, "RUNNING");
  EXPECT_EQ(r->endpoint, "https://e");
  EXPECT_EQ(r->imageArn, "arn:i");
  EXPECT_EQ(r->imageVersion, "1.0");
  // Optional members left out of the body must read as absent, not as default values.
  EXPECT_FALSE(r->stateReason || r->idlePolicy || r->maximumDurationInSeconds || r->startedAt || r->terminatedAt);

  // Uses 4294967295, which is 2^32−1 and the largest value a u32 holds, so the duration limit is
  // inclusive. It also uses a fractional `startedAt`, since that member is read as f64.
  auto full = read_as<RozuzedResponseWire>(
      "RunRozuzed",
      with(kRozuzed, R"("stateReason":null,"idlePolicy":{"maxIdleDurationSeconds":300,"suspendedDurationSeconds":60,)"
                     R"("autoResumeEnabled":true},"maximumDurationInSeconds":4294967295,"startedAt":1757412345.25,)"
                     R"("terminatedAt":null)"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_FALSE(full->stateReason);
  ASSERT_TRUE(full->idlePolicy);
  EXPECT_EQ(full->idlePolicy->maxIdleDurationSeconds, 300u);
  EXPECT_EQ(full->idlePolicy->suspendedDurationSeconds, 60u);
  EXPECT_TRUE(full->idlePolicy->autoResumeEnabled);
  EXPECT_EQ(full->maximumDurationInSeconds, 4294967295u);
  EXPECT_EQ(full->startedAt, 1757412345.25);
  EXPECT_FALSE(full->terminatedAt);
}

// Each row pins the exact fault text. kRozuzed is 101 characters, so `with` keeps 100, puts the
// comma at column 101 and starts the new member at column 102. That is why trailing `x` is
// reported at column 102. For the duration rows, the key and colon fill columns 102–128, so the
// value begins at column 129.
TEST(RozuzedResponseWire, DecodeEdges) {
  struct Row {
    const char* label;
    std::string body;
    std::string fault;
  } rows[] = {
      {"imageArn null",
       R"({"rozuzedId":"rz-1","state":"RUNNING","endpoint":"https://e","imageArn":null,"imageVersion":"1.0"})",
       "invalid type: null, expected a string at line 1 column 73"},
      {"state and endpoint missing", R"({"rozuzedId":"rz-1","imageArn":"arn:i","imageVersion":"1.0"})",
       "missing field `state` at line 1 column 60"},
      {"state twice, same value", with(kRozuzed, R"("state":"RUNNING")"), "duplicate field `state` at line 1 column 102"},
      {"duration -1", with(kRozuzed, R"("maximumDurationInSeconds":-1)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 129"},
      {"duration 1.5", with(kRozuzed, R"("maximumDurationInSeconds":1.5)"),
       "invalid type: floating point `1.5`, expected u32 at line 1 column 129"},
      {"duration 2^32", with(kRozuzed, R"("maximumDurationInSeconds":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 129"},
      {"startedAt as a date", with(kRozuzed, R"("startedAt":"2025-09-09T00:00:00Z")"),
       "invalid type: string \"2025-09-09T00:00:00Z\", expected f64 at line 1 column 114"},
      {"idlePolicy without autoResumeEnabled",
       with(kRozuzed, R"("idlePolicy":{"maxIdleDurationSeconds":1,"suspendedDurationSeconds":2})"),
       "missing field `autoResumeEnabled` at line 1 column 171"},
      {"idlePolicy as text", with(kRozuzed, R"("idlePolicy":"off")"),
       "invalid type: string \"off\", expected struct IdlePolicy at line 1 column 115"},
      {"trailing text", kRozuzed + "x", "trailing characters at line 1 column 102"},
      {"array too short", R"(["rz-1","RUNNING","https://e"])",
       "invalid length 3, expected struct RozuzedResponseWire with 10 elements at line 1 column 30"},
      {"empty body", "", "EOF while parsing a value at line 1 column 1"},
  };
  // The row label is streamed into the failure output so a mismatch names the case.
  for (const auto& row : rows) EXPECT_EQ(fault_of<RozuzedResponseWire>("GetRozuzed", row.body), row.fault) << row.label;

  // Null for an optional member reads as absent; a newline after the body is white space.
  EXPECT_EQ(fault_of<RozuzedResponseWire>("GetRozuzed", with(kRozuzed, R"("stateReason":null)") + "\n"), "");
  // Pairs with the 2^32 row above: one more than this value is rejected as out of range for u32.
  EXPECT_EQ(fault_of<RozuzedResponseWire>("GetRozuzed", with(kRozuzed, R"("maximumDurationInSeconds":4294967295)")),
            "");
  // An f64 member keeps its fraction exactly; 12.75 is representable in binary, so equality is
  // exact.
  auto fraction = read_as<RozuzedResponseWire>("GetRozuzed", with(kRozuzed, R"("startedAt":12.75)"));
  ASSERT_TRUE(fraction);
  EXPECT_EQ(fraction->startedAt, 12.75);
  // Every member, optional ones too, needs an element in the positional form.
  auto positional = read_as<RozuzedResponseWire>(
      "GetRozuzed", R"(["rz-1","RUNNING","https://e","arn:i","1.0",null,[5,6,false],null,1.5,null])");
  ASSERT_TRUE(positional) << positional.error().message();
  // 6 is the second element of `[5,6,false]`, which maps to `suspendedDurationSeconds` in declared
  // order.
  EXPECT_EQ(positional->idlePolicy->suspendedDurationSeconds, 6u);
  EXPECT_EQ(positional->startedAt, 1.5);
}

// Pins the full decode-failure message: operation name, the reader's fault in parentheses, a fixed
// explanation, then a preview of the body.
TEST(DecodeFailure, MessageNamesOperationFaultModelAndBody) {
  auto r = read_as<RozuzedResponseWire>("GetRozuzed", R"({"rozuzedId":"rz-1"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::Platform);
  // A failure to decode a 200 answer carries no wire kind.
  EXPECT_FALSE(r.error().wire_kind());
  EXPECT_EQ(r.error().message(),
            "could not read the GetRozuzed response (missing field `state` at line 1 column 20). The service model for "
            "2025-09-09 is what this client's shapes are transcribed from, so a member that has moved is a drift-gate "
            "failure rather than a transport bug. Body: {\"rozuzedId\":\"rz-1\"}");
  // The source also has a debug form that keeps the fault and its position as separate fields.
  EXPECT_EQ(r.error().source()->debug(), "Error(\"missing field `state`\", line: 1, column: 20)");

  // An empty body still gets the `Body: ` label, with nothing after it.
  auto empty = read_as<RozuzedResponseWire>("RunRozuzed", "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().ends_with("Body: ")) << empty.error().message();

  // The preview is the first 512 characters (not bytes), invalid UTF-8 replaced.
  std::string long_body = "[" + std::string(300, ' ') + "\xc3\xa9" + std::string(298, 'x');
  auto long_read = read_as<ListRorozoduResponseWire>("ListRorozodu", long_body);
  ASSERT_FALSE(long_read);
  std::string expected_preview = "[" + std::string(300, ' ') + "\xc3\xa9" + std::string(210, 'x');
  EXPECT_TRUE(long_read.error().message().ends_with("Body: " + expected_preview)) << long_read.error().message();

  // 0xFF can never occur in UTF-8. The preview shows it as U+FFFD, whose UTF-8 form is the three
  // bytes EF BF BD.
  auto bad_utf8 = read_as<DeleteImageResponseWire>("DeleteRozuzedImage", "{\"state\":\"A\xff\"}");
  ASSERT_FALSE(bad_utf8);
  EXPECT_TRUE(bad_utf8.error().message().ends_with("Body: {\"state\":\"A\xef\xbf\xbd\"}")) << bad_utf8.error().message();
}

// A repeated key inside a map member is accepted and the later value kept. Contrast the duplicate
// `authToken` member below, which is a fault.
TEST(CreateAuthTokenResponseWire, SecretAnswersAreNeverQuoted) {
  auto ok = read_as<CreateAuthTokenResponseWire>("CreateRozuzedAuthToken",
                                                 R"({"authToken":{"X-aws-proxy-auth":"tok-1","A":"x","A":"y"}})");
  ASSERT_TRUE(ok) << ok.error().message();
  // Only the surviving `"A"` value `y` and the token remain, so the map holds two entries.
  EXPECT_EQ(ok->authToken, (TextMap{{"A", "y"}, {"X-aws-proxy-auth", "tok-1"}}));

  const std::string secret = "SECRET-TOKEN-VALUE";
  // Each body holds the secret and fails for a different reason: duplicate member, wrong type, or
  // trailing text.
  const std::string bodies[] = {
      R"({"authToken":{"X-aws-proxy-auth":")" + secret + R"("},"authToken":{}})",
      R"({"authToken":")" + secret + R"("})",
      R"({"authToken":{"X-aws-proxy-auth":")" + secret + R"("}} trailing)",
  };
  // The wrong-type fault says only "string", with no value. RozuzedResponseWire faults quote the
  // offending string, so this reader keeps values out of its faults.
  const std::string faults[] = {
      "duplicate field `authToken` at line 1 column 56",
      "invalid type: string, expected a map at line 1 column 14",
      "trailing characters at line 1 column 57",
  };
  for (std::size_t i = 0; i < 3; ++i) {
    testing::fuzz_seed(bodies[i]);
    auto r = read_as<CreateAuthTokenResponseWire>("CreateRozuzedAuthToken", bodies[i]);
    ASSERT_FALSE(r);
    // Neither the message nor the fault text may contain the secret, whatever the failure.
    EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().source()->text().find(secret), std::string::npos);
    EXPECT_EQ(r.error().source()->text(), faults[i]);
    // The body preview is replaced by a fixed withheld notice for this record.
    EXPECT_TRUE(r.error().message().ends_with("Body: (withheld: this answer carries credentials)"));
  }
  // The positional form of this record has exactly one element.
  EXPECT_EQ(fault_of<CreateAuthTokenResponseWire>("CreateRozuzedAuthToken", "[]"),
            "invalid length 0, expected struct CreateAuthTokenResponseWire with 1 element at line 1 column 2");
}

// `items` is required even when empty; `nextToken` may be missing.
TEST(ListPages, ItemsRequiredNextTokenOptional) {
  auto empty = read_as<ListRorozoduResponseWire>("ListRorozodu", R"({"items":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_FALSE(empty->nextToken);

  // Items may mix the object form and the four-element positional form of the summary record.
  auto page = read_as<ListRorozoduResponseWire>(
      "ListRorozodu",
      R"({"nextToken":"n2","items":[{"rozuzedId":"a","state":"PENDING","imageArn":"i","imageVersion":"1"},)"
      R"(["b","RUNNING","i","2"]]})");
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[1].rozuzedId, "b");
  EXPECT_EQ(page->items[1].imageVersion, "2");
  EXPECT_EQ(page->nextToken, "n2");

  struct Row {
    const char* label;
    std::string body;
    std::string fault;
  } rows[] = {
      {"only nextToken", R"({"nextToken":"n"})", "missing field `items` at line 1 column 17"},
      {"items null", R"({"items":null})", "invalid type: null, expected a sequence at line 1 column 10"},
      {"item without state", R"({"items":[{"rozuzedId":"a","imageArn":"i","imageVersion":"1"}]})",
       "missing field `state` at line 1 column 61"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(fault_of<ListRorozoduResponseWire>("ListRorozodu", row.body), row.fault) << row.label;
  }

  // A null `nextToken` and a null `updatedAt` both read as absent.
  auto managed = read_as<ListManagedImagesResponseWire>(
      "ListManagedRozuzedImages", R"({"items":[{"imageArn":"m","createdAt":1.5,"updatedAt":null}],"nextToken":null})");
  ASSERT_TRUE(managed) << managed.error().message();
  EXPECT_EQ(managed->items[0].createdAt, 1.5);
  EXPECT_FALSE(managed->items[0].updatedAt);
  // `createdAt` is required in each managed-image entry.
  EXPECT_EQ(fault_of<ListManagedImagesResponseWire>("ListManagedRozuzedImages", R"({"items":[{"imageArn":"m"}]})"),
            "missing field `createdAt` at line 1 column 26");

  auto images = read_as<ListImagesResponseWire>("ListRozuzedImages",
                                                R"({"items":[{"imageArn":"a","name":"n","state":"AVAILABLE"}]})");
  ASSERT_TRUE(images);
  EXPECT_EQ(images->items[0].state, "AVAILABLE");
}

TEST(DeleteImageResponseWire, ReadsBothMembers) {
  auto r = read_as<DeleteImageResponseWire>("DeleteRozuzedImage", R"({"state":"DELETING","imageIdentifier":"arn:x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->imageIdentifier, "arn:x");
  EXPECT_EQ(r->state, "DELETING");
}

// ---- Image, version and build records ----

const std::string kVersion =
    R"({"baseImageArn":"arn:base","buildRoleArn":"arn:role","codeArtifact":{"uri":"s3://b/k"},"imageArn":"arn:img",)"
    R"("imageVersion":"1.0","state":"CREATED","status":"ACTIVE","createdAt":100})";

// Covers a version record with a nested `codeArtifact` record and lists and maps that may be
// missing.
TEST(RozuzedImageVersionSummaryWire, NestedRecordsAndOptionalLists) {
  auto bare = read_as<RozuzedImageVersionSummaryWire>("UpdateRozuzedImageVersion", kVersion);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->codeArtifact.uri, "s3://b/k");
  EXPECT_FALSE(bare->resources);

  // Null for an optional list reads the same as leaving it out.
  auto nulls =
      read_as<RozuzedImageVersionSummaryWire>("UpdateRozuzedImageVersion", with(kVersion, R"("resources":null)"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->resources);

  // An empty list is kept as present-but-empty, which is distinct from absent. The same holds for
  // the empty `tags` map.
  auto full = read_as<RozuzedImageVersionSummaryWire>(
      "UpdateRozuzedImageVersion",
      with(kVersion, R"("resources":[],"cpuConfigurations":[{"architecture":"ARM_64"}],"egressNetworkConnectors":[],)"
                     R"("additionalOsCapabilities":["A"],"environmentVariables":{"K":"V"},"tags":{},"updatedAt":2,)"
                     R"("baseImageVersion":"1.0","description":"d","stateReason":"r")"));
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_TRUE(full->resources);
  EXPECT_TRUE(full->resources->empty());
  EXPECT_EQ(full->cpuConfigurations->at(0).architecture, "ARM_64");
  EXPECT_TRUE(full->egressNetworkConnectors->empty());
  EXPECT_EQ(full->additionalOsCapabilities, std::vector<std::string>{"A"});
  EXPECT_EQ(full->environmentVariables, (TextMap{{"K", "V"}}));
  EXPECT_EQ(full->tags, TextMap{});
  EXPECT_EQ(full->updatedAt, 2.0);

  // The listed order does not bind the body's order.
  auto shuffled = read_as<RozuzedImageVersionSummaryWire>(
      "UpdateRozuzedImageVersion",
      R"({"createdAt":100,"status":"ACTIVE","state":"CREATED","imageVersion":"1.0","imageArn":"arn:img",)"
      R"("codeArtifact":{"uri":"s3://b/k"},"buildRoleArn":"arn:role","baseImageArn":"arn:base"})");
  ASSERT_TRUE(shuffled);
  EXPECT_EQ(shuffled->baseImageArn, bare->baseImageArn);
  EXPECT_EQ(shuffled->createdAt, bare->createdAt);

  // `codeArtifact` is a required nested record, so both leaving it out and giving null fail. The
  // null case fails at the value, before the missing later members are checked.
  struct Row {
    const char* label;
    std::string body;
    std::string fault;
  } rows[] = {
      {"codeArtifact missing",
       R"({"baseImageArn":"a","buildRoleArn":"r","imageArn":"i","imageVersion":"1","state":"s","status":"ACTIVE","createdAt":1})",
       "missing field `codeArtifact` at line 1 column 117"},
      {"codeArtifact null",
       R"({"baseImageArn":"a","buildRoleArn":"r","codeArtifact":null})",
       "invalid type: null, expected struct CodeArtifact at line 1 column 55"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(fault_of<RozuzedImageVersionSummaryWire>("UpdateRozuzedImageVersion", row.body), row.fault) << row.label;
  }
  // An entry without its memory size fails the whole page.
  std::string page = R"({"items":[)" + with(kVersion, R"("resources":[{}])") + "]}";
  // The item's nested fault fails the whole list read.
  EXPECT_EQ(fault_of<ListImageVersionsResponseWire>("ListRozuzedImageVersions", page),
            "missing field `minimumMemoryInMiB` at line 1 column 206");
  // A resources entry needs only `minimumMemoryInMiB`.
  auto sized = read_as<ListImageVersionsResponseWire>(
      "ListRozuzedImageVersions", R"({"items":[)" + with(kVersion, R"("resources":[{"minimumMemoryInMiB":2048}])") + "]}");
  ASSERT_TRUE(sized) << sized.error().message();
  EXPECT_EQ(sized->items[0].resources->at(0).minimumMemoryInMiB, 2048u);
}

// Build records need `buildId` and `createdAt`; `stateReason` may be missing.
TEST(ImageBuildRecords, MissingMembersInListedOrder) {
  const std::string build =
      R"({"imageArn":"i","imageVersion":"1.0","buildId":"b-1","buildState":"SUCCEEDED","architecture":"ARM_64",)"
      R"("chipset":"GRAVITON","chipsetGeneration":"G4","createdAt":5})";
  auto list = read_as<ListImageBuildsResponseWire>("ListRozuzedImageBuilds", R"({"items":[)" + build + "]}");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->items[0].chipsetGeneration, "G4");
  EXPECT_FALSE(list->items[0].stateReason);

  // This body lacks both `buildId` and `createdAt`. The fault names `buildId`, the one that comes
  // earlier in the record.
  EXPECT_EQ(fault_of<ListImageBuildsResponseWire>(
                "ListRozuzedImageBuilds",
                R"({"items":[{"imageArn":"i","imageVersion":"1.0","buildState":"S","architecture":"A","chipset":"C","chipsetGeneration":"G"}]})"),
            "missing field `buildId` at line 1 column 121");
  // With `buildId` given, the remaining missing member, `createdAt`, is reported.
  EXPECT_EQ(fault_of<ListImageBuildsResponseWire>(
                "ListRozuzedImageBuilds",
                R"({"items":[{"imageArn":"i","imageVersion":"1.0","buildId":"b","buildState":"S","architecture":"A","chipset":"C","chipsetGeneration":"G"}]})"),
            "missing field `createdAt` at line 1 column 135");

  // The snapshot sizes are u64 and optional. `diskSnapshotSizeInBytes` alone is enough to read the
  // record.
  auto snap = read_as<GetImageBuildResponseWire>("GetRozuzedImageBuild",
                                                 with(build, R"("snapshotBuild":{"diskSnapshotSizeInBytes":1073741824})"));
  ASSERT_TRUE(snap) << snap.error().message();
  ASSERT_TRUE(snap->snapshotBuild);
  EXPECT_EQ(snap->snapshotBuild->diskSnapshotSizeInBytes, 1073741824u);
  EXPECT_FALSE(snap->snapshotBuild->memorySnapshotSizeInBytes);
  EXPECT_FALSE(snap->snapshotBuild->codeInstallSizeInBytes);
  // A negative size is rejected as out of range for u64.
  EXPECT_EQ(fault_of<GetImageBuildResponseWire>("GetRozuzedImageBuild",
                                                with(build, R"("snapshotBuild":{"codeInstallSizeInBytes":-5})")),
            "invalid value: integer `-5`, expected u64 at line 1 column 205");
  // A fractional size is rejected as the wrong type, not rounded.
  EXPECT_EQ(fault_of<GetImageBuildResponseWire>("GetRozuzedImageBuild",
                                                with(build, R"("snapshotBuild":{"memorySnapshotSizeInBytes":2.5})")),
            "invalid type: floating point `2.5`, expected u64 at line 1 column 208");
}

// Image records read `tags` as a map and treat a null `latestActiveImageVersion` as absent.
TEST(ImageRecords, GetCreateAndManagedVersions) {
  auto image = read_as<GetRozuzedImageResponseWire>(
      "GetRozuzedImage",
      R"({"imageArn":"i","name":"n","state":"CREATING","createdAt":1,"tags":{"b":"2","a":"1"},"latestActiveImageVersion":null})");
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->tags, (TextMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(image->latestActiveImageVersion);
  // An `updatedAt` does not stand in for the required `createdAt`.
  EXPECT_EQ(fault_of<GetRozuzedImageResponseWire>("GetRozuzedImage",
                                                  R"({"imageArn":"i","name":"n","state":"AVAILABLE","updatedAt":2})"),
            "missing field `createdAt` at line 1 column 61");

  auto created = read_as<CreateRozuzedImageResponseWire>("CreateRozuzedImage",
                                                         R"({"imageArn":"i","name":"n","state":"CREATING","imageVersion":"1.0"})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->imageVersion, "1.0");

  auto managed = read_as<ListManagedVersionsResponseWire>(
      "ListManagedRozuzedImageVersions", R"({"items":[{"imageArn":"m","imageVersion":"1","createdAt":3}]})");
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->items[0].imageVersion, "1");
  // A number is not coerced into a string member; `imageVersion` must be text.
  EXPECT_EQ(fault_of<ListManagedVersionsResponseWire>("ListManagedRozuzedImageVersions",
                                                      R"({"items":[{"imageArn":"m","imageVersion":1,"createdAt":3}]})"),
            "invalid type: integer `1`, expected a string at line 1 column 42");
}

// `ServiceErrorWire::read` returns the record directly, not a result, and skips unknown members.
TEST(ServiceErrorWire, MessageOrEverythingAbsent) {
  auto full = ServiceErrorWire::read(R"({"message":" no ","quotaCode":"q","extra":[1],"resourceId":null})");
  // The message is kept exactly, with its surrounding spaces.
  EXPECT_EQ(full.message, " no ");
  EXPECT_EQ(full.quotaCode, "q");
  EXPECT_FALSE(full.resourceId);
  // The positional form takes its first element as the message.
  EXPECT_EQ(ServiceErrorWire::read(R"(["m","q","s","t","i"])").message, "m");
  // These bodies cover non-JSON text, a duplicate member, a wrong type, trailing text, an empty
  // array, a bare string and an empty body.
  const char* unreadable[] = {
      "not json", R"({"message":"a","message":"b"})", R"({"message":5})", R"({"message":"a"} x)", "[]", "\"text\"", "",
  };
  for (const char* body : unreadable) {
    testing::fuzz_seed(body);
    auto w = ServiceErrorWire::read(body);
    // Each unreadable body yields a record with every field absent instead of an error.
    EXPECT_FALSE(w.message || w.quotaCode || w.serviceCode || w.resourceType || w.resourceId) << body;
  }
}

}  // namespace
}  // namespace tarnwick::app
