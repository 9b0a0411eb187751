// The management library's Python face as scripts use it.
#include <gtest/gtest.h>

#include "support/script_face.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(VemoPythonFace, ScriptPasses) {
  support::TempDir work("vemo_face");
  const auto done = support::run_face_script("VEMO", "vemo_face.py", work.path());
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("vemo face ok\n"), std::string::npos) << done.out << done.err;
}

}  // namespace
