// Facts fixed when the project is built. They live in one generated source, so a new version
// number recompiles that source alone.
#pragma once

namespace vemocommon::utils {

// The project's version, e.g. "0.1.0".
const char* vemo_version();

}  // namespace vemocommon::utils
