// Test helpers of the agent: a capture of the log records a logger receives, a private
// temporary directory and files in it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/record.hpp"
#include "vemocommon/system/utilities.hpp"

namespace agenttest {

class Capture : public vemocommon::logging::Handler {
 public:
  // A level of its own: the logging configuration sets the root level to the lowest level of
  // the root's handlers, so the capture keeps everything flowing while agents reconfigure.
  Capture() : Handler(vemocommon::logging::SECRET) {}
  void emit(vemocommon::logging::LogRecord& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({record.levelno, record.get_message()});
  }
  std::string type_name() const override { return "Capture"; }
  std::vector<std::pair<int, std::string>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // How many messages start with the text (at the level, when one is given).
  int count(const std::string& prefix, int level = 0) const {
    int n = 0;
    for (const auto& [l, m] : lines())
      if (m.rfind(prefix, 0) == 0 && (level == 0 || l == level)) ++n;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

// Captures everything a logger (default: the root) receives while it lives.
struct LogCapture {
  explicit LogCapture(const std::string& name = {})
      : logger(vemocommon::logging::get_logger(name)),
        capture(std::make_shared<Capture>()),
        previous_level(logger.level()) {
    logger.set_level(vemocommon::logging::SECRET);
    logger.add_handler(capture);
  }
  ~LogCapture() {
    logger.remove_handler(capture);
    logger.set_level(previous_level);
  }
  vemocommon::logging::VEMOLogger& logger;
  std::shared_ptr<Capture> capture;
  int previous_level;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace agenttest
