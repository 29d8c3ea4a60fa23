// The file system as an image ensure's local inputs, its blocking work on the shared
// runtime's blocking pool.
#pragma once

#include <memory>

#include "app/ports/build_inputs.hpp"

namespace tarnwick::edges::files {

class FsBuildInputs final : public app::BuildInputs {
 public:
  core::Result<app::BuildContext> collect_context(const std::string& dir) const override;
  core::Result<std::optional<app::ProjectFiles>> detect_project(const std::optional<std::string>& dir) const override;
  boost::asio::awaitable<void> off_loop(std::move_only_function<void()> work) const override;
};

// The one shared instance.
std::shared_ptr<const app::BuildInputs> local_build_inputs();

}  // namespace tarnwick::edges::files
