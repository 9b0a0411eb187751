// The depot layer's and the server tasks' Python face, run as a user's script.
#include <gtest/gtest.h>

#include "support/script_face.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(DepotPythonFace, ScriptPasses) {
  support::TempDir work("depot_face");
  const auto done = support::run_face_script("VEMO", "depot_face.py", work.path());
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("depot face ok\n"), std::string::npos) << done.out << done.err;
}

}  // namespace
