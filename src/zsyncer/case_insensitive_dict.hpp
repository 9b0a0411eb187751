// The header map of the HTTP patcher (request, response and part headers).
#pragma once

#include <string>

#include "vemocommon/types/case_insensitive_map.hpp"

namespace zsyncer {

using CaseInsensitiveDict = vemocommon::types::CaseInsensitiveMap<std::string>;

}  // namespace zsyncer
