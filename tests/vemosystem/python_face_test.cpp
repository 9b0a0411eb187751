// The library's Python face as scripts use it: each script (python/) drives one module against
// files it makes itself and checks the results with independent readers (python3-hivex,
// sfdisk, blkid, its own byte layouts).
#include <gtest/gtest.h>

#include "script_face.hpp"
#include "support/temp_dir.hpp"

namespace {

class PythonFace : public testing::TestWithParam<const char*> {};

TEST_P(PythonFace, ScriptPasses) {
  support::TempDir work("system_face");
  const auto done = script_face::run(GetParam(), work.path());
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_NE(done.out.find(" face ok\n"), std::string::npos) << done.out << done.err;
}

INSTANTIATE_TEST_SUITE_P(Modules, PythonFace,
                         testing::Values("bcd_face.py", "efi_face.py", "storage_face.py",
                                         "inffile_face.py"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('_'));
                         });

}  // namespace
