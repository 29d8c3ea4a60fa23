// Whether std::expected (and so core::Result) is usable in this translation unit.
// g++ 12 has it; the clang 14 that builds the fuzz target sees an empty <expected> with
// libstdc++ 12. Record headers declare their Result-returning reads only when it is usable,
// so the same headers serve the fuzz target with the plain decoders.
#pragma once

#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
#define TARNWICK_HAS_EXPECTED 1
#include "core/error.hpp"
#else
#define TARNWICK_HAS_EXPECTED 0
#endif
