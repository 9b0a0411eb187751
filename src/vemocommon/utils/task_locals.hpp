// What a thread or an asynchronous task carries with it: the logging context today. A coroutine
// keeps its own set across every suspension, whichever thread resumes it: the event-loop kit
// (asio_loop.hpp) points the thread at the task's set around each resumption. The logging context
// is a plain map here so that this layer needs nothing from logging.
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

// Makes `slot` the set of the running thread for a scope and puts back the one before afterwards
// (also by an error). What the code in the scope changes lands in `slot` itself at once, never by
// a copy taken back on the way out: a task's next step may already be running on another thread
// before this scope has ended.
class TaskLocalsScope {
 public:
  explicit TaskLocalsScope(TaskLocals& slot);
  ~TaskLocalsScope();
  TaskLocalsScope(const TaskLocalsScope&) = delete;
  TaskLocalsScope& operator=(const TaskLocalsScope&) = delete;

 private:
  TaskLocals* previous_;
};

}  // namespace vemocommon::utils
