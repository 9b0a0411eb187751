// The management library's errors of its own; every other error is the common library's
// (vemocommon/exceptions), published under the same names.
#pragma once

#include "vemocommon/exceptions/exceptions.hpp"

namespace VEMO {

using vemocommon::Error;
using vemocommon::RuntimeError;
using vemocommon::ValueError;

// A command that is not on the search path.
VEMO_DECLARE_ERROR(CommandNotFoundException, RuntimeError);

// The text cipher's errors: value errors, so callers that check values catch them too.
VEMO_DECLARE_ERROR(CryptoError, ValueError);
VEMO_DECLARE_ERROR(BlowfishError, CryptoError);

// An invalid pool size, or a job for a pool that is not running.
VEMO_DECLARE_ERROR(ThreadPoolException, Error);

}  // namespace VEMO
