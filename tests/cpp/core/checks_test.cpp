/*
 * Tests the argument validators of core/checks. Each returns a Check that is true when the
 * argument is accepted; otherwise it holds an InvalidArg error with a fixed explanatory message
 * and no source. Accepted values are asserted directly, while refusals go through expect_refusals,
 * which compares the exact message text, so any change to a validator's wording must be mirrored
 * here. Lengths are counted in bytes, and pattern checks name the first offending character.
 */
#include "core/checks.hpp"

#include <gtest/gtest.h>

namespace tarnwick::core {
namespace {

// One expected refusal: a label for failure output, the Check under test, and its exact message.
struct Refusal {
  const char* label;
  Check got;
  std::string want;
};

void expect_refusals(std::initializer_list<Refusal> rows) {
  for (const auto& r : rows) {
    // ASSERT_FALSE returns from this helper at the first row that was accepted, so the rest of
    // that call's rows go unchecked.
    ASSERT_FALSE(r.got) << r.label;
    EXPECT_EQ(r.got.error().kind(), ErrorKind::InvalidArg) << r.label;
    EXPECT_EQ(r.got.error().message(), r.want) << r.label;
    // Refusals carry no underlying source error.
    EXPECT_EQ(r.got.error().source(), nullptr) << r.label;
  }
}

// Both bounds are inclusive: 1 and 256 bytes pass. Dot-only strings pass unless they are exactly
// "." or "..", as "..." and ".a" show.
TEST(RequireIdentifier, AcceptsOneTo256Bytes) {
  EXPECT_TRUE(require_identifier("rozuzedId", "r"));
  EXPECT_TRUE(require_identifier("rozuzedId", std::string(256, 'x')));
  EXPECT_TRUE(require_identifier("rozuzedId", "..."));
  EXPECT_TRUE(require_identifier("rozuzedId", ".a"));
  EXPECT_TRUE(require_identifier("imageIdentifier", "arn:aws:lambda:us-east-1:123456789012:rozuzed-image:n"));
}

// The field name passed first becomes the subject of each message, so the same limit reads
// "rozuzedId", "imageIdentifier" or "m".
TEST(RequireIdentifier, Refusals) {
  expect_refusals({
      {"empty", require_identifier("rozuzedId", ""),
       "rozuzedId is empty, but the identifier shapes require at least 1 character (service model 2025-09-09). An "
       "empty identifier is not refused as a blank field — most of these are URI parameters, so it collapses the "
       "path onto the collection: `/rorozodu/` is the listing rather than one VM, and a request that addresses the "
       "wrong resource can succeed."},
      {"257 bytes", require_identifier("imageIdentifier", std::string(257, 'x')),
       "imageIdentifier is 257 characters, over the 256 the RozuzedIdentifier and RozuzedImageIdentifier shapes "
       "allow (service model 2025-09-09). Note the model disagrees with itself here: RozuzedImageArn permits "
       "2048, and that is the shape the service answers with on GetRozuzed's imageArn — so if this value came "
       "back from a response rather than being chosen here, it is a service-side inconsistency worth reporting "
       "rather than a length to shorten."},
      // 129 two-byte characters: the length is counted in bytes.
      {"bytes not characters", require_identifier("m", [] {
         std::string s;
         // "é" is two bytes in UTF-8, so 129 of them make 258 bytes, the figure the message
         // reports.
         for (int i = 0; i < 129; ++i) s += "é";
         return s;
       }()),
       "m is 258 characters, over the 256 the RozuzedIdentifier and RozuzedImageIdentifier shapes allow (service "
       "model 2025-09-09). Note the model disagrees with itself here: RozuzedImageArn permits 2048, and that is "
       "the shape the service answers with on GetRozuzed's imageArn — so if this value came back from a response "
       "rather than being chosen here, it is a service-side inconsistency worth reporting rather than a length to "
       "shorten."},
  });
}

// Raw strings hold messages that contain quotes. Only exact "." and ".." are refused; "...", ". "
// and "1" pass, so the comparison is exact and does not trim or match prefixes.
TEST(RequirePathSegment, RefusesDotSegments) {
  const char* dot =
      R"x(rozuzedId is ".", which cannot be a path segment: URL normalisation resolves "." and ".." away, so the request would address another resource. Pass the actual name or id.)x";
  const char* dotdot =
      R"x(buildId is "..", which cannot be a path segment: URL normalisation resolves "." and ".." away, so the request would address another resource. Pass the actual name or id.)x";
  expect_refusals({
      {"identifier .", require_identifier("rozuzedId", "."), dot},
      {"segment ..", require_path_segment("buildId", ".."), dotdot},
  });
  EXPECT_TRUE(require_path_segment("v", "1"));
  EXPECT_TRUE(require_path_segment("v", "..."));
  EXPECT_TRUE(require_path_segment("v", ". "));
}

// Only 0 falls below the minimum, and both ends, 1 and 65535, pass.
TEST(CheckPortNumber, RefusesZeroOnly) {
  EXPECT_TRUE(check_port_number("port", 1));
  EXPECT_TRUE(check_port_number("port", 65535));
  expect_refusals({
      {"0", check_port_number("ports[0]", 0),
       "ports[0] is 0, under the PortNumber minimum of 1 (service model 2025-09-09). Port 0 means 'let the kernel "
       "choose' to a listener and is not a port the platform can forward to — a proxy token minted for it "
       "authorizes nothing, and an image whose hooks block names it has no reachable hook endpoint. Name the port "
       "the daemon actually listens on (9000 by default)."},
  });
}

TEST(ValidateVersionShape, Refusals) {
  EXPECT_TRUE(validate_version_shape("imageVersion", "1"));
  EXPECT_TRUE(validate_version_shape("imageVersion", std::string(2048, '1')));
  EXPECT_TRUE(validate_version_shape("imageVersion", "v\v1"));  // vertical tab is not in the set
  expect_refusals({
      {"empty", validate_version_shape("baseImageVersion", ""),
       "baseImageVersion is empty, but the Version shape requires at least 1 character (service model "
       "2025-09-09). Omit the member entirely to let the service choose — an absent version and a blank one are "
       "different requests, and only the first is legal."},
      {"2049", validate_version_shape("imageVersion", std::string(2049, '1')),
       "imageVersion is 2049 characters, over the Version ceiling of 2048 (service model 2025-09-09)."},
      {"newline", validate_version_shape("imageVersion", "3\n"),
       R"x(imageVersion "3\n" contains whitespace ('\n'), which the Version pattern "[^\\s]+" forbids anywhere in the value (service model 2025-09-09). A version pasted from a terminal carries a trailing newline and looks fine; this is that.)x"},
      {"first of several", validate_version_shape("imageVersion", "a b\tc"),
       R"x(imageVersion "a b\tc" contains whitespace (' '), which the Version pattern "[^\\s]+" forbids anywhere in the value (service model 2025-09-09). A version pasted from a terminal carries a trailing newline and looks fine; this is that.)x"},
      {"form feed", validate_version_shape("v", "\f"),
       R"x(v "\u{c}" contains whitespace ('\u{c}'), which the Version pattern "[^\\s]+" forbids anywhere in the value (service model 2025-09-09). A version pasted from a terminal carries a trailing newline and looks fine; this is that.)x"},
  });
}

// The same length and whitespace rules apply. For "\r\n" the carriage return is named as the first
// whitespace, and embedded quotes are echoed with backslashes.
TEST(ValidateNonBlankString, Refusals) {
  EXPECT_TRUE(validate_non_blank_string("codeArtifact.uri", "s3://b/k"));
  expect_refusals({
      {"empty", validate_non_blank_string("codeArtifact.uri", ""),
       "codeArtifact.uri is empty, but the NonBlankString shape requires at least 1 character (service model "
       "2025-09-09). The shape's own documentation reads 'a string which is not empty or blank (only "
       "whitespace)'."},
      {"2049", validate_non_blank_string("codeArtifact.uri", std::string(2049, 'u')),
       "codeArtifact.uri is 2049 characters, over the NonBlankString ceiling of 2048 (service model 2025-09-09)."},
      {"crlf", validate_non_blank_string("codeArtifact.uri", "s3://b/\"k\"\r\n"),
       R"x(codeArtifact.uri "s3://b/\"k\"\r\n" contains whitespace ('\r'), which the NonBlankString pattern "[^\\s]+" forbids anywhere in the value (service model 2025-09-09). A URI pasted from a console carries a trailing newline and looks fine; this is that.)x"},
  });
}

// The rows trace the RoleArn pattern: an "aws" partition extended only by lowercase letters or
// hyphens, exactly twelve digits, "role", an optional "/", and then at least one name character.
// So "rolex" passes because the slash is optional, "role//x" passes because "/" is a name
// character, and "role/" fails because nothing follows it. Leading text, spaces and colons fail,
// so the whole value must match.
TEST(ValidateRoleArn, Shapes) {
  struct Row {
    const char* arn;
    bool ok;
  } rows[] = {
      {"arn:aws:iam::123456789012:role/x", true},
      {"arn:aws-cn:iam::123456789012:role/x", true},
      {"arn:aws-us-gov:iam::123456789012:role/path/to/Name+=,.@_-", true},
      {"arn:aws:iam::123456789012:rolex", true},
      {"arn:aws:iam::123456789012:role//x", true},
      {"arn:aws:iam::12345678901:role/x", false},    // eleven digits
      {"arn:aws:iam::1234567890123:role/x", false},  // thirteen
      {"arn:aws:iam::123456789012:role/", false},    // nothing after the slash
      {"arn:aws:iam::123456789012:role", false},
      {"arn:aws:iam::12345678901a:role/x", false},
      {"arn:aws:s3:::123456789012:role/x", false},
      {"arn:aws-CN:iam::123456789012:role/x", false},
      {"arn:aws:iam::123456789012:user/x", false},
      {"arn:aws:iam::123456789012:role/x y", false},
      {"arn:aws:iam::123456789012:role/x:y", false},
      {"arn:awsiam::123456789012:role/xxxxx", false},
      {"xarn:aws:iam::123456789012:role/x", false},
  };
  // bool() turns the Check into its accept or refuse flag.
  for (const auto& r : rows) EXPECT_EQ(bool(validate_role_arn("buildRoleArn", r.arn)), r.ok) << r.arn;
}

TEST(ValidateRoleArn, Refusals) {
  // The prefix "arn:aws:iam::123456789012:role/" is 31 bytes, so long_arn is 31 + 2018 = 2049
  // bytes. Its first 2048 bytes sit exactly at the ceiling.
  std::string long_arn = "arn:aws:iam::123456789012:role/" + std::string(2048 - 31 + 1, 'r');
  EXPECT_TRUE(validate_role_arn("executionRoleArn", long_arn.substr(0, 2048)));
  // Length is checked before the pattern, so "my-role" is reported as too short rather than as a
  // mismatch. The over-length message omits the value, while short values are quoted and reused in
  // the example ARN.
  expect_refusals({
      {"short", validate_role_arn("executionRoleArn", "my-role"),
       R"x(executionRoleArn "my-role" is 7 characters, under the RoleArn minimum of 20 (service model 2025-09-09). A value this short is almost always a role *name* where the ARN was wanted — `arn:aws:iam::<12-digit-account>:role/my-role` is the shape.)x"},
      {"empty", validate_role_arn("buildRoleArn", ""),
       R"x(buildRoleArn "" is 0 characters, under the RoleArn minimum of 20 (service model 2025-09-09). A value this short is almost always a role *name* where the ARN was wanted — `arn:aws:iam::<12-digit-account>:role/` is the shape.)x"},
      {"long", validate_role_arn("buildRoleArn", long_arn),
       "buildRoleArn is 2049 characters, over the RoleArn ceiling of 2048 (service model 2025-09-09)."},
      {"pattern", validate_role_arn("buildRoleArn", "arn:aws:iam::12345678901:role/x"),
       R"x(buildRoleArn "arn:aws:iam::12345678901:role/x" does not match the RoleArn pattern "arn:aws[a-z\\-]*:iam::[0-9]{12}:role/?[a-zA-Z_0-9+=,.@\\-_/]+" (service model 2025-09-09). It wants `arn:aws:iam::` then **exactly twelve digits** of account id then `:role/` and a name — so the three things this catches are a role name passed as an ARN, an ARN for some other service, and an account id with a digit dropped. Rejected here rather than by AWS because for buildRoleArn the create call happens *after* the artifact upload, so the service's answer costs you the upload first. Whether the role exists and grants logs on /aws/rodeve-zodoviza/* is not checkable locally and is still the service's answer to give.)x"},
  });
}

TEST(ValidateLogGroup, Refusals) {
  // Accepts 1 to 512 bytes of letters, digits and the characters _ - / . #.
  EXPECT_TRUE(validate_log_group("/aws/my_group-1.x#2"));
  EXPECT_TRUE(validate_log_group(std::string(512, 'g')));
  expect_refusals({
      {"empty", validate_log_group(""),
       "logging.cloudWatch.logGroup is empty, but the CloudWatchLoggingLogGroupString shape requires at least 1 "
       "character (service model 2025-09-09). Omit the setting entirely to take the service default — a "
       "service-created group under /aws/rodeve-zodoviza/<image-name>."},
      {"513", validate_log_group(std::string(513, 'g')),
       "logging.cloudWatch.logGroup is 513 characters, over the CloudWatchLoggingLogGroupString ceiling of 512 "
       "(service model 2025-09-09)."},
      {"colon", validate_log_group("arn:aws:logs:g"),
       R"x(logging.cloudWatch.logGroup "arn:aws:logs:g" does not match the CloudWatchLoggingLogGroupString pattern "[a-zA-Z0-9_\\-/.#]+" (service model 2025-09-09) — letters, digits, and `_ - / . #` only. A colon usually means an ARN was pasted where the group *name* was wanted. Rejected here rather than by AWS because the create call happens after the artifact upload, so the service's answer costs you the upload first.)x"},
  });
  // Only the refusal itself is checked here: a non-ASCII letter and a space both fall outside the
  // allowed set.
  EXPECT_FALSE(validate_log_group("gé"));
  EXPECT_FALSE(validate_log_group("a b"));
}

TEST(ValidateLogStream, Refusals) {
  // The ceiling is 495 rather than 512, and spaces are allowed. In "a*b:c" the first forbidden
  // character in the value, '*', is the one named.
  EXPECT_TRUE(validate_log_stream("builds/one two"));
  EXPECT_TRUE(validate_log_stream(std::string(495, 's')));
  expect_refusals({
      {"empty", validate_log_stream(""),
       "logging.cloudWatch.logStream is empty, but the CloudWatchLoggingLogStreamString shape requires at least 1 "
       "character (service model 2025-09-09). Omit the setting to let the service name the streams inside the "
       "configured group."},
      {"496", validate_log_stream(std::string(496, 's')),
       "logging.cloudWatch.logStream is 496 characters, over this client's ceiling of 495. The shape's own "
       "ceiling is 512 (service model 2025-09-09), and the client always appends a 17-character per-build "
       "discriminator (`/` + 16 hex) — one image build is three VMs writing three streams, and the member is an "
       "exact stream name, so a fixed configured name would collapse every build's streams into one. The "
       "discriminator is what keeps them tellable apart, and it needs its room."},
      {"star", validate_log_stream("build-*"),
       R"x(logging.cloudWatch.logStream "build-*" contains '*', which the CloudWatchLoggingLogStreamString pattern "[^:*]*" forbids anywhere in the value (service model 2025-09-09). A `*` usually means a prefix or glob was intended — the member is an exact stream name, prefixes are unsupported, and this client's own per-build suffix is how a configured name behaves like one.)x"},
      {"first of colon and star", validate_log_stream("a*b:c"),
       R"x(logging.cloudWatch.logStream "a*b:c" contains '*', which the CloudWatchLoggingLogStreamString pattern "[^:*]*" forbids anywhere in the value (service model 2025-09-09). A `*` usually means a prefix or glob was intended — the member is an exact stream name, prefixes are unsupported, and this client's own per-build suffix is how a configured name behaves like one.)x"},
      {"colon", validate_log_stream("a:b"),
       R"x(logging.cloudWatch.logStream "a:b" contains ':', which the CloudWatchLoggingLogStreamString pattern "[^:*]*" forbids anywhere in the value (service model 2025-09-09). A `*` usually means a prefix or glob was intended — the member is an exact stream name, prefixes are unsupported, and this client's own per-build suffix is how a configured name behaves like one.)x"},
  });
}

}  // namespace
}  // namespace tarnwick::core
