// The shared AWS config and credentials files, read into profiles.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "edges/aws/environment.hpp"

namespace tarnwick::edges::aws {

using ProfileValues = std::map<std::string, std::string>;

struct ProfileFiles {
  // Where the files were looked for (empty when no home directory is known and no variable
  // names the file); shown in messages so the user knows which file was read.
  std::string config_path;
  std::string credentials_path;
  // Profiles of the config file: "[default]", "[profile NAME]" (and "[profile default]").
  std::map<std::string, ProfileValues> config;
  // Profiles of the credentials file: every section, named as written.
  std::map<std::string, ProfileValues> credentials;
  // "[sso-session NAME]" sections of the config file.
  std::map<std::string, ProfileValues> sso_sessions;

  bool has_profile(const std::string& name) const {
    return config.contains(name) || credentials.contains(name);
  }
  // The profile as the tools see it: the config file's keys, overridden key by key by the
  // credentials file's.
  ProfileValues merged(const std::string& name) const;
  // One key of the merged profile.
  std::optional<std::string> get(const std::string& name, const std::string& key) const;
};

// The config file's path: AWS_CONFIG_FILE, else ~/.aws/config.
std::string config_file_path(const EnvLookup& env);
// The credentials file's path: AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials.
std::string credentials_file_path(const EnvLookup& env);

// The profile the user selected: AWS_PROFILE when set and not empty, else "default".
std::string selected_profile(const EnvLookup& env);
// True when AWS_PROFILE names the profile (a missing profile is then an error).
bool profile_named_explicitly(const EnvLookup& env);

// Parses the config file's text into `files` (profiles and sso-session sections).
core::Result<void> add_config_text(ProfileFiles& files, std::string_view text);
// Parses the credentials file's text into `files`.
core::Result<void> add_credentials_text(ProfileFiles& files, std::string_view text);

// Reads both files. A file that does not exist counts as empty; one that cannot be read
// or parsed is a Credentials error naming the file, the line and the variable that moves it.
core::Result<ProfileFiles> load_profile_files(const EnvLookup& env);

// The config file's section name turned into a profile name: "default" and "profile NAME"
// (the name may be quoted) are profiles; other sections are not.
std::optional<std::string> config_section_profile(std::string_view section);

}  // namespace tarnwick::edges::aws
