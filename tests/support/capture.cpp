#include "support/capture.hpp"

namespace support {

void CaptureHandler::emit(vemocommon::logging::LogRecord& record) {
  lines.push_back(format(record));
  records.push_back(record);
}

std::string CaptureHandler::type_name() const { return "CaptureHandler"; }

std::size_t CaptureHandler::count(int level) const {
  std::size_t n = 0;
  for (const auto& r : records) n += r.levelno == level ? 1 : 0;
  return n;
}

bool CaptureHandler::logged(std::string_view text) const {
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

IsolatedLogger::IsolatedLogger(const std::string& name, int level)
    : logger(vemocommon::logging::get_logger(name)), capture(std::make_shared<CaptureHandler>()) {
  logger.set_level(level);
  logger.set_propagate(false);
  logger.add_handler(capture);
}

IsolatedLogger::~IsolatedLogger() { logger.remove_handler(capture); }

}  // namespace support
