// Some state is set once per process: a class's first log line, the installed process-creation
// wrapper. A claim about that first time needs a process of its own, so the test runs itself
// again as the only test of a new process of this test program:
//
//   TEST(Suite, FirstTimeClaim) {
//     if (!support::in_fresh_process()) return support::expect_passes_in_fresh_process();
//     ...  // the claims, made in a process where nothing ran before
//   }
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace support {

inline constexpr const char* kFreshProcessVariable = "VEMO_TEST_FRESH_PROCESS";

bool in_fresh_process();

// Runs the current test alone in a new process of this program; a failure there fails here,
// with the new process's output.
void expect_passes_in_fresh_process();

}  // namespace support
