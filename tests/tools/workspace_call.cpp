// Test-only: runs one operation of the file-system workspace so the Python tests can check
// its archives with tarfile and GNU tar, and feed it archives tarfile wrote.
//   hash ROOT               the manifest's JSON form on stdout
//   pack ROOT NAME...       the archive on stdout
//   collect ROOT            the archive on stdout
//   unpack DIR GLOB...      the archive read from stdin; the files written as a JSON list
//                           of [path, size] on stdout
//   hashpack ROOT           hash, then pack every key (the work of a full sync); the
//                           archive's length and member count on stdout
// A failure prints the workspace's message on stderr and exits with 1.
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "edges/workspace/fs_workspace.hpp"

namespace {

int failed(const tarnwick::app::WorkspaceError& e) {
  std::cerr << e.text() << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using tarnwick::edges::FsWorkspace;
  if (argc < 3) {
    std::cerr << "usage: workspace_call hash|pack|collect|unpack|hashpack PATH [ARG...]\n";
    return 2;
  }
  const FsWorkspace ws;
  std::string op = argv[1];
  std::string path = argv[2];
  std::vector<std::string> rest(argv + 3, argv + argc);
  if (op == "hash") {
    auto m = ws.hash(path);
    if (!m) return failed(m.error());
    std::cout << *m->to_json();
    return 0;
  }
  if (op == "pack" || op == "collect") {
    auto a = op == "pack" ? ws.pack(path, rest) : ws.collect(path);
    if (!a) return failed(a.error());
    std::cout.write(a->bytes.data(), static_cast<std::streamsize>(a->bytes.size()));
    return 0;
  }
  if (op == "unpack") {
    std::string archive((std::istreambuf_iterator<char>(std::cin)), {});
    auto files = ws.unpack(archive, path, rest);
    if (!files) return failed(files.error());
    tarnwick::core::json::Writer w;
    w.raw('[');
    for (std::size_t i = 0; i < files->size(); ++i) {
      if (i > 0) w.raw(',');
      w.raw('[');
      w.string((*files)[i].path);
      w.raw(',');
      w.u64((*files)[i].size);
      w.raw(']');
    }
    w.raw(']');
    std::cout << w.text();
    return 0;
  }
  if (op == "hashpack") {
    auto m = ws.hash(path);
    if (!m) return failed(m.error());
    std::vector<std::string> keys;
    for (const auto& [k, v] : m->files) keys.push_back(k);
    for (const auto& [k, v] : m->symlinks) keys.push_back(k);
    keys.insert(keys.end(), m->dirs.begin(), m->dirs.end());
    auto a = ws.pack(path, keys);
    if (!a) return failed(a.error());
    std::cout << a->bytes.size() << ' ' << a->members << '\n';
    return 0;
  }
  std::cerr << "unknown operation " << op << '\n';
  return 2;
}
