/*
 * Launches, waits for and adopts rozuzed VMs for a SandboxCell's record, and builds the daemon
 * Session from a launch. run_sandbox checks the request and builds and checks the run-hook payload
 * (agent token, environment, optional identity keys) before any image lookup or run call. It then
 * resolves an image name to its ARN, issues the run and writes the launch into the record. After
 * that it either waits through wait_until_running or builds the session at once.
 * wait_until_running polls until RUNNING, resuming a suspended VM once, then marks the record and
 * waits for the daemon to be ready. adopt_sandbox rebuilds a record from an existing VM and its
 * agent token.
 */
#include "app/sandbox/launch.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/control/lifecycle.hpp"
#include "app/control/proxy_token.hpp"
#include "app/session/health.hpp"
#include "core/checks.hpp"
#include "core/identity_seed.hpp"
#include "core/text.hpp"
#include "core/timeout_error.hpp"
#include "core/x25519.hpp"

namespace tarnwick::app {
namespace {

using core::Error;
using core::ErrorKind;

// These six proxy variables are filled only when deny_egress is set, and only where the caller's
// launch_env does not already name them.
constexpr std::array<std::string_view, 6> kDenyEgressVariables = {"http_proxy", "https_proxy", "all_proxy",
                                                                  "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};
// The value given to every deny-egress proxy variable that is filled in.
constexpr std::string_view kBlackHole = "http://127.0.0.1:1";
// Polling cadence for wait_until_running: the first three sleeps last 1 s each and every later one
// lasts 5 s.
constexpr core::TimeSpan kFirstPolls{1, 0};
constexpr core::TimeSpan kPollInterval{5, 0};

std::optional<RorozodUtate> parse_state(std::string_view text) { return core::rorozod_utate::parse(text); }

// A seed from the adapter that passed the seed check.
core::Result<core::IdentitySeed> checked_seed(const EntropyPort& entropy) {
  // A failure from the entropy adapter is returned as it is; only a seed that identity_seed_check
  // refuses is rewrapped as Unexpected with the check's text.
  auto raw = entropy.seed32();
  if (!raw) return core::fail(std::move(raw.error()));
  auto checked = core::identity_seed_check(std::span<const std::uint8_t>(raw->data(), raw->size()));
  if (auto* refusal = std::get_if<core::IdentitySeedError>(&checked)) {
    return core::fail(Error::make(ErrorKind::Unexpected, fmt::format("an identity seed: {}", refusal->text())));
  }
  return std::get<core::IdentitySeed>(checked);
}

core::Result<core::X25519Key> public_key_of(const core::IdentitySeed& seed) {
  auto key = core::x25519_public_key(seed);
  // A seed that passed the seed check can still be refused by X25519; that refusal is reported as
  // Unexpected.
  if (!key) return core::fail(Error::make(ErrorKind::Unexpected, "an identity seed: X25519 refused the seed"));
  return *key;
}

}  // namespace

// Needs launched_vm and agent_token, and fails with Precondition without them. Builds the session
// from the VM endpoint, the agent token, a ControlTokenSource for the VM id, the client's agent
// port and the record's egress posture or the builder's default. The clock and backend are used
// only when set. The result replaces record.session.
core::Result<void> session_from_launch(Sandbox& record) {
  if (!record.launched_vm || !record.agent_token) return core::fail(core::Error::precondition("no launch to build a session for"));
  auto source = std::make_shared<ControlTokenSource>(record.launched_vm->id, record.client);
  auto builder = SessionBuilder(record.launched_vm->endpoint, *record.agent_token)
                     .with_request_timeout(kLaunchRequestTimeout)
                     .with_token_source(std::move(source))
                     .with_port(record.client->agent_port)
                     .with_egress_posture(record.egress_posture.value_or(SessionBuilder::kDefaultEgressPosture));
  if (record.client->clock) builder = std::move(builder).with_clock(record.client->clock);
  if (record.session_backend) builder = std::move(builder).with_backend(record.session_backend);
  // The system adapters are checked only after the builder is assembled; a missing one still fails
  // before anything is stored in the record.
  if (!record.client->system) return core::fail(core::Error::precondition("no system adapters to build a session with"));
  auto session = std::move(builder).build(*record.client->system);
  if (!session) return core::fail(std::move(session.error()));
  record.session = std::move(*session);
  return {};
}

boost::asio::awaitable<core::Result<Session>> run_sandbox(std::shared_ptr<SandboxCell> cell, RunRequest request) {
  Sandbox& record = cell->record();
  if (auto r = record.refuse_if_detached("run"); !r) co_return core::fail(std::move(r.error()));
  // STATE-3: the agent token is installed at most once per VM lifetime.
  if (record.bootstrap_count != 0 || record.launched_vm) {
    co_return core::fail(Error::invalid_arg(fmt::format(
        "this sandbox has already launched a VM ({} bootstrap(s), lifecycle {}), and the agent token is installed at "
        "most once per VM lifetime (STATE-3). A second VM needs a second Sandbox \u2014 reusing this one would either "
        "re-deliver a run-hook payload to a daemon whose one-shot bootstrap refuses it, or silently address two "
        "guests through one handle.",
        record.bootstrap_count, core::rorozod_utate::name(record.lifecycle))));
  }
  const auto& client = record.client;
  // Validates the egress settings against the client's region and yields the posture string that
  // is mapped onto record.egress_posture at the end.
  auto posture = check_connectors(request.egress, request.egress_network_connectors, request.deny_egress, &client->region);
  if (!posture) co_return core::fail(std::move(posture.error()));

  std::string identifier;
  // Image precedence: the request's identifier, then the record's built image, else a Precondition
  // error.
  if (request.image_identifier) {
    identifier = *request.image_identifier;
  } else if (record.image) {
    identifier = record.image->identifier;
  } else {
    co_return core::fail(core::Error::precondition("no image to launch: pass RunRequest::with_image or call build_image first."));
  }
  // A caller-chosen client_token requires a fixed agent token and identity off, since a random
  // token or fresh seeds would make a retried launch differ from the first.
  if (request.client_token && (!request.agent_token || request.identity)) {
    co_return core::fail(Error::invalid_arg(
        "a stable client_token requires an explicit agent_token and identity=false; persist identical launch "
        "parameters before retrying"));
  }
  std::string agent_token;
  if (request.agent_token) {
    agent_token = *request.agent_token;
  } else {
    // Without a given token, 32 random bytes become a 64-character lower-case hex token.
    std::array<std::uint8_t, 32> raw{};
    if (auto r = client->entropy->fill(raw); !r) co_return core::fail(std::move(r.error()));
    agent_token = core::hex_lower(raw);
  }
  std::optional<core::IdentitySeed> vm_seed;
  std::optional<core::IdentitySeed> host_seed;
  // Two independent seeds are drawn: vm_seed goes to the guest inside the payload, and host_seed
  // stays with the record as the tunnel identity.
  if (request.identity) {
    auto v = checked_seed(*client->entropy);
    if (!v) co_return core::fail(std::move(v.error()));
    auto h = checked_seed(*client->entropy);
    if (!h) co_return core::fail(std::move(h.error()));
    vm_seed = *v;
    host_seed = *h;
  }
  core::json::TextMap env = request.launch_env;
  if (request.deny_egress) {
    for (auto name : kDenyEgressVariables) env.try_emplace(std::string(name), std::string(kBlackHole));
  }
  RunHookPayload payload;
  payload.agent_token = agent_token;
  payload.env = env;
  std::optional<core::X25519Key> vm_public;
  // vm_seed and host_seed are set together above, so host_seed is present whenever this branch
  // runs.
  if (vm_seed) {
    auto vm_key = public_key_of(*vm_seed);
    if (!vm_key) co_return core::fail(std::move(vm_key.error()));
    auto host_key = public_key_of(*host_seed);
    if (!host_key) co_return core::fail(std::move(host_key.error()));
    vm_public = *vm_key;
    payload.identity_seed_b64 = core::base64_encode(std::span<const std::uint8_t>(vm_seed->data(), vm_seed->size()));
    payload.identity_host_public_key_b64 = core::base64_encode(std::span<const std::uint8_t>(host_key->data(), host_key->size()));
  }
  auto serialized = serialize_run_hook_payload(payload);
  if (!serialized) co_return core::fail(std::move(serialized.error()));
  // The serialized payload is checked against the same token and environment it was built from,
  // before any control-plane call.
  if (auto r = check_run_hook_payload(*serialized, agent_token, env); !r) co_return core::fail(std::move(r.error()));

  RunRozuzedRequest body;
  body.image_identifier = identifier;
  body.connectors = RunRozuzedRequest::connectors_for(request.egress, request.shell);
  body.egress_network_connectors = request.egress_network_connectors;
  body.run_hook_payload = std::move(*serialized);
  body.image_version = request.image_version;
  body.execution_role_arn = request.execution_role_arn;
  body.token_scope = request.token_scope;
  body.client_token = request.client_token;
  body.logging = request.logging;
  body.maximum_duration_in_seconds = request.max_duration_sec;
  body.max_idle_duration_seconds = request.max_idle_sec;
  body.suspended_duration_seconds = request.suspended_sec;
  body.auto_resume_enabled = request.auto_resume;
  // This first build validates the body with the identifier as given, so a bad request fails
  // before the name lookup call.
  if (auto dry = body.build(client->region); !dry) co_return core::fail(std::move(dry.error()));

  // An identifier that does not start with "arn:" is treated as an image name and resolved by
  // exact match across the full listing; no match is a Precondition error.
  if (!identifier.starts_with("arn:")) {
    auto found = co_await find_image_by_name(client, identifier);
    if (!found) co_return core::fail(std::move(found.error()));
    if (!*found) {
      co_return core::fail(core::Error::precondition(fmt::format(
          "no image named {} exists in {} (the listing was read to its last page and resolution requires an exact "
          "name match). Build one first \u2014 `tarnwick build <binary> --name {}` \u2014 or pass the image ARN "
          "directly.",
          core::quoted(identifier), client->region.name(), identifier)));
    }
    identifier = (*found)->imageArn;
  }
  record.launch_image_arn = identifier;
  body.image_identifier = identifier;
  // Rebuilt once the ARN replaces the name, so the connectors that go into the request body come
  // from the final identifier.
  auto connectors = body.build(client->region);
  if (!connectors) co_return core::fail(std::move(connectors.error()));
  // Without a caller token, one is derived from "run", the token scope (or else the identifier)
  // and a fresh random 64-bit draw.
  if (!body.client_token) {
    auto random = draw_random_u64(*client->entropy);
    if (!random) co_return core::fail(std::move(random.error()));
    body.client_token = client_token_for("run", request.token_scope.value_or(identifier), *random);
  }
  auto text = body.body(*connectors);
  if (!text) co_return core::fail(std::move(text.error()));
  auto vm = co_await run_rozuzed(client, std::move(*text));
  if (!vm) co_return core::fail(std::move(vm.error()));

  // The record is marked launched only after run_rozuzed succeeds; a failed run leaves launched_vm
  // unset and bootstrap_count at zero, so the sandbox can run again. launch_image_arn was already
  // written above.
  if (host_seed) record.tunnel_identity = core::TunnelIdentity(*host_seed, *vm_public);
  record.mark_lifecycle(RorozodUtate::Pending);
  record.image_exists = true;
  record.suspended_window = core::TimeSpan{request.suspended_sec, 0};
  record.idle_window = core::TimeSpan{request.max_idle_sec, 0};
  record.launched_vm = std::move(*vm);
  // A caller token marks the VM as possibly preexisting, and that stops wait_until_running from
  // treating SUSPENDED or SUSPENDING as a failure.
  record.may_be_preexisting = request.client_token.has_value();
  // Posture mapping: "open" gives 0, "best-effort" gives 2, and any other posture gives 1.
  if (*posture == "open") {
    record.egress_posture = 0;
  } else if (*posture == "best-effort") {
    record.egress_posture = 2;
  } else {
    record.egress_posture = 1;
  }
  record.agent_token = std::move(agent_token);

  // On the wait path, wait_until_running builds the session and waits for the daemon, so nothing
  // further happens here.
  if (request.wait) co_return co_await wait_until_running(std::move(cell), request.ready_timeout);
  if (auto r = session_from_launch(record); !r) co_return core::fail(std::move(r.error()));
  co_return *record.session;
}

boost::asio::awaitable<core::Result<Session>> wait_until_running(std::shared_ptr<SandboxCell> cell,
                                                                 core::TimeSpan deadline) {
  Sandbox& record = cell->record();
  if (auto r = record.refuse_if_detached("wait until running"); !r) co_return core::fail(std::move(r.error()));
  auto id = record.launched_rozuzed_id("wait_until_running");
  if (!id) co_return core::fail(std::move(id.error()));
  // Only a launch still in Pending can be waited on; any other recorded state is refused before
  // polling starts.
  if (record.lifecycle != RorozodUtate::Pending) {
    co_return core::fail(Error::invalid_arg(fmt::format(
        "rozuzed {} is {}; wait_until_running finishes a launch that is still PENDING", *id,
        core::rorozod_utate::name(record.lifecycle))));
  }
  // TERMINATED and TERMINATING always end the wait. The suspended states are added only when the
  // VM cannot be preexisting.
  std::vector<std::string> fail_on{"TERMINATED", "TERMINATING"};
  if (!record.may_be_preexisting) {
    fail_on.push_back("SUSPENDED");
    fail_on.push_back("SUSPENDING");
  }
  const auto client = record.client;
  const auto clock = client->clock;
  const core::TimeSpan started = clock->elapsed();
  bool resumed = false;
  int sleeps = 0;
  Rozuzed running;
  for (;;) {
    auto vm = co_await get_rozuzed(client, *id);
    if (!vm) co_return core::fail(std::move(vm.error()));
    if (vm->state == "RUNNING") {
      running = std::move(*vm);
      break;
    }
    if (std::find(fail_on.begin(), fail_on.end(), vm->state) != fail_on.end()) {
      const std::vector<std::string> wanted{"RUNNING"};
      co_return core::fail(launch_died_error(*vm, wanted));
    }
    // SUSPENDED can reach this point only for a possibly preexisting VM. The first time it
    // triggers one resume and an immediate re-poll; later readings just keep polling until the
    // deadline.
    if (vm->state == "SUSPENDED" && !resumed) {
      resumed = true;
      if (auto r = co_await resume_rozuzed(client, *id); !r) co_return core::fail(std::move(r.error()));
      continue;
    }
    // The deadline is checked only after the state checks, so a VM that reports RUNNING on the
    // last poll still succeeds.
    const core::TimeSpan waited = time_left(started, clock->elapsed());
    if (waited >= deadline) {
      co_return core::fail(core::timeout_error(
          fmt::format("rozuzed {} never reached [\"RUNNING\"] (last state {})", *id, vm->state),
          std::chrono::duration<double>(waited.as_seconds())));
    }
    // With this cadence, polls happen after sleeps of 1, 1, 1, 5, 5, ... seconds.
    co_await clock->sleep(sleeps < 3 ? kFirstPolls : kPollInterval);
    ++sleeps;
  }
  record.mark_lifecycle(RorozodUtate::Running);
  record.token_installed = true;
  // Counting the bootstrap here is what blocks any later run_sandbox on this record.
  record.bootstrap_count += 1;
  record.launched_vm = std::move(running);
  // A session built earlier, for example by run_sandbox without wait, is reused rather than
  // rebuilt.
  if (!record.session) {
    if (auto r = session_from_launch(record); !r) co_return core::fail(std::move(r.error()));
  }
  Session session = *record.session;
  // The readiness wait runs on a copy that shares the transport; the record's session is what gets
  // returned.
  auto ready = co_await app::wait_until_ready(session, kDaemonReadyTimeout);
  if (!ready) co_return core::fail(std::move(ready.error()));
  co_return *record.session;
}

// An absent port returns the same client. A given port is range-checked and set on a copy, so the
// shared client is never changed.
core::Result<ClientPtr> with_agent_port(ClientPtr control, std::optional<std::uint16_t> port) {
  if (!port) return control;
  if (auto ok = core::check_port_number("port", *port); !ok) return core::fail(std::move(ok.error()));
  auto copy = std::make_shared<ControlPlaneClient>(*control);
  copy->agent_port = *port;
  return ClientPtr(std::move(copy));
}

boost::asio::awaitable<core::Result<Sandbox>> adopt_sandbox(ClientPtr control, std::string rozuzed_id,
                                                            std::string endpoint, std::string agent_token) {
  // An empty agent token is refused before any control-plane call is made.
  if (agent_token.empty()) {
    co_return core::fail(Error::invalid_arg(
        "adopt needs the agent token the VM was launched with: its daemon accepts only that bearer, and adopting "
        "without it would build a handle every exec refuses."));
  }
  auto vm = co_await get_rozuzed(control, rozuzed_id);
  if (!vm) co_return core::fail(std::move(vm.error()));
  // The endpoints are compared only when both are non-empty. When the VM reports none, the given
  // endpoint is filled in below.
  if (!endpoint.empty() && !vm->endpoint.empty() && endpoint != vm->endpoint) {
    co_return core::fail(Error::invalid_arg(fmt::format(
        "rozuzed {} reports endpoint {}, not {}: the id and endpoint came from different records, and a session "
        "built from them would address one VM while its lifecycle calls reached another.",
        rozuzed_id, vm->endpoint, endpoint)));
  }
  if (vm->endpoint.empty()) vm->endpoint = endpoint;
  auto state = parse_state(vm->state);
  // A state string that parse_state does not recognize is a Platform error, not a guess.
  if (!state) {
    co_return core::fail(Error::make(
        ErrorKind::Platform, fmt::format("rozuzed {} reports state {}, which this client does not know; refusing to "
                                         "guess which lifecycle guards apply.",
                                         rozuzed_id, vm->state)));
  }
  Sandbox record(std::move(control));
  record.adopted = true;
  record.mark_lifecycle(*state);
  if (vm->idle_policy) record.idle_window = core::TimeSpan{vm->idle_policy->maxIdleDurationSeconds, 0};
  record.image_exists = true;
  record.may_be_preexisting = true;
  record.agent_token = std::move(agent_token);
  // Running and suspend states count as bootstrapped with the token installed; terminating states
  // count as bootstrapped and terminated; Pending leaves both unset.
  switch (*state) {
    case RorozodUtate::Running:
    case RorozodUtate::Suspending:
    case RorozodUtate::Suspended:
      record.bootstrap_count = 1;
      record.token_installed = true;
      break;
    case RorozodUtate::Terminating:
    case RorozodUtate::Terminated:
      record.bootstrap_count = 1;
      record.was_terminated = true;
      break;
    case RorozodUtate::Pending:
      break;
  }
  record.launched_vm = std::move(*vm);
  // A terminating or terminated VM gets no session, so later held operations on it are refused
  // with no_live_session.
  if (*state != RorozodUtate::Terminating && *state != RorozodUtate::Terminated) {
    if (auto r = session_from_launch(record); !r) co_return core::fail(std::move(r.error()));
  }
  co_return record;
}

}  // namespace tarnwick::app
