// The management library's Python face as scripts use it.
#include <gtest/gtest.h>

#include "support/script_face.hpp"
#include "support/temp_dir.hpp"

namespace {

class VemoPythonFace : public testing::TestWithParam<const char*> {};

TEST_P(VemoPythonFace, ScriptPasses) {
  support::TempDir work("vemo_face");
  const auto done = support::run_face_script("VEMO", GetParam(), work.path());
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_NE(done.out.find(" face ok\n"), std::string::npos) << done.out << done.err;
}

INSTANTIATE_TEST_SUITE_P(Modules, VemoPythonFace,
                         testing::Values("vemo_face.py", "object_face.py", "logger_face.py",
                                         "exec_face.py", "util_face.py", "disk_face.py",
                                         "file_face.py", "repository_face.py", "drivers_face.py",
                                         "windows_face.py", "dhcp_face.py", "archive_face.py",
                                         "product_face.py", "ui_face.py", "darwin_face.py",
                                         "docs_face.py", "subject_face.py", "backend_face.py",
                                         "filebackend_face.py", "manager_face.py", "sqlite_face.py",
                                         "remote_face.py", "extender_face.py", "backup_face.py"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('_'));
                         });

}  // namespace
