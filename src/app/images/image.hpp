// The client's record of one built or found image.
#pragma once

#include <optional>
#include <string>

#include "domain/rates.hpp"

namespace tarnwick::app {

struct Image {
  std::string identifier;  // the image ARN
  std::string name;
  std::string version;  // empty when a found image names no active version
  std::string state;    // as the service last spelled it
  domain::SizeClass size = domain::SizeClass::default_class();
  std::optional<std::string> build_log_group;
  std::optional<std::string> log_stream;  // the configured prefix plus its discriminator

  // The explicit log group of the build, else "/aws/rodeve-zodoviza/<name>".
  std::string log_group_name() const;
};

}  // namespace tarnwick::app
