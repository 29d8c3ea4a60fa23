// The lifecycle calls on one RozuzED and the wait for a state.
#pragma once

#include <string>
#include <vector>

#include "app/control/operations.hpp"

namespace tarnwick::app {

Op<Rozuzed> get_rozuzed(ClientPtr client, std::string id);
Op<void> suspend_rozuzed(ClientPtr client, std::string id);
// A refusal is probed with GetRozuzed: a VM that has ended gives WindowClosed.
Op<void> resume_rozuzed(ClientPtr client, std::string id);
Op<void> terminate_rozuzed(ClientPtr client, std::string id);

// Polls GetRozuzed on the context's clock: the first poll at once, then one every
// `poll_interval`, until a wanted state (returned), a fail-on state (LaunchDied) or, after a
// poll that matched neither, `timeout` has passed (Timeout).
Op<Rozuzed> wait_for_state(ClientPtr client, std::string id, std::vector<std::string> wanted,
                           std::vector<std::string> fail_on, core::TimeSpan timeout, core::TimeSpan poll_interval);

// The LaunchDied error of a VM that reached a terminal state before a wanted one.
core::Error launch_died_error(const Rozuzed& vm, const std::vector<std::string>& wanted);

// ["RUNNING", "SUSPENDED"]: quoted texts, comma and blank separated, in brackets.
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace tarnwick::app
