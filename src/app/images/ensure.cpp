/*
 * Brings an image named after its content to the ready state through the control plane.
 * `ensure_image` scans the sources on the blocking pool, takes the cell's lock, completes the
 * request, and prepares the digests, name and zip on the blocking pool. `ensure_image_locked` then
 * loops: it describes the image by its ARN and, depending on the state, reuses it, waits for it,
 * deletes and rebuilds it, or uploads the zip once and creates it. `describe_image` maps a 404 to
 * absent, `wait_until_name_free` waits out a deletion, and `restart_after` allows the decision to
 * start over once. Both locked functions store the resulting image in the cell's record.
 */
#include "app/images/ensure.hpp"

#include <cxxabi.h>

#include <fmt/format.h>

#include "app/control/image_admin.hpp"
#include "app/control/operations.hpp"
#include "app/control/retry.hpp"
#include "app/images/artifact.hpp"
#include "app/images/create.hpp"
#include "app/images/digest.hpp"
#include "app/images/dockerfile_rules.hpp"
#include "app/session/health.hpp"
#include "core/checks.hpp"
#include "core/states.hpp"
#include "core/timeout_error.hpp"

namespace tarnwick::app {
namespace {

using core::Error;
using core::ErrorKind;
using core::ImageState;

// The default limit on waiting for a build (45 minutes), unless the request gives its own
// `wait_timeout`.
constexpr core::TimeSpan kBuildWait{2700, 0};
constexpr core::TimeSpan kPoll{15, 0};
constexpr core::TimeSpan kWedge{240, 0};
// The longest time `wait_until_name_free` polls before it reports a timeout.
constexpr core::TimeSpan kNameFree{300, 0};
constexpr std::uint32_t kDeleteAttempts = 3;

using Described = std::optional<GetRozuzedImageResponseWire>;

// Absent on a 404; the summary otherwise.
boost::asio::awaitable<core::Result<Described>> describe_image(ClientPtr control, std::string identifier) {
  // An invalid identifier fails here, before any request is sent.
  if (auto ok = core::require_identifier("imageIdentifier", identifier); !ok) co_return core::fail(std::move(ok.error()));
  auto got = co_await get_rozuzed_image(control, identifier);
  if (!got) {
    // Only a not-found error becomes the absent description; every other error is passed on.
    if (is_not_found(got.error(), "GetRozuzedImage")) {
      co_return Described();
    }
    co_return core::fail(std::move(got.error()));
  }
  co_return Described(std::move(*got));
}

// An absent description counts as Gone; otherwise the state string is parsed.
ImageState state_of(const Described& d) { return d ? core::image_state::parse(d->state) : ImageState::Gone; }

boost::asio::awaitable<core::Result<void>> wait_until_name_free(ClientPtr control, std::string identifier,
                                                                std::optional<std::string> previous) {
  const auto clock = control->clock;
  const auto start = clock->elapsed();
  for (;;) {
    auto d = co_await describe_image(control, identifier);
    if (!d) co_return core::fail(std::move(d.error()));
    if (!*d) co_return core::Result<void>{};
    const std::string& state = (*d)->state;
    // DELETE_FAILED is final, so it fails at once instead of being polled until the timeout.
    if (state == "DELETE_FAILED") {
      co_return core::fail(Error::make(
          ErrorKind::Platform,
          fmt::format("image {} reports DELETE_FAILED, so its name cannot be freed for a rebuild. Delete it by hand "
                      "(`aws rodeve-zodoviza delete-rozuzed-image`), or pass a different name prefix.",
                      identifier)));
    }
    // `previous` is the state seen before the delete. A describe that still shows it, such as
    // "READY" right after deleting a ready image, means the delete has not taken effect yet, so
    // polling continues.
    if (state != "DELETING" && (!previous || state != *previous)) co_return core::Result<void>{};
    const auto waited = time_left(start, clock->elapsed());
    if (waited.seconds >= kNameFree.seconds) {
      co_return core::fail(core::timeout_error(fmt::format("image {} was still present after its deletion", identifier),
                                               std::chrono::duration<double>(waited.as_seconds())));
    }
    co_await clock->sleep(kPoll);
  }
}

boost::asio::awaitable<core::Result<void>> delete_and_await_free(ClientPtr control, std::string identifier,
                                                                 std::optional<std::string> previous) {
  // The delete's result is ignored; the wait that follows decides success, failing on
  // DELETE_FAILED or after `kNameFree`.
  std::ignore = co_await delete_image(control, identifier, kDeleteAttempts, kPoll);
  co_return co_await wait_until_name_free(control, std::move(identifier), std::move(previous));
}

boost::asio::awaitable<core::Result<bool>> is_gone_or_deleting(ClientPtr control, std::string identifier) {
  auto d = co_await describe_image(control, std::move(identifier));
  if (!d) co_return core::fail(std::move(d.error()));
  const auto s = state_of(*d);
  co_return s == ImageState::Gone || s == ImageState::Deleting;
}

// After a failed build wait: start the decision over (once) when the image is gone or being
// deleted, else the wait's error.
boost::asio::awaitable<core::Result<void>> restart_after(ClientPtr control, std::string identifier, core::Error failed,
                                                         bool already_restarted) {
  // One restart per ensure run: on a second failure the original wait error is returned.
  if (already_restarted) co_return core::fail(std::move(failed));
  auto gone = co_await is_gone_or_deleting(std::move(control), std::move(identifier));
  if (!gone) co_return core::fail(std::move(gone.error()));
  // The image is still present in some other state, so the wait's error stands.
  if (!*gone) co_return core::fail(std::move(failed));
  co_return core::Result<void>{};
}

}  // namespace

core::Result<core::BaseImage> dockerfile_base_reference(std::string_view dockerfile) {
  auto from = find_from_instruction(dockerfile);
  if (!from) {
    return core::fail(Error::invalid_arg(
        "the Dockerfile has no FROM, so there is no image reference to pair the managed base with. Derive the base "
        "from the Dockerfile the task builds from."));
  }
  // Keeps the default managed base, puts the FROM reference in `docker_ref`, and clears its
  // working directory.
  auto base = core::BaseImage::default_al2023();
  base.docker_ref = std::string(*from);
  base.working_dir.clear();
  return base;
}

core::Result<PreparedArtifact> prepare_ensure_artifact(const EnsureImageRequest& r, const ControlPlaneClient& control) {
  if (auto ok = validate_artifact_bucket(r.s3_bucket); !ok) return core::fail(std::move(ok.error()));
  core::BaseImage base;
  if (r.base_image) {
    base = *r.base_image;
  } else {
    auto derived = dockerfile_base_reference(r.dockerfile);
    if (!derived) return core::fail(std::move(derived.error()));
    base = std::move(*derived);
  }
  const std::span<const ContextEntry> context =
      r.context ? std::span<const ContextEntry>(r.context->entries) : std::span<const ContextEntry>();
  const ProjectFiles* project = r.project_files ? &*r.project_files : nullptr;
  const std::string context_hash = context_digest(r.binary, r.dockerfile, project, context);
  // The request is hashed while its name, token scope and artifact URI are still empty; these are
  // filled in only once the name has been derived from that hash.
  auto request = ImageBuildRequest::make("", r.binary, "", r.build_role_arn);
  request.base_image = base;
  request.base_image_version = r.base_image_version;
  request.dockerfile = r.dockerfile;
  request.project_files = r.project_files;
  request.size = r.size;
  request.tags = r.tags;
  request.repair_guest_identity = r.repair_guest_identity;
  auto name = derive_image_name(r.name_prefix, recipe_digest(context_hash, request));
  if (!name) return core::fail(std::move(name.error()));
  // The key prefix is checked against the derived name before the upload key is built from both.
  if (auto ok = validate_key_prefix(r.s3_key_prefix, *name); !ok) return core::fail(std::move(ok.error()));
  S3Location location{r.s3_bucket, artifact_upload_key(r.s3_key_prefix, *name)};
  request.name = *name;
  request.token_scope = *name;
  request.code_artifact_uri = location.uri();
  // The full request is validated before the zip is packed, so a refusal costs no packing.
  if (auto ok = validate_image_build(request, control); !ok) return core::fail(std::move(ok.error()));
  auto zip = build_artifact_zip(r.binary, r.dockerfile, project, context);
  if (!zip) return core::fail(std::move(zip.error()));
  return PreparedArtifact{*name, std::move(location), std::make_shared<const std::string>(std::move(*zip)),
                          std::move(request), r.context ? r.context->warnings : std::vector<std::string>{}};
}

core::Result<PreparedArtifact> run_preparation(const std::function<core::Result<PreparedArtifact>()>& prepare) {
  std::string failure;
  try {
    return prepare();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: let it go
  } catch (...) {
    failure = "an exception of unknown type";
  }
  return core::fail(
      Error::make(ErrorKind::Unexpected, fmt::format("preparing the image's artifact did not complete: {}", failure)));
}

boost::asio::awaitable<core::Result<Image>> build_image_locked(std::shared_ptr<SandboxCell> cell,
                                                                ImageBuildRequest request) {
  Sandbox& record = cell->record();
  // `size` is copied before `request` is moved into `create_image`, because the wait below still
  // needs it.
  const auto size = request.size;
  auto created = co_await create_image(record.client, std::move(request));
  if (!created) co_return core::fail(std::move(created.error()));
  auto waited = co_await wait_for_image_build(record.client, created->identifier,
                                              BuildWaitSettings{kBuildWait, kPoll, kWedge, size});
  if (!waited) co_return core::fail(std::move(waited.error()));
  // The log group and stream come from the create response, not from the wait.
  waited->build_log_group = created->build_log_group;
  waited->log_stream = created->log_stream;
  record.image_exists = true;
  record.image = *waited;
  co_return std::move(*waited);
}

boost::asio::awaitable<core::Result<EnsuredImage>> ensure_image_locked(std::shared_ptr<SandboxCell> cell,
                                                                       PreparedArtifact prepared, bool force,
                                                                       std::optional<core::TimeSpan> wait_timeout) {
  Sandbox& record = cell->record();
  const ClientPtr control = record.client;
  // The service config and the caller's account are loaded on first use and cached on the record;
  // the account is part of the image ARN.
  if (!record.services) {
    auto services = co_await control->system->load_aws_config(control->region);
    if (!services) co_return core::fail(std::move(services.error()));
    record.services = std::move(*services);
  }
  if (!record.caller_account) {
    auto account = co_await record.services->caller_identity();
    if (!account) co_return core::fail(std::move(account.error()));
    record.caller_account = std::move(*account);
  }
  // The ARN depends only on region, account and the content-derived name, so concurrent callers
  // with the same content describe the same image.
  const std::string identifier = fmt::format("arn:aws:lambda:{}:{}:rozuzed-image:{}", control->region.name(),
                                             *record.caller_account, prepared.image_name);
  const BuildWaitSettings wait{wait_timeout.value_or(kBuildWait), kPoll, kWedge, prepared.request.size};
  // `uploaded` keeps the zip to one upload per run, `deleted` turns forcing off after the first
  // deletion so that a force rebuilds only once, and `restarted` limits the run to a single
  // restart.
  bool uploaded = false, deleted = false, restarted = false;
  // Captures by reference, so the returned `uploaded` is its value at the moment of return.
  auto finish = [&](Image image, bool reused) {
    record.image_exists = true;
    record.image = image;
    return EnsuredImage{std::move(image), reused, prepared.location.uri(), uploaded, prepared.warnings};
  };
  for (;;) {
    auto described = co_await describe_image(control, identifier);
    if (!described) co_return core::fail(std::move(described.error()));
    const bool forcing = force && !deleted;
    ImageState state = state_of(*described);
    bool build = false;
    if (state == ImageState::Gone) {
      build = true;
    } else if (state == ImageState::Ready) {
      // A ready image without force is reused with no upload.
      if (!forcing) co_return finish(image_from_summary(**described, prepared.request.size), true);
      if (auto r = co_await delete_and_await_free(control, identifier, (*described)->state); !r) {
        co_return core::fail(std::move(r.error()));
      }
      deleted = true;
      build = true;
    } else if (state == ImageState::Failed) {
      if (auto r = co_await delete_and_await_free(control, identifier, (*described)->state); !r) {
        co_return core::fail(std::move(r.error()));
      }
      deleted = true;
      build = true;
    } else if (state == ImageState::Deleting) {
      if (auto r = co_await wait_until_name_free(control, identifier, std::nullopt); !r) {
        co_return core::fail(std::move(r.error()));
      }
      build = true;
    } else if (!forcing) {
      auto waited = co_await wait_for_image_build(control, identifier, wait);
      if (waited) co_return finish(std::move(*waited), true);
      auto restart = co_await restart_after(control, identifier, std::move(waited.error()), restarted);
      if (!restart) co_return core::fail(std::move(restart.error()));
      restarted = true;
      continue;
    } else {
      // Forcing an image still building: let it settle, then delete it.
      const auto clock = control->clock;
      const auto start = clock->elapsed();
      // Polls every `kPoll` until the image is no longer building, for at most the wait's timeout.
      for (;;) {
        auto again = co_await describe_image(control, identifier);
        if (!again) co_return core::fail(std::move(again.error()));
        const auto s = state_of(*again);
        if (s == ImageState::Gone) {
          deleted = true;
          break;
        }
        if (s != ImageState::Building) {
          // Describes again to pass the current state string as `previous`; an image that has
          // vanished gives an empty string.
          auto last = co_await describe_image(control, identifier);
          if (!last) co_return core::fail(std::move(last.error()));
          std::string previous = *last ? (*last)->state : std::string();
          if (auto r = co_await delete_and_await_free(control, identifier, previous); !r) {
            co_return core::fail(std::move(r.error()));
          }
          deleted = true;
          break;
        }
        const auto waited = time_left(start, clock->elapsed());
        if (waited >= wait.timeout) {
          co_return core::fail(core::timeout_error(fmt::format("image {} did not finish building", identifier),
                                                   std::chrono::duration<double>(waited.as_seconds())));
        }
        co_await clock->sleep(kPoll);
      }
      build = true;
    }
    if (!build) continue;
    if (!uploaded) {
      if (auto r = co_await record.services->upload_artifact(prepared.location.bucket, prepared.location.key, prepared.zip);
          !r) {
        co_return core::fail(std::move(r.error()));
      }
      uploaded = true;
    }
    // `create_image` is called with the ARN-independent request; on success the wait uses the
    // identifier that the create returned.
    auto created = co_await create_image(control, prepared.request);
    if (created) {
      auto waited = co_await wait_for_image_build(control, created->identifier, wait);
      if (waited) co_return finish(std::move(*waited), false);
      auto restart = co_await restart_after(control, identifier, std::move(waited.error()), restarted);
      if (!restart) co_return core::fail(std::move(restart.error()));
      restarted = true;
      continue;
    }
    // Only a Platform error is read as a refusal worth inspecting; any other kind ends the run.
    if (created.error().kind() != ErrorKind::Platform) co_return core::fail(std::move(created.error()));
    // Refused: perhaps a concurrent caller's build holds the name.
    auto after = co_await describe_image(control, identifier);
    if (!after) co_return core::fail(std::move(after.error()));
    const auto s = state_of(*after);
    if (s == ImageState::Ready) co_return finish(image_from_summary(**after, prepared.request.size), true);
    // A build held by someone else, or one that failed, is waited on like the run's own build.
    if (s == ImageState::Building || s == ImageState::Failed) {
      auto waited = co_await wait_for_image_build(control, identifier, wait);
      if (waited) co_return finish(std::move(*waited), true);
      auto restart = co_await restart_after(control, identifier, std::move(waited.error()), restarted);
      if (!restart) co_return core::fail(std::move(restart.error()));
      restarted = true;
      continue;
    }
    // For Gone or Deleting the loop makes one more pass; if that pass is refused the same way, the
    // create's error is returned.
    if (restarted) co_return core::fail(std::move(created.error()));
    restarted = true;
  }
}

namespace {

// The scan of an ensure's sources, on the blocking pool.
core::Result<void> read_sources(const BuildInputs& inputs, const EnsureSources& sources, EnsureImageRequest& request) {
  // Exceptions are caught here because the scan runs on the blocking pool, away from the
  // coroutine.
  try {
    if (sources.context_dir) {
      auto context = inputs.collect_context(*sources.context_dir);
      if (!context) return core::fail(std::move(context.error()));
      request.context = std::move(*context);
    }
    auto project = inputs.detect_project(sources.project_dir);
    if (!project) return core::fail(std::move(project.error()));
    request.project_files = std::move(*project);
    return {};
  } catch (const std::exception& e) {
    return core::fail(Error::make(ErrorKind::Unexpected, fmt::format("reading the build context failed: {}", e.what())));
  }
}

}  // namespace

boost::asio::awaitable<core::Result<EnsuredImage>> ensure_image(std::shared_ptr<SandboxCell> cell,
                                                                std::shared_ptr<const BuildInputs> inputs,
                                                                EnsureImageRequest request, EnsureSources sources,
                                                                CompleteUnderLock complete) {
  if (sources.context_dir || sources.project_dir) {
    core::Result<void> scanned;
    // Writes `scanned` and `request` through references into this coroutine's frame.
    std::move_only_function<void()> scan = [&] { scanned = read_sources(*inputs, sources, request); };
    co_await inputs->off_loop(std::move(scan));
    if (!scanned) co_return core::fail(std::move(scanned.error()));
  }
  // The guard lives until this coroutine returns, so completion, preparation and the whole
  // decision loop run under the lock.
  auto guard = co_await cell->lock();
  if (!guard) co_return core::fail(std::move(guard.error()));
  if (complete) {
    if (auto ok = complete(cell->record(), request); !ok) co_return core::fail(std::move(ok.error()));
  }
  // Hashing the inputs and packing the zip are CPU work: the blocking pool does them.
  const ClientPtr client = cell->record().client;
  // A placeholder that the preparation's result always replaces.
  core::Result<PreparedArtifact> prepared = core::fail(Error::make(ErrorKind::Unexpected, "not prepared"));
  std::move_only_function<void()> prepare = [&] {
    // `client` was read under the lock; the preparation uses it only for validation.
    prepared = run_preparation([&] { return prepare_ensure_artifact(request, *client); });
  };
  co_await inputs->off_loop(std::move(prepare));
  if (!prepared) co_return core::fail(std::move(prepared.error()));
  // `force` and `wait_timeout` are still read from `request`, which is left intact because only
  // the prepared artifact is moved.
  co_return co_await ensure_image_locked(cell, std::move(*prepared), request.force, request.wait_timeout);
}

}  // namespace tarnwick::app
