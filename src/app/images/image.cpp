/*
 * Gives an image's log group: the recorded one, else one from its name.
 */
#include "app/images/image.hpp"

namespace tarnwick::app {

std::string Image::log_group_name() const {
  if (build_log_group) return *build_log_group;
  return "/aws/rodeve-zodoviza/" + name;
}

}  // namespace tarnwick::app
