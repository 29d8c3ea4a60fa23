/*
 * Covers several small core helpers: the ExecOptions builder, connector ARNs built from a region
 * and connector kinds, the sync stale-entry check, root-user matching, the id-number reader and
 * StopSlot. The ExecOptions setters take the options by rvalue and return them, so each chain
 * starts with std::move and assigns back to o. StopSlot must send once, whether it is fired
 * repeatedly, from inside its own sender, or from several threads.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/connectors.hpp"
#include "core/exec_options.hpp"
#include "core/small_helpers.hpp"
#include "core/stop_slot.hpp"

namespace tarnwick::core {
namespace {

TEST(ExecOptions, DefaultsAndSetters) {
  auto o = ExecOptions::make("e1", {"ls", "-l"});
  EXPECT_EQ(o.exec_id, "e1");
  EXPECT_EQ(o.argv, (std::vector<std::string>{"ls", "-l"}));
  EXPECT_EQ(o.shell, ShellChoice(false));
  EXPECT_FALSE(o.cwd);
  EXPECT_TRUE(o.env.empty());
  EXPECT_FALSE(o.user);
  EXPECT_FALSE(o.group);
  EXPECT_FALSE(o.timeout);
  EXPECT_FALSE(o.stdin_open || o.reap_group_on_exit || o.poweroff_on_exit || o.inherit_image_env);

  o.shell = std::string("/bin/zsh");
  o = std::move(o).in_default_shell();
  EXPECT_EQ(o.shell, ShellChoice(true));  // the name is dropped

  // Repeated setters of one field keep the last value: two with_cwd calls leave "/b", and a later
  // with_user replaces the numeric user with a named one.
  o = std::move(o).with_cwd("/a").with_cwd("/b").with_user(Principal(std::uint32_t{0})).with_group(Principal("staff"));
  EXPECT_EQ(o.cwd, "/b");
  EXPECT_EQ(o.user, Principal(std::uint32_t{0}));
  EXPECT_EQ(o.group, Principal("staff"));
  o = std::move(o).with_user(Principal("ec2-user"));
  EXPECT_EQ(o.user, Principal("ec2-user"));

  o = std::move(o).with_env({{"A", "1"}, {"B", "2"}});
  o = std::move(o).with_env({{"C", "3"}});
  EXPECT_EQ(o.env, (std::map<std::string, std::string>{{"C", "3"}}));  // replaced, not merged
  o = std::move(o).with_env({});
  EXPECT_TRUE(o.env.empty());
}

TEST(Connectors, ArnsAndSplit) {
  auto r = Region(Region::Listed::UsEast1);
  EXPECT_EQ(network_connector_arn(r, ConnectorKind::AllIngress),
            "arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:ALL_INGRESS");
  EXPECT_EQ(network_connector_arn(Region::unlisted("eu-central-1"), ConnectorKind::InternetEgress),
            "arn:aws:lambda:eu-central-1:aws:network-connector:aws-network-connector:INTERNET_EGRESS");
  std::vector<ConnectorKind> kinds = {ConnectorKind::InternetEgress, ConnectorKind::HttpIngress,
                                      ConnectorKind::ShellIngress};
  // Each list keeps only its own kinds, in input order, and an empty kinds list gives no ARNs.
  EXPECT_EQ(ingress_connector_arns(r, kinds),
            (std::vector<std::string>{
                "arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:HTTP_INGRESS",
                "arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:SHELL_INGRESS"}));
  EXPECT_EQ(egress_connector_arns(r, kinds),
            (std::vector<std::string>{
                "arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:INTERNET_EGRESS"}));
  EXPECT_TRUE(egress_connector_arns(r, {}).empty());
}

// A path is stale only when it is in none of the three sets and is not the manifest name;
// membership is exact, so "d/x" is stale even though "d" is kept.
TEST(SyncEntryIsStale, InNoSetAndNotTheManifest) {
  PathSet files = {"a.txt"}, links = {"l"}, dirs = {"d"};
  EXPECT_FALSE(sync_entry_is_stale(files, links, dirs, "a.txt"));
  EXPECT_FALSE(sync_entry_is_stale(files, links, dirs, "l"));
  EXPECT_FALSE(sync_entry_is_stale(files, links, dirs, "d"));
  EXPECT_FALSE(sync_entry_is_stale(files, links, dirs, ".tarnwick-sync-manifest.json"));
  EXPECT_TRUE(sync_entry_is_stale(files, links, dirs, "b.txt"));
  EXPECT_TRUE(sync_entry_is_stale(files, links, dirs, "d/x"));
}

TEST(IsRootUser, Exact) {
  EXPECT_TRUE(is_root_user("root"));
  EXPECT_TRUE(is_root_user("0"));
  // Only the two exact strings match: no case folding, no trimming, and "00" is not taken as uid
  // 0.
  for (const char* no : {"Root", "root ", "00", "", "ec2-user"}) EXPECT_FALSE(is_root_user(no)) << no;
}

TEST(ParseIdNumber, ReadsWordsAndKeepsTheFailure) {
  IdNumberReader two("1000\n1000\n");
  EXPECT_EQ(parse_id_number(two), 1000u);
  EXPECT_EQ(parse_id_number(two), 1000u);
  EXPECT_EQ(parse_id_number(two), std::nullopt);
  EXPECT_FALSE(two.failure());

  // Words are separated by whitespace, and a single leading "+" is accepted; 4294967295 is the
  // largest value that fits a 32-bit id.
  IdNumberReader plus(" +7 4294967295 0");
  EXPECT_EQ(parse_id_number(plus), 7u);
  EXPECT_EQ(parse_id_number(plus), 4294967295u);
  EXPECT_EQ(parse_id_number(plus), 0u);
  EXPECT_FALSE(plus.failure());

  // The valid "5" after each bad word must never be read. The bad words cover a sign alone or
  // doubled, trailing junk, hex, a non-ASCII digit and values past 32 bits.
  for (const char* bad : {"-1", "4294967296", "99999999999999999999999", "+", "-", "1x", "++1", "0x10", "١"}) {
    std::string output = std::string(bad) + " 5";
    IdNumberReader r(output);
    EXPECT_EQ(parse_id_number(r), std::nullopt) << bad;
    ASSERT_TRUE(r.failure()) << bad;
    // A reader that failed stays failed.
    EXPECT_EQ(parse_id_number(r), std::nullopt) << bad;
  }
  IdNumberReader over("4294967296");
  parse_id_number(over);
  // The failure text quotes the offending word, and overflow and a bad digit give different
  // messages.
  EXPECT_EQ(over.failure(), "number too large for a 32-bit id: \"4294967296\"");
  IdNumberReader neg("-1");
  parse_id_number(neg);
  EXPECT_EQ(neg.failure(), "invalid digit found in \"-1\"");
}

TEST(StopSlot, FiresOnce) {
  int sent = 0;
  StopSlot slot([&] { ++sent; });
  serve_stop_signal_fire(slot);
  serve_stop_signal_fire(slot);
  EXPECT_EQ(sent, 1);

  StopSlot empty;
  serve_stop_signal_fire(empty);  // nothing to send

  // The sender runs outside the lock, so it may touch the slot itself.
  StopSlot reentrant;
  // The inner fire finds the slot already spent and sends nothing, so sent rises only by one.
  reentrant.arm([&] { serve_stop_signal_fire(reentrant); ++sent; });
  serve_stop_signal_fire(reentrant);
  EXPECT_EQ(sent, 2);
}

TEST(StopSlot, ConcurrentFiresSendOnce) {
  std::atomic<int> sent = 0;
  StopSlot slot([&] { ++sent; });
  std::vector<std::thread> threads;
  // Eight threads race to fire one slot, and exactly one send must happen whatever the
  // interleaving.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { serve_stop_signal_fire(slot); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.load(), 1);
}

}  // namespace
}  // namespace tarnwick::core
