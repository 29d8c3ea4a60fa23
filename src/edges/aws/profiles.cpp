/*
 * Reads the shared AWS config and credentials files into a ProfileFiles and answers lookups on the
 * profiles they hold. load_profile_files works out both paths from the environment and reads each
 * one with read_optional_file, where a missing or non-regular file counts as no text. It then
 * hands the text to add_config_text or add_credentials_text, which parse it as INI and store each
 * section's keys under a profile name. Config sections become profiles only through
 * config_section_profile, which uses shell_words to split quoted "profile NAME" headers. merged
 * and get both let credentials keys override config keys, and every read or parse failure becomes
 * a Credentials error naming the file and its environment variable.
 */
#include "edges/aws/profiles.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "edges/aws/ini.hpp"
#include "edges/system/read_file.hpp"

namespace tarnwick::edges::aws {
namespace {

using core::Error;
using core::ErrorKind;

// Splits a section name into words the way a POSIX shell would: blanks separate, quotes
// group, a backslash escapes outside single quotes. Nothing when a quote is left open.
std::optional<std::vector<std::string>> shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Blanks only close a word that was started, so runs of blanks yield no empty words.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else if (c == '\'') {
      // Setting in_word before reading the quoted text means an empty pair '' still yields one
      // empty word; single quotes take everything literally up to the next quote.
      in_word = true;
      auto close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      cur.append(s.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      in_word = true;
      ++i;
      for (;; ++i) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') break;
        // Inside double quotes a backslash escapes only ", \, $ and `; before any other character
        // both the backslash and that character are kept, so "a\nb" stays four characters.
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\' || s[i + 1] == '$' || s[i + 1] == '`')) ++i;
        cur.push_back(s[i]);
      }
    } else if (c == '\\') {
      in_word = true;
      // A lone trailing backslash has nothing to escape, so the whole name is rejected.
      if (i + 1 >= s.size()) return std::nullopt;
      cur.push_back(s[++i]);
    } else {
      in_word = true;
      cur.push_back(c);
    }
  }
  // Example: profile "my dev" gives the two words profile and my dev.
  if (in_word) words.push_back(std::move(cur));
  return words;
}

Error file_error(std::string_view what, std::string_view path, std::string_view variable, std::string detail) {
  return Error::make(ErrorKind::Credentials,
                     fmt::format("could not read the AWS {} file {}: {}. Fix the file, or point {} at another one.",
                                 what, path, detail, variable));
}

core::Result<IniFile> parse_file_text(std::string_view text, std::string_view what, std::string_view path,
                                      std::string_view variable) {
  auto parsed = parse_ini(text);
  if (!parsed) {
    // The INI parser's line number and problem become the detail, so the message points at the bad
    // line.
    return core::fail(file_error(what, path, variable,
                                 fmt::format("line {}: {}", parsed.error().line, parsed.error().problem)));
  }
  return std::move(*parsed);
}

// The text of a file, or nothing when it does not exist (or is not a regular file, as
// /dev/null is when the files are switched off).
core::Result<std::optional<std::string>> read_optional_file(std::string_view what, const std::string& path,
                                                            std::string_view variable) {
  // An empty path, meaning no variable and no home directory, is treated as a file that is absent
  // rather than as an error.
  if (path.empty()) return std::optional<std::string>();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR covers a path whose parent is a regular file; like ENOENT it means there is nothing
    // to read.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return core::fail(file_error(what, path, variable, std::strerror(errno)));
  }
  // Directories also land here and read as absent.
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  auto read = read_file_bytes(path);
  if (!read) {
    // When the file opened but reading failed, no errno text is given; otherwise the open's errno
    // explains the failure.
    auto reason = read.error().opened ? std::string("the read failed") : std::string(std::strerror(read.error().error));
    return core::fail(file_error(what, path, variable, reason));
  }
  return std::optional<std::string>(std::move(*read));
}

}  // namespace

ProfileValues ProfileFiles::merged(const std::string& name) const {
  ProfileValues out;
  // Config keys are copied first and credentials keys overwrite them; with region us-east-1 in
  // config and eu-west-1 in credentials, the result holds eu-west-1.
  if (auto it = config.find(name); it != config.end()) out = it->second;
  if (auto it = credentials.find(name); it != credentials.end()) {
    for (const auto& [k, v] : it->second) out[k] = v;
  }
  return out;
}

// Same precedence as merged, credentials first, but without building the whole map.
std::optional<std::string> ProfileFiles::get(const std::string& name, const std::string& key) const {
  if (auto it = credentials.find(name); it != credentials.end()) {
    if (auto v = it->second.find(key); v != it->second.end()) return v->second;
  }
  if (auto it = config.find(name); it != config.end()) {
    if (auto v = it->second.find(key); v != it->second.end()) return v->second;
  }
  return std::nullopt;
}

std::string config_file_path(const EnvLookup& env) {
  // The variable's value goes through expand_home just as the default path does.
  if (auto v = non_empty(env, "AWS_CONFIG_FILE")) return expand_home(env, *v);
  // The home directory is only tested here; without one the path stays empty and the file reads as
  // absent.
  if (auto home = home_directory(env)) return expand_home(env, "~/.aws/config");
  return {};
}

std::string credentials_file_path(const EnvLookup& env) {
  if (auto v = non_empty(env, "AWS_SHARED_CREDENTIALS_FILE")) return expand_home(env, *v);
  if (auto home = home_directory(env)) return expand_home(env, "~/.aws/credentials");
  return {};
}

std::string selected_profile(const EnvLookup& env) {
  if (auto v = non_empty(env, "AWS_PROFILE")) return *v;
  return "default";
}

// Tells AWS_PROFILE=default apart from falling back to "default" because the variable is unset.
bool profile_named_explicitly(const EnvLookup& env) { return non_empty(env, "AWS_PROFILE").has_value(); }

std::optional<std::string> config_section_profile(std::string_view section) {
  if (section == "default") return std::string("default");
  // The prefix test is only a quick filter: "profilex a" splits to the word profilex and fails
  // below, and a bare "profile" gives one word and fails the size check.
  if (!section.starts_with("profile")) return std::nullopt;
  auto words = shell_words(section);
  if (!words || words->size() != 2 || (*words)[0] != "profile") return std::nullopt;
  return (*words)[1];
}

core::Result<void> add_config_text(ProfileFiles& files, std::string_view text) {
  auto ini = parse_file_text(text, "config", files.config_path, "AWS_CONFIG_FILE");
  if (!ini) return core::fail(ini.error());
  for (auto& section : ini->sections) {
    if (auto name = config_section_profile(section.name)) {
      // The map assignment replaces the whole set of keys, so an earlier section of the same name
      // is dropped rather than merged.
      files.config[*name] = std::move(section.values);  // a later section of the same profile wins
    } else if (section.name.starts_with("sso-session")) {
      auto words = shell_words(section.name);
      if (words && words->size() == 2 && (*words)[0] == "sso-session") {
        files.sso_sessions[(*words)[1]] = std::move(section.values);
      }
    }
  }
  return {};
}

core::Result<void> add_credentials_text(ProfileFiles& files, std::string_view text) {
  auto ini = parse_file_text(text, "credentials", files.credentials_path, "AWS_SHARED_CREDENTIALS_FILE");
  if (!ini) return core::fail(ini.error());
  // Credentials sections keep their names with no "profile " prefix handling, so "[profile x]"
  // here is stored under "profile x".
  for (auto& section : ini->sections) files.credentials[section.name] = std::move(section.values);
  return {};
}

core::Result<ProfileFiles> load_profile_files(const EnvLookup& env) {
  ProfileFiles files;
  files.config_path = config_file_path(env);
  files.credentials_path = credentials_file_path(env);
  // The config file is read and parsed first; if it fails, the credentials file is never opened.
  auto config = read_optional_file("config", files.config_path, "AWS_CONFIG_FILE");
  if (!config) return core::fail(config.error());
  // The outer Result succeeded; an empty inner optional means the file was absent and adds
  // nothing.
  if (*config) {
    if (auto r = add_config_text(files, **config); !r) return core::fail(r.error());
  }
  auto creds = read_optional_file("credentials", files.credentials_path, "AWS_SHARED_CREDENTIALS_FILE");
  if (!creds) return core::fail(creds.error());
  if (*creds) {
    if (auto r = add_credentials_text(files, **creds); !r) return core::fail(r.error());
  }
  return files;
}

}  // namespace tarnwick::edges::aws
