// Probe subcommands of the platform helpers: file locks between processes, compression, the
// network facts and the system-wide configuration file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/file_lock.hpp"

namespace {

using namespace vemocommon;

// lock <file> <shared|exclusive> <timeout> [lockf]: prints "locked" once the lock is held, keeps
// it until stdin ends, then prints "released". A time-out prints the error line, exit code 1.
int lock_command(const probe::Args& args) {
  if (args.size() < 3) {
    std::cerr << "usage: lock <file> <shared|exclusive> <timeout> [flock|lockf]\n";
    return 2;
  }
  int fd = ::open(args[0].c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(args[0].c_str());
    return 2;
  }
  system::LockOptions options;
  options.exclusive = args[1] == "exclusive";
  options.timeout = std::stod(args[2]);
  if (args.size() > 3) options.lock_method = args[3];
  try {
    system::FileLock lock(fd, options);
    std::cout << "locked" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    probe::print_error(e);
    ::close(fd);
    return 1;
  }
  std::cout << "released" << std::endl;
  ::close(fd);
  return 0;
}

probe::Registrar lock_reg{"lock", "lock <file> <shared|exclusive> <timeout> [flock|lockf]",
                          lock_command};

}  // namespace
