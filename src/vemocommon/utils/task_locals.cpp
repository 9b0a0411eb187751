#include "vemocommon/utils/task_locals.hpp"

namespace vemocommon::utils {

namespace {

thread_local TaskLocals* t_installed = nullptr;

}  // namespace

TaskLocals& task_locals() {
  thread_local TaskLocals own;
  return t_installed ? *t_installed : own;
}

TaskLocalsScope::TaskLocalsScope(TaskLocals& slot) : previous_(t_installed) { t_installed = &slot; }

TaskLocalsScope::~TaskLocalsScope() { t_installed = previous_; }

}  // namespace vemocommon::utils
