#include "vemocommon/utils/build_info.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// The version the project() line of the top CMakeLists.txt declares.
std::string declared_version() {
  std::ifstream in(std::string(VEMO_SOURCE_DIR) + "/CMakeLists.txt");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const auto at = all.find("project(vemo VERSION ");
  if (at == std::string::npos) return "<no project line>";
  const auto from = at + std::string("project(vemo VERSION ").size();
  return all.substr(from, all.find_first_of(" )", from) - from);
}

TEST(BuildInfo, VersionIsTheOneTheProjectDeclares) {
  EXPECT_EQ(std::string(vemocommon::utils::vemo_version()), declared_version());
}

}  // namespace
