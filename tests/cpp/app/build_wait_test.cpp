// The build wait in virtual time: ready, failed with its causes, wedged, timed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "support/zero_entropy.hpp"
#include "app/agents/on_vm.hpp"
#include "app/images/build_wait.hpp"
#include "app/images/ensure.hpp"
#include "support/io_driver.hpp"
#include "support/scripted_system.hpp"
#include "support/scripted_transport.hpp"
#include "support/virtual_clock.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using core::ErrorKind;
using core::TimeSpan;
using test_support::ScriptedTransport;
using test_support::VirtualClock;
using test_support::ZeroEntropy;

// Fixture JSON for one image. extra is pasted right after createdAt's value, so it must begin with
// a comma to add a field.
std::string image(std::string_view state, std::string_view extra = "") {
  return fmt::format(R"({{"imageArn":"arn:img","name":"my-img","state":"{}","createdAt":1{}}})", state, extra);
}
// One image version, always CREATE_FAILED; extra follows the same comma rule.
std::string version(std::string_view v, std::string_view extra = "") {
  return fmt::format(
      R"({{"baseImageArn":"b","buildRoleArn":"r","codeArtifact":{{"uri":"u"}},"imageArn":"arn:img","imageVersion":"{}","state":"CREATE_FAILED","status":"ACTIVE","createdAt":1{}}})",
      v, extra);
}
// One build of version 1.0 with the given id and buildState; extra follows the same comma rule.
std::string build(std::string_view id, std::string_view state, std::string_view extra = "") {
  return fmt::format(
      R"({{"imageArn":"arn:img","imageVersion":"1.0","buildId":"{}","buildState":"{}","architecture":"ARM_64","chipset":"c","chipsetGeneration":"g1","createdAt":1{}}})",
      id, state, extra);
}

// A control-plane client over a scripted transport and a virtual clock, so sleeps only advance
// virtual time and each service operation answers from its script; ZeroEntropy fixes any
// randomness.
struct Wait {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<ScriptedTransport> service = std::make_shared<ScriptedTransport>(clock);
  ClientPtr control = std::make_shared<const ControlPlaneClient>(ControlPlaneClient{
      core::Region(core::Region::Listed::UsEast1), service, clock, std::make_shared<ZeroEntropy>(), nullptr, 9000});
  asio::io_context io;
  // Runs the whole wait to completion on the io_context.
  core::Result<Image> run(std::string id = "arn:img", BuildWaitSettings s = {}) {
    return test_support::run_now(io, wait_for_image_build(control, std::move(id), s));
  }
  // Counts how many times the named operation was sent.
  long count(const std::string& operation) const {
    auto ops = service->operations();
    return std::count(ops.begin(), ops.end(), operation);
  }
};

// An AVAILABLE image returns at once: the version comes from latestActiveImageVersion, no log
// group is attached and no sleep is taken.
TEST(BuildWait, ReadyAtOnce) {
  Wait w;
  w.service->say("GetRozuzedImage", {image("AVAILABLE", R"(,"latestActiveImageVersion":"2.0")")});
  auto img = w.run();
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->version, "2.0");
  EXPECT_FALSE(img->build_log_group);
  EXPECT_TRUE(w.clock->sleeps.empty());
}

// An empty identifier is refused as InvalidArg.
TEST(BuildWait, AnEmptyIdentifierIsRefused) {
  Wait w;
  EXPECT_EQ(w.run("").error().kind(), ErrorKind::InvalidArg);
}

// A build that stays RUNNING is not wedged, so the wait runs to its 2700 s limit and times out
// naming the last state seen.
TEST(BuildWait, TimesOutAfter2700sWithOneWedgeCheck) {
  Wait slow;
  slow.service->say("GetRozuzedImage", {image("CREATING")});
  slow.service->say("ListRozuzedImageVersions", {R"({"items":[)" + version("1.0") + "]}"});
  slow.service->say("ListRozuzedImageBuilds", {R"({"items":[)" + build("b1", "RUNNING") + "]}"});
  auto t = slow.run();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(t.error().message().rfind("image arn:img did not become usable (last state CREATING) within 2700s", 0), 0u);
  // The wedge check ran once, after 240 s.
  EXPECT_EQ(slow.count("ListRozuzedImageBuilds"), 1);
}

// When every build is PENDING, the wait ends early as BuildWedged. The message counts the builds
// and appends each stateReason in parentheses.
TEST(BuildWait, WedgedWhenEveryBuildIsPending) {
  Wait w;
  w.service->say("GetRozuzedImage", {image("CREATING")});
  w.service->say("ListRozuzedImageVersions", {R"({"items":[)" + version("1.0") + "]}"});
  w.service->say("ListRozuzedImageBuilds",
                 {R"({"items":[)" + build("b1", "PENDING") + "," + build("b2", "PENDING") + "," +
                  build("b3", "PENDING", R"(,"stateReason":"queued")") + "]}"});
  auto r = w.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::BuildWedged);
  EXPECT_EQ(r.error().message().rfind(
                "build never scheduled after 255s: all 3 builds are still PENDING (b1 PENDING, b2 PENDING, b3 PENDING (queued)).",
                0),
            0u);
}

TEST(BuildWait, FailedBuildsNameTheirCauses) {
  Wait w;
  w.service->say("GetRozuzedImage", {image("CREATE_FAILED", R"(,"latestFailedImageVersion":"3.0")")});
  w.service->say("ListRozuzedImageVersions",
                 {R"({"items":[)" + version("1.0") + R"(],"nextToken":"p2"})",
                  R"({"items":[)" + version("3.0", R"(,"stateReason":"bad base")") + "]}"});
  // Only the FAILED build is cited as a cause; the PENDING build's stateReason stays out of the
  // message.
  w.service->say("ListRozuzedImageBuilds", {R"({"items":[)" + build("b1", "FAILED", R"(,"stateReason":"boom")") + "," +
                                                build("b2", "PENDING", R"(,"stateReason":"x")") + "]}"});
  auto r = w.run();
  ASSERT_FALSE(r);
  // A failed build is a Platform error, and its message ends by pointing at a log group named
  // after the image.
  EXPECT_EQ(r.error().kind(), ErrorKind::Platform);
  EXPECT_EQ(r.error().message(),
            "the image build for \"my-img\" failed: CREATE_FAILED. The service stated the cause: version 3.0 is "
            "CREATE_FAILED because bad base; build b1 FAILED (boom). Full build logs are in "
            "/aws/rodeve-zodoviza/my-img.");
}

// With no versions or builds scripted and no stateReason anywhere, the message says so instead of
// citing a cause.
TEST(BuildWait, AFailureWithNoStatedCauseSaysSo) {
  Wait none;
  none.service->say("GetRozuzedImage", {image("FAILED")});
  auto n = none.run();
  EXPECT_NE(n.error().message().find("failed: FAILED. Neither the failed version nor any of its builds carried a "
                                     "stateReason"),
            std::string::npos);
}


// A services port that records each upload as bucket/key with its byte size and reports a fixed
// account.
class Uploads final : public ServicesPort {
 public:
  asio::awaitable<core::Result<std::string>> caller_identity() override { co_return std::string("123456789012"); }
  asio::awaitable<core::Result<void>> upload_artifact(std::string bucket, std::string key,
                                                      std::shared_ptr<const std::string> bytes) override {
    puts.push_back(bucket + "/" + key);
    size = bytes->size();
    co_return core::Result<void>{};
  }
  std::vector<std::string> puts;
  std::size_t size = 0;
};

// Bytes the ensure preparation accepts as the daemon binary.
std::string aarch64_elf() {
  std::string b(64, '\0');
  b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 2, b[5] = 1, b[18] = static_cast<char>(0xb7);
  return b;
}

// An AVAILABLE image whose active version is 1.0.
std::string ready() { return image("AVAILABLE", R"(,"latestActiveImageVersion":"1.0")"); }

// Builds a sandbox cell whose client is a copy of the Wait client with the scripted system
// attached, so uploads reach Uploads while control calls still go to the scripted transport.
struct Ensure {
  Wait w;
  std::shared_ptr<Uploads> uploads = std::make_shared<Uploads>();
  std::shared_ptr<test_support::ScriptedSystem> system = std::make_shared<test_support::ScriptedSystem>();
  std::shared_ptr<SandboxCell> cell;
  Ensure() {
    system->services = uploads;
    auto ctl = std::make_shared<ControlPlaneClient>(*w.control);
    ctl->system = system;
    cell = new_sandbox_handle(Sandbox(ctl));
  }
  // A request that preparation accepts: a Dockerfile with a FROM, a valid bucket and the key
  // prefix a/b.
  EnsureImageRequest request() const {
    EnsureImageRequest r;
    r.name_prefix = "demo";
    r.binary = aarch64_elf();
    r.dockerfile = "FROM public.ecr.aws/docker/library/python:3.12\nCOPY redave /redave\nRUN chmod 0755 /redave\n"
                   "ENV REDAVE_PORT=9000\nENTRYPOINT []\nCMD [\"/redave\"]\n";
    r.s3_bucket = "bucket";
    r.build_role_arn = "arn:aws:iam::123456789012:role/build";
    r.s3_key_prefix = "a/b";
    return r;
  }
  // Prepares the artifact locally, then runs the locked ensure. The preparation must succeed for
  // the ensure to run, and force is passed straight through.
  core::Result<EnsuredImage> run(bool force = false) {
    auto prepared = prepare_ensure_artifact(request(), *cell->record().client);
    EXPECT_TRUE(prepared) << prepared.error().message();
    return test_support::run_now(w.io, ensure_image_locked(cell, std::move(*prepared), force, std::nullopt));
  }
};

// A ready image at the computed name is reused: one GetRozuzedImage call, no upload, and the cell
// records that the image exists.
TEST(EnsureImage, AReadyImageIsReusedWithoutAnUpload) {
  Ensure e;
  e.w.service->say("GetRozuzedImage", {ready()});
  auto r = e.run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->reused);
  EXPECT_FALSE(r->uploaded);
  EXPECT_TRUE(e.uploads->puts.empty());
  EXPECT_EQ(e.w.service->operations(), std::vector<std::string>{"GetRozuzedImage"});
  // The artifact URI is still reported, under bucket/a/b/ with the demo- prefixed image name.
  EXPECT_EQ(r->artifact_uri.rfind("s3://bucket/a/b/demo-", 0), 0u);
  EXPECT_TRUE(e.cell->record().image_exists);
}

// GetRozuzedImage answers 404 first, so the name is free. The artifact is uploaded once, the image
// is created, and then it is polled through CREATING to ready. Each operation's responses are used
// in the order queued.
TEST(EnsureImage, AFreeNameIsUploadedBuiltAndWaitedFor) {
  Ensure e;
  e.w.service->scripts["GetRozuzedImage"].push_back(ControlResponse{R"({"message":"no"})", {}, 404});
  e.w.service->say("GetRozuzedImage", {image("CREATING"), ready()});
  e.w.service->say("CreateRozuzedImage", {R"({"imageArn":"arn:img","name":"n","state":"CREATING","imageVersion":"1.0"})"});
  auto r = e.run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->reused);
  EXPECT_TRUE(r->uploaded);
  ASSERT_EQ(e.uploads->puts.size(), 1u);
  EXPECT_EQ(e.uploads->puts[0].rfind("bucket/a/b/demo-", 0), 0u);
  EXPECT_TRUE(e.uploads->puts[0].ends_with("/artifact.zip"));
}

// A failed image is deleted and rebuilt without force.
TEST(EnsureImage, AFailedImageIsDeletedAndRebuiltWithoutForce) {
  Ensure e;
  // The GetRozuzedImage queue is CREATE_FAILED, then 404 once the delete has freed the name, then
  // ready for the wait.
  e.w.service->say("GetRozuzedImage", {image("CREATE_FAILED")});
  e.w.service->scripts["GetRozuzedImage"].push_back(ControlResponse{"{}", {}, 404});  // the name is free
  e.w.service->say("GetRozuzedImage", {ready()});
  e.w.service->say("ListRozuzedImageVersions", {R"({"items":[]})"});
  e.w.service->say("DeleteRozuzedImage", {R"({"imageIdentifier":"arn:img","state":"DELETING"})"});
  e.w.service->say("CreateRozuzedImage", {R"({"imageArn":"arn:img","name":"n","state":"CREATING","imageVersion":"1.0"})"});
  auto r = e.run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->reused);
  // The failed image is deleted exactly once before the new create.
  EXPECT_EQ(e.w.count("DeleteRozuzedImage"), 1);
}

TEST(EnsureImage, AFailedImageThatCannotBeDeletedIsRefused) {
  Ensure e;
  // The second GetRozuzedImage reports DELETE_FAILED, so the name stays taken; the ensure refuses
  // as Platform and never calls create.
  e.w.service->say("GetRozuzedImage", {image("CREATE_FAILED"), image("DELETE_FAILED")});
  e.w.service->say("ListRozuzedImageVersions", {R"({"items":[]})"});
  e.w.service->say("DeleteRozuzedImage", {R"({"imageIdentifier":"arn:img","state":"DELETE_FAILED"})"});
  auto r = e.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Platform);
  EXPECT_NE(r.error().message().find("reports DELETE_FAILED, so its name cannot be freed"), std::string::npos);
  EXPECT_EQ(e.w.count("CreateRozuzedImage"), 0);
}

// A create refused while another caller's build runs: that build's result.
TEST(EnsureImage, ACreateRefusedWhileAnotherCallersBuildRunsAnswersThatBuild) {
  // A 409 on create means another caller's image holds the name. The ensure waits on that image,
  // so the result counts as reused even though this call uploaded.
  Ensure e;
  e.w.service->scripts["GetRozuzedImage"].push_back(ControlResponse{"{}", {}, 404});
  e.w.service->say("GetRozuzedImage", {image("CREATING"), ready()});
  e.w.service->scripts["CreateRozuzedImage"].push_back(ControlResponse{R"({"message":"taken"})", {}, 409});
  auto r = e.run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->reused);
  EXPECT_TRUE(r->uploaded);
}

// Each refusal comes from prepare_ensure_artifact with no service call: an uppercase bucket, then
// a Dockerfile with no FROM.
TEST(EnsureImage, LocalRefusalsBeforeAnyCall) {
  Ensure e;
  auto bad = e.request();
  bad.s3_bucket = "B";
  EXPECT_FALSE(prepare_ensure_artifact(bad, *e.cell->record().client));
  auto nofrom = e.request();
  nofrom.dockerfile = "RUN x\n";
  EXPECT_EQ(prepare_ensure_artifact(nofrom, *e.cell->record().client).error().message().rfind(
                "the Dockerfile has no FROM, so there is no image reference", 0),
            0u);
  // Two preparations of the same request agree on image name and zip bytes, so a repeated ensure
  // looks up the same image.
  auto a = prepare_ensure_artifact(e.request(), *e.cell->record().client);
  auto b = prepare_ensure_artifact(e.request(), *e.cell->record().client);
  EXPECT_EQ(a->image_name, b->image_name);
  EXPECT_EQ(*a->zip, *b->zip);
  EXPECT_TRUE(e.w.service->sent.empty());
}

// run_preparation passes a result through and turns an exception into Unexpected, appending the
// exception's what() text.
TEST(EnsureImage, APreparationEndedByAnExceptionIsUnexpected) {
  Ensure e;
  auto passed = run_preparation([&] { return prepare_ensure_artifact(e.request(), *e.cell->record().client); });
  ASSERT_TRUE(passed) << passed.error().message();
  auto refused = run_preparation([]() -> core::Result<PreparedArtifact> { throw std::bad_alloc(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::ErrorKind::Unexpected);
  EXPECT_EQ(refused.error().message(), "preparing the image's artifact did not complete: std::bad_alloc");
}


// The local side of an ensure: the reads answer what the test set (or throw), and the blocking
// work runs in place, each call noting whether the sandbox lock was held then.
class Inputs final : public BuildInputs {
 public:
  explicit Inputs(std::shared_ptr<SandboxCell> cell) : cell_(std::move(cell)) {}
  // Records the directory read, then throws or returns the preset context.
  core::Result<BuildContext> collect_context(const std::string& dir) const override {
    read.push_back(dir);
    if (throws) throw std::runtime_error("the disk is on fire");
    return context;
  }
  core::Result<std::optional<ProjectFiles>> detect_project(const std::optional<std::string>&) const override {
    return std::optional<ProjectFiles>();
  }
  // Runs the work inline instead of elsewhere, first noting whether the cell lock is held at that
  // moment.
  asio::awaitable<void> off_loop(std::move_only_function<void()> work) const override {
    locked_at_work.push_back(cell_->mutex().is_locked());
    work();
    co_return;
  }
  // By default the context has no files and one warning, which the ensure is expected to pass
  // through to its result.
  core::Result<BuildContext> context = BuildContext{{}, {"skipped link: l"}};
  bool throws = false;
  mutable std::vector<std::string> read;
  mutable std::vector<bool> locked_at_work;

 private:
  std::shared_ptr<SandboxCell> cell_;
};

// Drives ensure_image as a started coroutine; the returned outer optional stays empty until the
// coroutine finishes.
struct Flow {
  Ensure e;
  std::shared_ptr<Inputs> inputs = std::make_shared<Inputs>(e.cell);
  std::shared_ptr<std::optional<std::optional<core::Result<EnsuredImage>>>> start(EnsureSources sources,
                                                                                  CompleteUnderLock complete = {}) {
    return test_support::start(
        e.w.io, [](std::shared_ptr<SandboxCell> c, std::shared_ptr<const BuildInputs> in, EnsureImageRequest r,
                   EnsureSources s, CompleteUnderLock done) -> asio::awaitable<std::optional<core::Result<EnsuredImage>>> {
          co_return co_await ensure_image(std::move(c), std::move(in), std::move(r), std::move(s), std::move(done));
        }(e.cell, inputs, e.request(), std::move(sources), std::move(complete)));
  }
};

TEST(EnsureFlow, TheSourcesAreReadBeforeTheLockAndTheRestRunsUnderIt) {
  Flow f;
  const std::string ready = image("AVAILABLE", R"(,"latestActiveImageVersion":"1.0")");
  f.e.w.service->say("GetRozuzedImage", {ready});
  // The test takes the cell lock itself before starting, standing for another operation in
  // progress.
  core::MutexGuard transition = f.e.cell->mutex().try_lock();
  ASSERT_TRUE(transition);
  auto out = f.start(EnsureSources{"ctx", std::nullopt});
  test_support::settle(f.e.w.io);
  // Read while another operation holds the lock; nothing more until it lets go.
  EXPECT_EQ(f.inputs->read, std::vector<std::string>{"ctx"});
  // The context scan ran off the loop while the test's hold was in place, so scanning does not
  // wait for the lock.
  EXPECT_EQ(f.inputs->locked_at_work, std::vector<bool>{true});
  // The ensure is still unfinished and has sent nothing: everything after the scan waits for the
  // lock.
  EXPECT_FALSE(*out);
  EXPECT_TRUE(f.e.w.service->sent.empty());
  transition.unlock();
  test_support::settle(f.e.w.io);
  ASSERT_TRUE(*out && **out);
  const auto& ensured = ***out;
  ASSERT_TRUE(ensured) << ensured.error().message();
  EXPECT_EQ(ensured->warnings, std::vector<std::string>{"skipped link: l"});  // the scanned context joined the request
  // The second off-loop call is the artifact preparation, this time under the ensure's own hold.
  EXPECT_EQ(f.inputs->locked_at_work, (std::vector<bool>{true, true}));  // the preparation: under its own hold
  // The ensure releases the lock when it finishes.
  EXPECT_FALSE(f.e.cell->mutex().is_locked());
}

// Two failures: the scan throwing, before the lock, and the completion refusing, under it. Both
// come back as results, nothing reaches the service, and the lock ends free.
TEST(EnsureFlow, RefusalsBeforeTheLockOrUnderItSendNothing) {
  struct Case {
    const char* what;
    bool throws;
    bool refuse_under_lock;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"a scan ended by an exception", true, false, ErrorKind::Unexpected,
       "reading the build context failed: the disk is on fire"},
      {"a completion refused under the lock", false, true, ErrorKind::InvalidArg, "no such agent"},
  };
  for (const Case& c : cases) {
    Flow f;
    f.inputs->throws = c.throws;
    CompleteUnderLock complete;
    if (c.refuse_under_lock) {
      // The completion receives the record and the request and can refuse the whole ensure.
      complete = [](const Sandbox&, EnsureImageRequest&) -> core::Result<void> {
        return core::fail(core::Error::invalid_arg("no such agent"));
      };
    }
    auto out = f.start(EnsureSources{"ctx", std::nullopt}, std::move(complete));
    test_support::settle(f.e.w.io);
    ASSERT_TRUE(*out && **out) << c.what;
    const auto& r = ***out;
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    // In both cases only the scan's off-loop call happened, so no artifact was prepared.
    EXPECT_EQ(f.inputs->locked_at_work.size(), 1u) << c.what << ": nothing was prepared";
    EXPECT_TRUE(f.e.w.service->sent.empty()) << c.what;
    EXPECT_FALSE(f.e.cell->mutex().is_locked()) << c.what;
  }
}

// Empty sources skip the scan. The completion sees the cell's record, here the client's agent
// port, and may edit the request; its new prefix shows up in the artifact URI.
TEST(EnsureFlow, WithoutSourcesNothingIsReadAndTheCompletionSeesTheRecord) {
  Flow f;
  f.e.w.service->say("GetRozuzedImage", {image("AVAILABLE", R"(,"latestActiveImageVersion":"1.0")")});
  std::uint16_t port_seen = 0;
  CompleteUnderLock complete = [&port_seen](const Sandbox& record, EnsureImageRequest& r) -> core::Result<void> {
    port_seen = record.client->agent_port;
    r.name_prefix = "agent-vm-x";
    return {};
  };
  auto out = f.start(EnsureSources{}, std::move(complete));
  test_support::settle(f.e.w.io);
  ASSERT_TRUE(*out && **out && ***out) << (***out).error().message();
  EXPECT_TRUE(f.inputs->read.empty());
  EXPECT_EQ(f.inputs->locked_at_work, std::vector<bool>{true});  // the preparation alone
  EXPECT_EQ(port_seen, 9000);
  EXPECT_NE((***out)->artifact_uri.find("/agent-vm-x-"), std::string::npos);
}

// ensure_image_on_vm goes through the same flow with no sources. A roster of one default spec
// yields the claude-code prefix at the bucket's root, since no key prefix is given.
TEST(EnsureFlow, AnAgentVmEnsuresThroughTheSameFlow) {
  Flow f;
  f.e.w.service->say("GetRozuzedImage", {image("AVAILABLE", R"(,"latestActiveImageVersion":"1.0")")});
  const std::vector<core::AgentSpec> roster{core::AgentSpec{}};
  auto out = test_support::start(
      f.e.w.io, [](std::shared_ptr<SandboxCell> c, std::shared_ptr<const BuildInputs> in, std::vector<core::AgentSpec> r,
                   std::string binary) -> asio::awaitable<std::optional<core::Result<EnsuredImage>>> {
        co_return co_await agents::ensure_image_on_vm(std::move(c), std::move(in), std::move(r), std::move(binary),
                                                      "arn:aws:iam::123456789012:role/build", "bucket", std::nullopt,
                                                      domain::SizeClass::default_class());
      }(f.e.cell, f.inputs, roster, aarch64_elf()));
  test_support::settle(f.e.w.io);
  ASSERT_TRUE(*out && **out && ***out) << (***out).error().message();
  EXPECT_TRUE(f.inputs->read.empty());
  EXPECT_EQ(f.inputs->locked_at_work, std::vector<bool>{true});  // prepared on the blocking pool, under the lock
  EXPECT_EQ((***out)->artifact_uri.rfind("s3://bucket/agent-vm-claude-code-", 0), 0u);
  // f is shared with the run above, so the off-loop count of 1 checked below is that run's
  // preparation; the refused run adds none.
  const std::vector<core::AgentSpec> none;
  auto refused = test_support::start(
      f.e.w.io, [](std::shared_ptr<SandboxCell> c, std::shared_ptr<const BuildInputs> in,
                   std::vector<core::AgentSpec> r) -> asio::awaitable<std::optional<core::Result<EnsuredImage>>> {
        co_return co_await agents::ensure_image_on_vm(std::move(c), std::move(in), std::move(r), "x", "role", "bucket",
                                                      std::nullopt, domain::SizeClass::default_class());
      }(f.e.cell, f.inputs, none));
  test_support::settle(f.e.w.io);
  ASSERT_TRUE(*refused && **refused);
  EXPECT_FALSE(***refused);  // the roster is checked under the lock, before anything is prepared
  EXPECT_EQ(f.inputs->locked_at_work.size(), 1u);
}

}  // namespace
}  // namespace tarnwick::app
