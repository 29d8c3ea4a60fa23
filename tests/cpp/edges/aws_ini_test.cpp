/*
 * Checks the INI reader and the profile layer built on it. parse_ini is fed text with a byte-order
 * mark, CRLF endings, both comment marks, colon separators, indented sub-blocks and continuation
 * lines. It is also fed faulty text, and each error must report the line number without echoing
 * any of the text. The profile tests add config and credentials text into one ProfileFiles, which
 * reads section names differently in each file and lets credentials override config key by key.
 * They also derive the two file paths and the selected profile from a mapped environment.
 */
#include "edges/aws/ini.hpp"

#include <gtest/gtest.h>

#include "edges/aws/profiles.hpp"

namespace tarnwick::edges::aws {
namespace {

// Finds a section by name. On a miss it records a test failure and returns a shared empty section,
// so the caller's later values.at() throws inside the test instead of reading through a bad
// reference.
const IniSection& section(const IniFile& f, std::string_view name) {
  for (const auto& s : f.sections) {
    if (s.name == name) return s;
  }
  // A function-local static keeps the returned reference valid after the call returns.
  static IniSection none;
  ADD_FAILURE() << "no section " << name;
  return none;
}

TEST(Ini, CommentsKeysAndContinuations) {
  // The expected values show these rules: keys are lowercased, and a '#' after a value stays part
  // of it. An empty value followed by indented lines collects those lines without their indent and
  // drops comment lines among them. A continuation keeps the blank line between its parts.
  // Trailing spaces after a section header are ignored.
  auto f = parse_ini(
      "\xEF\xBB\xBF# leading comment\r\n"
      "[default]\r\n"
      "Aws_Access_Key_Id = AKID # not a comment\r\n"
      "  ; an indented comment\n"
      "region: eu-west-1\n"
      "s3 =\n"
      "    max_concurrent_requests = 10\n"
      "    # comment inside the block\n"
      "    addressing_style = path\n"
      "\n"
      "long = first\n"
      "   second\n"
      "\n"
      "   third\n"
      "\n"
      "[profile dev]   \n"
      "  indented_key = v\n"
      "  other = w\n");
  ASSERT_TRUE(f) << f.error().problem;
  const auto& d = section(*f, "default");
  EXPECT_EQ(d.values.at("aws_access_key_id"), "AKID # not a comment");
  EXPECT_EQ(d.values.at("region"), "eu-west-1");
  // The value starts with a newline because the key line itself was empty, and each block line
  // follows its own newline.
  EXPECT_EQ(d.values.at("s3"), "\nmax_concurrent_requests = 10\naddressing_style = path");
  EXPECT_EQ(d.values.at("long"), "first\nsecond\n\nthird");
  const auto& dev = section(*f, "profile dev");
  EXPECT_EQ(dev.values.at("indented_key"), "v");
  EXPECT_EQ(dev.values.at("other"), "w");
}

TEST(Ini, FaultsNameTheLineNeverTheContent) {
  // Each row holds a faulty text, the line number the error must report, and a phrase the problem
  // must contain. Every row is also checked at the end for leaking the word "secret" planted in
  // the text.
  struct Row {
    const char* text;
    std::size_t line;
    const char* problem_part;
  } rows[] = {
      {"key = secretvalue\n", 1, "before the first [section]"},
      {"[a]\nx = 1\n\njust-a-secret-word\n", 4, "neither"},
      {"[a]\nx = 1\n[a]\n", 3, "second time"},
      {"[a]\nx = 1\nX = 2\n", 3, "second time"},
      {"[a]\n = 1\n", 2, "no key"},
      {"[a]\nblock =\n  ok = 1\n  secretword\n", 4, "key = value"},
  };
  // The "X = 2" row shows that duplicate keys are found without regard to case. The last row shows
  // that a malformed line inside an indented block fails at its own line, 4, not at the block's
  // key.
  for (const auto& r : rows) {
    auto f = parse_ini(r.text);
    ASSERT_FALSE(f) << r.text;
    EXPECT_EQ(f.error().line, r.line) << r.text;
    EXPECT_NE(f.error().problem.find(r.problem_part), std::string::npos) << f.error().problem;
    EXPECT_EQ(f.error().problem.find("secret"), std::string::npos) << f.error().problem;
  }
}

// Maps config-file section names to profile names. "default" is accepted bare or with the "profile
// " prefix, and any run of spaces may follow "profile". Quoted names in either quote style keep
// their inner space. Bare names, unquoted names with spaces, a missing separator, an unclosed
// quote and other section kinds all give nullopt.
TEST(Profiles, ConfigSectionNames) {
  struct Row {
    const char* section;
    std::optional<std::string> profile;
  } rows[] = {
      {"default", "default"},
      {"profile default", "default"},
      {"profile dev", "dev"},
      {"profile   dev", "dev"},
      {"profile \"my team\"", "my team"},
      {"profile 'a b'", "a b"},
      {"dev", std::nullopt},
      {"profile", std::nullopt},
      {"profile a b", std::nullopt},
      {"profiledev", std::nullopt},
      {"profile \"open", std::nullopt},
      {"sso-session corp", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(config_section_profile(r.section), r.profile) << r.section;
}

// In the config file only "profile " sections and [default] count, so [ops] is dropped; the
// credentials file takes every name as written. sso-session sections are gathered into their own
// map. For a shared key the credentials value wins (role_arn), and config fills in the rest
// (region), in both get and merged.
TEST(Profiles, PrefixRulesDifferBetweenTheTwoFiles) {
  ProfileFiles files;
  files.config_path = "/c";
  files.credentials_path = "/k";
  ASSERT_TRUE(add_config_text(files,
                              "[default]\nregion = a\n[profile dev]\nrole_arn = arn:c\nregion = b\n"
                              "[ops]\nregion = ignored\n[sso-session corp]\nsso_region = x\n"));
  ASSERT_TRUE(add_credentials_text(files, "[dev]\nrole_arn = arn:k\n[profile ops]\naws_access_key_id = K\n"));
  EXPECT_TRUE(files.config.contains("dev"));
  EXPECT_FALSE(files.config.contains("ops"));  // no "profile " prefix in the config file
  EXPECT_TRUE(files.credentials.contains("profile ops"));  // the credentials file takes names as written
  EXPECT_TRUE(files.sso_sessions.contains("corp"));
  // The credentials file wins key by key.
  EXPECT_EQ(files.get("dev", "role_arn"), "arn:k");
  EXPECT_EQ(files.get("dev", "region"), "b");
  auto merged = files.merged("dev");
  EXPECT_EQ(merged.at("role_arn"), "arn:k");
  EXPECT_EQ(merged.at("region"), "b");
}

// With only HOME set, both files sit under HOME/.aws. USERPROFILE is taken over HOME, and "~/cfg"
// joined to "C:/Users/u/" gives one slash, not two. An absolute AWS_SHARED_CREDENTIALS_FILE is
// used as is.
TEST(Profiles, PathsAndSelection) {
  auto env = map_environment({{"HOME", "/home/u"}});
  EXPECT_EQ(config_file_path(env), "/home/u/.aws/config");
  EXPECT_EQ(credentials_file_path(env), "/home/u/.aws/credentials");
  EXPECT_EQ(selected_profile(env), "default");
  auto win = map_environment({{"HOME", "/home/u"}, {"USERPROFILE", "C:/Users/u/"}, {"AWS_PROFILE", "dev"},
                              {"AWS_CONFIG_FILE", "~/cfg"}, {"AWS_SHARED_CREDENTIALS_FILE", "/k"}});
  EXPECT_EQ(config_file_path(win), "C:/Users/u/cfg");
  EXPECT_EQ(credentials_file_path(win), "/k");
  EXPECT_EQ(selected_profile(win), "dev");
  // With no home variable at all, the config path is empty. An empty AWS_PROFILE falls back to
  // "default" and does not count as naming a profile.
  auto none = map_environment({{"AWS_PROFILE", ""}});
  EXPECT_EQ(config_file_path(none), "");
  EXPECT_EQ(selected_profile(none), "default");
  EXPECT_FALSE(profile_named_explicitly(none));
}

}  // namespace
}  // namespace tarnwick::edges::aws
