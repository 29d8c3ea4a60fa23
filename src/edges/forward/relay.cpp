/*
 * Handles one local request of a port forward from start to answer. It checks the Host and the
 * declared length, reads the body within a cap and a time, and builds the outgoing URL. The URL
 * either carries a freshly minted proxy credential or the guest port, with a direct URL cached for
 * a repeated target. It copies the headers minus hop-by-hop and never-forwarded ones and sends the
 * request through the shared client. The guest's answer then becomes a local explanation of a
 * proxy refusal, an upgrade handed to the upgrade slot, an empty response, or a body streamed
 * through GuestBody, which emits the Relayed event.
 */
#include "edges/forward/relay.hpp"

#include <fmt/format.h>

#include "app/session/road.hpp"
#include "core/redact.hpp"
#include "edges/forward/rules.hpp"

namespace tarnwick::edges::forward {

namespace asio = boost::asio;

namespace {

core::Error unexpected(std::string text) { return core::Error::make(core::ErrorKind::Unexpected, std::move(text)); }

// The guest's body passed on piece by piece. It holds the exchange's pending Relayed event
// and its own sender: the event goes out once the announced length has been passed on, or
// at the end of the body; never after a failure, nor when the stream is dropped early.
class GuestBody final : public ResponseBody {
 public:
  // remaining_ is initialised from body_, so body_ must stay declared before remaining_;
  // reordering the fields would read the body stream before it is moved in.
  GuestBody(std::unique_ptr<http::BodyStream> body, std::shared_ptr<EventChannel> events, Relayed event,
            std::vector<std::string> secrets)
      : body_(std::move(body)),
        events_(std::move(events)),
        event_(event),
        remaining_(body_->content_length()),
        secrets_(std::move(secrets)) {}

  // Once done_ is set, every further call answers the end at once without touching the stream.
  asio::awaitable<core::Result<std::optional<std::string>>> next() override {
    if (done_) co_return std::optional<std::string>();
    auto piece = co_await body_->next();
    // A failure clears pending_ so the Relayed event is never sent for this exchange. An Idle
    // failure gets a fixed text; any other failure quotes the stream's message with the credential
    // values masked.
    if (!piece) {
      done_ = true;
      pending_ = false;
      if (http::failure_of(piece.error()) == http::Failure::Idle) {
        co_return core::fail(unexpected("reading the guest's response body timed out"));
      }
      co_return core::fail(unexpected(fmt::format("reading the guest's response body failed: {}",
                                                  core::redact_secrets(piece.error().message(), secrets_))));
    }
    // An empty optional from the stream is its end; the event goes out here if the announced
    // length never reached zero or no length was announced.
    if (!*piece) {
      done_ = true;
      send_event();
      co_return std::optional<std::string>();
    }
    // The subtraction is clamped so a piece longer than what remains cannot wrap around. With 10
    // announced and pieces of 6 and 6, remaining goes 4 then 0, and the event is sent just before
    // the second piece is returned.
    if (remaining_) {
      *remaining_ -= std::min<std::uint64_t>(*remaining_, (*piece)->size());
      if (*remaining_ == 0) send_event();
    }
    co_return std::move(*piece);
  }

  // After the end or a failure, next answers without waiting, so this reports true regardless of
  // the stream.
  bool at_hand() override { return done_ || body_->at_hand(); }

 private:
  // pending_ makes the event go out at most once, although both the length reaching zero and the
  // end of the stream call this.
  void send_event() {
    if (!pending_) return;
    pending_ = false;
    events_->send(event_);
  }

  std::unique_ptr<http::BodyStream> body_;
  std::shared_ptr<EventChannel> events_;
  Relayed event_;
  std::optional<std::uint64_t> remaining_;  // of the announced length
  std::vector<std::string> secrets_;         // the credential sent, masked in failures
  bool pending_ = true;
  bool done_ = false;
};

// Names are compared case-insensitively. The client's own proxy-auth and proxy-port headers never
// reach the endpoint; only the credential's pairs added later do. Host and the framing headers are
// left for the client to derive from the new URL and body.
bool never_forwarded(std::string_view name) {
  return http::iequals(name, "X-aws-proxy-auth") || http::iequals(name, "X-aws-proxy-port") ||
         http::iequals(name, "host") || http::iequals(name, "transfer-encoding") ||
         http::iequals(name, "content-length");
}

}  // namespace

asio::awaitable<core::Result<LocalResponse>> relay_request(LocalRequest request, std::shared_ptr<RelayContext> context) {
  auto& ctx = *context;
  const auto& settings = ctx.settings;
  // Every returned response goes through here and sets responded; an error return leaves it as it
  // was.
  auto answer = [&ctx](LocalResponse response) {
    ctx.responded = true;
    return core::Result<LocalResponse>(std::move(response));
  };

  // Only the Host refusal and proxy refusals emit a Refused event; the 413, 400 and 408 answers
  // below emit none.
  if (!host_allowed(request.headers, settings.local_address)) {
    ctx.events->send(Refused{403, std::string(kHostRefusal)});
    co_return answer(local_answer(403, kHostRefusal));
  }

  // A declared length over the cap is answered before any body byte is read; an unparsable length
  // falls through to read_all, which decides.
  if (auto length = request.headers.get("content-length")) {
    if (auto n = parse_content_length(*length); n && *n > kBodyCap) co_return answer(local_answer(413, kBodyTooLarge));
  }

  auto read = co_await request.body->read_all(kBodyCap, kBodyTimeout);
  switch (read.kind) {
    case BodyRead::Kind::Complete:
      break;
    case BodyRead::Kind::TooLarge:
      co_return answer(local_answer(413, kBodyTooLarge));
    case BodyRead::Kind::Malformed:
      co_return answer(local_answer(400, kBodyMalformed));
    case BodyRead::Kind::TimedOut:
      co_return answer(local_answer(408, kBodyTimedOut));
  }

  auto target = path_and_query(request.target);

  app::HeaderPairs credential;
  std::string url;
  // With a token cache every request mints (or reuses) a credential and names the guest port in a
  // header, so the URL has no port. Without one, the port goes into the URL itself.
  if (ctx.token_cache) {
    auto minted = co_await app::mint_proxy_token(ctx.token_cache, settings.guest_port);
    if (!minted) co_return core::fail(minted.error());
    credential = app::proxy_header_pairs(*minted);
    credential.emplace_back("X-aws-proxy-port", std::to_string(settings.guest_port));
    url = endpoint_url(settings.endpoint, target);
  } else if (target == ctx.last_target) {
    url = ctx.last_url;  // the same target again (the endpoint and port never change)
  } else {
    auto direct = direct_url(settings.endpoint, target, settings.guest_port);
    if (!direct) co_return core::fail(direct.error());
    url = std::move(*direct);
    ctx.last_target = std::move(target);
    ctx.last_url = url;
  }

  // What a failure's text may quote back: the minted credential values.
  const std::vector<std::string> secrets = app::credential_secrets(credential);
  // When the request asks for an upgrade, Upgrade is kept and Connection is set to upgrade so the
  // endpoint sees the switch request.
  strip_hop_by_hop(request.headers, request.headers.contains("upgrade"));

  http::Request outgoing;
  outgoing.method = std::move(request.method);
  outgoing.url = std::move(url);
  for (auto& [name, value] : request.headers.fields()) {
    if (never_forwarded(name)) continue;
    outgoing.headers.add(name, value);
  }
  // The credential is appended after the filter, so its proxy headers are the only ones of those
  // names sent.
  for (auto& [name, value] : credential) outgoing.headers.add(std::move(name), std::move(value));
  outgoing.body = std::move(read.body);

  auto opened = co_await ctx.client->open(std::move(outgoing), settings.response_timeout, http::Client::HeadWait::FromSending);
  if (!opened) {
    // A head timeout gets a fixed text; other failures quote the client's message with the
    // credential values masked.
    if (http::failure_of(opened.error()) == http::Failure::Timeout) {
      co_return core::fail(unexpected("the guest's response head timed out"));
    }
    co_return core::fail(unexpected(fmt::format("forwarding the request to the endpoint failed: {}",
                                                core::redact_secrets(opened.error().message(), secrets))));
  }
  auto& guest = *opened;

  // For 401, 403 and 502 the guest's body and any upgrade are released, and the client gets a
  // local plain-text explanation that closes the connection.
  if (auto refusal = proxy_refusal_text(guest.status, settings.guest_port)) {
    guest.body.reset();
    guest.upgrade.reset();
    ctx.events->send(Refused{guest.status, *refusal});
    co_return answer(local_answer(guest.status, *refusal));
  }

  LocalResponse response;
  response.status = guest.status;
  response.headers = std::move(guest.headers);
  strip_hop_by_hop(response.headers, guest.status == 101);

  // A 101 must come with the upgraded connection; it is parked in the upgrade slot and the
  // response goes back without a body.
  if (guest.status == 101) {
    if (!guest.upgrade) {
      co_return core::fail(unexpected("the endpoint answered 101 but did not upgrade: the connection was not handed over"));
    }
    ctx.upgrade_slot->put(std::move(guest.upgrade));
    ctx.events->send(Relayed{101, true});
    co_return answer(std::move(response));
  }
  // Only an announced length of exactly 0 answers at once; an absent length still streams, and its
  // event goes out at the end of the stream.
  if (guest.body->content_length() == std::optional<std::uint64_t>(0)) {
    guest.body.reset();
    ctx.events->send(Relayed{guest.status, false});
    co_return answer(std::move(response));
  }
  response.stream =
      std::make_unique<GuestBody>(std::move(guest.body), ctx.events, Relayed{guest.status, false}, secrets);
  co_return answer(std::move(response));
}

}  // namespace tarnwick::edges::forward
