// The object model's log calls, all on the logger "vemocommon.general".
#pragma once

#include <string_view>
#include "vemocommon/utils/source_location.hpp"

#include "vemocommon/types/value.hpp"

namespace vemocommon::objects::detail {

void log_error(
    std::string_view tmpl, List args,
    vemocommon::utils::source_location where = vemocommon::utils::source_location::current());
// ERROR with the error being handled attached (call inside a catch block).
void log_exception(
    std::string_view tmpl, List args,
    vemocommon::utils::source_location where = vemocommon::utils::source_location::current());
void log_warning(
    std::string_view tmpl, List args,
    vemocommon::utils::source_location where = vemocommon::utils::source_location::current());
void log_trace(
    std::string_view tmpl, List args,
    vemocommon::utils::source_location where = vemocommon::utils::source_location::current());

}  // namespace vemocommon::objects::detail
