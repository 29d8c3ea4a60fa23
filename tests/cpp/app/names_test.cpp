/*
 * Checks the name registry's application layer against an in-memory store: importing a record
 * after a probe over a session, picking an adoption target, releasing every name a VM holds,
 * finding the state directory from environment variables, and building a record from sandbox
 * facts. The import tests share one fixture. Its FakeSession logs each probed path and returns an
 * answer the test can set, and its MemoryStore counts writes. A test can therefore prove that a
 * refused import neither probed nor wrote. Errors are checked by kind and by exact message text,
 * so any change in the wording they test breaks these tests.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <fmt/format.h>

#include "app/names/for_sandbox.hpp"
#include "app/names/import.hpp"
#include "app/names/state_dir.hpp"
#include "app/ports/name_store.hpp"
#include "support/memory_name_store.hpp"
#include "support/io_driver.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using core::NameRecord;
using testing::MemoryStore;

// Expected message for every row of the state-directory table that has no usable home. It is
// compared exactly, so it must match the text default_state_dir produces.
const char* kNoHome = "could not determine an absolute user home directory; set TARNWICK_STATE_DIR explicitly";

// Builds a complete record with a fixed endpoint, region and time, so tests vary only the name, id
// and token. The default token equals FakeSession's default token, and the import tests rely on
// that for the session check to pass.
NameRecord record(std::string name, std::string id, std::string token = "tok") {
  NameRecord r;
  r.name = std::move(name);
  r.rozuzed_id = std::move(id);
  r.endpoint = "https://vm.example";
  r.agent_token = std::move(token);
  r.region = "us-east-1";
  r.at = 7;
  return r;
}

// Stands in for a live session. Endpoint and token are plain fields that tests change to mismatch
// the record. file_exists logs its path into probes, runs during_probe if one is set, then returns
// answer, which may hold a value or an error.
class FakeSession final : public names::ImportSession {
 public:
  std::string endpoint_ = "https://vm.example";
  std::string token_ = "tok";
  std::vector<std::string> probes;
  core::Result<bool> answer = false;
  // Runs inside a probe before it answers, so a test can change the store between the import's
  // first look and its write.
  std::function<void()> during_probe;

  const std::string& endpoint() const override { return endpoint_; }
  const std::string& agent_token() const override { return token_; }
  asio::awaitable<core::Result<bool>> file_exists(std::string path) override {
    probes.push_back(path);
    if (during_probe) during_probe();
    co_return answer;
  }
};


// Each test gets a fresh store and session. import drives the coroutine to completion
// synchronously through run_to_end and hands back its result.
struct ImportFixture : ::testing::Test {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  core::Result<bool> import(NameRecord r) {
    return test_support::run_to_end(names::import_record(store, std::move(r), session));
  }
};

TEST_F(ImportFixture, FreeThenSameVm) {
  // A free name is written and the import returns false. Importing the same name for the same VM
  // again returns true, but it still probes and writes: the two probes and two puts show this.
  EXPECT_EQ(import(record("dev", "vm-a")).value(), false);
  EXPECT_EQ(store->entries.at("dev")->rozuzed_id, "vm-a");
  EXPECT_EQ(import(record("dev", "vm-a")).value(), true);
  EXPECT_EQ(session->probes, (std::vector<std::string>{"/dev/null", "/dev/null"}));
  EXPECT_EQ(store->puts, 2);
  session->answer = true;  // either answer is proof
  // With the probe answering true, a new name for the same VM still imports as a fresh
  // registration.
  EXPECT_EQ(import(record("other", "vm-a")).value(), false);
}

TEST_F(ImportFixture, ConflictsAreRefusedBeforeAnyRequest) {
  store->entries["dev"] = record("dev", "vm-b");
  store->entries["bad"] = std::nullopt;
  struct Row {
    const char* name;
    const char* holder;
  } rows[] = {{"dev", "vm-b"}, {"bad", "an unreadable record"}};
  // The holder in the message is the registered VM id. When the stored entry is unreadable
  // (nullopt), it is a fixed phrase instead.
  for (const Row& row : rows) {
    auto r = import(record(row.name, "vm-a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), core::ErrorKind::Precondition);
    EXPECT_EQ(r.error().message(), fmt::format("\"{}\" is already registered in /state/names to {}, and this import "
                                               "names vm-a: a name is a              promise about which VM answers "
                                               "to it, and nothing overwrites one silently",
                                               row.name, row.holder));
  }
  // Conflicts are found from the store alone, before any request: nothing was probed and nothing
  // was written.
  EXPECT_TRUE(session->probes.empty());
  EXPECT_EQ(store->puts, 0);
}

TEST_F(ImportFixture, SessionMustCarryTheRecordsEndpointAndToken) {
  // Two mismatches: a different token, and an endpoint that differs only by a trailing slash. The
  // endpoint check does not ignore the slash.
  for (auto [endpoint, token] : {std::pair{"https://vm.example", "other"}, std::pair{"https://vm.example/", "tok"}}) {
    session->endpoint_ = endpoint;
    session->token_ = token;
    auto r = import(record("dev", "vm-a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidArg);
    EXPECT_EQ(r.error().message(),
              "the session isn't attached with the record for \"dev\": a probe proves the token it's              sent "
              "with, so attach with the record's own endpoint and token");
    // The token the session carried must not leak into the message.
    EXPECT_EQ(r.error().message().find("other"), std::string::npos);
  }
  EXPECT_TRUE(session->probes.empty());
  EXPECT_EQ(store->puts, 0);
}

TEST_F(ImportFixture, RefusedProbeAndInvalidRecordWriteNothing) {
  // A daemon Unauthorized answer to the probe comes back as a Credentials error.
  session->answer = core::fail(core::Error::from_wire(core::DaemonErrorKind::Unauthorized, "refused"));
  auto r = import(record("dev", "vm-a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::Credentials);
  // The probe succeeds again, so the second import fails only on its record.
  session->answer = false;
  NameRecord empty_region = record("dev", "vm-a");
  empty_region.region = "";  // as a stored record may be
  r = import(empty_region);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "name record \"dev\" has an empty region; a record must carry everything an adopt needs");
  EXPECT_EQ(session->probes.size(), 2u);  // the probe came first
  EXPECT_EQ(store->puts, 0);
}

TEST_F(ImportFixture, NameTakenDuringTheProbeIsRefused) {
  // The store is read again after the probe. An entry added while the probe ran is reported as a
  // conflict naming the new holder vm-b, and nothing is written.
  session->during_probe = [this] { store->entries["dev"] = record("dev", "vm-b"); };
  auto r = import(record("dev", "vm-a"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("to vm-b, and this import names vm-a"), std::string::npos);
  EXPECT_EQ(store->puts, 0);
}

// adoption_target looks up the name, then requires the stored region to match the requested one. A
// region outside the known list is carried through as unlisted, with its raw name kept.
TEST(Adoption, TargetChecksNameAndRegion) {
  MemoryStore store;
  store.entries["dev"] = record("dev", "vm-a");
  NameRecord odd = record("odd", "vm-b");
  odd.region = "xx-test-9";
  store.entries["odd"] = odd;
  auto east = *core::Region::parse_known("us-east-1");
  auto west = *core::Region::parse_known("us-west-2");

  auto t = names::adoption_target(store, east, "dev");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->record.rozuzed_id, "vm-a");
  EXPECT_TRUE(t->region.is_listed());
  auto unlisted = names::adoption_target(store, core::Region::unlisted("xx-test-9"), "odd");
  ASSERT_TRUE(unlisted);
  EXPECT_FALSE(unlisted->region.is_listed());
  EXPECT_EQ(unlisted->region.name(), "xx-test-9");

  auto wrong = names::adoption_target(store, west, "dev");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), core::ErrorKind::InvalidArg);
  EXPECT_EQ(wrong.error().message(), "\"dev\" was registered in us-east-1, not us-west-2");
  auto missing = names::adoption_target(store, east, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), core::ErrorKind::Precondition);
  EXPECT_EQ(missing.error().message(), "no VM is named \"nobody\" in /state/names; register one first, or adopt by id");
  // A store failure passes through with its own message unchanged.
  store.failing = core::Error::make(core::ErrorKind::Precondition, "store down");
  EXPECT_EQ(names::adoption_target(store, east, "dev").error().message(), "store down");
}

TEST(ReleaseByVm, OnlyThroughTheEntryARecordWasReadFrom) {
  MemoryStore store;
  store.entries["c"] = record("c", "vm-x");
  store.entries["a"] = record("a", "vm-x");
  store.entries["b"] = record("b", "vm-x");
  store.entries["keep"] = record("keep", "vm-y");
  store.entries["dev"] = record("other", "vm-x");  // a damaged entry naming another one
  store.entries["other"] = record("other", "vm-y");
  // Four entries hold vm-x, but only a, b and c are released, returned in sorted order. The entry
  // keyed dev holds a record named other, so it stays, and so does the real entry other.
  EXPECT_EQ(release_by_vm(store, "vm-x").value(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(store.entries.size(), 3u);
  EXPECT_TRUE(store.entries.contains("dev"));
  EXPECT_TRUE(store.entries.contains("other"));
  // A VM that holds no names yields an empty list, not an error.
  EXPECT_TRUE(release_by_vm(store, "vm-none").value().empty());

  // A record whose own name breaks the rules stops the walk; what went before stays gone.
  store.entries.clear();
  store.entries["a"] = record("a", "vm-x");
  store.entries["box.1"] = record("box.1", "vm-x");
  store.entries["z"] = record("z", "vm-x");
  // The walk goes in key order. a is removed, box.1 fails the name rules and stops the walk, and z
  // is never reached.
  auto r = release_by_vm(store, "vm-x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidArg);
  EXPECT_FALSE(store.entries.contains("a"));
  EXPECT_TRUE(store.entries.contains("z"));
}

TEST(StateDir, Lookup) {
  using Env = std::map<std::string, std::string, std::less<>>;
  // How the rows read: TARNWICK_STATE_DIR wins and may be relative, but an empty value falls
  // through. USERPROFILE comes before HOME, yet a relative or empty USERPROFILE is an error, not a
  // fall back to HOME. A relative HOME, or no variables at all, is also an error.
  struct Row {
    Env env;
    std::optional<std::string> dir;  // nothing: the Precondition
  } rows[] = {
      {{{"TARNWICK_STATE_DIR", "/s"}, {"HOME", "/h"}}, "/s"},
      {{{"TARNWICK_STATE_DIR", "rel/x"}}, "rel/x"},
      {{{"TARNWICK_STATE_DIR", ""}, {"HOME", "/h"}}, "/h/.tarnwick/runs"},
      {{{"USERPROFILE", "/u"}, {"HOME", "/h"}}, "/u/.tarnwick/runs"},
      {{{"USERPROFILE", "rel"}, {"HOME", "/h"}}, std::nullopt},
      {{{"USERPROFILE", ""}, {"HOME", "/h"}}, std::nullopt},
      {{{"HOME", "relative"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Row& row : rows) {
    // The lookup closes over the row's map. std::less<> lets find take the string_view without
    // building a string.
    EnvTextLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = row.env.find(name);
      if (it == row.env.end()) return std::nullopt;
      return it->second;
    };
    auto dir = default_state_dir(env);
    if (row.dir) {
      ASSERT_TRUE(dir) << *row.dir;
      EXPECT_EQ(dir->string(), *row.dir);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().kind(), core::ErrorKind::Precondition);
      EXPECT_EQ(dir.error().message(), kNoHome);
    }
  }
  // names_dir appends a names component to the state directory it is given.
  EXPECT_EQ(names_dir("x").string(), "x/names");
}

TEST(ForSandbox, OneBuilderForRecordAndRegister) {
  names::SandboxNameFacts facts;
  // Facts are checked in order: first a missing VM id, then a missing session token.
  EXPECT_EQ(names::name_record_for_sandbox("dev", facts).error().message(),
            "there is no VM to name yet: launch or adopt one first");
  facts.rozuzed_id = "rozuzed-7";
  auto no_session = names::name_record_for_sandbox("dev", facts);
  EXPECT_EQ(no_session.error().kind(), core::ErrorKind::Precondition);
  EXPECT_EQ(no_session.error().message(), "rozuzed rozuzed-7 has no session to take its agent token from");
  facts.session_token = "tok";
  facts.endpoint = "https://vm.example";
  facts.region = "us-east-1";
  facts.now_seconds = 99;
  // With id, token, endpoint and region set, the JSON has its keys sorted and leaves out the
  // identity and egress posture, which are still unset.
  auto plain = names::name_record_for_sandbox("dev", facts);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->to_json(),
            R"({"agentToken":"tok","at":99,"endpoint":"https://vm.example","name":"dev","region":"us-east-1",)"
            R"("rozuzedId":"rozuzed-7"})");
  // The two halves differ by one set byte each. The test only checks that the identity comes back
  // equal from the record.
  core::TunnelIdentity::Half seed{}, key{};
  seed[0] = 1;
  key[31] = 2;
  facts.identity = core::TunnelIdentity(seed, key);
  facts.egress_posture = "sealed";
  auto full = names::name_record_for_sandbox("dev", facts);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->tunnel_identity().value(), facts.identity);
  EXPECT_EQ(full->egress_posture, "sealed");
  // A name that breaks the naming rules is InvalidArg even when every fact is present.
  EXPECT_EQ(names::name_record_for_sandbox("box.1", facts).error().kind(), core::ErrorKind::InvalidArg);
  facts.endpoint = "";
  // An empty endpoint is refused with the same "has an empty" wording that import gives for an
  // empty region.
  EXPECT_NE(names::name_record_for_sandbox("dev", facts).error().message().find("has an empty endpoint"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwick::app
