/*
 * Supplies the default base image's name and image reference.
 */
#include "core/base_image.hpp"

namespace tarnwick::core {

BaseImage BaseImage::default_al2023() {
  return BaseImage{"al2023-1", "public.ecr.aws/amazonlinux/amazonlinux:2023-minimal", ""};
}

}  // namespace tarnwick::core
