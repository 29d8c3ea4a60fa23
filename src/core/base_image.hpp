// The managed base an image build starts from.
#pragma once

#include <string>

namespace tarnwick::core {

struct BaseImage {
  std::string name;
  std::string docker_ref;
  // Empty when the image declares no working directory.
  std::string working_dir;

  // "al2023-1": Amazon Linux 2023 minimal from the public ECR gallery.
  static BaseImage default_al2023();

  friend bool operator==(const BaseImage&, const BaseImage&) = default;
};

}  // namespace tarnwick::core
