// What a thread or an asynchronous task carries with it: the logging context today. A coroutine
// keeps its own copy across every suspension, whichever thread resumes it: the event-loop kit
// (asio_loop.hpp) swaps the whole set in around each resumption. The logging context is a plain
// map here so that this layer needs nothing from logging.
#pragma once

#include <memory>
#include <utility>

#include "vemocommon/types/value.hpp"

namespace vemocommon::utils {

struct TaskLocals {
  // Null stands for the shared empty default.
  std::shared_ptr<const Map> log_context;
};

// The set of the running thread, or of the task that runs on it right now.
TaskLocals& task_locals();

// Installs a set for a scope and puts back the thread's own afterwards (also by an error). The
// set as the scope leaves it is handed back through `out` so that a task keeps what it changed.
class TaskLocalsScope {
 public:
  explicit TaskLocalsScope(TaskLocals& slot) : slot_(slot), saved_(std::move(task_locals())) {
    task_locals() = slot_;
  }
  ~TaskLocalsScope() {
    slot_ = std::move(task_locals());
    task_locals() = std::move(saved_);
  }
  TaskLocalsScope(const TaskLocalsScope&) = delete;
  TaskLocalsScope& operator=(const TaskLocalsScope&) = delete;

 private:
  TaskLocals& slot_;
  TaskLocals saved_;
};

}  // namespace vemocommon::utils
