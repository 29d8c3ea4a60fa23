// SigV4 against vectors of AWS's published Signature Version 4 test suite, plus the S3 and
// presigning flavours.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "edges/sigv4/signer.hpp"

namespace {

using namespace tarnwick::edges;
using sigv4::Header;

// 2015-08-30T12:36:00Z, the suite's signing time.
std::chrono::system_clock::time_point suite_time() {
  // Whole seconds since the epoch, so the signer sees no sub-second part; the expected x-amz-date
  // 20150830T123600Z and the 20150830 credential scope below both come from this instant.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));
}

// Long-term credentials: both trailing optional members start empty, and tests set session_token
// on their own copy only when a case needs it.
aws::Credentials suite_credentials() {
  return aws::Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt,
                          std::nullopt};
}

// Attached as x-amz-security-token for cases with token set, and compared byte for byte against
// the second added header, so it must stay exactly as written.
constexpr const char* kSuiteToken =
    "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeo"
    "IYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5"
    "VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9"
    "Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

// One published vector: the request to sign plus what the signer must produce. A null
// canonical_request skips that comparison, a null signature stops after the shape checks, and
// token makes the test attach kSuiteToken.
struct SuiteCase {
  const char* name;
  const char* method;
  const char* target;  // path and query as the request line carries them
  // Headers besides Host, which the test always appends; repeats are kept in their given order
  // because the canonical form joins their values with commas in that order.
  std::vector<Header> headers;
  const char* body;
  const char* canonical_request;
  const char* signature;
  // Spliced into the expected Authorization value, so it is read only when signature is non-null.
  const char* signed_headers;
  bool token = false;
};

// Payload hash that ends every canonical request built by cr; all those cases send an empty body,
// and EmptyBodyHashesAsEmptyPayload reuses it.
const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::vector<SuiteCase> suite_cases() {
  // Shared part after the query line: a leading newline, host and date lines, a blank line, the
  // signed header list, then the payload hash.
  const std::string tail = std::string("\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n") + kEmpty;
  // Holds the text cr builds, since SuiteCase keeps only a const char*.
  static std::vector<std::string> keep;
  // Prepends a case's method, path and query to the tail; e.g. cr("GET\n/\n") gives the lines GET,
  // /, an empty query line, then host, while cr("GET\n/\nParam1=value1") puts Param1=value1 on the
  // query line.
  auto cr = [&](std::string head) {
    keep.push_back(head + tail);
    return keep.back().c_str();
  };
  // Path cases such as get-relative, get-slash and get-slash-dot-slash normalise to / and so share
  // get-vanilla's signature; query cases show parameters sorted by name, then by value in byte
  // order (Value1 before value2), and non-ASCII bytes as uppercase escapes. Header cases show
  // names lowercased, values keeping their case, repeats joined by commas in send order, and
  // values trimmed with inner runs of spaces collapsed to one.
  return {
      {"get-vanilla", "GET", "/", {}, "", cr("GET\n/\n"),
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31", "host;x-amz-date"},
      {"get-vanilla-empty-query-key", "GET", "/?Param1=value1", {}, "", cr("GET\n/\nParam1=value1"),
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb", "host;x-amz-date"},
      {"get-vanilla-query-order-key", "GET", "/?Param1=value2&Param1=Value1", {}, "",
       cr("GET\n/\nParam1=Value1&Param1=value2"),
       "eedbc4e291e521cf13422ffca22be7d2eb8146eecf653089df300a15b2382bd1", "host;x-amz-date"},
      {"get-vanilla-query-order-key-case", "GET", "/?Param2=value2&Param1=value1", {}, "",
       cr("GET\n/\nParam1=value1&Param2=value2"),
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500", "host;x-amz-date"},
      {"get-vanilla-query-order-value", "GET", "/?Param1=value2&Param1=value1", {}, "",
       cr("GET\n/\nParam1=value1&Param1=value2"),
       "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694", "host;x-amz-date"},
      {"get-vanilla-query-unreserved", "GET",
       "/?-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz="
       "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
       {}, "",
       cr("GET\n/\n-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz="
          "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197", "host;x-amz-date"},
      {"get-vanilla-utf8-query", "GET", "/?\xe1\x88\xb4=bar", {}, "", cr("GET\n/\n%E1%88%B4=bar"),
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04", "host;x-amz-date"},
      {"get-unreserved", "GET", "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
       {}, "", cr("GET\n/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz\n"),
       "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f", "host;x-amz-date"},
      {"get-space", "GET", "/example space/", {}, "", cr("GET\n/example%20space/\n"),
       "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741", "host;x-amz-date"},
      {"get-relative", "GET", "/example/..", {}, "", cr("GET\n/\n"),
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31", "host;x-amz-date"},
      {"get-relative-relative", "GET", "/example1/example2/../..", {}, "", cr("GET\n/\n"),
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31", "host;x-amz-date"},
      {"get-slash", "GET", "//", {}, "", cr("GET\n/\n"),
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31", "host;x-amz-date"},
      {"get-slash-dot-slash", "GET", "/./", {}, "", cr("GET\n/\n"),
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31", "host;x-amz-date"},
      {"get-slash-pointless-dot", "GET", "/./example", {}, "", cr("GET\n/example\n"),
       "ef75d96142cf21edca26f06005da7988e4f8dc83a165a80865db7089db637ec5", "host;x-amz-date"},
      {"get-slashes", "GET", "//example//", {}, "", cr("GET\n/example/\n"),
       "9a624bd73a37c9a373b5312afbebe7a714a789de108f0bdfe846570885f57e84", "host;x-amz-date"},
      {"post-vanilla", "POST", "/", {}, "", cr("POST\n/\n"),
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b", "host;x-amz-date"},
      {"post-vanilla-query", "POST", "/?Param1=value1", {}, "", cr("POST\n/\nParam1=value1"),
       "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11", "host;x-amz-date"},
      {"get-header-key-duplicate", "GET", "/",
       {{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}}, "",
       "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value2,value2,value1\n"
       "x-amz-date:20150830T123600Z\n\nhost;my-header1;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea",
       "host;my-header1;x-amz-date"},
      {"get-header-value-order", "GET", "/",
       {{"My-Header1", "value4"}, {"My-Header1", "value1"}, {"My-Header1", "value3"},
        {"My-Header1", "value2"}},
       "",
       "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value4,value1,value3,value2\n"
       "x-amz-date:20150830T123600Z\n\nhost;my-header1;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01",
       "host;my-header1;x-amz-date"},
      {"get-header-value-trim", "GET", "/",
       {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}, "",
       "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value1\nmy-header2:\"a b c\"\n"
       "x-amz-date:20150830T123600Z\n\nhost;my-header1;my-header2;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736",
       "host;my-header1;my-header2;x-amz-date"},
      {"post-header-value-case", "POST", "/", {{"My-Header1", "VALUE1"}}, "",
       "POST\n/\n\nhost:example.amazonaws.com\nmy-header1:VALUE1\nx-amz-date:20150830T123600Z\n\n"
       "host;my-header1;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d",
       "host;my-header1;x-amz-date"},
      {"post-x-www-form-urlencoded-parameters", "POST", "/",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
        {"Content-Length", "13"}},
       "Param1=value1",
       "POST\n/\n\ncontent-length:13\ncontent-type:application/x-www-form-urlencoded; "
       "charset=utf-8\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
       "content-length;content-type;host;x-amz-date\n"
       "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e",
       // The suite's published signature for this case does not follow from its own
       // canonical request (nor does its string to sign), so only the canonical request is
       // checked; the Python tests compare POST bodies with botocore.
       nullptr,
       "content-length;content-type;host;x-amz-date"},
      {"post-sts-header-before", "POST", "/", {}, "",
       nullptr,  // the token makes the canonical request long; the signature covers it
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead",
       "host;x-amz-date;x-amz-security-token", true},
  };
}

// Signs each vector twice: trace exposes the intermediate canonical request, and sign_headers
// returns the headers to add, with x-amz-date first and authorization last.
TEST(SigV4Suite, ReproducesPublishedVectors) {
  for (const auto& c : suite_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so a token set for one case never reaches the next.
    auto creds = suite_credentials();
    if (c.token) creds.session_token = kSuiteToken;
    // Copied because Host is appended here, and SignableRequest holds a pointer to this vector,
    // which must stay alive through both signing calls.
    std::vector<Header> headers = c.headers;
    // Appended after the case's own headers, yet the expected canonical requests list host in
    // sorted position (after content-type), so the signer sorts by lowercased name.
    headers.emplace_back("Host", "example.amazonaws.com");
    // The target goes in unencoded, raw spaces and UTF-8 bytes included; the signer does the
    // encoding, e.g. "/example space/" becomes /example%20space/.
    std::string url = std::string("https://example.amazonaws.com") + c.target;
    sigv4::SignableRequest req{c.method, url, &headers, c.body};
    // Region us-east-1 and service "service" become part of the scope
    // AKIDEXAMPLE/20150830/us-east-1/service/aws4_request checked below.
    sigv4::SigningParams params{&creds, "us-east-1", "service", suite_time()};
    auto t = sigv4::trace(req, params);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    if (c.canonical_request) {
      EXPECT_EQ(t->canonical_request, c.canonical_request);
    }
    auto added = sigv4::sign_headers(req, params);
    ASSERT_TRUE(added.has_value());
    // The front() and back() checks below would be undefined on an empty result, hence a hard
    // assert.
    ASSERT_FALSE(added->empty());
    EXPECT_EQ(added->front(), Header("x-amz-date", "20150830T123600Z"));
    EXPECT_EQ(added->back().first, "authorization");
    // Cases whose published signature cannot be reproduced end here, after the shape checks.
    if (c.signature == nullptr) continue;
    EXPECT_EQ(added->back().second,
              std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
                          "aws4_request, SignedHeaders=") +
                  c.signed_headers + ", Signature=" + c.signature);
    // With a token the security-token header sits between the date header and authorization.
    if (c.token) {
      EXPECT_EQ((*added)[1], Header("x-amz-security-token", kSuiteToken));
    }
  }
}

// All three spellings must give get-vanilla's signature, showing the host is lowercased, :443 is
// dropped for https, and an empty path is signed as /.
TEST(SigV4Suite, HostComesFromTheUrlWithoutItsDefaultPort) {
  auto creds = suite_credentials();
  for (const char* url : {"https://example.amazonaws.com/", "https://EXAMPLE.amazonaws.com:443/",
                          "https://example.amazonaws.com"}) {
    SCOPED_TRACE(url);
    // A null header pointer is accepted as no extra headers; the signed host still comes from the
    // URL.
    sigv4::SignableRequest req{"GET", url, nullptr, ""};
    auto added = sigv4::sign_headers(req, {&creds, "us-east-1", "service", suite_time()});
    ASSERT_TRUE(added.has_value());
    EXPECT_NE(added->back().second.find("5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"),
              std::string::npos);
  }
  sigv4::SignableRequest req{"GET", "http://127.0.0.1:8080/x", nullptr, ""};
  auto t = sigv4::trace(req, {&creds, "us-east-1", "service", suite_time()});
  ASSERT_TRUE(t.has_value());
  EXPECT_NE(t->canonical_request.find("\nhost:127.0.0.1:8080\n"), std::string::npos);
}

TEST(SigV4Modes, DefaultEncodesTheUrlPathAgainAndS3SignsItAsItIs) {
  auto creds = suite_credentials();
  std::vector<Header> none;
  // The path holds an escaped space, an escaped plus, a dot segment and a doubled slash, so the
  // first two canonical lines show how each flavour treats them.
  sigv4::SignableRequest req{"PUT", "https://b.s3.us-east-1.amazonaws.com/a%20b/./c%2Bd//e", &none,
                             "zip"};
  auto d = sigv4::trace(req, {&creds, "us-east-1", "lambda", suite_time()});
  ASSERT_TRUE(d.has_value());
  // find('\n', 4) starts past "PUT\n", so the substring ends with the path line. The default
  // flavour drops /./ and the empty segment, then percent-encodes again, so %20 becomes %2520.
  EXPECT_EQ(d->canonical_request.substr(0, d->canonical_request.find('\n', 4)),
            "PUT\n/a%2520b/c%252Bd/e");
  // s3_settings signs the path exactly as the URL gives it and adds x-amz-content-sha256 to the
  // signed headers.
  auto s3 = sigv4::trace(req, {&creds, "us-east-1", "s3", suite_time(), sigv4::s3_settings()});
  ASSERT_TRUE(s3.has_value());
  EXPECT_EQ(s3->canonical_request.substr(0, s3->canonical_request.find('\n', 4)),
            "PUT\n/a%20b/./c%2Bd//e");
  EXPECT_EQ(s3->signed_headers, "host;x-amz-content-sha256;x-amz-date");
  auto added = sigv4::sign_headers(req, {&creds, "us-east-1", "s3", suite_time(), sigv4::s3_settings()});
  ASSERT_TRUE(added.has_value());
  // Date, payload hash and authorization, with the hash in the middle.
  ASSERT_EQ(added->size(), 3u);
  EXPECT_EQ((*added)[1], Header("x-amz-content-sha256", sigv4::sha256_hex("zip")));
  // The default flavour sends no payload-hash header.
  auto plain = sigv4::sign_headers(req, {&creds, "us-east-1", "lambda", suite_time()});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->size(), 2u);
}

TEST(SigV4Modes, EmptyBodyHashesAsEmptyPayload) {
  auto creds = suite_credentials();
  // A content-type header is signed like any other and sorts before host.
  std::vector<Header> h{{"content-type", "application/json"}};
  sigv4::SignableRequest req{"GET", "https://lambda.us-east-1.amazonaws.com/x", &h, ""};
  auto t = sigv4::trace(req, {&creds, "us-east-1", "lambda", suite_time()});
  ASSERT_TRUE(t.has_value());
  // An empty body still gets a payload-hash line, the same digest the suite cases end with.
  EXPECT_TRUE(t->canonical_request.ends_with(kEmpty));
  EXPECT_EQ(t->signed_headers, "content-type;host;x-amz-date");
}

TEST(SigV4Presign, QueryCarriesTheAuthParametersInOrder) {
  auto creds = suite_credentials();
  // The /, + and = in the token must be percent-encoded in the query, giving tok%2Fen%2B%3D in the
  // expected prefix.
  creds.session_token = "tok/en+=";
  sigv4::SignableRequest req{"POST", "https://bedrock.amazonaws.com/?Action=CallWithBearerToken",
                             nullptr, ""};
  // The existing Action parameter stays first; the auth parameters follow in the fixed order the
  // prefix spells out, not sorted, since Security-Token comes after SignedHeaders, and the 43200
  // seconds appear as X-Amz-Expires.
  auto url = sigv4::presign_url(
      req, {&creds, "us-west-2", "bedrock", suite_time(), sigv4::presign_settings(std::chrono::seconds(43200))});
  ASSERT_TRUE(url.has_value()) << url.error().message();
  // The credential's slashes are escaped as %2F, and only host is signed because the request
  // carries no headers.
  const std::string prefix =
      "https://bedrock.amazonaws.com/?Action=CallWithBearerToken&X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIDEXAMPLE%2F20150830%2Fus-west-2%2Fbedrock%2Faws4_request"
      "&X-Amz-Date=20150830T123600Z&X-Amz-Expires=43200&X-Amz-SignedHeaders=host"
      "&X-Amz-Security-Token=tok%2Fen%2B%3D&X-Amz-Signature=";
  ASSERT_TRUE(url->starts_with(prefix)) << *url;
  // The signature is the last parameter and exactly 64 hex characters long.
  EXPECT_EQ(url->size(), prefix.size() + 64);
  // Long-term credentials carry no token parameter.
  creds.session_token.reset();
  auto plain = sigv4::presign_url(
      req, {&creds, "us-west-2", "bedrock", suite_time(), sigv4::presign_settings(std::chrono::seconds(60))});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->find("X-Amz-Security-Token"), std::string::npos);
}

TEST(SigV4Errors, RelativeUrlAndMissingCredentialsAreRefused) {
  auto creds = suite_credentials();
  sigv4::SignableRequest rel{"GET", "/just/a/path", nullptr, ""};
  // A path with no scheme or host is refused, with the exact message pinned below.
  auto r = sigv4::sign_headers(rel, {&creds, "us-east-1", "s", suite_time()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "\"/just/a/path\" is not an absolute URL (scheme://host/path)");
  sigv4::SignableRequest ok{"GET", "https://h/", nullptr, ""};
  // A null credentials pointer gives an error instead of a signature; its message is not pinned.
  EXPECT_FALSE(sigv4::sign_headers(ok, {nullptr, "us-east-1", "s", suite_time()}).has_value());
}

}  // namespace
