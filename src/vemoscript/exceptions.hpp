// The script action library's own errors.
#pragma once

#include <memory>
#include <string>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemoscript {

using vemocommon::Error;

VEMO_DECLARE_ERROR(VemoScriptError, Error);
VEMO_DECLARE_ERROR(OperatingSystemUnsupportedError, VemoScriptError);

class Process;

// A process run that failed; names the Process whose last attempt it describes. The Process
// keeps its own error, so the error only refers to it (no cycle): process() is null once the
// Process is gone.
class ProcessError : public VemoScriptError {
 public:
  ProcessError(std::string message, std::weak_ptr<Process> process)
      : VemoScriptError(std::move(message)), process_(std::move(process)) {}
  const char* class_name() const noexcept override { return "ProcessError"; }
  std::shared_ptr<Process> process() const { return process_.lock(); }

 private:
  std::weak_ptr<Process> process_;
};

}  // namespace vemoscript
