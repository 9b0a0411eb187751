// The management library's one error of its own; every other error is the common library's
// (vemocommon/exceptions), published under the same names.
#pragma once

#include "vemocommon/exceptions/exceptions.hpp"

namespace VEMO {

using vemocommon::RuntimeError;

// A command that is not on the search path.
VEMO_DECLARE_ERROR(CommandNotFoundException, RuntimeError);

}  // namespace VEMO
