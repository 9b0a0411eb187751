#include "vemocommon/objects/object_log.hpp"

#include "vemocommon/logging/logger.hpp"

namespace vemocommon::objects::detail {

namespace {
void emit(int level, std::string_view tmpl, List args,
          const vemocommon::utils::source_location& where, std::exception_ptr exc) {
  auto& logger = logging::get_logger("vemocommon.general");
  if (!logger.is_enabled_for(level)) return;
  logger.make_record_and_handle(level, tmpl, std::move(args), where, std::move(exc));
}
}  // namespace

void log_error(std::string_view tmpl, List args, vemocommon::utils::source_location where) {
  emit(logging::ERROR, tmpl, std::move(args), where, nullptr);
}
void log_exception(std::string_view tmpl, List args, vemocommon::utils::source_location where) {
  emit(logging::ERROR, tmpl, std::move(args), where, std::current_exception());
}
void log_warning(std::string_view tmpl, List args, vemocommon::utils::source_location where) {
  emit(logging::WARNING, tmpl, std::move(args), where, nullptr);
}
void log_trace(std::string_view tmpl, List args, vemocommon::utils::source_location where) {
  emit(logging::TRACE, tmpl, std::move(args), where, nullptr);
}

}  // namespace vemocommon::objects::detail
