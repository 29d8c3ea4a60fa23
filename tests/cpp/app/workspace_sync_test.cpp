/*
 * Tests directory sync, directory download and manifest JSON against two scripted fakes. FakeGuest
 * records each guest call as a short string and returns preset answers. FakeWorkspace hands back a
 * fixed manifest and packs names into a readable bracketed string. The Sync fixture builds a tree
 * of two files, one symlink and one directory. The logs show the order of a sync pass: read the
 * guest manifest, upload a tar of changed members, run one `rm` for deletions, then write the new
 * manifest last.
 */
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/session/manifest.hpp"
#include "app/session/workspace_sync.hpp"
#include "support/io_driver.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using core::DaemonErrorKind;
using core::Error;
using core::ErrorKind;
using core::Result;

// Builds an Outcome whose only set field is the exit code, so a result counts as a normal exit
// with that code.
Outcome exited(std::int32_t code) {
  Outcome o;
  o.exit_code = code;
  return o;
}

// A guest that answers from a script and notes every call.
class FakeGuest final : public GuestCalls {
 public:
  // Logs the path and returns the scripted manifest text or error, so a test can stand in an old
  // manifest, broken JSON or a refusal.
  asio::awaitable<Result<std::string>> read_guest_file(std::string path) override {
    calls.push_back("read " + path);
    co_return manifest;
  }
  asio::awaitable<Result<void>> upload_tar(std::string dir, std::string archive) override {
    calls.push_back("tar " + dir + " " + archive);
    co_return tar_answer;
  }
  asio::awaitable<Result<void>> upload_file(std::string path, std::string bytes) override {
    calls.push_back("put " + path + " " + bytes);
    co_return put_answer;
  }
  asio::awaitable<Result<std::string>> download_tar(std::string dir) override {
    calls.push_back("get tar " + dir);
    co_return archive;
  }
  // Keeps the exec options and wait so tests can check the argv, cwd, timeout and the extended
  // wait of the removal command.
  asio::awaitable<Result<ExecResult>> run_sync(core::ExecOptions options, core::TimeSpan wait) override {
    calls.push_back("exec");
    exec = options;
    exec_wait = wait;
    co_return exec_answer;
  }
  std::string new_exec_id() override { return "exec-1"; }

  // Defaults to a NotFound error; the first test shows sync treats this as no manifest and does a
  // full upload instead of failing.
  Result<std::string> manifest = std::unexpected(Error::from_wire(DaemonErrorKind::NotFound, "no such file"));
  Result<void> tar_answer;
  Result<void> put_answer;
  Result<std::string> archive = std::string("ARCHIVE");
  // The default removal answer is acknowledged with exit code 0, which the deletion tests treat as
  // success before the manifest is written.
  Result<ExecResult> exec_answer = ExecResult{"exec-1", Phase::Acked, exited(0)};
  std::vector<std::string> calls;
  std::optional<core::ExecOptions> exec;
  core::TimeSpan exec_wait;
};

// A local tree given as its manifest; packing names the members it was asked for.
class FakeWorkspace final : public Workspace {
 public:
  // Fails with the scripted message when `hash_error` is set, otherwise returns `tree` unchanged
  // whatever path is given.
  WorkspaceResult<Manifest> hash(const std::filesystem::path&) const override {
    if (hash_error) return std::unexpected(WorkspaceError(*hash_error));
    return tree;
  }
  WorkspaceResult<PackedArchive> collect(const std::filesystem::path&) const override { return PackedArchive{}; }
  // For names d, f, g and l the bytes are "[d;f;g;l;]", ten characters. That length shows up as
  // the first SyncReport field, and the member count is the number of names.
  WorkspaceResult<PackedArchive> pack(const std::filesystem::path&, std::span<const std::string> names) const override {
    std::string bytes = "[";
    for (const auto& n : names) bytes += n + ";";
    return PackedArchive{bytes + "]", names.size()};
  }
  WorkspaceResult<std::vector<core::DownloadedFile>> unpack(std::string_view archive, const std::filesystem::path&,
                                                            std::span<const std::string> globs) const override {
    // An empty glob list is the failure trigger used by the download tests; otherwise the archive
    // text comes back as the single file's content with size 7.
    if (globs.empty()) return std::unexpected(WorkspaceError("writing x: failed to unpack `x`"));
    return std::vector<core::DownloadedFile>{{std::string(archive), 7}};
  }

  Manifest tree;
  std::optional<std::string> hash_error;
};

// Two distinct 64-character digests, so a file can be marked changed by swapping one for the
// other.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

struct Sync : ::testing::Test {
  Sync() {
    workspace->tree.files = {{"f", kDigestA}, {"g", kDigestB}};
    workspace->tree.symlinks = {{"l", "f"}};
    workspace->tree.dirs = {"d"};
  }
  // Clears only the call log before each pass, so scripted answers and the tree carry over between
  // passes in one test. The default deadline is 60 s and the local root is always "/local".
  Result<core::SyncReport> pass(bool full = false, core::TimeSpan deadline = {60, 0}) {
    guest->calls.clear();
    return test_support::run_to_end(sync_dir(guest, workspace, "/local", full, deadline));
  }
  // The guest holds the manifest of the current tree.
  void guest_holds_tree() { guest->manifest = *workspace->tree.to_json(); }

  std::shared_ptr<FakeGuest> guest = std::make_shared<FakeGuest>();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
};

TEST_F(Sync, FirstPassSendsEverythingAndAnUnchangedPassNothing) {
  auto first = pass();
  ASSERT_TRUE(first) << first.error().message();
  // The manifest written back holds version, files, symlinks and dirs in that order, with map keys
  // sorted.
  const std::string tree_json = R"({"version":1,"files":{"f":")" + kDigestA + R"(","g":")" + kDigestB +
                                R"("},"symlinks":{"l":"f"},"dirs":["d"]})";
  EXPECT_EQ(guest->calls, (std::vector<std::string>{"read /workspace/.tarnwick-sync-manifest.json",
                                                     "tar /workspace [d;f;g;l;]",
                                                     "put /workspace/.tarnwick-sync-manifest.json " + tree_json}));
  // 10 is the byte length of "[d;f;g;l;]", and 4 is the number of members. The full flag is set
  // because the NotFound manifest read forced a full pass.
  EXPECT_EQ(*first, (core::SyncReport{10, 4, 0, 0, true, false}));

  guest_holds_tree();
  auto second = pass();
  ASSERT_TRUE(second);
  // With the guest manifest equal to the local tree, only the manifest read happens. No tar, rm or
  // rewrite follows, and only the last flag of the report is set.
  EXPECT_EQ(*second, (core::SyncReport{0, 0, 0, 0, false, true}));
  EXPECT_EQ(guest->calls, (std::vector<std::string>{"read /workspace/.tarnwick-sync-manifest.json"}));
}

TEST_F(Sync, AFullPassReadsNoManifest) {
  guest_holds_tree();
  auto full = pass(true);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (core::SyncReport{10, 4, 0, 0, true, false}));
  // Even though the guest holds a matching manifest, a full pass skips the read and re-sends all
  // four members.
  EXPECT_EQ(guest->calls.size(), 2u);  // no manifest read; upload and rewrite
}

TEST_F(Sync, AnUnreadableManifestMeansAFullPass) {
  // Covers text that is not JSON, a missing `dirs`, a three-element array and a duplicate `dirs`
  // key. Each is read as no manifest, giving a full four-member upload with no deletions instead
  // of an error.
  for (std::string bad : {"not json", R"({"version":1,"files":{},"symlinks":{}})", R"([1,{},{}])",
                          R"({"version":1,"files":{},"symlinks":{},"dirs":[],"dirs":[]})"}) {
    guest->manifest = bad;
    auto r = pass();
    ASSERT_TRUE(r) << bad;
    EXPECT_TRUE(r->full) << bad;
    EXPECT_EQ(r->uploaded_members, 4u) << bad;
    EXPECT_EQ(r->deleted, 0u);
  }
}

// Unlike NotFound, any other read error stops the sync at once with its message and wire kind
// intact, after the single read call.
TEST_F(Sync, AManifestReadRefusalPassesUnchanged) {
  guest->manifest = std::unexpected(Error::from_wire(DaemonErrorKind::Unauthorized, "bad token"));
  auto refused = pass();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bad token");
  EXPECT_EQ(refused.error().wire_kind(), DaemonErrorKind::Unauthorized);
  EXPECT_EQ(guest->calls.size(), 1u);
}

TEST_F(Sync, ComparesEachCollectionWithItsNamesake) {
  Manifest old = workspace->tree;
  old.files["g"] = kDigestA;       // content changed
  old.files.erase("l");
  old.files["l"] = kDigestA;       // "l" was a file, is now a link: changed, not gone
  old.symlinks.erase("l");
  old.dirs = {"d", "e"};           // "e" is gone
  old.files[".tarnwick-sync-manifest.json"] = kDigestA;  // never ordered deleted
  guest->manifest = *old.to_json();
  auto r = pass();
  ASSERT_TRUE(r) << r.error().message();
  // Only the changed file g and the type-changed l are packed, in sorted order; "[g;l;]" is 6
  // bytes, matching the report's first field.
  EXPECT_EQ(guest->calls[1], "tar /workspace [g;l;]");
  ASSERT_TRUE(guest->exec);
  // The gone directory "e" is removed; the manifest file's own key, though absent locally, is not
  // in the list.
  EXPECT_EQ(guest->exec->argv, (std::vector<std::string>{"rm", "-rf", "--", "e"}));
  EXPECT_EQ(*r, (core::SyncReport{6, 2, 1, 0, false, false}));
}

TEST_F(Sync, DeletionIsOneRmOfPlainRelativeKeys) {
  Manifest old = workspace->tree;
  // Twelve candidate keys. The expectations below show only "gone", "-rf" and "./a" are accepted;
  // the other nine are counted in the report's fourth field and never passed to rm.
  for (std::string k : {"gone", "-rf", "./a", "../x", "/etc/passwd", "a\\b", "a//b", ".", "x/.", "", "a/..", "b/"}) {
    old.files[k] = kDigestA;
  }
  guest->manifest = *old.to_json();
  auto r = pass(false, {2, 500'000'000});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (core::SyncReport{0, 0, 3, 9, false, false}));
  ASSERT_TRUE(guest->exec);
  // Keys are passed sorted after "--", so the key "-rf" reaches rm as a path operand rather than
  // an option.
  EXPECT_EQ(guest->exec->argv, (std::vector<std::string>{"rm", "-rf", "--", "-rf", "./a", "gone"}));
  EXPECT_EQ(guest->exec->exec_id, "exec-1");
  EXPECT_EQ(guest->exec->cwd, "/workspace");
  // The rm timeout is the deadline in seconds: {2, 500'000'000} becomes 2.5.
  EXPECT_EQ(guest->exec->timeout, 2.5);
  EXPECT_EQ(guest->exec->shell, core::ShellChoice(false));
  // The wait on the exec call is the deadline plus 30 seconds: 2.5 s gives {32, 500'000'000}.
  EXPECT_EQ(guest->exec_wait, (core::TimeSpan{32, 500'000'000}));
  // After a successful removal the manifest is written last; 44 is the length of the "put " prefix
  // and path plus the trailing space.
  EXPECT_EQ(guest->calls.back().substr(0, 44), "put /workspace/.tarnwick-sync-manifest.json ");

  // UINT64_MAX - 5 seconds plus 30 would overflow, so the wait is clamped to the largest TimeSpan.
  pass(false, {UINT64_MAX - 5, 0});
  EXPECT_EQ(guest->exec_wait, (core::TimeSpan{UINT64_MAX, 999'999'999}));  // the sum saturates
}

TEST_F(Sync, FailedRemovalKeepsTheOldManifest) {
  Manifest old = workspace->tree;
  old.files["gone"] = kDigestA;
  guest->manifest = *old.to_json();
  struct Case {
    ExecResult result;
    std::string reason;
  };
  Outcome signalled;
  signalled.signal = 9;
  Outcome stderr_text = exited(1);
  // Surrounding blank space and newlines are trimmed from stderr before it becomes the failure
  // reason.
  stderr_text.stderr_text = " \n rm: cannot remove 'gone': Permission denied\n";
  // When stderr is empty, a normal exit reads "exit Some(1)" and a signal reads "exit None". A
  // command still running at the deadline gets its own reason; each becomes an ExecFailed error
  // without a wire kind.
  const Case cases[] = {
      {ExecResult{"e", Phase::Acked, exited(1)}, "exit Some(1)"},
      {ExecResult{"e", Phase::Acked, signalled}, "exit None"},
      {ExecResult{"e", Phase::Acked, stderr_text}, "rm: cannot remove 'gone': Permission denied"},
      {ExecResult{"e", Phase::Running, std::nullopt}, "still running at the deadline"},
  };
  for (const Case& c : cases) {
    guest->exec_answer = c.result;
    auto r = pass();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::ExecFailed);
    EXPECT_FALSE(r.error().wire_kind());
    EXPECT_EQ(r.error().message(), "the in-guest removal of 1 deleted path(s) failed: " + c.reason +
                                       ". The uploaded members landed; the guest manifest was left as it was, so the "
                                       "next sync will order these deletions again.");
    EXPECT_EQ(guest->calls.back(), "exec");  // no manifest written
  }
}

TEST_F(Sync, ARemovalThatTimesOutPassesItsError) {
  Manifest old = workspace->tree;
  old.files["gone"] = kDigestA;
  guest->manifest = *old.to_json();
  guest->exec_answer = std::unexpected(Error::from_wire(DaemonErrorKind::ExecTimeout, "still running"));
  auto timed_out = pass();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().wire_kind(), DaemonErrorKind::ExecTimeout);
}

TEST_F(Sync, ALocalHashFailureIsInvalidArgBeforeAnyCall) {
  // A hash failure turns into InvalidArg before any guest call, even on a full pass that would
  // skip the manifest read. The WorkspaceError is kept as the error's source.
  workspace->hash_error = "the tree exceeds the 512 MiB upload budget at /local/big: ...";
  auto budget = pass(true);
  ASSERT_FALSE(budget);
  EXPECT_EQ(budget.error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(budget.error().message(), *workspace->hash_error);
  ASSERT_NE(budget.error().source(), nullptr);
  EXPECT_EQ(budget.error().source()->debug(), "WorkspaceError(\"" + *workspace->hash_error + "\")");
  EXPECT_TRUE(guest->calls.empty());
}

TEST_F(Sync, AFailedUploadPassesUnchanged) {
  guest->tar_answer = std::unexpected(Error::from_wire(DaemonErrorKind::TooLarge, "too large"));
  auto upload = pass();
  ASSERT_FALSE(upload);
  EXPECT_EQ(upload.error().message(), "too large");
  // Two calls, the read and the tar: the manifest is not rewritten after a failed upload.
  EXPECT_EQ(guest->calls.size(), 2u);
}

TEST_F(Sync, AFailedManifestWritePassesUnchanged) {
  // The manifest write is the last step, and its storage error is returned as is.
  guest->put_answer = std::unexpected(Error::from_wire(DaemonErrorKind::InsufficientStorage, "disk full"));
  auto put = pass();
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "disk full");
}

TEST(Download, FetchesThenUnpacks) {
  auto guest = std::make_shared<FakeGuest>();
  auto workspace = std::make_shared<FakeWorkspace>();
  // download_dir asks the guest for a tar of the remote directory, then unpacks it locally with
  // the given globs; the fake echoes the archive bytes as one file of size 7.
  auto files = test_support::run_to_end(download_dir(guest, workspace, "/work/out", "/local", {"**"}));
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<core::DownloadedFile>{{"ARCHIVE", 7}}));
  EXPECT_EQ(guest->calls, (std::vector<std::string>{"get tar /work/out"}));
}

TEST(Download, AnUnpackFailureIsInvalidArg) {
  auto guest = std::make_shared<FakeGuest>();
  auto workspace = std::make_shared<FakeWorkspace>();
  // The empty glob list makes the fake unpack fail; the local failure is reported as InvalidArg
  // with no wire kind.
  auto local = test_support::run_to_end(download_dir(guest, workspace, "/work/out", "/local", {}));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(local.error().message(), "writing x: failed to unpack `x`");
  EXPECT_FALSE(local.error().wire_kind());
}

TEST(Download, AGuestFailurePassesUnchanged) {
  auto guest = std::make_shared<FakeGuest>();
  auto workspace = std::make_shared<FakeWorkspace>();
  guest->archive = std::unexpected(Error::from_wire(DaemonErrorKind::NotFound, "no such directory"));
  auto remote = test_support::run_to_end(download_dir(guest, workspace, "/nope", "/local", {"**"}));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().wire_kind(), DaemonErrorKind::NotFound);
}

TEST(ManifestJson, ReadsLenientlyInFormStrictlyInContent) {
  Manifest expected;
  expected.files = {{"a", kDigestA}};
  expected.symlinks = {{"l", "é"}};
  expected.dirs = {"d", "e"};
  const std::string json = R"({"version":1,"files":{"a":")" + kDigestA + R"("},"symlinks":{"l":"é"},"dirs":["d","e"]})";
  // Serialisation keeps the field order fixed and writes the non-ASCII symlink target as raw UTF-8
  // rather than an escape.
  EXPECT_EQ(*expected.to_json(), json);
  EXPECT_EQ(*Manifest::read(json), expected);
  // Members in another order, an unknown member, white space after.
  auto shuffled = Manifest::read(R"({"dirs":["e","d"],"extra":[1],"symlinks":{"l":"é"},"version":1,"files":{"a":")" +
                                 kDigestA + "\"}} \n");
  ASSERT_TRUE(shuffled);
  EXPECT_EQ(*shuffled, expected);
  // A four-element array in the order version, files, symlinks, dirs is also accepted; with empty
  // parts it equals a default Manifest.
  auto array = Manifest::read("[1, {}, {}, []]");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, Manifest{});
  // Any version up to the unsigned 32-bit maximum is accepted as stored, with no check against the
  // written version.
  auto other_version = Manifest::read(R"({"version":4294967295,"files":{},"symlinks":{},"dirs":[]})");
  ASSERT_TRUE(other_version);
  EXPECT_EQ(other_version->version, 4294967295u);

  // Rejected forms: a missing `dirs`, a negative version, a duplicate key, a non-string digest or
  // dir name, a five-element array, and trailing non-space text.
  for (std::string bad : {R"({"version":1,"files":{},"symlinks":{}})", R"({"version":-1,"files":{},"symlinks":{},"dirs":[]})",
                          R"({"version":1,"version":1,"files":{},"symlinks":{},"dirs":[]})",
                          R"({"version":1,"files":{"a":1},"symlinks":{},"dirs":[]})",
                          R"({"version":1,"files":{},"symlinks":{},"dirs":[2]})", R"([1,{},{},[],5])",
                          R"({"version":1,"files":{},"symlinks":{},"dirs":[]} x)"}) {
    EXPECT_FALSE(Manifest::read(bad)) << bad;
  }
  // Column 38 is the closing brace of the 38-character input, where the missing `dirs` is
  // detected.
  EXPECT_EQ(Manifest::read(R"({"version":1,"files":{},"symlinks":{}})").error().text(),
            "missing field `dirs` at line 1 column 38");
}

}  // namespace
}  // namespace tarnwick::app
