#include "support/fresh_process.hpp"

#include "vemocommon/utils/environment.hpp"

namespace support {

bool in_fresh_process() {
  return vemocommon::utils::get_env(kFreshProcessVariable).value_or("") == "1";
}

void expect_passes_in_fresh_process() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  TempDir dir("fresh");
  std::string marker = kFreshProcessVariable;
  marker += "=1";
  const auto r = run({"/proc/self/exe", "--gtest_filter=" + name}, dir.path(), "", {marker});
  EXPECT_EQ(r.status, 0) << name << " in a process of its own:\n" << r.out << r.err;
}

}  // namespace support
