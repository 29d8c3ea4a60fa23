// The host's side of the identity handshake against a scripted socket whose far end is our
// own responder: every way the daemon's reply can fail, every way the socket can end, and
// the texts, none of which may show a key.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>


#include "core/text.hpp"
#include "edges/tunnel/identity_handshake.hpp"
#include "support/io_driver.hpp"
#include "support/noise_keys.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;
using namespace tarnwick::edges;
using noise::Key;
using Vec = std::vector<std::uint8_t>;

// Keys come from shared test helpers, so every key is a fixed value and every handshake message
// can be reproduced.
Key filled(std::uint8_t v) { return tarnwick::testing::filled_key(v); }
Key pub(const Key& priv) { return tarnwick::testing::public_of(priv); }
noise::EphemeralSource fixed(Key k) { return tarnwick::testing::fixed_ephemeral(k); }

// Host and VM static keys, plus a fixed ephemeral key for each side.
const Key kHost = filled(0x11);
const Key kVm = filled(0x22);
const Key kHostE = filled(0x33);
const Key kVmE = filled(0x44);

// What the scripted socket hands out, one item per read.
struct Item {
  // One read's worth of script: data of some kind, a close frame for Closed, or an error that
  // makes the read fail.
  ws::ReadEvent::Type type = ws::ReadEvent::Type::Data;
  ws::MessageKind kind = ws::MessageKind::Binary;
  Vec data;
  std::optional<ws::CloseFrame> close;
  std::optional<std::string> error;  // a read failure
};

Item binary(Vec v) { return Item{ws::ReadEvent::Type::Data, ws::MessageKind::Binary, std::move(v), {}, {}}; }
Item text(std::string s) { return Item{ws::ReadEvent::Type::Data, ws::MessageKind::Text, Vec(s.begin(), s.end()), {}, {}}; }
Item closed(std::optional<ws::CloseFrame> f) { return Item{ws::ReadEvent::Type::Closed, {}, {}, std::move(f), {}}; }
Item ended() { return Item{ws::ReadEvent::Type::Ended, {}, {}, {}, {}}; }
// The type stays Data here, but read_some checks for the error first, so the type is never used.
Item read_error(std::string why) { return Item{ws::ReadEvent::Type::Data, {}, {}, {}, std::move(why)}; }

// The far end's part: what it answers once message 1 has arrived.
using Answer = std::function<std::vector<Item>(const Vec& first)>;

struct Journal {
  std::vector<Vec> sent;
};

// Nothing can be read before the first write. The first message written is handed to the Answer,
// and its items fill the inbox. Once the inbox is empty, every read reports Ended, which is what
// the "silence" case relies on.
class ScriptedSocket final : public ws::MessageSocket {
 public:
  ScriptedSocket(Answer answer, std::shared_ptr<Journal> journal, int failing_write = -1)
      : answer_(std::move(answer)), journal_(std::move(journal)), failing_write_(failing_write) {}

  asio::awaitable<core::Result<ws::ReadEvent>> read_some(std::span<std::uint8_t> into) override {
    if (inbox_.empty()) {
      ws::ReadEvent end;
      end.type = ws::ReadEvent::Type::Ended;
      co_return end;
    }
    auto& item = inbox_.front();
    // A scripted error is popped and returned as a failed read, with its text as the message.
    if (item.error) {
      auto why = *item.error;
      inbox_.pop_front();
      co_return core::fail(core::Error::make(core::ErrorKind::Unexpected, why));
    }
    ws::ReadEvent ev;
    ev.type = item.type;
    ev.kind = item.kind;
    ev.close = item.close;
    if (item.type == ws::ReadEvent::Type::Data) {
      // Messages come in pieces of at most 1000 bytes, as a network would cut them.
      auto n = std::min({into.size(), item.data.size() - offset_, std::size_t{1000}});
      std::copy_n(item.data.begin() + static_cast<long>(offset_), n, into.begin());
      offset_ += n;
      ev.size = n;
      ev.message_done = offset_ == item.data.size();
      if (!ev.message_done) co_return ev;
      offset_ = 0;
    }
    // Closed and Ended items, and finished data items, leave the inbox after a single read.
    inbox_.pop_front();
    co_return ev;
  }

  asio::awaitable<core::Result<void>> write(ws::MessageKind, std::span<const std::uint8_t> data) override {
    // The write fails once the journal holds failing_write_ messages. So 0 fails message 1, 1
    // fails the confirmation, and -1 never matches.
    if (static_cast<int>(journal_->sent.size()) == failing_write_) {
      co_return core::fail(core::Error::make(core::ErrorKind::Unexpected, "broken pipe"));
    }
    journal_->sent.emplace_back(data.begin(), data.end());
    if (journal_->sent.size() == 1) {
      for (auto& item : answer_(journal_->sent[0])) inbox_.push_back(std::move(item));
    }
    co_return core::Result<void>{};
  }

  asio::awaitable<core::Result<void>> close(std::optional<ws::CloseFrame>) override { co_return core::Result<void>{}; }

 private:
  Answer answer_;
  std::shared_ptr<Journal> journal_;
  int failing_write_;
  std::deque<Item> inbox_;
  std::size_t offset_ = 0;
};

// A daemon's reply: the responder keyed as given reads a message 1 made under its own context
// (the host's keys and ephemeral), so a daemon of another context still answers.
struct Daemon {
  Key vm = kVm;
  Key host = kHost;  // the host key the daemon was launched with
  tunnel::Prologue prologue = tunnel::identity_prologue(8080);
  Vec announcement = {0x01};
  std::function<void(Vec&)> tamper;
  std::vector<Item> before;  // frames sent ahead of message 2

  Vec reply() const {
    noise::Handshake ini(noise::Role::Initiator, prologue, host, pub(vm), fixed(kHostE));
    noise::Handshake resp(noise::Role::Responder, prologue, vm, pub(host), fixed(kVmE));
    Vec m(noise::kMaxMessage), p(noise::kMaxMessage);
    const std::uint8_t one = 1;
    auto m1 = ini.write_message(noise::Bytes(&one, 1), m);
    EXPECT_TRUE(resp.read_message(noise::Bytes(m.data(), m1.size), p).ok());
    auto m2 = resp.write_message(announcement, m);
    m.resize(m2.size);
    // Tampering works on the finished wire bytes, so flips, truncation and padding hit exactly
    // what the host reads.
    if (tamper) tamper(m);
    return m;
  }

  Answer answer() const {
    // The answer copies the Daemon, so it does not depend on the original staying alive.
    auto self = *this;
    return [self](const Vec&) {
      auto items = self.before;
      items.push_back(binary(self.reply()));
      return items;
    };
  }
};

struct Run {
  tunnel::Connection connection;
  std::shared_ptr<Journal> journal;
};

// By default, the VM's public key is pinned, writes never fail and the host ephemeral is fixed.
// The journal comes back with the outcome, so tests can count what was sent.
Run run(Answer answer, Key pin = pub(kVm), int failing_write = -1, noise::EphemeralSource eph = fixed(kHostE)) {
  auto journal = std::make_shared<Journal>();
  auto socket = std::make_unique<ScriptedSocket>(std::move(answer), journal, failing_write);
  auto op = tunnel::identity_handshake(std::move(socket), core::TunnelIdentity(kHost, pin), 8080, std::move(eph));
  return Run{tarnwick::test_support::run_to_end(std::move(op)), journal};
}

// Marker texts are returned when the outcome is not a failure. For a failure, it checks the kind
// and that no wire kind is set. It also checks that the first 16 characters of each key's hex or
// base64 form never appear in the message.
std::string failure_text(const tunnel::Connection& c) {
  const auto* outcome = std::get_if<tunnel::ConnectionOutcome>(&c);
  if (outcome == nullptr) return "(connected)";
  const auto* f = std::get_if<tunnel::Failed>(outcome);
  if (f == nullptr) return "(not failed)";
  EXPECT_EQ(f->error.kind(), core::ErrorKind::Unexpected);
  EXPECT_FALSE(f->error.wire_kind().has_value());
  // No text ever shows key material, in hex or base64.
  for (const Key& k : {kHost, kVm, pub(kHost), pub(kVm), kHostE}) {
    auto s = std::span<const std::uint8_t>(k);
    EXPECT_EQ(f->error.message().find(core::hex_lower(s).substr(0, 16)), std::string::npos);
    EXPECT_EQ(f->error.message().find(core::base64_encode(s).substr(0, 16)), std::string::npos);
  }
  return f->error.message();
}

const std::string kNotVerified =
    "the identity handshake reply did not verify against the pinned key and expected tunnel context "
    "(protocol 2, route /v1/tcp, guest port 8080)";

tunnel::Prologue prologue_with(std::string_view version, std::uint16_t port) {
  auto p = tunnel::identity_prologue(port);
  // Byte 50 is the protocol version character. It comes right after the two names and their zero
  // bytes, as the prologue layout test shows.
  p[50] = static_cast<std::uint8_t>(version[0]);
  return p;
}

TEST(IdentityHandshake, VerifiesAndReadsTheAnnouncement) {
  struct Case {
    Vec announcement;
    bool marks_end;
  };
  // These cases agree with the lowest bit of the first announcement byte, and an empty
  // announcement marks no end.
  std::vector<Case> cases = {{{}, false}, {{0x00}, false}, {{0x01}, true}, {{0x02}, false}, {{0x03}, true},
                             {{0x01, 0x00, 0x07}, true}};
  for (const auto& c : cases) {
    Daemon d;
    d.announcement = c.announcement;
    // A text message before the reply is dropped.
    d.before = {text("hello"), text(std::string(2500, 't'))};
    auto r = run(d.answer());
    auto* t = std::get_if<tunnel::ConnectedTunnel>(&r.connection);
    ASSERT_NE(t, nullptr) << failure_text(r.connection);
    EXPECT_EQ(t->daemon_marks_end, c.marks_end);
    // A successful run writes two messages: the 49-byte message 1 and the 37-byte confirmation.
    ASSERT_EQ(r.journal->sent.size(), 2u);
    EXPECT_EQ(r.journal->sent[0].size(), 49u);
    EXPECT_EQ(r.journal->sent[1].size(), 37u);
    ASSERT_NE(t->noise, nullptr);
    // Data follow the confirmation at the host's nonce 1.
    EXPECT_EQ(t->noise->sending_nonce(), 1u);
  }
}

TEST(IdentityHandshake, ARepliesThatDoNotVerifyFailWithTheContext) {
  struct Case {
    const char* name;
    std::function<void(Daemon&)> change;
    Key pin = pub(kVm);
  };
  std::vector<Case> cases = {
      {"wrong pin", [](Daemon&) {}, pub(filled(0x99))},
      {"another VM", [](Daemon& d) { d.vm = filled(0x55); }, pub(kVm)},
      {"another host key", [](Daemon& d) { d.host = filled(0x66); }},
      {"another guest port", [](Daemon& d) { d.prologue = tunnel::identity_prologue(8081); }},
      {"another version", [](Daemon& d) { d.prologue = prologue_with("3", 8080); }},
      {"low-order ephemeral", [](Daemon& d) { d.tamper = [](Vec& m) { std::fill_n(m.begin(), 32, 0); }; }},
      {"truncated", [](Daemon& d) { d.tamper = [](Vec& m) { m.pop_back(); }; }},
      {"extended", [](Daemon& d) { d.tamper = [](Vec& m) { m.push_back(0); }; }},
      {"bit-flipped key", [](Daemon& d) { d.tamper = [](Vec& m) { m[5] ^= 0x04; }; }},
      {"bit-flipped payload", [](Daemon& d) { d.tamper = [](Vec& m) { m[33] ^= 0x80; }; }},
      {"65536 bytes", [](Daemon& d) { d.tamper = [](Vec& m) { m.resize(65536, 0x5a); }; }},
      {"far over the maximum", [](Daemon& d) { d.tamper = [](Vec& m) { m.resize(200000, 0x5a); }; }},
      {"empty", [](Daemon& d) { d.tamper = [](Vec& m) { m.clear(); }; }},
  };
  for (const auto& c : cases) {
    Daemon d;
    c.change(d);
    auto r = run(d.answer(), c.pin);
    EXPECT_EQ(failure_text(r.connection), kNotVerified) << c.name;
    // A reply that fails to verify stops the host before it sends the confirmation.
    EXPECT_EQ(r.journal->sent.size(), 1u) << c.name;  // no confirmation
  }
}

TEST(IdentityHandshake, HowTheSocketEndsBeforeTheReplyDecidesTheOutcome) {
  struct Case {
    const char* name;
    std::vector<Item> answer;
    std::string text;  // the failure text, or "refused"/"clean"
  };
  std::vector<Case> cases = {
      {"close 1008", {text("x"), closed(ws::CloseFrame{1008, "not this port"})}, "refused"},
      {"close 1000", {closed(ws::CloseFrame{1000, "bye"})}, "clean"},
      {"empty close", {closed(std::nullopt)}, "clean"},
      {"dropped", {ended()}, "the tunnel closed mid-handshake with no close frame"},
      {"silence, then dropped", {}, "the tunnel closed mid-handshake with no close frame"},
      {"read failure", {read_error("connection reset by peer")}, "the tunnel failed mid-handshake: connection reset by peer"},
  };
  for (const auto& c : cases) {
    auto items = c.answer;
    auto r = run([items](const Vec&) { return items; });
    const auto* outcome = std::get_if<tunnel::ConnectionOutcome>(&r.connection);
    ASSERT_NE(outcome, nullptr) << c.name;
    if (c.text == "refused") {
      const auto* refused = std::get_if<tunnel::Refused>(outcome);
      ASSERT_NE(refused, nullptr) << c.name;
      EXPECT_EQ(refused->code, 1008);
      EXPECT_EQ(refused->detail, "not this port");
    } else if (c.text == "clean") {
      EXPECT_TRUE(std::holds_alternative<tunnel::Clean>(*outcome)) << c.name;
    } else {
      EXPECT_EQ(failure_text(r.connection), c.text) << c.name;
    }
  }
}

TEST(IdentityHandshake, SendFailuresAndAnEphemeralSourceThatFails) {
  Daemon d;
  EXPECT_EQ(failure_text(run(d.answer(), pub(kVm), 0).connection),
            "the tunnel closed before the identity handshake could be sent");
  EXPECT_EQ(failure_text(run(d.answer(), pub(kVm), 1).connection),
            "sending the tunnel confirmation failed: broken pipe");
  // An ephemeral source that returns false makes writing message 1 fail before anything is sent.
  auto no_randomness = [](std::span<std::uint8_t, noise::kKeySize>) { return false; };
  EXPECT_EQ(failure_text(run(d.answer(), pub(kVm), -1, no_randomness).connection),
            "writing the identity handshake failed: no ephemeral key could be drawn");
}

TEST(IdentityHandshake, ThePrologueBindsTheContext) {
  auto p = tunnel::identity_prologue(8080);
  // The prologue is 62 bytes: two names and the version, each followed by a zero byte, then the
  // route and its zero byte, then the guest port as two big-endian bytes. For 8080, that is 0x1f
  // then 0x90.
  std::string expected("tarnwick-tunnel\0Noise_KK_25519_ChaChaPoly_BLAKE2s\0" "2\0/v1/tcp\0\x1f\x90", 62);
  EXPECT_EQ(std::string(p.begin(), p.end()), expected);
  auto one = tunnel::identity_prologue(1);
  // Port 1 becomes the bytes 0x00 and 0x01, confirming the big-endian order.
  EXPECT_EQ(one[60], 0x00);
  EXPECT_EQ(one[61], 0x01);
}

TEST(IdentityHandshake, CloseFrameRule) {
  // No frame or code 1000 counts as Clean. Any other code becomes a Refused carrying the code and
  // reason, even when the reason is empty.
  EXPECT_TRUE(std::holds_alternative<tunnel::Clean>(tunnel::close_frame_outcome(std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<tunnel::Clean>(tunnel::close_frame_outcome(ws::CloseFrame{1000, "x"})));
  auto r = tunnel::close_frame_outcome(ws::CloseFrame{4001, ""});
  ASSERT_TRUE(std::holds_alternative<tunnel::Refused>(r));
  EXPECT_EQ(std::get<tunnel::Refused>(r).code, 4001);
  EXPECT_EQ(std::get<tunnel::Refused>(r).detail, "");
}

}  // namespace
