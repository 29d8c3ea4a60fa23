// The local guards of an image build, the default Dockerfile, and the content-addressed names.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/agents/roster.hpp"
#include "app/images/build_request.hpp"
#include "app/images/digest.hpp"
#include "app/images/dockerfile_rules.hpp"
#include "app/images/stanza.hpp"
#include "core/checks.hpp"
#include "core/region.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

// The Docker reference the default base image pairs with; the Defaults test pins it as
// `base_image.docker_ref`, and the FROM rule compares a Dockerfile's first FROM against it.
const std::string kRef = "public.ecr.aws/amazonlinux/amazonlinux:2023-minimal";
// A role ARN with a twelve-digit account field that `validate_role_arn` accepts; the tables derive
// failing variants from it, such as eleven digits or nothing after `role/`.
const std::string kRole = "arn:aws:iam::123456789012:role/build";

// Builds a 64-byte buffer that is zero except for the ELF magic, class byte 2, the data byte and
// the two machine bytes at offsets 18 and 19. For machine 183 (0xb7), little-endian gives
// b[18]=0xb7 and b[19]=0, while big-endian gives b[18]=0 and b[19]=0xb7.
std::string elf(std::uint16_t machine, bool little = true) {
  std::string b(64, '\0');
  b[0] = 0x7f;
  b[1] = 'E';
  b[2] = 'L';
  b[3] = 'F';
  b[4] = 2;
  b[5] = little ? 1 : 2;
  // The machine field follows the byte order that byte 5 declares, so a reader honouring that byte
  // gets the same machine number from either form.
  b[18] = static_cast<char>(little ? machine & 0xff : machine >> 8);
  b[19] = static_cast<char>(little ? machine >> 8 : machine & 0xff);
  return b;
}

// The validators read the hook port from this client; their messages quote it as hooks.port. The
// four null members are not used by the checks exercised here.
ControlPlaneClient control(std::uint16_t port = 9000) {
  ControlPlaneClient c{core::Region::unlisted("us-east-1"), nullptr, nullptr, nullptr, nullptr, port};
  return c;
}

// Starts from an aarch64 daemon binary and otherwise valid fields, so only the Dockerfile, and
// whatever a row changes afterwards, can make validation fail.
ImageBuildRequest request_with(std::optional<std::string> dockerfile) {
  auto r = ImageBuildRequest::make("img-1", elf(183), "s3://bkt/k/artifact.zip", kRole);
  r.dockerfile = std::move(dockerfile);
  return r;
}

// Prefixes a FROM line naming `kRef`, so the FROM-versus-base check passes and the body decides
// the outcome.
std::string dockerfile_of(std::string_view body) { return "FROM " + kRef + "\n" + std::string(body); }

// An empty exec-form ENTRYPOINT plus a CMD that runs the daemon. Together with `dockerfile_of`,
// this tail passes every Dockerfile rule at port 9000, because without ENV REDAVE_PORT the daemon
// default of 9000 matches the client.
const std::string kGoodTail = "ENTRYPOINT []\nCMD [\"/redave\"]\n";

// Turns a result into text so EXPECT messages show the refusal itself; "<passed>" stands for
// success.
std::string refusal(const ImageBuildRequest& r, std::uint16_t port = 9000) {
  auto got = validate_image_build(r, control(port));
  return got ? std::string("<passed>") : got.error().message();
}

// Pins the defaults `make` fills in: the al2023-1 base, 2048 MiB baseline, 30-second hook
// timeouts, both flags off and every optional member absent.
TEST(ImageBuildRequestMake, Defaults) {
  auto r = ImageBuildRequest::make("n", "bin", "uri", "role");
  EXPECT_EQ(r.base_image.name, "al2023-1");
  EXPECT_EQ(r.base_image.docker_ref, kRef);
  EXPECT_EQ(r.size.baseline_mib(), 2048u);
  EXPECT_EQ(r.run_hook_timeout.seconds(), 30u);
  EXPECT_EQ(r.build_hook_timeout.seconds(), 30u);
  EXPECT_FALSE(r.repair_guest_identity || r.inherit_workdir);
  EXPECT_FALSE(r.dockerfile || r.project_files || r.log_group || r.log_stream || r.token_scope ||
               r.base_image_version);
  EXPECT_TRUE(r.tags.empty());
}

// `split_lines` splits on "\n" and drops one "\r" right before it. A lone trailing "\r" stays
// ("b\r"), "a\r\r\n" keeps one "\r", a final newline adds no empty line, and empty input gives no
// lines.
TEST(DockerfileReaders, Lines) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\nb\r"), (V{"a", "", "b\r"}));
  EXPECT_EQ(split_lines("a\r\r\n"), (V{"a\r"}));
  EXPECT_EQ(split_lines(""), V{});
  // Splits at the first separator only, so the rest keeps any later "="; with no separator the
  // result is empty.
  EXPECT_EQ(split_once_char("k=v=w", '='), (std::pair<std::string_view, std::string_view>{"k", "v=w"}));
  EXPECT_FALSE(split_once_char("kv", '='));
}

// Only the first FROM counts, matched case-insensitively after leading blanks. Comments are
// skipped, and so are flags such as --platform and the AS alias. A first FROM that holds only a
// flag yields nullopt rather than falling back to a later FROM.
TEST(DockerfileReaders, FromEntrypointAndExecForm) {
  EXPECT_EQ(find_from_instruction("# c\n  from --platform=arm64 img:1 AS b\nFROM other\n"), "img:1");
  EXPECT_EQ(find_from_instruction("FROM --platform=x\nFROM later\n"), std::nullopt);
  EXPECT_EQ(find_from_instruction("RUN x\n"), std::nullopt);
  // Words split at Unicode white space: a no-break space separates too.
  EXPECT_EQ(find_from_instruction("FROM\xC2\xA0img\n"), "img");
  // Takes the last matching instruction case-insensitively and trims its argument, so "[\"b\"]"
  // wins over "a". A bare keyword gives "" (present but empty), which is distinct from nullopt,
  // and the keyword must be a whole word, so ENTRYPOINTS does not match.
  EXPECT_EQ(last_instruction_argument("CMD a\n  cmd  [\"b\"]  \nRUN x\n", "CMD"), "[\"b\"]");
  EXPECT_EQ(last_instruction_argument("ENTRYPOINT\n", "ENTRYPOINT"), "");
  EXPECT_EQ(last_instruction_argument("ENTRYPOINTS x\n", "ENTRYPOINT"), std::nullopt);
  // A continued instruction is its first line only.
  EXPECT_EQ(last_instruction_argument("CMD a \\\n  b\n", "CMD"), "a \\");
  // Only a bracket pair holding nothing but white space, with optional white space around it,
  // counts as the empty exec form. Empty text, a lone bracket, trailing words or any element fail.
  for (auto yes : {"[]", "[ ]", " [ ] ", "[\t]"}) EXPECT_TRUE(is_empty_exec_form(yes)) << yes;
  for (auto no : {"", "[", "]", "[] x", "[\"/redave\"]", "x []"}) EXPECT_FALSE(is_empty_exec_form(no)) << no;
}

// `last_env_number` takes the last ENV whose sole assignment sets the key to an unquoted decimal
// no larger than the limit, in either `=` or space form. The keyword is case-insensitive and the
// key is case-sensitive. An unusable later value is skipped instead of clearing an earlier one, so
// values 1, x, 2 and bad give 2.
TEST(DockerfileReaders, EnvScan) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"ENV REDAVE_PORT=9001\n", 9001},
           {"ENV REDAVE_PORT 9002\n", 9002},
           {"ENV REDAVE_PORT=+7\n", 7},
           {"ENV REDAVE_PORT=\"9000\"\n", std::nullopt},
           {"ENV REDAVE_PORT=-1\n", std::nullopt},
           {"ENV REDAVE_PORT=65536\n", std::nullopt},
           {"ENV REDAVE_PORT=\n", std::nullopt},
           {"ENV REDAVE_PORT\n", std::nullopt},
           {"ENV A=1 REDAVE_PORT=9001\n", std::nullopt},
           {"env redave_port=9001\n", std::nullopt},
           {"env REDAVE_PORT=9001\n", 9001},
           {"ENV REDAVE_PORT=1\nENV REDAVE_PORT=x\nENV REDAVE_PORT=2\nENV REDAVE_PORT=bad\n", 2},
       }) {
    // 0xFFFF is 65535, so 65536 fails the limit while "+7" parses as 7.
    EXPECT_EQ(last_env_number(row.text, "REDAVE_PORT", 0xFFFF), row.want) << row.text;
  }
}

// `check_aarch64_elf` returns nullopt for an aarch64 ELF and a text reason otherwise.
TEST(DaemonExecutable, ElfCheck) {
  // Both byte orders pass because `elf` writes the machine in the order its data byte declares.
  EXPECT_EQ(check_aarch64_elf(elf(183)), std::nullopt);
  EXPECT_EQ(check_aarch64_elf(elf(183, false)), std::nullopt);
  EXPECT_EQ(check_aarch64_elf(elf(0x3e)), "ELF machine 0x3e, not aarch64 (0xb7)");
  // A 19-byte prefix cuts off byte 19 of the machine field, and that is enough to be reported as
  // not ELF.
  EXPECT_EQ(check_aarch64_elf(elf(183).substr(0, 19)), "not an ELF binary at all");
  // A buffer that starts with "MZ" fails the magic check before any field is read.
  EXPECT_EQ(check_aarch64_elf("MZ" + std::string(30, '\0')), "not an ELF binary at all");
  // Byte 5 other than 1 reads big-endian: little-endian aarch64 bytes then say 0xb700.
  auto odd = elf(183);
  odd[5] = 0;
  EXPECT_EQ(check_aarch64_elf(odd), "ELF machine 0xb700, not aarch64 (0xb7)");
  // `check_redave_binary` wraps the ELF reason in a Precondition error and appends build guidance,
  // including the musl cross target checked below.
  auto refused = check_redave_binary(elf(0x3e));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::ErrorKind::Precondition);
  EXPECT_TRUE(refused.error().message().starts_with(
      "the daemon binary is ELF machine 0x3e, not aarch64 (0xb7). RorozODu are ARM64-only, and a wrong-architecture "
      "daemon fails as a run-hook timeout 45 minutes into a build.\n  - build one: "));
  EXPECT_NE(refused.error().message().find("--release --target aarch64-unknown-linux-musl"), std::string::npos);
}

// For no project files and ecosystems 0, 1 and 2, each at ports 9000 and 9100, the Dockerfile
// `resolve_dockerfile` makes passes validation against a client on the same port. That shows the
// default derives both the port and the lockfile line.
TEST(ValidateImageBuild, DefaultDockerfilesPass) {
  for (std::optional<std::uint8_t> eco : {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{0},
                                          std::optional<std::uint8_t>{1}, std::optional<std::uint8_t>{2}}) {
    for (std::uint16_t port : {9000, 9100}) {
      auto r = request_with(std::nullopt);
      // Only the ecosystem matters to the Dockerfile rules; the two strings are placeholder
      // contents.
      if (eco) r.project_files = ProjectFiles{"m", "l", *eco};
      r.dockerfile = resolve_dockerfile(port, r);
      EXPECT_TRUE(validate_image_build(r, control(port))) << refusal(r, port);
    }
  }
}

// Each row breaks one thing in an otherwise passing request and pins the exact refusal text. Rows
// follow the validator's order, and each error is InvalidArg except for the daemon binary, which
// is Precondition.
TEST(ValidateImageBuild, ChecksInOrderWithTheirTexts) {
  struct Row {
    const char* label;
    std::function<void(ImageBuildRequest&)> change;
    std::string want;
    // Most rows use 9000. The quoted-port row uses 9100, because an unusable REDAVE_PORT leaves
    // the daemon on 9000, and that agrees only with a 9000 client (see "quoted port ignored at
    // 9000" in Passes).
    std::uint16_t port = 9000;
  };
  const std::string good = dockerfile_of(kGoodTail);
  // Sixty-five characters; the row below takes 64 of them and adds a dot, also 65, so the length
  // is reported before the pattern ever sees the dot.
  const std::string long_name(65, 'a');
  // The "stream without group" row also breaks the role, proving the logging check runs before the
  // role check. The "base name" row clears the Dockerfile so the FROM check cannot fire first, and
  // its expected text comes from the baseImageArn built from the us-east-1 region and the base
  // name.
  const std::vector<Row> rows = {
      {"empty name", [](auto& r) { r.name = ""; },
       "the image name is empty, but ImageName requires at least 1 character (service model 2025-09-09)."},
      {"65-byte dotted name reports the length", [&](auto& r) { r.name = long_name.substr(1) + "."; },
       "the image name is 65 characters, over the ImageName ceiling of 64 (service model 2025-09-09). Rejected here "
       "rather than by AWS, because the create call happens *after* the artifact upload — so the service's answer "
       "costs you the upload first."},
      {"name pattern", [](auto& r) { r.name = "team/img"; },
       "the image name \"team/img\" does not match the ImageName pattern \"[a-zA-Z0-9-_]+\" (service model "
       "2025-09-09). Letters, digits, hyphen, and underscore only — no dots and no slashes, which are the two "
       "separators a namespaced name reaches for first."},
      {"inherit workdir without one", [](auto& r) { r.inherit_workdir = true; r.dockerfile = "WORKDIR\n"; },
       "inherit_workdir was requested but base image \"al2023-1\" declares no WorkingDir and the Dockerfile sets "
       "none. Most public ARM64 base images leave it empty (docs/PLATFORM.md, 'Most public ARM64 base images have "
       "no WORKDIR'), so there is nothing to inherit and every relative path would resolve against `/`. Pass a "
       "workdir to default_dockerfile, or set WORKDIR in your own Dockerfile."},
      {"FROM mismatch", [&](auto& r) { r.dockerfile = "FROM " + kRef + "x\n" + kGoodTail; },
       "the Dockerfile's FROM is \"" + kRef + "x\" but base image \"al2023-1\" pairs with \"" + kRef +
           "\". These must agree: baseImageArn and the FROM select the same base, and a mismatch builds against a "
           "base none of the measured platform behaviour applies to. Use default_dockerfile with this base, or pass "
           "a BaseImage whose docker_ref matches."},
      {"63 digest digits", [&](auto& r) { r.dockerfile = "FROM " + kRef + "@sha256:" + std::string(63, 'a') + "\n"; },
       "the Dockerfile's FROM is \"" + kRef + "@sha256:" + std::string(63, 'a') +
           "\" but base image \"al2023-1\" pairs with \"" + kRef +
           "\". These must agree: baseImageArn and the FROM select the same base, and a mismatch builds against a "
           "base none of the measured platform behaviour applies to. Use default_dockerfile with this base, or pass "
           "a BaseImage whose docker_ref matches."},
      {"port differs", [&](auto& r) { r.dockerfile = dockerfile_of("ENV REDAVE_PORT=9001\n" + kGoodTail); },
       "the Dockerfile sets ENV REDAVE_PORT=9001 but this client sends hooks.port=9000. These must agree: the "
       "platform calls the build-time ready/validate hooks on the port in the create call, and a daemon listening on "
       "9001 answers none of them — the docker build succeeds, the daemon logs that it is listening, and the image "
       "still fails with CREATE_FAILED naming no port. Set ENV REDAVE_PORT=9000 in the Dockerfile, or build it with "
       "default_dockerfile, which derives the value from the same port."},
      {"quoted port is no port", [&](auto& r) { r.dockerfile = dockerfile_of("ENV REDAVE_PORT=\"9100\"\n" + kGoodTail); },
       "this client sends hooks.port=9100 but the Dockerfile sets no usable REDAVE_PORT, so the daemon will listen "
       "on its own default of 9000. These must agree: the platform calls the build-time ready/validate hooks on the "
       "port in the create call, and a daemon listening on 9000 answers none of them — the docker build succeeds, "
       "the daemon logs that it is listening, and the image still fails with CREATE_FAILED naming no port. Add ENV "
       "REDAVE_PORT=9100 to the Dockerfile, or build it with default_dockerfile, which derives the value from the "
       "same port.",
       9100},
      {"keepalive 60", [&](auto& r) { r.dockerfile = dockerfile_of("ENV REDAVE_SSE_KEEPALIVE_SECS=60\n" + kGoodTail); },
       "the Dockerfile sets ENV REDAVE_SSE_KEEPALIVE_SECS=60 but this client treats a stream as dead after 60s of "
       "silence. The keepalive must be shorter: the daemon sends nothing between events except that keepalive, so "
       "an interval of 60s makes a healthy stream look dead, and every attach reconnects until it gives up. The "
       "error it raises then reports the client's own 60s as though it were the keepalive interval, so it names "
       "neither the Dockerfile nor 60. Leave the variable unset for the daemon's 15s default, or keep it under 60."},
      {"entrypoint", [&](auto& r) { r.dockerfile = dockerfile_of("ENTRYPOINT [\"/redave\"]\nCMD x\n"); },
       "the Dockerfile sets ENTRYPOINT [\"/redave\"], which makes any CMD its arguments rather than the container's "
       "process — so the daemon this client uploads never starts. The build succeeds anyway: the ready/validate "
       "hooks just go unanswered and the image fails as CREATE_FAILED, or the launch dies as a run-hook timeout, and "
       "neither symptom names ENTRYPOINT. Set `ENTRYPOINT []` alongside `CMD [\"/redave\"]`, or build with "
       "default_dockerfile, which sets both."},
      {"empty entrypoint argument", [&](auto& r) { r.dockerfile = dockerfile_of("ENTRYPOINT\nCMD x\n"); },
       "the Dockerfile sets ENTRYPOINT , which makes any CMD its arguments rather than the container's process — so "
       "the daemon this client uploads never starts. The build succeeds anyway: the ready/validate hooks just go "
       "unanswered and the image fails as CREATE_FAILED, or the launch dies as a run-hook timeout, and neither "
       "symptom names ENTRYPOINT. Set `ENTRYPOINT []` alongside `CMD [\"/redave\"]`, or build with "
       "default_dockerfile, which sets both."},
      {"last CMD empty", [&](auto& r) { r.dockerfile = dockerfile_of("CMD [\"/redave\"]\nCMD []\n"); },
       "the Dockerfile has no CMD, so the container runs the base image's default process and the daemon this "
       "client uploads never starts. The build succeeds anyway: the ready/validate hooks just go unanswered and the "
       "image fails as CREATE_FAILED, or the launch dies as a run-hook timeout, and neither symptom names CMD. Add "
       "`ENTRYPOINT []` and `CMD [\"/redave\"]`, or build with default_dockerfile, which sets both."},
      {"project layer", [&](auto& r) { r.dockerfile = good; r.project_files = ProjectFiles{"", "", 1}; },
       "the request carries project files (package-lock.json and package.json) but the Dockerfile never mentions "
       "package-lock.json, so the image would bake no environment layer: the build succeeds, and every launch still "
       "installs dependencies inside the guest with nothing naming the COPY that was never written. Copy the pair "
       "and install from the lockfile (npm ci), or build with default_dockerfile, which derives both lines — or "
       "drop the project files if the layer is not wanted."},
      {"base version", [](auto& r) { r.base_image_version = "a b"; },
       core::validate_version_shape("baseImageVersion", "a b").error().message()},
      {"stream without group, before the role",
       [](auto& r) { r.log_stream = "s"; r.build_role_arn = "bad"; },
       "logging.cloudWatch.logStream was configured with no logGroup. The stream lives inside the group, and with "
       "no group configured the service creates one with random stream names — so a configured stream alone names "
       "a location that does not exist. Configure the group too, or drop the stream."},
      {"role with eleven digits", [](auto& r) { r.build_role_arn = "arn:aws:iam::12345678901:role/x"; },
       core::validate_role_arn("buildRoleArn", "arn:aws:iam::12345678901:role/x").error().message()},
      {"role ends after role/", [](auto& r) { r.build_role_arn = "arn:aws:iam::123456789012:role/"; },
       core::validate_role_arn("buildRoleArn", "arn:aws:iam::123456789012:role/").error().message()},
      {"blank artifact uri", [](auto& r) { r.code_artifact_uri = "s3://a b"; },
       core::validate_non_blank_string("codeArtifact.uri", "s3://a b").error().message()},
      {"base name with a space", [](auto& r) { r.base_image.name = "a b"; r.dockerfile.reset(); },
       core::validate_non_blank_string("baseImageArn", "arn:aws:lambda:us-east-1:aws:rozuzed-image:a b")
           .error()
           .message()},
      {"empty tag key", [](auto& r) { r.tags[""] = "v"; },
       "a tag key is empty, but TagKey requires at least 1 character (service model 2025-09-09). Note TagValue's "
       "minimum is 0, so an empty tag *value* is legal and an empty key is not."},
      {"long tag key", [](auto& r) { r.tags[std::string(129, 'k')] = ""; },
       "the tag key \"" + std::string(129, 'k') +
           "\" is 129 characters, over the TagKey ceiling of 128 (service model 2025-09-09). TagValue allows 256, so "
           "the two halves are not interchangeable."},
      {"tag key a,b", [](auto& r) { r.tags["a,b"] = ""; },
       "the tag key \"a,b\" has a character outside the TagKey pattern \"([\\\\p{L}\\\\p{Z}\\\\p{N}_.:/=+\\\\-@]*)\" "
       "(service model 2025-09-09). Letters, digits, separators, and `_ . : / = + - @` — spaces and non-Latin "
       "scripts are fine, commas and `#` and `%` are not, and neither is a newline (it is a control character, not "
       "a separator)."},
      {"tag value 257", [](auto& r) { r.tags["k"] = std::string(257, 'v'); },
       "the value of tag \"k\" is 257 characters, over the TagValue ceiling of 256 (service model 2025-09-09)."},
      {"tag value newline", [](auto& r) { r.tags["k"] = "a\nb"; },
       "the value of tag \"k\" has a character outside the TagValue pattern \"([\\\\p{L}\\\\p{Z}\\\\p{N}_.:/=+\\\\-@]*)\" "
       "(service model 2025-09-09). It is the same character set the key takes; the value differs only in allowing "
       "an empty string."},
      {"x86-64 daemon", [](auto& r) { r.binary = elf(0x3e); }, check_redave_binary(elf(0x3e)).error().message()},
  };
  // Every row starts from `request_with(good)`, which passes, so the refusal can only come from
  // that row's change.
  for (const auto& row : rows) {
    auto r = request_with(good);
    row.change(r);
    auto got = validate_image_build(r, control(row.port));
    ASSERT_FALSE(got) << row.label;
    EXPECT_EQ(got.error().message(), row.want) << row.label;
    // The label picks the expected kind, because the binary check is the only Precondition among
    // these rows.
    EXPECT_EQ(got.error().kind(), row.label == std::string("x86-64 daemon") ? core::ErrorKind::Precondition
                                                                              : core::ErrorKind::InvalidArg)
        << row.label;
  }
}

// The request breaks every check at once. At each step, the refusal must begin with the next
// check's text before that fault is mended, so the checks must run in the listed order and only
// the first failure is reported.
TEST(ValidateImageBuild, FirstFailedCheckWins) {
  // A request that breaks every check; mending them one at a time walks the checks in order.
  auto r = request_with(dockerfile_of("ENV REDAVE_PORT=1\nENV REDAVE_SSE_KEEPALIVE_SECS=99\nENTRYPOINT x\n"));
  // Prepends "FROM other\n", eleven characters, so the first FROM names another image; the FROM
  // step's substr(11) removes exactly this line.
  r.dockerfile = "FROM other\n" + *r.dockerfile;
  r.name = "bad.name";
  r.inherit_workdir = true;
  // Ecosystem 2 makes the project-file message name Cargo.lock and Cargo.toml, as its step
  // expects.
  r.project_files = ProjectFiles{"", "", 2};
  // An empty version is present but malformed, so it fails the version shape check rather than
  // being skipped.
  r.base_image_version = "";
  r.log_group = "bad group";
  r.log_stream = "bad:stream";
  r.build_role_arn = "arn";
  r.code_artifact_uri = "";
  r.tags[","] = "";
  // Two bytes fail the ELF magic; the last step clears the binary, and an empty daemon passes.
  r.binary = "MZ";
  // Each pair holds the prefix the current first refusal must start with and the mend that removes
  // that fault. The trailing space in "REDAVE_PORT=1 " shows the value is exactly 1, and mending
  // the Dockerfile to `dockerfile_of("")` leaves a FROM with no CMD.
  const std::vector<std::pair<std::string, std::function<void(ImageBuildRequest&)>>> steps = {
      {"the image name \"bad.name\"", [](auto& x) { x.name = "ok"; }},
      {"inherit_workdir was requested", [](auto& x) { x.inherit_workdir = false; }},
      {"the Dockerfile's FROM is \"other\"", [](auto& x) { x.dockerfile = x.dockerfile->substr(11); }},
      {"the Dockerfile sets ENV REDAVE_PORT=1 ", [](auto& x) { x.dockerfile = dockerfile_of("ENV REDAVE_SSE_KEEPALIVE_SECS=99\nENTRYPOINT x\n"); }},
      {"the Dockerfile sets ENV REDAVE_SSE_KEEPALIVE_SECS=99", [](auto& x) { x.dockerfile = dockerfile_of("ENTRYPOINT x\n"); }},
      {"the Dockerfile sets ENTRYPOINT x,", [](auto& x) { x.dockerfile = dockerfile_of(""); }},
      {"the Dockerfile has no CMD", [](auto& x) { x.dockerfile = dockerfile_of(kGoodTail); }},
      {"the request carries project files (Cargo.lock and Cargo.toml)", [](auto& x) { x.project_files.reset(); }},
      {"baseImageVersion", [](auto& x) { x.base_image_version.reset(); }},
      {"logging.cloudWatch.logGroup", [](auto& x) { x.log_group = "/g"; }},
      {"logging.cloudWatch.logStream", [](auto& x) { x.log_stream.reset(); }},
      {"buildRoleArn", [](auto& x) { x.build_role_arn = kRole; }},
      {"codeArtifact.uri", [](auto& x) { x.code_artifact_uri = "s3://b/k"; }},
      {"the tag key \",\"", [](auto& x) { x.tags.clear(); }},
      {"the daemon binary is not an ELF binary at all", [](auto& x) { x.binary.clear(); }},
  };
  // The order of the two calls matters: check first, then mend, so each step sees the fault its
  // prefix names.
  for (const auto& [prefix, mend] : steps) {
    const auto got = refusal(r);
    EXPECT_TRUE(got.starts_with(prefix)) << "want " << prefix << "\ngot  " << got;
    mend(r);
  }
  // With every fault mended, nothing remains to refuse.
  EXPECT_EQ(refusal(r), "<passed>");
}

// Each row is a boundary the validators accept: a 64-digit digest of either case, no FROM at all,
// the lower-case key, keepalive 59, tag value 256, an empty tag value, non-Latin tag text and an
// empty daemon.
TEST(ValidateImageBuild, Passes) {
  const std::string good = dockerfile_of(kGoodTail);
  const std::vector<std::pair<const char*, std::function<void(ImageBuildRequest&)>>> rows = {
      {"no dockerfile skips its rules even with project files",
       [](auto& r) { r.dockerfile.reset(); r.project_files = ProjectFiles{"", "", 0}; }},
      {"pinned digest, upper-case hex",
       [&](auto& r) { r.dockerfile = "FROM " + kRef + "@sha256:" + std::string(64, 'A') + "\n" + kGoodTail; }},
      {"no FROM at all", [&](auto& r) { r.dockerfile = kGoodTail; }},
      {"space form port", [&](auto& r) { r.dockerfile = dockerfile_of("ENV REDAVE_PORT 9000\n" + kGoodTail); }},
      {"quoted port ignored at 9000", [&](auto& r) { r.dockerfile = dockerfile_of("ENV REDAVE_PORT=\"1\"\n" + kGoodTail); }},
      {"lower-case key does not count", [&](auto& r) { r.dockerfile = dockerfile_of("env redave_port=9001\n" + kGoodTail); }},
      {"keepalive 59", [&](auto& r) { r.dockerfile = dockerfile_of("ENV REDAVE_SSE_KEEPALIVE_SECS=59\n" + kGoodTail); }},
      {"entrypoint [ ]", [&](auto& r) { r.dockerfile = dockerfile_of("ENTRYPOINT [ ]\nCMD sh\n"); }},
      {"lockfile named in a comment", [&](auto& r) {
         // The project-file rule only looks for the lockfile's name in the text, so a comment
         // naming uv.lock (ecosystem 0) satisfies it.
         r.dockerfile = dockerfile_of("# uv.lock\n" + kGoodTail);
         r.project_files = ProjectFiles{"", "", 0};
       }},
      {"inherit with a WORKDIR", [&](auto& r) { r.inherit_workdir = true; r.dockerfile = dockerfile_of("WORKDIR /w\n" + kGoodTail); }},
      {"inherit from the base", [](auto& r) { r.inherit_workdir = true; r.base_image.working_dir = "/app"; }},
      {"cn partition role", [](auto& r) { r.build_role_arn = "arn:aws-cn:iam::123456789012:role/x"; }},
      {"tag value 256 and an empty one",
       [](auto& r) { r.tags["k"] = std::string(256, 'v'); r.tags["e"] = ""; r.tags["ключ é"] = "値 1"; }},
      {"empty daemon", [](auto& r) { r.binary.clear(); }},
      {"group and stream", [](auto& r) { r.log_group = "/g"; r.log_stream = "s"; }},
  };
  for (const auto& [label, change] : rows) {
    auto r = request_with(good);
    change(r);
    EXPECT_EQ(refusal(r), "<passed>") << label;
  }
}

// Pins the default Dockerfile exactly. An empty workdir acts like none. Any ecosystem without a
// workdir creates /project, and the port appears in both ENV REDAVE_PORT and EXPOSE.
TEST(DefaultDockerfile, ByteForByte) {
  const auto base = core::BaseImage::default_al2023();
  const std::string tail = "ENV REDAVE_PORT=9000\nENV REDAVE_LOG=info\nEXPOSE 9000\nENTRYPOINT []\nCMD [\"/redave\"]\n";
  const std::string head = "FROM " + kRef + "\nCOPY redave /redave\nRUN chmod 0755 /redave\n";
  EXPECT_EQ(default_dockerfile(9000, std::nullopt, base, std::nullopt), head + tail);
  EXPECT_EQ(default_dockerfile(9000, "", base, std::nullopt), head + tail);
  EXPECT_EQ(default_dockerfile(9000, "/workspace", base, std::nullopt),
            head + "RUN mkdir -p /workspace\nWORKDIR /workspace\n" + tail);
  EXPECT_EQ(default_dockerfile(9000, std::nullopt, base, 0),
            head +
                "RUN mkdir -p /project\nWORKDIR /project\nCOPY pyproject.toml uv.lock ./\nRUN dnf -y "
                "--setopt=install_weak_deps=0 install python3.12 python3.12-pip && dnf clean all && pip3.12 install "
                "--no-cache-dir uv && uv sync --locked\n" +
                tail);
  EXPECT_EQ(default_dockerfile(9000, "/workspace", base, 1),
            head +
                "RUN mkdir -p /workspace\nWORKDIR /workspace\nCOPY package.json package-lock.json ./\nRUN dnf -y "
                "--setopt=install_weak_deps=0 install nodejs22-npm && dnf clean all && npm ci\n" +
                tail);
  EXPECT_EQ(default_dockerfile(9000, std::nullopt, base, 2),
            head +
                "RUN mkdir -p /project\nWORKDIR /project\nCOPY Cargo.toml Cargo.lock ./\nRUN dnf -y "
                "--setopt=install_weak_deps=0 install cargo && dnf clean all && mkdir -p src && touch src/main.rs && "
                "cargo fetch --locked\n" +
                tail);
  // The body is the same text without the FROM line, which lets it pair with any base; 8123 shows
  // the port is substituted in both places.
  EXPECT_EQ(default_dockerfile_body(8123, std::nullopt, std::nullopt),
            "COPY redave /redave\nRUN chmod 0755 /redave\nENV REDAVE_PORT=8123\nENV REDAVE_LOG=info\nEXPOSE 8123\n"
            "ENTRYPOINT []\nCMD [\"/redave\"]\n");
}

// A request's own Dockerfile is returned byte for byte, even without a final newline. Without one,
// the default is built with no workdir, the request's base image and its project ecosystem.
TEST(ResolveDockerfile, OwnTextUnchangedElseDefault) {
  auto r = request_with("FROM x\nno newline");
  EXPECT_EQ(resolve_dockerfile(9000, r), "FROM x\nno newline");
  r.dockerfile.reset();
  r.project_files = ProjectFiles{"", "", 2};
  EXPECT_EQ(resolve_dockerfile(9000, r), default_dockerfile(9000, std::nullopt, r.base_image, 2));
}

// Characters outside [A-Za-z0-9_-] become one hyphen each per code point, so "é" gives one.
// Leading and trailing hyphens are trimmed while inner runs stay, and the prefix is cut to 51
// before adding "-" and the first 12 hex digits. For example, 53 characters cut to 50 "y" and "-",
// that hyphen is trimmed, and the name is 63 long.
TEST(DeriveImageName, Table) {
  const std::string digest = "0123456789abcdef" + std::string(48, 'f');
  struct Row {
    std::string prefix, want;
  };
  const std::string sixty(60, 'x');
  const std::string dash51 = std::string(50, 'y') + "!" + "zz";
  for (const Row& row : std::vector<Row>{
           {"My Task!", "My-Task-0123456789ab"},
           {"--a--", "a-0123456789ab"},
           {"a  b", "a--b-0123456789ab"},
           {"héllo_1", "h-llo_1-0123456789ab"},
           {sixty, std::string(51, 'x') + "-0123456789ab"},
           {dash51, std::string(50, 'y') + "-0123456789ab"},
       }) {
    auto got = derive_image_name(row.prefix, digest);
    ASSERT_TRUE(got) << row.prefix;
    EXPECT_EQ(*got, row.want) << row.prefix;
  }
  EXPECT_EQ(derive_image_name(dash51, digest)->size(), 63u);
  // 51 + 1 + 12 = 64, the ImageName ceiling.
  EXPECT_EQ(derive_image_name(sixty, digest)->size(), 64u);
  // If nothing survives mapping and trimming, as with "ü" becoming a hyphen that is then trimmed,
  // the prefix is refused instead of naming the image by the hash alone.
  for (const char* bad : {"ü", "!!!", "", "---"}) {
    auto got = derive_image_name(bad, digest);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind(), core::ErrorKind::InvalidArg);
    EXPECT_EQ(got.error().message(),
              "the image name prefix " + core::quoted(bad) +
                  " has no character the service's ImageName pattern admits ([a-zA-Z0-9-_]), so the name would be a "
                  "bare hash. Pass a prefix that says what the image is for, such as the task's name.");
  }
}

// The name depends on the resolved Dockerfile, binary, project files and build context through
// `context_digest`, and on further request fields through `recipe_digest`. Then
// `derive_image_name` keeps the first 12 hex digits.
TEST(RecipeDigest, HashedInputsChangeTheNameOthersDoNot) {
  const auto base_request = [] {
    auto r = request_with(std::nullopt);
    r.project_files = ProjectFiles{"[project]", "lock", 0};
    return r;
  };
  const std::vector<ContextEntry> context{{"a.txt", "A", 0644}, {"b/c", "C", 0644}};
  auto name_of = [&](const ImageBuildRequest& r, std::span<const ContextEntry> ctx) {
    const auto df = resolve_dockerfile(9000, r);
    const auto cd = context_digest(r.binary, df, r.project_files ? &*r.project_files : nullptr, ctx);
    return *derive_image_name("task", recipe_digest(cd, r));
  };
  // Computed twice to show the name is deterministic for equal inputs.
  const auto reference = name_of(base_request(), context);
  EXPECT_EQ(name_of(base_request(), context), reference);
  using Change = std::function<void(ImageBuildRequest&, std::vector<ContextEntry>&)>;
  // Fields outside the hash. Changing tags, role, artifact location, image name, token scope or
  // the base's working dir reuses the same image name.
  const std::vector<std::pair<const char*, Change>> same = {
      {"tags", [](auto& r, auto&) { r.tags["k"] = "v"; }},
      {"role", [](auto& r, auto&) { r.build_role_arn = "arn:aws:iam::999999999999:role/other"; }},
      {"artifact", [](auto& r, auto&) { r.code_artifact_uri = "s3://elsewhere/x"; }},
      {"name", [](auto& r, auto&) { r.name = "other"; }},
      {"token scope", [](auto& r, auto&) { r.token_scope = "scope"; }},
      {"working dir", [](auto& r, auto&) { r.base_image.working_dir = "/w"; }},
  };
  for (const auto& [label, change] : same) {
    auto r = base_request();
    auto ctx = context;
    change(r, ctx);
    EXPECT_EQ(name_of(r, ctx), reference) << label;
  }
  // Fields inside the hash, where each single change must rename the image. An empty base version
  // counts as different from an absent one, and the context entry's name, mode and bytes all
  // count.
  const std::vector<std::pair<const char*, Change>> differ = {
      {"size", [](auto& r, auto&) { r.size = domain::SizeClass::at(3); }},
      {"run hook", [](auto& r, auto&) { r.run_hook_timeout = *core::RunHookTimeout::make(31); }},
      {"build hook", [](auto& r, auto&) { r.build_hook_timeout = *core::BuildHookTimeout::make(31); }},
      {"repair", [](auto& r, auto&) { r.repair_guest_identity = true; }},
      {"inherit", [](auto& r, auto&) { r.inherit_workdir = true; }},
      {"empty base version", [](auto& r, auto&) { r.base_image_version = ""; }},
      {"log group", [](auto& r, auto&) { r.log_group = "/g"; }},
      {"log stream", [](auto& r, auto&) { r.log_stream = "s"; }},
      {"dockerfile", [](auto& r, auto&) { r.dockerfile = "FROM x\n"; }},
      {"daemon", [](auto& r, auto&) { r.binary += '\0'; }},
      {"manifest", [](auto& r, auto&) { r.project_files->manifest += ' '; }},
      {"ecosystem", [](auto& r, auto&) { r.project_files->ecosystem = 2; }},
      {"context name", [](auto&, auto& c) { c[1].name = "b/d"; }},
      {"context mode", [](auto&, auto& c) { c[0].mode = 0600; }},
      {"context bytes", [](auto&, auto& c) { c[0].contents = "a"; }},
      {"base name", [](auto& r, auto&) { r.base_image.name = "al2023-2"; }},
  };
  for (const auto& [label, change] : differ) {
    auto r = base_request();
    auto ctx = context;
    change(r, ctx);
    EXPECT_NE(name_of(r, ctx), reference) << label;
  }
  // No context and a context without files digest alike.
  EXPECT_EQ(context_digest("b", "d", nullptr, {}), context_digest("b", "d", nullptr, std::vector<ContextEntry>{}));
}

// The roster prefix lists claude-code before codex even though the input order is the reverse. The
// full name is that prefix, a hyphen and the first 12 hex digits of a recipe built from the
// default Dockerfile with no project files and an empty context.
TEST(AgentImageName, RosterPrefixAndRecipe) {
  auto r = request_with(std::nullopt);
  const std::vector<core::AgentSpec> both{{core::AgentKind::Codex, std::nullopt},
                                          {core::AgentKind::ClaudeCode, std::nullopt}};
  EXPECT_EQ(agents::agent_vm_name_prefix(both), "agent-vm-claude-code-codex");
  const auto name = agent_image_name(9000, both, r);
  const auto recipe = recipe_digest(context_digest(r.binary, resolve_dockerfile(9000, r), nullptr, {}), r);
  EXPECT_EQ(name, "agent-vm-claude-code-codex-" + recipe.substr(0, 12));
  // A different port changes the default Dockerfile, and with it the name.
  EXPECT_NE(agent_image_name(9001, both, r), name);
}

}  // namespace
}  // namespace tarnwick::app
