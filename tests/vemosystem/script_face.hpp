// The boot and deployment library's face scripts (python/ beside these tests).
#pragma once

#include "support/script_face.hpp"

namespace script_face {

inline vemocommon::system::CompletedProcess run(
    const std::string& script, const std::filesystem::path& work,
    const std::vector<std::pair<std::string, std::string>>& env = {}) {
  return support::run_face_script("vemosystem", script, work, env);
}

}  // namespace script_face
