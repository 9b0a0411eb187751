// The service client's view of the HTTP session (http_session.hpp), under the names its
// files have always used.
#pragma once

#include "vemocommon/client/http_session.hpp"

namespace vemocommon::client::detail {

using client::HttpRequest;
using client::HttpSession;
using client::TransportError;

}  // namespace vemocommon::client::detail
