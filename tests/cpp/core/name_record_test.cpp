/*
 * Checks the name record and the rules around it: VM-name checks in order, validate naming the
 * first empty member, two JSON forms, and the pairing of the tunnel identity's two halves. to_json
 * writes compact keys in byte order. from_json turns every shape fault into the one kNotARecord
 * text and only then validates. stored_text writes an indented form in declared member order,
 * which parse_stored reads back without validating. Agent headless commands and the bearer token's
 * length-only repr are checked last.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/agent_kind.hpp"
#include "core/bearer_token.hpp"
#include "core/name_record.hpp"
#include "core/text.hpp"

namespace tarnwick::core {
namespace {

// from_json gives this one message for every shape fault, whichever member or syntax rule failed.
const char* kNotARecord =
    "not a name record: it needs string name, rozuzedId, endpoint, agentToken, and region, and a numeric at";

// 32 bytes of 1..32 and of 101..132, as base64.
std::string b64_run(int first, std::size_t n = 32) {
  std::string bytes;
  for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(first + static_cast<int>(i)));
  return base64_encode(bytes);
}

NameRecord sample() {
  NameRecord r;
  r.name = "dev";
  r.rozuzed_id = "rozuzed-0123";
  r.endpoint = "https://vm.example";
  r.agent_token = "tok-secret";
  r.region = "us-east-1";
  r.at = 1700000000;
  return r;
}

// The rules run in order: empty, length, id prefix, then each character. "mvm-" plus 125 letters
// is 129 bytes, so the length fault wins. The prefix check is case-sensitive and applies only at
// the start, so MVM-box and my-mvm-box pass.
TEST(VmName, RulesInOrder) {
  struct Row {
    std::string name;
    std::optional<std::string> refusal;
  } rows[] = {
      {"", "a VM name cannot be empty"},
      {std::string(128, 'a'), std::nullopt},
      {std::string(129, 'a'), "a VM name is at most 128 bytes; this one is 129"},
      // The length rule comes before the prefix rule.
      {"mvm-" + std::string(125, 'a'), "a VM name is at most 128 bytes; this one is 129"},
      {"mvm-box",
       "\"mvm-box\" starts with a RozuzED id prefix — a name shaped like an id would make `tarnwick suspend "
       "<identifier>` ambiguous about which VM it addresses"},
      {"rozuzed-x",
       "\"rozuzed-x\" starts with a RozuzED id prefix — a name shaped like an id would make `tarnwick suspend "
       "<identifier>` ambiguous about which VM it addresses"},
      {"MVM-box", std::nullopt},
      {"my-mvm-box", std::nullopt},
      {"vm_1-A", std::nullopt},
      {"box.1",
       "'.' is not a legal VM-name character: names take ASCII letters, digits, `-` and `_`, the image-name pattern"},
      {"caf\xc3\xa9",
       "'\xc3\xa9' is not a legal VM-name character: names take ASCII letters, digits, `-` and `_`, the image-name "
       "pattern"},
      {"a'b", "'\\'' is not a legal VM-name character: names take ASCII letters, digits, `-` and `_`, the image-name "
              "pattern"},
      {"a/b", "'/' is not a legal VM-name character: names take ASCII letters, digits, `-` and `_`, the image-name "
              "pattern"},
  };
  // A refused character is quoted whole, both bytes of a multi-byte one, and a single quote
  // appears escaped.
  for (const Row& row : rows) EXPECT_EQ(check_vm_name(row.name), row.refusal) << row.name;
}

TEST(NameRecord, ValidateNamesTheFirstEmptyMember) {
  EXPECT_TRUE(sample().validate());
  struct Row {
    std::string NameRecord::*member;
    const char* key;
  } rows[] = {{&NameRecord::rozuzed_id, "rozuzedId"},
              {&NameRecord::endpoint, "endpoint"},
              {&NameRecord::agent_token, "agentToken"},
              {&NameRecord::region, "region"}};
  // Each row also empties region, which is checked last, so the row's own member must be the one
  // reported.
  for (const Row& row : rows) {
    NameRecord r = sample();
    r.*row.member = "";
    r.region = "";  // the earlier member is named first
    auto v = r.validate();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), ErrorKind::InvalidArg);
    EXPECT_EQ(v.error().message(), std::string("name record \"dev\" has an empty ") + row.key +
                                       "; a record must carry everything an adopt needs");
  }
  NameRecord bad = sample();
  bad.name = "box.1";
  bad.region = "";
  // An illegal name is reported ahead of the empty region, so the name rule runs before the member
  // checks.
  EXPECT_NE(bad.validate().error().message().find("'.' is not a legal"), std::string::npos);
}

TEST(NameRecord, ToJsonKeysInByteOrderAndNoNull) {
  NameRecord r = sample();
  // Keys sort by bytes, so agentToken leads and rozuzedId ends; unset optional members are left
  // out rather than written as null.
  EXPECT_EQ(r.to_json(),
            R"({"agentToken":"tok-secret","at":1700000000,"endpoint":"https://vm.example","name":"dev",)"
            R"("region":"us-east-1","rozuzedId":"rozuzed-0123"})");
  r.identity_host_seed = "S";
  r.identity_vm_public_key = "K";
  r.egress_posture = "sealed";
  EXPECT_EQ(r.to_json(),
            R"({"agentToken":"tok-secret","at":1700000000,"egressPosture":"sealed","endpoint":"https://vm.example",)"
            R"("identityHostSeed":"S","identityVmPublicKey":"K","name":"dev","region":"us-east-1",)"
            R"("rozuzedId":"rozuzed-0123"})");
  // Reading the compact form back gives a record equal to the original, optional members included.
  auto back = NameRecord::from_json(r.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(NameRecord, FromJsonShapes) {
  const std::string base = R"("name":"dev","rozuzedId":"i","endpoint":"e","agentToken":"t","region":"r")";
  auto obj = [&](std::string rest) { return "{" + base + rest + "}"; };
  // Accepted.
  EXPECT_EQ(NameRecord::from_json(obj(R"(,"at":0)"))->at, 0u);
  // at accepts the whole u64 range, from 0 up to 18446744073709551615.
  EXPECT_EQ(NameRecord::from_json(obj(R"(,"at":18446744073709551615)"))->at, 18446744073709551615ull);
  // Null optional members read as absent, the unknown member is skipped, and writing the record
  // again emits no null.
  auto nulls = NameRecord::from_json(obj(R"(,"at":1,"identityHostSeed":null,"egressPosture":null,"extra":[1,{}])"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->identity_host_seed);
  EXPECT_FALSE(nulls->egress_posture);
  EXPECT_EQ(nulls->to_json().find("null"), std::string::npos);
  // The positional form takes name, rozuzedId, endpoint, agentToken, region and at, then
  // identityHostSeed, identityVmPublicKey and egressPosture; the eight-element array below is
  // refused.
  auto positional = NameRecord::from_json(R"(["dev","i","e","t","r",5,null,"K","open"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->identity_vm_public_key, "K");
  EXPECT_EQ(positional->egress_posture, "open");
  // Refused with the one text.
  const std::string refused[] = {
      obj(R"(,"at":1.0)"),
      obj(R"(,"at":-1)"),
      obj(R"(,"at":"1")"),
      obj(R"(,"at":true)"),
      obj(R"(,"at":1e3)"),
      obj(R"(,"at":18446744073709551616)"),
      obj(""),
      obj(R"(,"at":1,"name":"again")"),
      obj(R"(,"at":1,"egressPosture":3)"),
      R"({"name":null,"rozuzedId":"i","endpoint":"e","agentToken":"t","region":"r","at":1})",
      R"(["dev","i","e","t","r",5,null,"K"])",
      R"("dev")",
      obj(R"(,"at":1} {)"),
      obj(R"(,"at":1)") + "x",
  };
  // Number faults, a missing or repeated member, a wrong type, a short array, a bare string and
  // trailing text all collapse into kNotARecord.
  for (const std::string& doc : refused) {
    auto r = NameRecord::from_json(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
    EXPECT_EQ(r.error().message(), kNotARecord) << doc;
  }
  // A well-shaped record still passes validation.
  auto empty_region = NameRecord::from_json(
      R"({"name":"dev","rozuzedId":"i","endpoint":"e","agentToken":"t","region":"","at":1})");
  // The shape is accepted, so this failure comes from validation after parsing and carries
  // validate's own message.
  ASSERT_FALSE(empty_region);
  EXPECT_EQ(empty_region.error().message(),
            "name record \"dev\" has an empty region; a record must carry everything an adopt needs");
}

TEST(NameRecord, ParseStoredSkipsValidationButNotShape) {
  auto r = NameRecord::parse_stored(
      "\n {\"name\":\"box.1\",\"rozuzedId\":\"i\",\"endpoint\":\"e\",\"agentToken\":\"t\",\"region\":\"\",\"at\":1}\n");
  // Surrounding whitespace is accepted, and neither the illegal name nor the empty region is
  // refused, because validation is skipped.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "box.1");
  EXPECT_EQ(r->region, "");
  json::Fault fault;
  // When the shape is wrong, the optional out-parameter receives the reader's fault.
  EXPECT_FALSE(NameRecord::parse_stored(
      R"({"name":"d","rozuzedId":"i","endpoint":"e","agentToken":"t","region":"r","at":1.0})", &fault));
  EXPECT_FALSE(fault.what.empty());
  EXPECT_FALSE(NameRecord::parse_stored(
      R"({"name":"d","rozuzedId":"i","endpoint":"e","agentToken":"t","region":"r","at":1}{})"));
  EXPECT_FALSE(NameRecord::parse_stored("garbage"));
  EXPECT_FALSE(NameRecord::parse_stored(""));
}

TEST(NameRecord, StoredTextShape) {
  NameRecord r = sample();
  // Members follow declared order with two-space indentation, unlike to_json's byte order; the
  // optional members come after at, and only when set.
  EXPECT_EQ(*r.stored_text(),
            "{\n  \"name\": \"dev\",\n  \"rozuzedId\": \"rozuzed-0123\",\n  \"endpoint\": \"https://vm.example\",\n"
            "  \"agentToken\": \"tok-secret\",\n  \"region\": \"us-east-1\",\n  \"at\": 1700000000\n}");
  r.identity_host_seed = "S";
  r.identity_vm_public_key = "K";
  r.egress_posture = "best-effort";
  // Quotes, backslashes and control bytes are escaped, while the multi-byte character passes
  // through unchanged.
  r.endpoint = "q\"b\\s\x01\n\xc3\xa9";
  EXPECT_EQ(*r.stored_text(),
            "{\n  \"name\": \"dev\",\n  \"rozuzedId\": \"rozuzed-0123\",\n  \"endpoint\": \"q\\\"b\\\\s\\u0001\\n\xc3\xa9\",\n"
            "  \"agentToken\": \"tok-secret\",\n  \"region\": \"us-east-1\",\n  \"at\": 1700000000,\n"
            "  \"identityHostSeed\": \"S\",\n  \"identityVmPublicKey\": \"K\",\n  \"egressPosture\": \"best-effort\"\n}");
  EXPECT_EQ(*NameRecord::parse_stored(*r.stored_text()), r);
  // A byte that is not valid UTF-8 makes stored_text return no text at all.
  r.region = "\xff";  // not UTF-8: no JSON form
  EXPECT_FALSE(r.stored_text());
}

TEST(TunnelIdentity, DecodesAndChecksInOrder) {
  auto ok = TunnelIdentity::from_base64(b64_run(1), b64_run(101));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host_seed()[0], 1);
  EXPECT_EQ(ok->vm_public_key()[31], 132);
  EXPECT_EQ(ok->host_seed_base64(), b64_run(1));
  EXPECT_EQ(ok->vm_public_key_base64(), b64_run(101));
  // 32 bytes encode as 11 groups of four characters, 44 in all with one padding '='; dropping that
  // '=' below makes the text invalid.
  EXPECT_EQ(ok->host_seed_base64().size(), 44u);

  const std::string seed_b64 =
      "the identity host seed is not valid base64. It is the identityHostSeed value from `run --identity`'s "
      "envelope, or the registry record's identityHostSeed field.";
  const std::string key_b64 =
      "the identity VM public key is not valid base64. It is the identityVmPublicKey value from `run "
      "--identity`'s envelope.";
  std::string unpadded = b64_run(1);
  unpadded.pop_back();
  struct Row {
    std::string seed, key, message;
  } rows[] = {
      {"%%%", "also bad", seed_b64},
      {unpadded, b64_run(101), seed_b64},
      {b64_run(1), unpadded, key_b64},
      {b64_run(1, 31), "not base64", key_b64},
      {b64_run(1, 31), b64_run(101),
       "the stored host seed: the identity seed is 31 bytes, and an x25519 static secret is exactly 32. A seed "
       "of another length is a different derivation, not a shorter one. It travels as standard base64 beside "
       "the agent token in the run-hook payload."},
      {b64_run(1, 33), b64_run(101, 31), "the stored host seed: the identity seed is 33 bytes"},
      {base64_encode(std::string(32, '\0')), b64_run(101),
       "the stored host seed: the identity seed is all zero bytes, which every caller with a broken random source "
       "would produce identically. Refused rather than installed: a shared identity proves nothing about which VM "
       "answered."},
      {b64_run(1), b64_run(101, 31), "the stored VM public key is 31 bytes, and an x25519 public key is exactly 32"},
  };
  // Both halves are decoded before any length is checked, so a 31-byte seed with a bad key reports
  // the key. Among length faults the seed comes first, and an all-zero seed of the right length is
  // refused.
  for (const Row& row : rows) {
    auto r = TunnelIdentity::from_base64(row.seed, row.key);
    ASSERT_FALSE(r) << row.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
    EXPECT_TRUE(r.error().message().starts_with(row.message)) << r.error().message();
    // These refusals carry no underlying source error.
    EXPECT_EQ(r.error().source(), nullptr);
  }
}

TEST(NameRecord, TunnelIdentityPairs) {
  NameRecord r = sample();
  // With neither half set there is no identity, which is a success holding nullopt.
  EXPECT_EQ(r.tunnel_identity().value(), std::nullopt);
  r.identity_host_seed = b64_run(1);
  const std::string one_half =
      "the record for \"dev\" carries one half of its tunnel identity and not the other; the host seed and the VM "
      "public key are a pair";
  EXPECT_EQ(r.tunnel_identity().error().message(), one_half);
  r.identity_host_seed.reset();
  r.identity_vm_public_key = b64_run(101);
  EXPECT_EQ(r.tunnel_identity().error().message(), one_half);
  r.identity_host_seed = b64_run(1);
  auto id = r.tunnel_identity();
  ASSERT_TRUE(id && *id);
  // With both halves set, the identity equals one decoded directly from the same texts.
  EXPECT_EQ(**id, *TunnelIdentity::from_base64(b64_run(1), b64_run(101)));
  // A damaged half fails only here, the seed's fault first.
  r.identity_host_seed = "x";
  r.identity_vm_public_key = "y";
  EXPECT_TRUE(r.tunnel_identity().error().message().starts_with("the identity host seed is not valid base64"));
  // Storing and parsing never decode the halves, so the damaged record still round-trips.
  EXPECT_TRUE(NameRecord::parse_stored(*r.stored_text()));
}

TEST(AgentSpec, HeadlessCommands) {
  struct Row {
    AgentKind kind;
    PermissionMode mode;
    const char* command;
  } rows[] = {
      {AgentKind::ClaudeCode, PermissionMode::AgentDefault, "claude -p 'x' --allowedTools Bash,Read,Edit,Write,Grep,Glob"},
      {AgentKind::ClaudeCode, PermissionMode::Unrestricted, "claude -p 'x' --dangerously-skip-permissions"},
      {AgentKind::Codex, PermissionMode::AgentDefault, "codex exec --skip-git-repo-check -s workspace-write 'x'"},
      {AgentKind::Codex, PermissionMode::Unrestricted,
       "codex exec --skip-git-repo-check --dangerously-bypass-approvals-and-sandbox 'x'"},
  };
  // The task text is passed already quoted and inserted as given; its position in the command
  // depends on the kind.
  for (const Row& row : rows) EXPECT_EQ(headless_command_for(row.kind, "'x'", row.mode), row.command);
  // headless_command first sources the agent env file and uses a quoted task placeholder; the
  // third field set here does not change the command.
  EXPECT_EQ((AgentSpec{AgentKind::Codex, std::nullopt, "1.2.3"}).headless_command(),
            ". /workspace/.agent-env && codex exec --skip-git-repo-check -s workspace-write '<TASK>'");
  // A default spec gives the same command as the first kind in AgentDefault mode.
  EXPECT_EQ(AgentSpec{}.headless_command(),
            ". /workspace/.agent-env && claude -p '<TASK>' --allowedTools Bash,Read,Edit,Write,Grep,Glob");
  // Equality compares the overrides as given, pin included.
  AgentSpec plain{AgentKind::ClaudeCode, std::nullopt, std::nullopt};
  EXPECT_NE(plain, (AgentSpec{AgentKind::ClaudeCode, "global.anthropic.claude-opus-5", std::nullopt}));
  EXPECT_NE(plain, (AgentSpec{AgentKind::ClaudeCode, std::nullopt, "1.2.3"}));
  EXPECT_EQ(plain, AgentSpec{});
}

TEST(BearerToken, ReprShowsOnlyTheLength) {
  // The expiry is in units of 10^-7 seconds: 17000000004999999 / 10^7 = 1700000000.4999999. repr
  // shows only 1700000000 and the token's byte count.
  BearerToken t(std::string(1200, 'k'), *Region::parse_known("us-west-2"), 17'000'000'004'999'999);
  EXPECT_EQ(t.repr(), "BearerToken(<1200 bytes>, region=\"us-west-2\", expires_at=1700000000)");
  EXPECT_DOUBLE_EQ(t.expires_at(), 1700000000.4999999);
  // A negative expiry reads back as 0.0.
  EXPECT_EQ(BearerToken("x", *Region::parse_known("us-east-1"), -5).expires_at(), 0.0);
}

}  // namespace
}  // namespace tarnwick::core
