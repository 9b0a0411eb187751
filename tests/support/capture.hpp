// A handler that keeps what it receives (records with their message, and formatted lines), and
// a logger of its own per test.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/logging/logging.hpp"

namespace support {

class CaptureHandler : public vemocommon::logging::Handler {
 public:
  explicit CaptureHandler(int level = 0) : Handler(level) {}
  void emit(vemocommon::logging::LogRecord& record) override;
  std::string type_name() const override;
  std::size_t count(int level) const;
  // Whether a kept line holds `text`.
  bool logged(std::string_view text) const;
  std::vector<std::string> lines;
  std::vector<vemocommon::logging::LogRecord> records;
};

// A logger of its own per test, with a capture handler and propagation off so that the
// process's standard-error handler stays quiet.
struct IsolatedLogger {
  explicit IsolatedLogger(const std::string& name, int level = vemocommon::logging::SECRET);
  ~IsolatedLogger();
  vemocommon::logging::VEMOLogger& logger;
  std::shared_ptr<CaptureHandler> capture;
};

}  // namespace support
