/*
 * Gives WorkspaceError a quoted debug form and a conversion to an invalid-argument error that
 * carries that text as its source. By default, Workspace::off_loop runs the work inline.
 */
#include <memory>

#include "app/ports/workspace.hpp"
#include "core/text.hpp"

namespace tarnwick::app {

std::string WorkspaceError::debug() const { return "WorkspaceError(" + core::quoted(message_) + ")"; }

boost::asio::awaitable<void> Workspace::off_loop(std::move_only_function<void()> work) const {
  work();
  co_return;
}

core::Error WorkspaceError::to_error() const {
  return core::Error::invalid_arg(message_).with_source(core::text_source(message_, debug()));
}

}  // namespace tarnwick::app
