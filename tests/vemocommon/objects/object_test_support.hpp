// Shared fixtures of the object model tests: a fixed clock, a seeded random source and a
// handler that keeps the log records of "vemocommon.general".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/objects/serialization.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/random.hpp"

namespace vemocommon::objects::testing {

using support::CaptureHandler;

// 2024-01-02 03:04:05 UTC, seeded random source, records of the object model's logger kept.
class ObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_unique<utils::ScopedClock>(std::make_shared<utils::ManualClock>(
        utils::Clock::WallTime(std::chrono::seconds(1704164645))));
    utils::set_random_seed(42);
    log_ = std::make_shared<CaptureHandler>();
    auto& logger = logging::get_logger("vemocommon.general");
    previous_level_ = logger.level();
    logger.set_level(logging::TRACE);
    logger.add_handler(log_);
    AuditHardware::setHardwareConfig(Value(List{}));
    AuditHardwareOnHost::setHardwareConfig(Value(List{}));
  }
  void TearDown() override {
    auto& logger = logging::get_logger("vemocommon.general");
    logger.remove_handler(log_);
    logger.set_level(previous_level_);
    utils::set_random_seed(std::nullopt);
    clock_.reset();
    copy_from_hash = false;
    AuditHardware::setHardwareConfig(Value(List{}));
    AuditHardwareOnHost::setHardwareConfig(Value(List{}));
  }
  static BaseObject make(const std::string& cls, const List& positional, const Map& named = {}) {
    return BaseObject::construct(get_object_type(cls), positional, named);
  }
  std::shared_ptr<CaptureHandler> log_;
  int previous_level_ = 0;
  std::unique_ptr<utils::ScopedClock> clock_;
};

inline const char* kNow = "2024-01-02 03:04:05";

}  // namespace vemocommon::objects::testing
