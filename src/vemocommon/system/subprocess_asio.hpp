// Children of the spawn facility under an event loop. Heavy (Boost.Asio): include it only where a
// loop runs. The pipe ends go to the loop through Popen::release_*() and a utils::LoopDescriptor
// (utils/asio_loop.hpp); the end of the child is awaited here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "vemocommon/system/subprocess.hpp"

namespace vemocommon::system {

// Completes with the child's exit code (minus the number of the signal that ended it) once it
// has ended. The loop watches the process descriptor: nothing polls. Raises as Popen::wait does
// when the status cannot be collected. The Popen must outlive the wait.
boost::asio::awaitable<int> async_wait(Popen& process);

}  // namespace vemocommon::system
