// The server daemon's effective configuration, asked of the program `vemoconfd get-config`
// (one JSON object on its standard output). Values of secret-looking attributes are registered
// with the log's secret filter, whether the caller asked for them or not.
#pragma once

#include <optional>

#include "vemocommon/types/value.hpp"

namespace vemocommon::server {

// The daemon's values for the template's keys (all keys without a template). With ignore_error
// a failure is logged and the result reached so far (at least the template) is returned.
Map get_vemoconfd_config(const std::optional<Map>& templ = std::nullopt, bool ignore_error = true);

// Forgets the remembered answer (tests).
void clear_vemoconfd_config_cache();

}  // namespace vemocommon::server
