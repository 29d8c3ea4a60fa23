/*
 * Tests the filesystem workspace: walking a tree under skip rules and member and size budgets,
 * hashing it into a manifest of file digests, symlinks and directories, packing named entries or
 * the whole tree into a tar archive, and unpacking selected members into a directory. Each test
 * builds its tree in a TempDir and runs the operation through the one shared const FsWorkspace.
 * Archives for unpacking come from core::tar::Writer via archive_of and are also passed to
 * fuzz_seed. Write failures run in a forked child under a file-size limit, so the cut lands inside
 * one chosen member, and the child's error text comes back through a pipe.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tar/writer.hpp"
#include "support/fuzz_seed.hpp"
#include "edges/workspace/fs_workspace.hpp"
#include "edges/workspace/walk.hpp"

namespace tarnwick::edges {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed with its content.
struct TempDir {
  // mkdtemp needs a writable template: it replaces the XXXXXX in place and creates the directory,
  // so the buffer's data() is passed rather than a literal.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-ws-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Gives the root its owner permissions back before removal; the error_code overloads report
    // failures into ec instead of throwing from a destructor.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  // Joins with a plain "/", so path "/tmp/x" and rel "a/b" give "/tmp/x/a/b"; expected error texts
  // below are built the same way, so they match byte for byte.
  std::string operator/(std::string_view rel) const { return path + "/" + std::string(rel); }
  void file(std::string_view rel, std::string_view content = "") const {
    // Missing parents are created first, so "sub/deeper/x.txt" works on an empty root; with the
    // default content the file is empty.
    fs::create_directories(fs::path(*this / rel).parent_path());
    std::ofstream(*this / rel, std::ios::binary) << content;
  }
  void dir(std::string_view rel) const { fs::create_directories(*this / rel); }
  // The target is stored as given, so a relative target like "real" resolves against the link's
  // own directory.
  void link(std::string_view rel, std::string_view target) const { fs::create_symlink(target, *this / rel); }
  std::string read(std::string_view rel) const {
    std::ifstream in(*this / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string path;
};

// Every test runs its operations through this single const instance.
const FsWorkspace ws;

std::vector<std::string> relative(const WalkRecord& w, const TempDir& t) {
  std::vector<std::string> out;
  // Drops the root and its separator ("/tmp/x/a" gives "a") and sorts, so the check does not
  // depend on the order walk_tree records paths.
  for (const auto& p : w.paths) out.push_back(p.substr(t.path.size() + 1));
  std::sort(out.begin(), out.end());
  return out;
}

// .git, target, node_modules and .venv are skipped by exact, case-sensitive name at any depth,
// even when a plain file (.venv), while .Git and Target are kept; links are recorded, including
// dangling ones, and the FIFO and socket are left out.
TEST(Walk, SkipsNamesAtAnyDepthRecordsLinksAndLeavesSpecialFilesOut) {
  TempDir t;
  t.file(".git/config", "x");
  t.file("src/target/x", "x");
  t.file("a/node_modules/m.js", "x");
  t.file(".venv", "a plain file");
  t.file(".Git/kept", "x");
  t.file("Target", "kept");
  t.dir("real");
  t.file("real/inner", "123");
  t.link("to_dir", "real");
  t.link("dangling", "missing");
  // A FIFO and a bound Unix socket give the walk two special files that it must not list.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = t / "sock";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  WalkRecord w;
  ASSERT_TRUE(walk_tree(t.path, w));
  ::close(sock);
  EXPECT_EQ(relative(w, t), (std::vector<std::string>{".Git", ".Git/kept", "Target", "a", "dangling", "real",
                                                       "real/inner", "src", "to_dir"}));
  // The 8 bytes are ".Git/kept" (1), "Target" (4) and "real/inner" (3); the symlinks add nothing
  // even though to_dir points at a directory.
  EXPECT_EQ(w.bytes, 1u + 4u + 3u);  // links and directories count nothing

  // The manifest of the same tree, read at once even with the FIFO there.
  auto m = ws.hash(t.path);
  ASSERT_TRUE(m) << m.error().text();
  // Link targets are kept as the text stored in the link, and to_dir appears only here, not among
  // the directories.
  EXPECT_EQ(m->symlinks, (core::json::TextMap{{"dangling", "missing"}, {"to_dir", "real"}}));
  EXPECT_EQ(m->dirs, (std::set<std::string>{".Git", "a", "real", "src"}));
  EXPECT_EQ(m->files.size(), 3u);
  EXPECT_FALSE(m->files.contains("src/target/x"));
  EXPECT_EQ(m->files.at("Target"), "79f076abdd19a752db7267bfff2f9022161d120dea919fdaca2ffdfc24ca8c96");
}

// Reaching exactly kSizeBudget passes, so the limit is inclusive; one more byte makes the tree
// fail.
TEST(Walk, SizeBudgetCountsUpToItsLimitAndNamesTheEntryPastIt) {
  TempDir t;
  {
    int fd = ::open((t / "big").c_str(), O_CREAT | O_WRONLY, 0600);
    // ftruncate makes a sparse file of the budget's size, so the test costs no disk writes.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSizeBudget)), 0);  // sparse: nothing is written
    ::close(fd);
  }
  WalkRecord exact;
  EXPECT_TRUE(walk_tree(t.path, exact));
  EXPECT_EQ(exact.bytes, kSizeBudget);

  t.file("one", "1");
  auto over = ws.hash(t.path);  // fails in the walk, before 512 MiB are read
  ASSERT_FALSE(over);
  // Which entry pushes the total past the budget depends on the order the walk reaches "one" and
  // "big", so the expected name is taken from whichever the text contains.
  std::string named = over.error().text().find(t / "one") != std::string::npos ? t / "one" : t / "big";
  EXPECT_EQ(over.error().text(),
            "the tree exceeds the 512 MiB upload budget at " + named +
                ": the daemon refuses larger bodies. Move build output aside, or run against a smaller directory "
                "([\".git\", \"target\", \"node_modules\", \".venv\"] are already skipped)");
}

// Directories count as members: 100 directories plus 99,900 files make exactly kMemberBudget, and
// "one-more" makes 100,001.
TEST(Walk, MemberBudgetTakesOneHundredThousandEntries) {
  TempDir t;
  // 100 directories of 999 files: 100,000 entries.
  for (int d = 0; d < 100; ++d) {
    std::string dir = t / ("d" + std::to_string(d));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // Opening with O_CREAT and closing at once creates each empty file without writing anything.
    for (int f = 0; f < 999; ++f) ::close(::open((dir + "/" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY, 0600));
  }
  WalkRecord w;
  ASSERT_TRUE(walk_tree(t.path, w));
  EXPECT_EQ(w.paths.size(), kMemberBudget);

  t.file("one-more");
  WalkRecord w2;
  auto r = walk_tree(t.path, w2);
  ASSERT_FALSE(r);
  // Only the start and end are checked, because the entry named after the root depends on walk
  // order.
  EXPECT_TRUE(r.error().text().starts_with("the tree exceeds the 100000-member upload budget at " + t.path + "/"));
  EXPECT_TRUE(r.error().text().ends_with(
      ": the daemon refuses larger archives ([\".git\", \"target\", \"node_modules\", \".venv\"] are already skipped)"));
}

TEST(Walk, RefusesNamesThatAreNotUtf8) {
  TempDir t;
  t.file("ok");
  // The byte 0xff cannot occur in UTF-8; the error prints it as U+FFFD.
  t.file("bad\xff" "name");
  WalkRecord w;
  auto r = walk_tree(t.path, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the name of " + t.path +
                                  "/bad\uFFFDname is not valid UTF-8, so the sync could not find it again under its "
                                  "manifest key; rename it, or run against a directory without it");
  // A root that does not exist fails too.
  EXPECT_FALSE(walk_tree(t / "missing", w));
}

TEST(Hash, DigestsKeysAndJson) {
  TempDir t;
  t.file("empty");
  t.file("sub/deeper/x.txt", "abc");
  auto m = ws.hash(t.path);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, 1u);
  EXPECT_EQ(m->files, (core::json::TextMap{
                          {"empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                          {"sub/deeper/x.txt", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}));
  // Intermediate directories are listed even when, like "sub", they hold no file directly.
  EXPECT_EQ(m->dirs, (std::set<std::string>{"sub", "sub/deeper"}));

  TempDir only;
  only.dir("d");
  auto d = ws.hash(only.path + "/");  // a trailing "/" on the root changes no key
  ASSERT_TRUE(d);
  // The JSON keeps the order version, files, symlinks, dirs, with dirs as an array.
  EXPECT_EQ(*d->to_json(), R"({"version":1,"files":{},"symlinks":{},"dirs":["d"]})");
}

TEST(Hash, UnreadableFileFailsNamingIt) {
  // Root ignores a mode of 0, so the read would succeed and the check could not fail as intended.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir t;
  t.file("secret", "x");
  ::chmod((t / "secret").c_str(), 0);
  auto m = ws.hash(t.path);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "reading " + (t / "secret") + ": Permission denied");
}

// The members of an archive we wrote: name and type flag, in order.
std::vector<std::string> members(const std::string& a) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 512 <= a.size();) {
    if (a[at] == '\0') break;
    std::string name(a.data() + at, strnlen(a.data() + at, 100));
    char type = a[at + 156];
    std::uint64_t size = std::stoull(std::string(a.data() + at + 124, 11), nullptr, 8);
    out.push_back(name + ":" + type);
    at += 512 + (size + 511) / 512 * 512;
  }
  return out;
}

// pack sorts whole names bytewise, and '.' (0x2E) comes before '/' (0x2F), giving a, a.b, a/b.
// collect sorts component by component, so a's child a/b comes before a.b. Types are 5 for a
// directory, 0 for a file and 2 for a link.
TEST(Pack, SortsWholeNamesWhereCollectSortsComponents) {
  TempDir t;
  t.file("a.b", "1");
  t.file("a/b", "2");
  t.link("l", "a.b");
  auto packed = ws.pack(t.path, std::vector<std::string>{"l", "a/b", "a.b", "a"});
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->members, 4u);
  EXPECT_EQ(members(packed->bytes), (std::vector<std::string>{"a:5", "a.b:0", "a/b:0", "l:2"}));

  auto all = ws.collect(t.path);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->members, 4u);
  EXPECT_EQ(members(all->bytes), (std::vector<std::string>{"a:5", "a/b:0", "a.b:0", "l:2"}));
}

TEST(Pack, EmptyTreesAndVanishedNames) {
  TempDir t;
  auto none = ws.collect(t.path);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->members, 0u);
  // An archive with no members is only the two zero end blocks, 1024 bytes.
  EXPECT_EQ(none->bytes, std::string(1024, '\0'));
  auto empty = ws.pack(t.path, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, std::string(1024, '\0'));

  auto gone = ws.pack(t.path, std::vector<std::string>{"gone/x"});
  ASSERT_FALSE(gone);
  // A name that vanished since it was listed fails the pack with the system's error text, rather
  // than being skipped.
  EXPECT_EQ(gone.error().text(), "packing " + (t / "gone/x") + ": No such file or directory");

  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);  // a FIFO named by a stale key: refused, not read
  auto fifo = ws.pack(t.path, std::vector<std::string>{"fifo"});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "packing " + (t / "fifo") + ": not a regular file, directory or symbolic link");
}

// An archive written with our writer, members given as (name, type, content).
struct Member {
  // For a symlink member, content is the link target; type '0' and mode 0644 are the defaults.
  std::string name;
  char type = '0';
  std::string content;
  std::uint32_t mode = 0644;
};
std::string archive_of(const std::vector<Member>& list) {
  core::tar::Writer w;
  for (const Member& m : list) {
    // The last value is the modification time that WritesSelectedRegularFilesOnly checks on the
    // unpacked file.
    core::tar::Meta meta{m.mode, 0, 0, 1'600'000'000};
    if (m.type == '5') {
      w.directory(m.name, meta);
    } else if (m.type == '2') {
      w.symlink(m.name, meta, m.content);
    } else {
      w.file(m.name, meta, m.content);
    }
  }
  std::string bytes = w.finish();
  testing::fuzz_seed(bytes, "TARNWICK_FUZZ_TAR_SEEDS");
  return bytes;
}

std::vector<std::string> paths(const std::vector<core::DownloadedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path + ":" + std::to_string(f.size));
  return out;
}

// Only regular files are written: members with a .git component, paths that climb out with "..",
// links and directories are dropped. An absolute name lands under the destination (out/etc/hosts),
// and "./rel/./x" lands at rel/x. The reported paths keep each member's name as written in the
// archive.
TEST(Unpack, WritesSelectedRegularFilesOnly) {
  std::string a = archive_of({{"top.log", '0', "t"},
                              {"logs/a/b.log", '0', "bb"},
                              {"dir/.git/config", '0', "no"},
                              {".git/HEAD", '0', "no"},
                              {"../evil", '0', "no"},
                              {"a/../../b", '0', "no"},
                              {"/etc/hosts", '0', "h"},
                              {"./rel/./x", '0', "x"},
                              {"link", '2', "/etc/passwd"},
                              {"d", '5', ""},
                              {"suid", '0', "s", 04755}});
  TempDir t;
  auto all = ws.unpack(a, t / "out", std::vector<std::string>{"**"});
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(paths(*all), (std::vector<std::string>{"top.log:1", "logs/a/b.log:2", "/etc/hosts:1", "./rel/./x:1",
                                                    "suid:1"}));
  EXPECT_EQ(t.read("out/etc/hosts"), "h");
  EXPECT_EQ(t.read("out/rel/x"), "x");
  EXPECT_FALSE(fs::exists(t / "out/dir/.git") || fs::exists(t / "out/.git") || fs::exists(t / "evil") ||
               fs::exists(t / "b") || fs::exists(t / "out/link") || fs::exists(t / "out/d"));
  struct stat st {};
  ASSERT_EQ(::stat((t / "out/suid").c_str(), &st), 0);
  // The member's mode was 04755; the setuid bit is cleared on write.
  EXPECT_EQ(st.st_mode & 07000, 0u);  // never setuid, setgid or sticky
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);

  TempDir u;
  auto logs = ws.unpack(a, u.path, std::vector<std::string>{"*.log"});
  ASSERT_TRUE(logs);
  // "*.log" also matches logs/a/b.log, so * here crosses '/'.
  EXPECT_EQ(paths(*logs), (std::vector<std::string>{"top.log:1", "logs/a/b.log:2"}));
  auto git = ws.unpack(a, u.path, std::vector<std::string>{"dir/.git/config"});
  ASSERT_TRUE(git);
  // Naming a .git path exactly still selects nothing, and an empty glob list selects nothing.
  EXPECT_TRUE(git->empty());
  auto none = ws.unpack(a, u.path, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Unpack, RefusesBadGlobsAndArchivesBeforeWriting) {
  TempDir t;
  std::string a = archive_of({{"x", '0', "x"}});
  auto bad = ws.unpack(a, t / "out", std::vector<std::string>{"**", "["});
  ASSERT_FALSE(bad);
  // The bad glob fails the whole call even beside "**", and nothing is created, not even the
  // destination.
  EXPECT_EQ(bad.error().text(), "artifacts glob [ does not compile: unclosed character class; missing ']'");
  EXPECT_FALSE(fs::exists(t / "out"));

  auto junk = ws.unpack(std::string(600, 'j'), t / "out", std::vector<std::string>{"**"});
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text().starts_with("reading the returned archive: ")) << junk.error().text();
  // An empty archive is not an error: it unpacks to nothing.
  auto empty = ws.unpack("", t / "out", std::vector<std::string>{"**"});
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
}

TEST(Unpack, ReplacesFilesAndNeverWritesThroughLinks) {
  TempDir t, outside;
  t.file("keep", "mine");
  t.file("x", "old");
  struct stat st {};
  ASSERT_EQ(::stat((t / "x").c_str(), &st), 0);
  ino_t before = st.st_ino;
  // A hard link of the old file keeps its inode alive, so a new inode shows a replacement.
  ::link((t / "x").c_str(), (t / "x-hard").c_str());
  auto r = ws.unpack(archive_of({{"x", '0', "new"}}), t.path, std::vector<std::string>{"**"});
  ASSERT_TRUE(r);
  ::stat((t / "x").c_str(), &st);
  // A new inode shows the file was replaced rather than rewritten in place; the hard link still
  // holds the old content.
  EXPECT_NE(st.st_ino, before);
  EXPECT_EQ(t.read("x"), "new");
  EXPECT_EQ(t.read("x-hard"), "old");
  EXPECT_EQ(t.read("keep"), "mine");
  // A name of the longest length a file system takes is replaced too.
  const std::string longest(255, 'L');
  t.file(longest, "old");
  // At 255 bytes the name leaves no room for a longer sibling name beside it, and replacement must
  // still work.
  ASSERT_TRUE(ws.unpack(archive_of({{longest, '0', "new"}}), t.path, std::vector<std::string>{"**"}));
  EXPECT_EQ(t.read(longest), "new");

  // A member whose target is a local link replaces the link, not what it points at, be the
  // link's target there or not.
  outside.file("victim", "safe");
  t.link("target-link", outside / "victim");
  t.link("dangling-link", outside / "planted");
  ASSERT_TRUE(ws.unpack(archive_of({{"target-link", '0', "over"}, {"dangling-link", '0', "over"}}), t.path,
                        std::vector<std::string>{"**"}));
  EXPECT_EQ(outside.read("victim"), "safe");
  EXPECT_FALSE(fs::exists(outside / "planted"));
  for (const char* name : {"target-link", "dangling-link"}) {
    // Each link is now a regular file holding the new content; the victim is unchanged and the
    // dangling target was never created.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t / name))) << name;
    EXPECT_EQ(t.read(name), "over") << name;
  }

  // A parent that resolves outside the directory is refused.
  t.link("escape", outside.path);
  auto out = ws.unpack(archive_of({{"escape/new/file", '0', "x"}}), t.path, std::vector<std::string>{"**"});
  ASSERT_FALSE(out);
  // The refusal names the member and happens before any directory is created outside.
  EXPECT_TRUE(out.error().text().starts_with("writing escape/new/file: trying to unpack outside of destination path: "))
      << out.error().text();
  EXPECT_FALSE(fs::exists(outside / "new"));
  // One that resolves inside it is followed.
  t.dir("real");
  t.link("inner", "real");
  ASSERT_TRUE(ws.unpack(archive_of({{"inner/f", '0', "in"}}), t.path, std::vector<std::string>{"**"}));
  EXPECT_EQ(t.read("real/f"), "in");
}

TEST(Unpack, UnwritableDirectoryFailsWithTheWritingText) {
  TempDir t;
  t.file("plain", "a file where a directory should be");
  auto r = ws.unpack(archive_of({{"a/b", '0', "x"}, {"c", '0', "y"}}), t / "plain/out", std::vector<std::string>{"**"});
  ASSERT_FALSE(r);
  // A destination under a regular file fails when the destination itself is created, and the error
  // names the first member.
  EXPECT_EQ(r.error().text(), "writing a/b: failed to create `" + (t / "plain/out") + "` (Not a directory)");

  t.dir("out/a/b");  // a directory where the member's file goes
  auto dir = ws.unpack(archive_of({{"a/b", '0', "x"}}), t / "out", std::vector<std::string>{"**"});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "writing a/b: failed to unpack `" + (t / "out/a/b") + "` (Is a directory)");
  EXPECT_TRUE(fs::is_directory(t / "out/a/b"));
  // The directory in the member's way is left as it was, and no stray file is left beside it in
  // out/a.
  EXPECT_EQ(std::distance(fs::directory_iterator(t / "out/a"), fs::directory_iterator()), 1);
}

// How the second member's write is cut short.
enum class Cut {
  // The only cut that needs no child process.
  ArchiveEndsEarly,  // its bytes end before its size: the reader fails mid-file
  FileTooLarge,      // a write fails (EFBIG past the file-size limit, SIGXFSZ ignored)
  Killed,            // the process dies mid-write (SIGXFSZ at the file-size limit)
};

struct CutOutcome {
  int status = 0;     // the child's wait status
  std::string error;  // the refusal's text
};

// Unpacks in a child whose files may not grow past 4 KiB, so that the cut falls inside the
// second member and nowhere else. Bounded: the child is killed after 20 seconds.
CutOutcome unpack_in_limited_child(const std::string& archive, const std::string& dir, Cut cut) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, "pipe2 failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::alarm(20);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::signal(SIGXFSZ, cut == Cut::Killed ? SIG_DFL : SIG_IGN);
    auto r = ws.unpack(archive, dir, std::vector<std::string>{"**"});
    std::string text = r ? std::string() : r.error().text();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(r ? 0 : 1);
  }
  ::close(out[1]);
  CutOutcome o;
  char buf[4096];
  // Reads until end of file, retrying reads that EINTR interrupts; the parent keeps any text the
  // child wrote before it exited.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    o.error.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::waitpid(pid, &o.status, 0);
  return o;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A member whose bytes cannot all be written leaves what it would replace as it was (a file
// or a link) and nothing of itself; the member before it stays written.
TEST(Unpack, AMemberCutShortLeavesWhatItWouldReplace) {
  // Three cuts, each over a file and over a link: six runs.
  const std::string big(64 * 1024, 'n');
  const std::string whole = archive_of({{"first", '0', "new"}, {"second", '0', big}});
  const std::pair<Cut, const char*> cuts[] = {
      {Cut::ArchiveEndsEarly, "archive ends early"}, {Cut::FileTooLarge, "file too large"}, {Cut::Killed, "killed"}};
  for (auto [cut, label] : cuts) {
    for (bool link : {false, true}) {
      SCOPED_TRACE(::testing::Message() << label << (link ? ", over a link" : ", over a file"));
      TempDir t, outside;
      t.file("first", "old first");
      outside.file("victim", "safe");
      if (link) {
        t.link("second", outside / "victim");
      } else {
        t.file("second", "old");
      }
      struct stat before {};
      ASSERT_EQ(::lstat((t / "second").c_str(), &before), 0);

      CutOutcome o;
      if (cut == Cut::ArchiveEndsEarly) {
        // Two headers, the first member's block and 1000 of the second's 65536 bytes.
        auto r = ws.unpack(whole.substr(0, 3 * 512 + 1000), t.path, std::vector<std::string>{"**"});
        ASSERT_FALSE(r);
        o.error = r.error().text();
      } else {
        o = unpack_in_limited_child(whole, t.path, cut);
      }
      const std::string refusal = "writing second: failed to unpack `" + (t / "second") + "` (";
      if (cut == Cut::Killed) {
        EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGXFSZ) << o.status;
      } else if (cut == Cut::FileTooLarge) {
        EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 1) << o.status;
        EXPECT_EQ(o.error, refusal + "File too large)");
      } else {
        EXPECT_TRUE(o.error.starts_with(refusal)) << o.error;
      }

      EXPECT_EQ(t.read("first"), "new");
      struct stat after {};
      if (::lstat((t / "second").c_str(), &after) != 0) {
        ADD_FAILURE() << "second is gone";
        continue;
      }
      // The same inode shows "second" was never replaced; a link is still the same link.
      EXPECT_EQ(after.st_ino, before.st_ino);
      if (link) {
        EXPECT_TRUE(S_ISLNK(after.st_mode) && fs::read_symlink(t / "second") == outside / "victim");
      } else {
        EXPECT_EQ(t.read("second").substr(0, 8), "old");
      }
      EXPECT_EQ(outside.read("victim"), "safe");
      // A killed process cannot tidy up: its hidden sibling may stay, never under the name.
      auto names = names_in(t.path);
      // Only a killed child may leave a hidden ".second.*.tmp" sibling; it is removed from the
      // list before the names are compared.
      if (cut == Cut::Killed) {
        std::erase_if(names, [](const std::string& n) { return n.starts_with(".second.") && n.ends_with(".tmp"); });
      }
      EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
    }
  }
}

}  // namespace
}  // namespace tarnwick::edges
