// The process's fork count, as the runtime's objects record it when they are made.
#pragma once

#include "core/fork_generation.hpp"

namespace tarnwick::edges {

using core::fork_generation;

}  // namespace tarnwick::edges
