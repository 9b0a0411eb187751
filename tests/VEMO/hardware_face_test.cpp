// The hardware inventory's Python face, with the hardware listers replaced by recorded outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fake_tools.hpp"
#include "support/files.hpp"
#include "support/script_face.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(HardwarePythonFace, ScriptPasses) {
  const std::string data = std::string(VEMO_SOURCE_DIR) + "/tests/VEMO/data/hardware";
  support::FakeTools tools;
  for (const auto& [tool, file] : {std::pair<const char*, const char*>{"lshw", "lshw.xml"},
                                   {"lspci", "lspci.txt"},
                                   {"lsusb", "lsusb.txt"},
                                   {"dmidecode", "dmidecode.txt"}})
    tools.add(tool, {support::read_file(data + "/vm1/" + file)});
  support::TempDir work("hardware_face");
  const auto done =
      support::run_face_script("VEMO", "hardware_face.py", work.path(), {{"HW_DATA", data}});
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("hardware face ok\n"), std::string::npos) << done.out << done.err;
}

}  // namespace
