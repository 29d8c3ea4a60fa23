// The code artifact's S3 location and the zip's entry list, order, flags and determinism. The
// archive's bytes are read back by Python's zipfile and Info-ZIP in the Python tests.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/images/artifact.hpp"
#include "app/images/stanza.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

// Sixty-four bytes the artifact functions accept as the daemon binary; the Refusals test shows
// that empty bytes and a shell script are refused.
std::string aarch64_elf() {
  std::string b(64, '\0');
  b[0] = 0x7f;
  b[1] = 'E';
  b[2] = 'L';
  b[3] = 'F';
  b[5] = 1;
  b[18] = static_cast<char>(183);
  return b;
}

// Little-endian reads, as ZIP stores its integers; u32 joins two u16 halves.
std::uint16_t u16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
std::uint32_t u32(std::string_view s, std::size_t at) { return u16(s, at) | (std::uint32_t{u16(s, at + 2)} << 16); }

struct CentralEntry {
  std::string name;
  std::uint16_t flags;
  std::uint32_t external;
};

// The central directory, read by hand (no zip64 here).
std::vector<CentralEntry> central(std::string_view zip) {
  // Takes the end-of-central-directory record to be the last 22 bytes, which holds only while the
  // archive has no trailing comment.
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(u32(zip, end), 0x06054b50u);
  // The directory's start offset sits at +16 of that record, and the entry count at +10.
  std::size_t at = u32(zip, end + 16);
  std::vector<CentralEntry> out;
  for (std::uint16_t i = 0; i < u16(zip, end + 10); ++i) {
    EXPECT_EQ(u32(zip, at), 0x02014b50u);
    // Fixed offsets within each central header: flags at +8, the name, extra and comment lengths
    // at +28, +30 and +32, external attributes at +38, and the name from +46. The next header
    // begins after all three variable fields.
    const auto name_len = u16(zip, at + 28), extra = u16(zip, at + 30), comment = u16(zip, at + 32);
    out.push_back({std::string(zip.substr(at + 46, name_len)), u16(zip, at + 8), u32(zip, at + 38)});
    at += 46 + name_len + extra + comment;
  }
  return out;
}

// Three accepted names, then one row per rule: lengths 2 and 64, uppercase, a dash or dot at
// either end, doubled dots, an underscore and the empty name. All are refused with the same
// message.
TEST(ArtifactBucket, Table) {
  for (std::string ok : {std::string("abc"), std::string(63, 'a'), std::string("a.b-c.0")}) {
    EXPECT_TRUE(validate_artifact_bucket(ok)) << ok;
  }
  for (std::string bad : {std::string("ab"), std::string(64, 'a'), std::string("Abc"), std::string("abc-"),
                          std::string("-abc"), std::string(".abc"), std::string("a..b"), std::string("a_b"),
                          std::string("")}) {
    auto got = validate_artifact_bucket(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind(), core::ErrorKind::InvalidArg);
    EXPECT_EQ(got.error().message(),
              "the S3 bucket " + core::quoted(bad) +
                  " is not a bucket name S3 admits: 3 to 63 characters of lowercase letters, digits, `.` and `-`, "
                  "starting and ending with a letter or digit. Pass the bucket the build role can read, in the "
                  "sandbox's region.");
  }
}

TEST(ArtifactKey, PrefixesAndRefusals) {
  const std::string image = "n-0123456789ab";
  using P = std::optional<std::string>;
  // Leading, trailing and doubled slashes in the prefix collapse. An empty, slash-only or absent
  // prefix puts the image at the key's root.
  EXPECT_EQ(artifact_upload_key(P("harbor/images"), image), "harbor/images/n-0123456789ab/artifact.zip");
  EXPECT_EQ(artifact_upload_key(P("/harbor//images/"), image), "harbor/images/n-0123456789ab/artifact.zip");
  EXPECT_EQ(artifact_upload_key(P(""), image), "n-0123456789ab/artifact.zip");
  EXPECT_EQ(artifact_upload_key(P("/"), image), "n-0123456789ab/artifact.zip");
  EXPECT_EQ(artifact_upload_key(std::nullopt, image), "n-0123456789ab/artifact.zip");
  EXPECT_EQ((S3Location{"bkt", artifact_upload_key(P("p"), image)}.uri()), "s3://bkt/p/n-0123456789ab/artifact.zip");
  EXPECT_TRUE(validate_key_prefix(std::nullopt, image));
  // Dots inside a segment are allowed; only a segment that is exactly . or .. is refused.
  EXPECT_TRUE(validate_key_prefix(P("a.b/..c/.d"), image));

  // "p/" + prefix + "/" + image + "/artifact.zip": pad the prefix to make a key of exactly n bytes.
  auto prefix_for = [&](std::size_t key_len) { return std::string(key_len - image.size() - 14, 'p'); };
  EXPECT_TRUE(validate_key_prefix(prefix_for(1024), image));
  struct Row {
    std::string prefix, want;
  };
  // Each refusal is InvalidArg. A control character is reported with the prefix quoted and
  // escaped, the length check states the resulting key size, and a . or .. segment is refused for
  // the normalisation reason.
  for (const Row& r : std::vector<Row>{
           {"a\nb",
            "the S3 key prefix \"a\\nb\" carries a control character, which no S3 key should; pass a plain path such as "
            "`harbor/images`."},
           {"a\tb",
            "the S3 key prefix \"a\\tb\" carries a control character, which no S3 key should; pass a plain path such as "
            "`harbor/images`."},
           {"a\xC2\x85", "the S3 key prefix " + core::quoted("a\xC2\x85") +
                             " carries a control character, which no S3 key should; pass a plain path such as "
                             "`harbor/images`."},
           {prefix_for(1025), "the S3 key prefix makes a 1025-byte key, over S3's 1024; shorten it."},
           {"harbor/../other",
            "the S3 key prefix \"harbor/../other\" has a `..` segment, which URL normalisation resolves away, so the "
            "artifact would be uploaded under another key than the one the build reads; pass a plain path such as "
            "`harbor/images`."},
           {"./x",
            "the S3 key prefix \"./x\" has a `.` segment, which URL normalisation resolves away, so the artifact would "
            "be uploaded under another key than the one the build reads; pass a plain path such as `harbor/images`."},
       }) {
    auto got = validate_key_prefix(r.prefix, image);
    ASSERT_FALSE(got) << r.prefix;
    EXPECT_EQ(got.error().kind(), core::ErrorKind::InvalidArg);
    EXPECT_EQ(got.error().message(), r.want);
  }
}

// The fixed entries come first (Dockerfile, the binary as redave, then the two project files),
// followed by the context entries in the given order.
TEST(ArtifactZip, EntriesInOrderWithModesAndFlags) {
  const ProjectFiles project{"[project]\n", "version = 1\n", 0};
  const std::vector<ContextEntry> context{{"a.txt", "A", 0644}, {"b/\xC3\xBC.txt", "U", 0644}};
  auto zip = build_artifact_zip(aarch64_elf(), "FROM x\n", &project, context);
  ASSERT_TRUE(zip) << zip.error().message();
  const auto entries = central(*zip);
  ASSERT_EQ(entries.size(), 6u);
  const std::vector<std::string> names{"Dockerfile", "redave", "pyproject.toml", "uv.lock", "a.txt",
                                       "b/\xC3\xBC.txt"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
    // Only the last name has non-ASCII bytes, and only it carries 0x0800, ZIP's UTF-8 name flag.
    EXPECT_EQ(entries[i].flags, i == 5 ? 0x0800 : 0) << names[i];
    // External attributes hold a Unix mode in their upper 16 bits: a regular file with 0755 for
    // the binary and 0644 for the rest.
    EXPECT_EQ(entries[i].external, (i == 1 ? 0100755u : 0100644u) << 16) << names[i];
  }
  // A second build from the same inputs yields identical bytes, so nothing time-dependent enters
  // the archive.
  EXPECT_EQ(*build_artifact_zip(aarch64_elf(), "FROM x\n", &project, context), *zip);

  // With no project files and no context, only Dockerfile and redave remain.
  auto bare = build_artifact_zip(aarch64_elf(), "FROM x\n", nullptr, {});
  ASSERT_TRUE(bare);
  ASSERT_EQ(central(*bare).size(), 2u);
}

TEST(ArtifactZip, Refusals) {
  const ProjectFiles project{"", "", 0};
  // A context file at the root that has a project file's name collides; the same name in a
  // subdirectory does not.
  const std::vector<ContextEntry> clash{{"a", "", 0644}, {"uv.lock", "", 0644}};
  auto got = build_artifact_zip(aarch64_elf(), "", &project, clash);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), core::ErrorKind::InvalidArg);
  EXPECT_EQ(got.error().message(),
            "the build context has \"uv.lock\" at its root, which the project files already carry;              drop "
            "one of the two.");
  const std::vector<ContextEntry> deeper{{"sub/uv.lock", "", 0644}};
  EXPECT_TRUE(build_artifact_zip(aarch64_elf(), "", &project, deeper));
  // The daemon check comes first, also for empty bytes.
  for (std::string bad : {std::string(), std::string("#!/bin/sh\n")}) {
    // The clashing context is passed too, and the result is still Precondition, so the binary
    // check runs before the clash check.
    auto refused = build_artifact_zip(bad, "", &project, clash);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), core::ErrorKind::Precondition);
  }
  core::zip::Writer writer;
  // A 70000-byte name exceeds the 16-bit length field of a ZIP header, and the writer's failure
  // surfaces as Unexpected naming the entry.
  auto long_name = add_zip_entry(writer, std::string(70000, 'n'), "", 0644);
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().kind(), core::ErrorKind::Unexpected);
  EXPECT_TRUE(long_name.error().message().starts_with("could not add nnnn"));
}

// pack_build_artifact must equal a zip built from resolve_dockerfile's text and the request's
// project files, with an empty context.
TEST(ArtifactZip, PackBuildArtifactUsesTheResolvedDockerfile) {
  auto r = ImageBuildRequest::make("n", aarch64_elf(), "s3://b/k", "arn");
  r.project_files = ProjectFiles{"{}", "{}", 1};
  auto packed = pack_build_artifact(9000, r);
  ASSERT_TRUE(packed);
  const auto dockerfile = resolve_dockerfile(9000, r);
  EXPECT_EQ(*packed, *build_artifact_zip(r.binary, dockerfile, &*r.project_files, {}));
}

}  // namespace
}  // namespace tarnwick::app
