#include "vemocommon/utils/task_locals.hpp"

namespace vemocommon::utils {

TaskLocals& task_locals() {
  thread_local TaskLocals locals;
  return locals;
}

}  // namespace vemocommon::utils
