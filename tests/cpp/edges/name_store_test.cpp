/*
 * Exercises FileNameStore, which keeps one JSON file per name in a directory, by checking both its
 * return values and the files it leaves on disk. Each test gets a fresh temporary directory, and
 * the store is pointed at a state/names path inside it that does not exist yet. Small helpers
 * build records and read back file bytes, permission bits and sorted directory listings. The tests
 * cover put, get, remove, list, list_entries and app::release_by_vm. A forked child runs the write
 * under a file-size limit, and a reader thread races a writer to show that no partial record is
 * ever seen.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "edges/aws_test_support.hpp"
#include "edges/names/file_store.hpp"

namespace tarnwick::edges {
namespace {

namespace fs = std::filesystem;
using aws::testing::TempDir;
using core::NameRecord;

// Every field except name, id and endpoint is fixed, so two records built here compare equal
// exactly when those three arguments match.
NameRecord record(std::string name, std::string id, std::string endpoint = "https://vm.example") {
  NameRecord r;
  r.name = std::move(name);
  r.rozuzed_id = std::move(id);
  r.endpoint = std::move(endpoint);
  r.agent_token = "tok-secret";
  r.region = "us-east-1";
  r.at = 42;
  return r;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only the permission bits are kept, so 0600 can be compared directly without the file-type bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The entries are sorted so that comparisons do not depend on the order the directory iterator
// returns.
std::vector<std::string> dir_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The names directory is not created here, so each test starts from a store whose directory is
// missing.
struct StoreFixture : ::testing::Test {
  TempDir tmp;
  fs::path names = fs::path(tmp.path()) / "state" / "names";
  FileNameStore store{names};
};

// On an absent directory, reads, removal and listing all succeed with empty results, and none of
// them creates the directory.
TEST_F(StoreFixture, MissingDirectoryIsEmptyNotAFailure) {
  EXPECT_EQ(store.get("dev").value(), std::nullopt);
  EXPECT_EQ(store.remove("dev").value(), false);
  EXPECT_TRUE(store.list().value().empty());
  EXPECT_FALSE(fs::exists(names));
  EXPECT_EQ(store.directory_text(), names.string());
}

TEST_F(StoreFixture, PutWritesTheStoredTextOwnerOnlyAndReplacesWhole) {
  NameRecord r = record("dev", "vm-a");
  ASSERT_TRUE(store.put(r));
  fs::path file = names / "dev.json";
  // The file holds exactly the record's stored text, and the check on '}' shows that nothing such
  // as a newline follows it.
  EXPECT_EQ(slurp(file), *r.stored_text());
  EXPECT_EQ(slurp(file).back(), '}');
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(store.get("dev").value(), r);

  // A file the companion tool left world-readable is owner-only once replaced; a shorter
  // record leaves no tail of the longer one.
  ::chmod(file.c_str(), 0644);
  NameRecord shorter = record("dev", "vm-b", "e");
  ASSERT_TRUE(store.put(shorter));
  EXPECT_EQ(slurp(file), *shorter.stored_text());
  EXPECT_EQ(mode_of(file), 0600u);
  // Only dev.json remains, so the replacement left no temporary sibling behind.
  EXPECT_EQ(dir_entries(names), std::vector<std::string>{"dev.json"});
}

// A dotted name and a path-like name are refused as invalid arguments, and the directory still
// does not exist afterwards, so validation happens before any filesystem access.
TEST_F(StoreFixture, NameRulesComeBeforeAnyFile) {
  std::vector<core::Error> errors = {store.get("box.1").error(), store.put(record("box.1", "vm")).error(),
                                     store.remove("../x").error()};
  for (const core::Error& e : errors) EXPECT_EQ(e.kind(), core::ErrorKind::InvalidArg) << e.message();
  EXPECT_FALSE(fs::exists(names));
}

TEST_F(StoreFixture, UnreadableAndFilteredEntries) {
  ASSERT_TRUE(store.put(record("b", "vm-1")));
  ASSERT_TRUE(store.put(record("a", "vm-1")));
  // The files written below cover cut-off JSON, a wrong extension, an upper-case extension, an
  // empty stem, a file whose record name differs from its file name, and a directory that is named
  // like a record.
  tmp.write("state/names/garbage.json", "{\"name\":");
  tmp.write("state/names/note.txt", *record("note", "vm-1").stored_text());
  tmp.write("state/names/x.JSON", *record("x", "vm-1").stored_text());
  tmp.write("state/names/.json", *record("hidden", "vm-1").stored_text());
  tmp.write("state/names/dev.json", *record("other", "vm-1").stored_text());
  fs::create_directory(names / "y.json");

  auto g = store.get("garbage");
  ASSERT_FALSE(g);
  // Unparseable content is a Precondition with no source error, while the directory case below
  // carries the underlying OS error as its source.
  EXPECT_EQ(g.error().kind(), core::ErrorKind::Precondition);
  EXPECT_EQ(g.error().message(), "name record " + (names / "garbage.json").string() +
                                     " is unreadable; the name stays taken until you inspect or delete that file");
  EXPECT_EQ(g.error().source(), nullptr);
  auto y = store.get("y");
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().message(), "could not read name record " + (names / "y.json").string() + ": Is a directory");
  ASSERT_NE(y.error().source(), nullptr);
  // dev.json reads as the record it holds.
  EXPECT_EQ(store.get("dev").value()->name, "other");

  // Listing does not fail on garbage.json or y.json; it leaves out every entry that is not a
  // readable lower-case .json file with a non-empty stem, and it reports dev.json under its entry
  // name even though its record is named "other".
  auto listed = store.list_entries().value();
  std::vector<std::string> names_listed, entries;
  for (const auto& e : listed) {
    names_listed.push_back(e.record.name);
    entries.push_back(e.entry);
  }
  EXPECT_EQ(names_listed, (std::vector<std::string>{"a", "b", "other"}));
  EXPECT_EQ(entries, (std::vector<std::string>{"a", "b", "dev"}));
}

TEST_F(StoreFixture, ReleaseByVmGoesThroughTheFileItRead) {
  for (const char* n : {"c", "a", "b"}) ASSERT_TRUE(store.put(record(n, "vm-x")));
  ASSERT_TRUE(store.put(record("keep", "vm-y")));
  ASSERT_TRUE(store.put(record("other", "vm-y")));
  // dev.json holds a record named "other" that belongs to vm-x, while other.json belongs to vm-y.
  tmp.write("state/names/dev.json", *record("other", "vm-x").stored_text());
  // Only a, b and c are released, and they come back sorted even though they were put as c, a, b;
  // dev.json is neither reported nor removed, and other.json keeps its vm-y record.
  EXPECT_EQ(app::release_by_vm(store, "vm-x").value(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(dir_entries(names), (std::vector<std::string>{"dev.json", "keep.json", "other.json"}));
  EXPECT_EQ(store.get("other").value()->rozuzed_id, "vm-y");
}

TEST_F(StoreFixture, UnavailableStoreRefusesEverythingButItsDirectory) {
  FileNameStore gone = FileNameStore::unavailable("no home");
  EXPECT_EQ(gone.directory_text(), "");
  // The last call uses an invalid name and still gets the unavailable message, so the availability
  // check comes before name validation.
  std::vector<core::Error> errors = {gone.get("dev").error(), gone.put(record("dev", "v")).error(),
                                     gone.remove("dev").error(), gone.list().error(),
                                     app::release_by_vm(gone, "v").error(), gone.get("box.1").error()};
  for (const core::Error& e : errors) {
    EXPECT_EQ(e.kind(), core::ErrorKind::Precondition);
    EXPECT_EQ(e.message(), "no home");
  }
}

TEST_F(StoreFixture, FailedWriteLeavesTheEarlierRecordAndNoSibling) {
  // The target is a directory: the rename fails after the sibling was written.
  fs::create_directories(names / "dev.json");
  auto r = store.put(record("dev", "vm-a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::Precondition);
  EXPECT_EQ(r.error().message(), "could not write name record " + (names / "dev.json").string() + ": Is a directory");
  EXPECT_EQ(dir_entries(names), std::vector<std::string>{"dev.json"});

  // A names directory that cannot be made.
  tmp.write("blocker", "");
  FileNameStore blocked{fs::path(tmp.path()) / "blocker" / "names"};
  auto c = blocked.put(record("dev", "vm-a"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("could not create name record " + tmp.path() + "/blocker/names: "));
}

TEST_F(StoreFixture, WriteBeyondTheFileSizeLimitKeepsTheEarlierRecord) {
  NameRecord before = record("dev", "vm-a");
  ASSERT_TRUE(store.put(before));
  // The size limit is applied in a child process so that the parent's later reads and writes are
  // not affected by it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child,
    // which lets put report "File too large".
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The 500-byte endpoint pushes the record well past the 64-byte limit.
    auto r = store.put(record("dev", "vm-b", std::string(500, 'e')));
    bool expected = !r && r.error().message() == "could not write name record " + (names / "dev.json").string() +
                                                     ": File too large";
    ::_exit(expected ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The earlier record is still readable and no sibling is left, so a failed write never touches
  // the existing file.
  EXPECT_EQ(store.get("dev").value(), before);
  EXPECT_EQ(dir_entries(names), std::vector<std::string>{"dev.json"});
}

// The reader counts every get that fails or finds no record; a count of zero means every read saw
// a whole record while writes alternated between 20000-byte and small records.
TEST_F(StoreFixture, ReaderNeverSeesAHalfWrittenRecord) {
  NameRecord small = record("dev", "vm-a");
  NameRecord large = record("dev", "vm-b", std::string(20000, 'e'));
  ASSERT_TRUE(store.put(small));
  std::atomic<bool> stop{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = store.get("dev");
      if (!r || !*r) ++unreadable;
    }
  });
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(store.put(i % 2 ? small : large));
  stop = true;
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
}

}  // namespace
}  // namespace tarnwick::edges
