// The guest file calls and the upload ownership hand-off against a scripted daemon that
// answers each hand-off command by its operation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/session/files.hpp"
#include "app/session/upload.hpp"
#include "core/async/stop.hpp"
#include "support/scripted_daemon.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using core::ErrorKind;
using core::TimeSpan;
using test_support::VirtualClock;

// What the scripted prepare step prints as the staging directory; later steps must receive it
// exactly.
constexpr std::string_view kStage = "/tmp/.tarnwick-upload-aB3xK9pQ2z";

// The text between `"{key}":"` and the next quote; enough for the ids and words used here.
std::string member(std::string_view body, std::string_view key) {
  // Finds "key":" and returns up to the next quote, or empty if the key is absent. Escaped quotes
  // are not considered.
  std::string open = "\"" + std::string(key) + "\":\"";
  auto at = body.find(open);
  if (at == std::string_view::npos) return {};
  at += open.size();
  return std::string(body.substr(at, body.find('"', at) - at));
}

// The daemon's side of the hand-off: each command started is answered by its operation
// (the upload script's first word, or "probe" for the identity probe), and its poll by the
// acknowledged record of that answer.
struct Handoff {
  struct Command {
    std::string op;  // the script's operation, or "probe"
    bool root = false;
    std::vector<std::string> args;
    std::string body;
  };
  struct Answer {
    int exit_code = 0;
    std::string out;
    std::string err;
  };

  // PUT writes answer with put_status; a non-200 status carries the body "no room". Exec starts
  // are parsed and recorded, and any other path is taken as a poll.
  core::Result<DaemonResponse> respond(const DaemonRequest& request) {
    if (request.method == "PUT") {
      if (put_status != 200) return DaemonResponse{put_status, {}, "no room"};
      return DaemonResponse{200, {}, ""};
    }
    if (request.path == "/v1/exec/start") {
      Command c;
      c.body = std::string(request.body.view());
      // A command runs as root when its body carries "user":0; ops() marks these "@root".
      c.root = c.body.find(R"("user":0,)") != std::string::npos;
      const std::string script_tail = R"("tarnwick-upload",)";
      auto at = c.body.find(script_tail);
      // The identity probe is recognised by its exact command array, before any script parsing.
      if (c.body.find(R"("command":["/bin/sh","-c","id -u; id -g"])") != std::string::npos) {
        c.op = "probe";
      } else if (at != std::string::npos) {
        // The words after "$0": the operation, then its arguments.
        std::string_view rest = std::string_view(c.body).substr(at + script_tail.size());
        // Trace: rest `"install-file","/s","/t"` gives op install-file and args /s and /t. end+2
        // skips the closing quote and the comma, and std::min keeps the last substr in range.
        rest = rest.substr(0, rest.find(']'));
        while (!rest.empty()) {
          auto end = rest.find('"', 1);
          std::string word(rest.substr(1, end - 1));
          if (c.op.empty()) c.op = word; else c.args.push_back(word);
          rest = rest.substr(std::min(rest.size(), end + 2));
        }
      }
      commands.push_back(c);
      std::string id = member(c.body, "exec_id");
      // An op with no scripted answer exits 0 with empty output.
      Answer a = answers.contains(c.op) ? answers[c.op] : Answer{};
      // The front probe answer is used and then removed, except the last, which stays and answers
      // every later probe.
      if (c.op == "probe" && !probe_answers.empty()) {
        a.out = probe_answers.front();
        if (probe_answers.size() > 1) probe_answers.erase(probe_answers.begin());
      }
      // The answer is keyed by the exec id from the request body. The start reply itself carries
      // an empty id and phase "running", and the client's poll then reads the record.
      records[id] = a;
      return DaemonResponse{200, {}, R"({"exec_id":"","phase":"running"})"};
    }
    // A poll: the command's acknowledged record.
    std::string id = request.path.substr(std::string_view("/v1/exec/").size());
    const Answer& a = records[id];
    std::string body = R"({"exec_id":")" + id + R"(","phase":"acked","exit_code":)" + std::to_string(a.exit_code) +
                       R"(,"stdout":")" + json_text(a.out) + R"(","stderr":")" + json_text(a.err) +
                       R"(","truncated":false,"writers_may_be_alive":false})";
    return DaemonResponse{200, {}, body};
  }

  // Escapes only newline, tab and double quote, the characters the scripted answers use.
  static std::string json_text(std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '"') {
        out += "\\\"";
      } else {
        out += c;
      }
    }
    return out;
  }

  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.op + (c.root ? "@root" : ""));
    return out;
  }

  // By default prepare prints the stage followed by a newline, and the probe answers uid 1000 and
  // gid 1000.
  std::map<std::string, Answer> answers{{"prepare", {0, std::string(kStage) + "\n", ""}}};
  std::vector<std::string> probe_answers{"1000\n1000\n"};
  std::uint16_t put_status = 200;
  std::vector<Command> commands;
  std::map<std::string, Answer> records;
};

struct Rig : test_support::DaemonRig {
  explicit Rig(std::optional<std::string> marker = "1", VirtualClock::Mode mode = VirtualClock::Mode::Instant)
      : DaemonRig(mode) {
    ResponseHeaders health;
    if (marker) health[std::string(kDefaultUserHeader)] = *marker;
    daemon->route("/v1/health", {DaemonResponse{200, health, "{}"}});
    // The lambda copies the shared pointer, so the daemon's handler keeps the Handoff alive and
    // sees every later edit a test makes to it.
    daemon->respond = [h = handoff](const DaemonRequest& r) { return h->respond(r); };
  }
  // Runs upload_file to completion on the rig and returns its result.
  core::Result<void> file(std::string path, std::string bytes = "data", std::optional<std::string> mode = {}) {
    return run(upload_file(session(), std::move(path), std::move(bytes), std::move(mode)));
  }
  // Paths of the PUT requests, in the order sent.
  std::vector<std::string> puts() const {
    std::vector<std::string> out;
    for (const auto& s : daemon->sent) {
      if (s.request.method == "PUT") out.push_back(s.request.path);
    }
    return out;
  }

  std::shared_ptr<Handoff> handoff = std::make_shared<Handoff>();
};

// With no marker, each write is one PUT and no command is started. The path is percent-encoded,
// including '/', '&', '?', space and UTF-8 bytes, and mode becomes a second query parameter. The
// identity is then recorded as uid 0, gid 0.
TEST(GuestFiles, TargetsAreEncodedAndBodiesTypedExactly) {
  Rig rig(std::nullopt);
  ASSERT_TRUE(rig.file("/etc/app.conf"));
  ASSERT_TRUE(rig.file("/etc/app.conf", "", "0644"));
  ASSERT_TRUE(rig.file("relative/a&b?c d\xc3\xa9"));
  ASSERT_TRUE(rig.run(upload_tar(rig.session(), "/srv/x", "TAR")));
  EXPECT_EQ(rig.puts(), (std::vector<std::string>{"/v1/fs/file?path=%2Fetc%2Fapp.conf",
                                                  "/v1/fs/file?path=%2Fetc%2Fapp.conf&mode=0644",
                                                  "/v1/fs/file?path=relative%2Fa%26b%3Fc%20d%C3%A9",
                                                  "/v1/fs/tar?path=%2Fsrv%2Fx"}));
  const auto& sent = rig.daemon->sent;
  // One health read followed by the four writes.
  ASSERT_EQ(sent.size(), 5u);  // one health read, then the four writes; no command
  EXPECT_EQ(sent[0].request.path, "/v1/health");
  // The content type is the last header: octet-stream for files, x-tar for trees.
  EXPECT_EQ(sent[1].request.headers.back(),
            (std::pair<std::string, std::string>{"content-type", "application/octet-stream"}));
  EXPECT_EQ(sent[2].request.body, "");
  EXPECT_EQ(sent[4].request.headers.back(), (std::pair<std::string, std::string>{"content-type", "application/x-tar"}));
  EXPECT_EQ(sent[4].request.body, "TAR");
  EXPECT_TRUE(rig.handoff->commands.empty());
  EXPECT_EQ(rig.identity->get(), (UploadIdentity{0, 0}));
}

// Whichever road it takes, the payload reaches the daemon's request as the caller's own
// buffer, and nothing holds it once the upload has ended.
TEST(GuestFiles, UploadsSendTheCallersBufferItself) {
  // Runs once with the direct road (no marker) and once with the handoff road (marker "1").
  for (std::optional<std::string> marker : {std::optional<std::string>(), std::optional<std::string>("1")}) {
    Rig rig(marker);
    auto owner = std::make_shared<const std::string>(std::string(1 << 20, 'z'));
    core::SharedBytes payload(owner);
    ASSERT_TRUE(rig.run(upload_file(rig.session(), "/srv/big", payload, std::nullopt)));
    ASSERT_TRUE(rig.run(upload_tar(rig.session(), "/srv/tree", payload)));
    std::vector<const char*> bodies;
    for (const auto& s : rig.daemon->sent) {
      if (s.request.method == "PUT") bodies.push_back(s.request.body.data());
    }
    // Both PUT bodies point at the owner's own buffer, so neither road copies the payload.
    EXPECT_EQ(bodies, (std::vector<const char*>{owner->data(), owner->data()})) << marker.value_or("root");
    rig.daemon->sent.clear();
    // Once the sent requests are cleared, only owner and payload hold the bytes.
    EXPECT_EQ(payload.holders(), 2);  // `owner` and `payload`
  }
}

// file_exists answers true on 200 and false on 404. 401 is Credentials, 500 is Retryable and 403
// is an error of unchecked kind. No refusal carries the NotFound wire kind.
TEST(GuestFiles, ExistenceTellsAbsenceFromEveryOtherRefusal) {
  struct Row {
    std::uint16_t status;
    std::optional<bool> answer;
    ErrorKind kind = ErrorKind::Unexpected;
  } rows[] = {{200, true}, {404, false}, {401, std::nullopt, ErrorKind::Credentials},
              {500, std::nullopt, ErrorKind::Retryable}, {403, std::nullopt}};
  for (const auto& row : rows) {
    test_support::DaemonRig rig(VirtualClock::Mode::Instant);
    rig.daemon->streams = {test_support::ScriptedStream::answering(row.status)};
    auto r = rig.run(file_exists(rig.session(), "/dev/null"));
    // Answered at the head: the body is never collected, so a file of any size exists.
    ASSERT_EQ(rig.daemon->lines(), std::vector<std::string>{"STREAM /v1/fs/file?path=%2Fdev%2Fnull"}) << row.status;
    EXPECT_EQ(rig.daemon->sent[0].request.method, "GET");
    if (row.answer) {
      ASSERT_TRUE(r) << row.status;
      EXPECT_EQ(*r, *row.answer);
    } else {
      ASSERT_FALSE(r) << row.status;
      if (row.status != 403) {
        EXPECT_EQ(r.error().kind(), row.kind);
      }
      EXPECT_NE(r.error().wire_kind(), core::DaemonErrorKind::NotFound);
    }
  }
}

// A 2xx body is read to its end, so that its connection can serve the next call, and the
// head alone decides: a body that breaks off or stays silent past the bound still says yes.
TEST(GuestFiles, ExistenceReadsTheBodyToItsEndAndItsHeadDecides) {
  const auto cut = core::Error::from_wire(core::DaemonErrorKind::Transport, "cut");
  struct Row {
    const char* name;
    test_support::ScriptedStream body;
    int reads;
    std::chrono::nanoseconds took;
  } rows[] = {
      {"whole", test_support::ScriptedStream::body({"ab", "cd", "ef"}), 4, {}},
      {"empty", test_support::ScriptedStream::body({}), 1, {}},
      {"broken", [&] { auto s = test_support::ScriptedStream::body({"ab"}); s.fail = cut; return s; }(), 2, {}},
      {"silent", test_support::ScriptedStream::hanging({"ab"}), 2, std::chrono::seconds(60)},
  };
  // reads counts stream reads. Three chunks plus the read that finds the end makes 4; an empty
  // body takes 1; a body cut or silent after "ab" takes 2. The silent row advances the clock
  // exactly 60 seconds before giving up, and the answer is still yes.
  for (auto& row : rows) {
    test_support::DaemonRig rig;
    rig.daemon->streams = {std::move(row.body)};
    auto r = rig.run(file_exists(rig.session(), "/f"));
    ASSERT_TRUE(r) << row.name << ": " << r.error().message();
    EXPECT_TRUE(*r) << row.name;
    EXPECT_EQ(rig.daemon->reads, row.reads) << row.name;
    EXPECT_EQ(rig.clock->now, row.took) << row.name;
  }
}

TEST(UploadHandoff, AStagedFileTravelsThroughTheFourSteps) {
  Rig rig;
  ASSERT_TRUE(rig.file("/home/app/a b.txt", "data", "0600"));
  // The four steps: a probe as the default user; prepare and handoff as root; the install as the
  // default user.
  EXPECT_EQ(rig.handoff->ops(), (std::vector<std::string>{"probe", "prepare@root", "handoff@root", "install-file"}));
  const auto& c = rig.handoff->commands;
  // Prepare gets the target and the probed ids; handoff gets the stage and the ids; install gets
  // the stage and the target.
  EXPECT_EQ(c[1].args, (std::vector<std::string>{"/home/app/a b.txt", "1000", "1000"}));
  EXPECT_EQ(c[2].args, (std::vector<std::string>{std::string(kStage), "1000", "1000"}));
  EXPECT_EQ(c[3].args, (std::vector<std::string>{std::string(kStage), "/home/app/a b.txt"}));
  // The payload is written under the stage as payload, keeping the requested mode.
  EXPECT_EQ(rig.puts(),
            (std::vector<std::string>{"/v1/fs/file?path=%2Ftmp%2F.tarnwick-upload-aB3xK9pQ2z%2Fpayload&mode=0600"}));
  // The settings every command shares; the script travels as one argument.
  for (const auto& cmd : c) {
    const std::string& b = cmd.body;
    EXPECT_NE(b.find(R"("shell":false,"cwd":"/","env":{"BASHOPTS":"","BASH_ENV":"","CDPATH":"","ENV":"","GLOBIGNORE":"","PATH":"/usr/sbin:/usr/bin:/sbin:/bin","SHELLOPTS":""},)"),
              std::string::npos) << b;
    EXPECT_NE(b.find(R"("timeout_sec":60.0,)"), std::string::npos) << b;
    EXPECT_NE(b.find(cmd.root ? R"("user":0,"group":null,)" : R"("user":null,"group":null,)"), std::string::npos) << b;
    EXPECT_EQ(member(b, "exec_id").rfind("x-", 0), 0u);
  }
  EXPECT_NE(c[0].body.find(R"("command":["/bin/sh","-c","id -u; id -g"])"), std::string::npos);
  // The script goes to /bin/sh -c as a single argument that starts with "set -eu".
  EXPECT_NE(c[1].body.find(R"("command":["/bin/sh","-c","set -eu\n)"), std::string::npos);
  // Each command gets its own exec id.
  EXPECT_NE(member(c[1].body, "exec_id"), member(c[2].body, "exec_id"));

  // The identity is kept: the next upload (a tree this time) probes no more.
  ASSERT_TRUE(rig.run(upload_tar(rig.session(), "/workspace", "TAR")));
  // Seven commands: the first upload's four plus prepare, handoff and install-tar, with no second
  // probe.
  EXPECT_EQ(rig.handoff->ops().size(), 7u);
  EXPECT_EQ(rig.handoff->ops().back(), "install-tar");
  EXPECT_EQ(rig.puts().back(), "/v1/fs/tar?path=%2Ftmp%2F.tarnwick-upload-aB3xK9pQ2z%2Fpayload");
}

// No marker means no commands. A probe of uid 0, gid 0 stops after the probe and writes directly.
// Any other valid pair takes the handoff.
TEST(UploadHandoff, TheMarkerAndTheIdentityAnswerDecideTheRoad) {
  struct Row {
    std::optional<std::string> marker;
    std::string probe;
    std::string error;  // empty: the upload succeeds
    std::vector<std::string> ops;
  } rows[] = {
      {std::nullopt, "", "", {}},
      {"1", "0\n0\n", "", {"probe"}},
      {"1", "1000\n1000\n", "", {"probe", "prepare@root", "handoff@root", "install-file"}},
      {"1", " +1000 \t 4294967295 ", "", {"probe", "prepare@root", "handoff@root", "install-file"}},
      {"1", "1000\n", "invalid default user identity", {"probe"}},
      {"1", "abc 1000", "invalid default user identity", {"probe"}},
      {"1", "1 2 3", "invalid default user identity", {"probe"}},
      {"1", "1000 4294967296", "invalid default user identity", {"probe"}},
      {"true", "", "invalid default user capability marker", {}},
      {"", "", "invalid default user capability marker", {}},
  };
  for (const auto& row : rows) {
    Rig rig(row.marker);
    rig.handoff->probe_answers = {row.probe};
    auto r = rig.file("/srv/x");
    EXPECT_EQ(rig.handoff->ops(), row.ops) << row.probe;
    if (row.error.empty()) {
      EXPECT_TRUE(r) << row.probe;
      // A successful upload leaves the probed identity stored.
      EXPECT_TRUE(rig.identity->get()) << row.probe;
      continue;
    }
    ASSERT_FALSE(r) << row.probe;
    // Refusals are ExecFailed with no wire kind, and no identity is stored.
    EXPECT_EQ(r.error().kind(), ErrorKind::ExecFailed);
    EXPECT_FALSE(r.error().wire_kind());
    EXPECT_EQ(r.error().message(), row.error);
    EXPECT_FALSE(rig.identity->get());
  }
}

TEST(UploadHandoff, AFailedProbeStoresNothingAndTheNextUploadProbesAgain) {
  Rig again;
  // The first probe's single value fails; the second upload probes again and gets a valid pair, so
  // a failed probe is not cached.
  again.handoff->probe_answers = {"1000\n", "1000\n1000\n"};
  EXPECT_FALSE(again.file("/srv/x"));
  EXPECT_TRUE(again.file("/srv/x"));
  EXPECT_EQ(again.handoff->ops(),
            (std::vector<std::string>{"probe", "probe", "prepare@root", "handoff@root", "install-file"}));
  EXPECT_EQ(again.identity->get(), (UploadIdentity{1000, 1000}));
}

TEST(UploadHandoff, AProbeCommandThatFailsIsTheHandoffFailureWithItsTrimmedStandardError) {
  Rig failing;
  // The probe exits 1. Clearing probe_answers leaves the scripted stderr, trimmed, as the whole
  // reason.
  failing.handoff->answers["probe"] = {1, "", "  id: cannot find name\n"};
  failing.handoff->probe_answers.clear();
  EXPECT_EQ(failing.file("/srv/x").error().message(), "upload ownership handoff failed: id: cannot find name");
}

TEST(UploadHandoff, TargetsAreCheckedBeforeTheyAreUsed) {
  // Relative, root, trailing-slash and empty targets are refused after the probe and before
  // prepare, so no stage is ever made.
  for (const char* bad : {"relative/x", "/", "/srv/dir/", ""}) {
    Rig rig;
    auto r = rig.file(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
    EXPECT_EQ(r.error().message(), "a non-root upload needs an absolute path without a trailing slash");
    EXPECT_EQ(rig.handoff->ops(), std::vector<std::string>{"probe"}) << bad;
  }
}

TEST(UploadHandoff, StagesAreCheckedBeforeTheyAreUsed) {
  // Whitespace around the printed stage is trimmed, and the result must have the expected form: an
  // empty suffix, another directory, "..", a space or non-ASCII is refused.
  struct Row {
    std::string answer;
    bool ok;
  } rows[] = {{std::string(kStage) + " \n\t", true},
              {"\n" + std::string(kStage), true},
              {"/tmp/.tarnwick-upload-", false},
              {"/tmp/evil", false},
              {"/tmp/.tarnwick-upload-ab/../x", false},
              {"/tmp/.tarnwick-upload-ab cd", false},
              {"/tmp/.tarnwick-upload-\xc3\xa9", false}};
  for (const auto& row : rows) {
    Rig rig;
    rig.handoff->answers["prepare"].out = row.answer;
    auto r = rig.file("/srv/x");
    EXPECT_EQ(bool(r), row.ok) << row.answer;
    if (row.ok) {
      // The trimmed stage is what handoff receives.
      EXPECT_EQ(rig.handoff->commands[2].args[0], kStage);
      continue;
    }
    EXPECT_EQ(r.error().message(), "invalid upload staging directory");
    EXPECT_EQ(r.error().kind(), ErrorKind::ExecFailed);
    // No stage the client knows of, so nothing to clean.
    EXPECT_EQ(rig.handoff->ops(), (std::vector<std::string>{"probe", "prepare@root"})) << row.answer;
    EXPECT_TRUE(rig.puts().empty());
  }
}

TEST(UploadHandoff, ASymbolicLinkOnTheWayIsRefusedInTheGuest) {
  Rig link;
  // The guest's own refusal comes back as the handoff failure with its stderr trimmed, and no
  // later step runs.
  link.handoff->answers["prepare"] = {1, "", "refusing upload through a symbolic link: /home/app/link\n"};
  auto r = link.file("/home/app/link/x");
  EXPECT_EQ(r.error().message(),
            "upload ownership handoff failed: refusing upload through a symbolic link: /home/app/link");
  EXPECT_EQ(link.handoff->ops(), (std::vector<std::string>{"probe", "prepare@root"}));
}

// A failed PUT is followed by cleanup as the default user, and by cleanup-private as root if that
// fails too. A failed handoff or install is followed by cleanup only, even when cleanup fails. The
// error answers the step that failed, not the cleanup.
TEST(UploadHandoff, FailuresCleanUpInOrderAndAnswerTheFailedStep) {
  struct Row {
    const char* name;
    std::uint16_t put_status = 200;
    std::map<std::string, Handoff::Answer> failing;
    std::vector<std::string> ops;
    std::string message;
  } rows[] = {
      {"write fails, cleanup works", 507, {}, {"probe", "prepare@root", "cleanup"}, "PUT "},
      {"write fails, cleanup fails", 413, {{"cleanup", {1, "", "denied"}}},
       {"probe", "prepare@root", "cleanup", "cleanup-private@root"}, "PUT "},
      {"handoff fails", 200, {{"handoff", {1, "", "chown: no"}}, {"cleanup", {1, "", "denied"}}},
       {"probe", "prepare@root", "handoff@root", "cleanup"}, "upload ownership handoff failed: chown: no"},
      {"install fails", 200, {{"install-file", {1, "", " mv: no \n"}}, {"cleanup", {1, "", "denied"}}},
       {"probe", "prepare@root", "handoff@root", "install-file", "cleanup"},
       "upload ownership handoff failed: mv: no"},
      {"install exits 124, silent", 200, {{"install-file", {124, "", ""}}},
       {"probe", "prepare@root", "handoff@root", "install-file", "cleanup"}, "upload ownership handoff failed: "},
  };
  for (const auto& row : rows) {
    Rig rig;
    rig.handoff->put_status = row.put_status;
    for (const auto& [op, a] : row.failing) rig.handoff->answers[op] = a;
    auto r = rig.file("/srv/x");
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(rig.handoff->ops(), row.ops) << row.name;
    EXPECT_EQ(r.error().message().rfind(row.message, 0), 0u) << row.name << ": " << r.error().message();
    // A failed PUT keeps its wire kind, and its message starts with "PUT ".
    if (row.put_status != 200) {
      EXPECT_TRUE(r.error().wire_kind()) << row.name;
    }
    for (const auto& c : rig.handoff->commands) {
      if (c.op.starts_with("cleanup")) {
        // Every cleanup is given just the stage.
        EXPECT_EQ(c.args, std::vector<std::string>{std::string(kStage)});
      }
    }
  }
}

// Five first uploads start together while the gate holds the health read. Exactly one health read
// and one probe serve them all.
TEST(UploadHandoff, ConcurrentFirstUploadsWaitForOneProbe) {
  // Held reads must not time out while the test holds them.
  Rig rig("1", VirtualClock::Mode::Advance);
  rig.daemon->gate = std::make_shared<core::StopSignal>();
  std::vector<std::shared_ptr<std::optional<core::Result<void>>>> cells;
  for (int i = 0; i < 5; ++i) {
    cells.push_back(test_support::start(rig.io, upload_file(rig.session(), "/srv/x" + std::to_string(i), "d", {})));
  }
  test_support::settle(rig.io);
  // While gated, the other four wait on the one pending read rather than sending their own.
  EXPECT_EQ(rig.daemon->sent.size(), 1u);  // one health read, held at the gate
  rig.daemon->gate->trigger();
  test_support::settle(rig.io);
  for (auto& c : cells) ASSERT_TRUE(*c && **c);
  int probes = 0, reads = 0;
  for (const auto& c : rig.handoff->commands) probes += c.op == "probe";
  for (const auto& s : rig.daemon->sent) reads += s.request.path == "/v1/health";
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace tarnwick::app

namespace tarnwick::app {
namespace {

// Checks the upload script's fixed opening, its LF-only line ends, its closing esac and key lines.
// Where dash is installed, dash -n then parses the script without running it.
TEST(UploadScript, IsPosixShellThatDashAccepts) {
  const std::string_view script = upload_script();
  EXPECT_TRUE(script.starts_with("set -eu\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\nexport PATH\n"));
  EXPECT_EQ(script.find('\r'), std::string_view::npos);
  EXPECT_TRUE(script.ends_with("esac\n"));
  for (const char* message : {"refusing upload through a symbolic link: %s", "unknown upload operation",
                              "mktemp -d /tmp/.tarnwick-upload-XXXXXXXXXX",
                              R"(cp -dR --remove-destination -- "$staging/payload/." "$target/")"}) {
    EXPECT_NE(script.find(message), std::string_view::npos) << message;
  }
  if (std::system("command -v dash >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dash on this machine";
  // mkstemp replaces the trailing XXXXXX in this buffer and opens a unique file.
  char path[] = "/tmp/tarnwick-upload-script-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::close(fd);
  const int status = std::system(("dash -n " + std::string(path)).c_str());
  ::unlink(path);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tarnwick::app
