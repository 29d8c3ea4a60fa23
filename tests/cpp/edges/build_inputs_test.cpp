// The build-context walk and the project detection against real directory trees.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edges/aws_test_support.hpp"
#include "edges/files/build_inputs.hpp"

namespace tarnwick::edges::files {
namespace {

using aws::testing::TempDir;
namespace fs = std::filesystem;

void put(const TempDir& dir, const std::string& rel, const std::string& text) {
  const fs::path p = fs::path(dir.path()) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> names(const app::BuildContext& c) {
  std::vector<std::string> out;
  for (const auto& e : c.entries) out.push_back(e.name);
  return out;
}

std::string refusal(const std::string& dir, const ContextOptions& options = {}) {
  auto got = collect_build_context(dir, options);
  if (got) return "<collected>";
  EXPECT_EQ(got.error().kind(), core::ErrorKind::InvalidArg);
  return got.error().message();
}

TEST(BuildContext, OrderModesAndLeftOutRootFiles) {
  TempDir d;
  put(d, "a.txt", "A");
  put(d, "a/b", "B");
  put(d, "Dockerfile", "FROM x\n");
  put(d, "sub/Dockerfile", "nested");
  put(d, "sub/.dockerignore", "*\n");
  put(d, "tools/redave", "tool");
  put(d, "Dockerfile.dockerignore", "*.log\n");
  put(d, ".dockerignore", "*\n");  // only the first ignore file is read
  put(d, "x.log", "");
  put(d, "sub/x.log", "kept");
  ::chmod((d.path() + "/a.txt").c_str(), 0700);
  auto got = collect_build_context(d.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(names(*got), (std::vector<std::string>{"a.txt", "a/b", "sub/.dockerignore", "sub/Dockerfile",
                                                   "sub/x.log", "tools/redave"}));
  for (const auto& e : got->entries) EXPECT_EQ(e.mode, 0644u) << e.name;
  EXPECT_EQ(got->entries[0].contents, "A");
  EXPECT_TRUE(got->warnings.empty());
}

TEST(BuildContext, EmptyMissingAndNotADirectory) {
  TempDir d;
  auto got = collect_build_context(d.path());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->entries.empty() && got->warnings.empty());
  put(d, "file", "");
  for (const auto& p : {d.path() + "/missing", d.path() + "/file"}) {
    EXPECT_EQ(refusal(p), "the build context " + p +
                              " is not a directory. Pass the directory the task's Dockerfile builds from.");
  }
}

TEST(BuildContext, SymlinksAndSpecialFilesWarn) {
  TempDir d;
  put(d, "real/f", "F");
  ::symlink("real/f", (d.path() + "/link").c_str());
  ::symlink("real", (d.path() + "/dirlink").c_str());
  ::symlink("/etc", (d.path() + "/outside").c_str());
  ::mkfifo((d.path() + "/pipe").c_str(), 0600);
  put(d, ".dockerignore", "outside\n");
  auto got = collect_build_context(d.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(names(*got), std::vector<std::string>{"real/f"});
  EXPECT_EQ(got->warnings,
            (std::vector<std::string>{
                "skipped dirlink: it is a symlink, which the build artifact cannot carry; copy the file it points to "
                "into the context instead",
                "skipped link: it is a symlink, which the build artifact cannot carry; copy the file it points to into "
                "the context instead",
                "skipped pipe: it is not a regular file (a socket, FIFO or device), which the build artifact cannot "
                "carry"}));
}

TEST(BuildContext, ExcludedDirectoriesAreWalkedOnlyForNegations) {
  TempDir d;
  put(d, "build/keep.txt", "k");
  put(d, "build/drop.o", "d");
  put(d, "build/\xff", "bad name");
  put(d, ".dockerignore", "build\n");
  // Left out whole: the bad name below it is never seen.
  auto got = collect_build_context(d.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->entries.empty());
  // A negated rule anywhere makes the walk look inside, and the bad name is met.
  put(d, ".dockerignore", "build\n!build/keep.txt\n");
  EXPECT_EQ(refusal(d.path()), "the build context holds " + d.path() +
                                   "/build/\xEF\xBF\xBD, whose name is not UTF-8; a zip entry name is text. Rename it "
                                   "or exclude it in .dockerignore.");
  fs::remove(fs::path(d.path()) / "build" / "\xff");
  got = collect_build_context(d.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(names(*got), std::vector<std::string>{"build/keep.txt"});
}

TEST(BuildContext, NameRefusals) {
  {
    TempDir d;
    put(d, "sub/a\\b", "");
    EXPECT_EQ(refusal(d.path()),
              "\"sub/a\\\\b\" is not a build context entry name: it must be a relative path of `/`-separated segments, "
              "none empty, `.` or `..`, and no backslash.");
  }
  {
    TempDir d;
    put(d, "redave", "");
    EXPECT_EQ(refusal(d.path()),
              "the build context has a file named \"redave\" at its root, which would replace the daemon entry the "
              "artifact carries. Rename it or exclude it in .dockerignore.");
    put(d, ".dockerignore", "/redave\n");
    EXPECT_EQ(refusal(d.path()), "<collected>");
  }
}

TEST(BuildContext, IgnoreFileRefusals) {
  TempDir d;
  put(d, ".dockerignore", "ok\n[z-a]\n");
  EXPECT_EQ(refusal(d.path()), d.path() + "/.dockerignore: the ignore pattern \"[z-a]\" is malformed: the class range "
                                          "z-a runs backwards");
  put(d, ".dockerignore", "\xff\n");
  EXPECT_EQ(refusal(d.path()), "could not read " + d.path() + "/.dockerignore: stream did not contain valid UTF-8");
}

TEST(BuildContext, CeilingCountsBytesAndNamesTheCrossingFile) {
  TempDir d;
  put(d, "a", std::string(60, 'a'));
  put(d, "b", std::string(40, 'b'));
  ContextOptions at_limit;
  at_limit.ceiling = 100;
  EXPECT_EQ(refusal(d.path(), at_limit), "<collected>");
  put(d, "c", "c");
  EXPECT_EQ(refusal(d.path(), at_limit),
            "the build context is over 100 bytes (5 GiB) by c, which is S3's limit for the single PutObject the "
            "artifact is uploaded with. Exclude what the Dockerfile does not copy in .dockerignore.");
}

void sparse(const std::string& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

TEST(BuildContext, SparseFilesAtTheCeilingAndOneByteOver) {
  TempDir d;
  ContextOptions small;
  small.ceiling = 3 << 20;
  sparse(d.path() + "/a", 1 << 20);
  sparse(d.path() + "/b", 2 << 20);
  auto got = collect_build_context(d.path(), small);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->entries.at(1).contents, std::string(2 << 20, '\0'));
  sparse(d.path() + "/b", (2 << 20) + 1);
  EXPECT_EQ(refusal(d.path(), small),
            "the build context is over 3145728 bytes (5 GiB) by b, which is S3's limit for the single PutObject the "
            "artifact is uploaded with. Exclude what the Dockerfile does not copy in .dockerignore.");
}

TEST(BuildContext, SparseFileOverTheRealCeilingIsRefusedUnread) {
  TempDir d;
  sparse(d.path() + "/huge", kContextCeiling + 1);
  EXPECT_EQ(refusal(d.path()),
            "the build context is over 5368709120 bytes (5 GiB) by huge, which is S3's limit for the single PutObject "
            "the artifact is uploaded with. Exclude what the Dockerfile does not copy in .dockerignore.");
}

TEST(BuildContext, FilesSwappedAfterTheirMetadataAreNotFollowed) {
  TempDir outside;
  put(outside, "secret", "do not collect");
  TempDir d;
  put(d, "f", "12345");
  auto swap = [](auto replace) {
    ContextOptions o;
    o.before_open = [replace](const std::string& path) {
      fs::remove(path);
      replace(path);
    };
    return o;
  };
  const std::string path = d.path() + "/f";
  auto reset = [&] {
    fs::remove(path);
    put(d, "f", "12345");
  };
  auto to_link = swap([&](const std::string& p) { fs::create_symlink(outside.path() + "/secret", p); });
  EXPECT_EQ(refusal(d.path(), to_link), "could not read " + path + ": Too many levels of symbolic links");
  reset();
  auto to_fifo = swap([](const std::string& p) { ::mkfifo(p.c_str(), 0600); });
  EXPECT_EQ(refusal(d.path(), to_fifo), "could not read " + path + ": it is no longer a regular file");
  reset();
  ContextOptions grows;
  grows.ceiling = 8;
  grows.before_open = [](const std::string& p) { std::ofstream(p, std::ios::app) << "6789"; };
  EXPECT_EQ(refusal(d.path(), grows),
            "the build context is over 8 bytes (5 GiB) by f, which is S3's limit for the single PutObject the artifact "
            "is uploaded with. Exclude what the Dockerfile does not copy in .dockerignore.");
  // Growing within the allowance is read as it is now.
  grows.ceiling = 100;
  reset();
  auto got = collect_build_context(d.path(), grows);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->entries.at(0).contents, "123456789");
}

TEST(DetectEcosystem, Table) {
  EXPECT_EQ(*detect_ecosystem(std::nullopt), std::nullopt);
  struct Row {
    std::vector<std::string> files;
    std::string want;  // empty: found, else the refusal with D for the directory
  };
  const std::vector<Row> rows = {
      {{"package.json"},
       "D has package.json but no package-lock.json: the environment layer is keyed on the lockfile, so there is "
       "nothing to key on. Write one with `npm install --package-lock-only` and rebuild."},
      {{"Cargo.lock"},
       "D has Cargo.lock but no Cargo.toml: the install step reads both, so the layer could never build. This usually "
       "means a partial copy of the project."},
      {{"uv.lock", "Cargo.toml", "Cargo.lock"},
       "D has uv.lock but no pyproject.toml: the install step reads both, so the layer could never build. This "
       "usually means a partial copy of the project."},
      {{"pyproject.toml", "uv.lock", "Cargo.toml", "Cargo.lock"},
       "D has dependency files for more than one ecosystem (uv.lock, Cargo.lock), and one image bakes one environment "
       "layer. Name the directory that owns the layer you want baked."},
      {{"README.md"},
       "D has no dependency files a project build understands. It looks for one manifest+lockfile pair: "
       "pyproject.toml+uv.lock, package.json+package-lock.json, or Cargo.toml+Cargo.lock."},
      {{"pyproject.toml", "uv.lock/"},
       "D has pyproject.toml but no uv.lock: the environment layer is keyed on the lockfile, so there is nothing to "
       "key on. Write one with `uv lock` and rebuild."},
  };
  for (const auto& row : rows) {
    TempDir d;
    for (const auto& f : row.files) {
      if (f.ends_with('/')) {
        fs::create_directory(d.path() + "/" + f);
      } else {
        put(d, f, "x");
      }
    }
    auto got = detect_ecosystem(d.path());
    ASSERT_FALSE(got) << row.want;
    EXPECT_EQ(got.error().kind(), core::ErrorKind::Precondition);
    std::string want = row.want;
    want.replace(0, 1, d.path());
    EXPECT_EQ(got.error().message(), want);
  }
  auto missing = detect_ecosystem(std::string("/nonexistent/project"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("/nonexistent/project has no dependency files"));

  TempDir d;
  put(d, "pyproject.toml", "[project]\n");
  put(d, "uv.lock", "");
  put(d, "unrelated.lock", "x");
  auto found = detect_ecosystem(d.path());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (app::ProjectFiles{"[project]\n", "", 0}));
}

}  // namespace
}  // namespace tarnwick::edges::files
