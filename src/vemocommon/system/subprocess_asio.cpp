#include "vemocommon/system/subprocess_asio.hpp"

#include "vemocommon/utils/asio_loop.hpp"

namespace vemocommon::system {

boost::asio::awaitable<int> async_wait(Popen& process) {
  if (auto code = process.poll()) co_return *code;
  if (process.exit_fd() < 0)
    throw NotImplementedError("Awaiting a process needs process descriptors (Linux 5.4 or later)");
  co_await utils::wait_readable(process.exit_fd());
  co_return process.wait();
}

}  // namespace vemocommon::system
