// Probe subcommands of the platform helpers: file locks between processes, compression, the
// network facts and the system-wide configuration file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/file_lock.hpp"
#include "vemocommon/utils/compression.hpp"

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

std::string read_stdin() {
  std::ostringstream ss;
  ss << std::cin.rdbuf();
  return ss.str();
}

// Binary output owns stdout: errors go to stderr, in the probe's one-line form.
void binary_error(const std::exception& e) {
  std::cerr << '!' << error_class_name(e) << ": " << e.what() << '\n';
}

std::string format_name(const std::string& arg) { return arg == "zlib" ? "deflate" : arg; }

// compress <lz4|gzip|zlib> [--level N] [--independent]: stdin to stdout.
int compress_command(const probe::Args& args) {
  if (args.empty()) {
    std::cerr << "usage: compress <lz4|gzip|zlib> [--level N] [--independent]\n";
    return 2;
  }
  int level = 0;
  bool linked = true;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--level" && i + 1 < args.size())
      level = std::stoi(args[++i]);
    else if (args[i] == "--independent")
      linked = false;
  }
  try {
    std::string out = utils::compress_data(read_stdin(), format_name(args[0]), level, linked);
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  } catch (const std::exception& e) {
    binary_error(e);
    return 1;
  }
  return 0;
}

int decompress_command(const probe::Args& args) {
  if (args.empty()) {
    std::cerr << "usage: decompress <lz4|gzip|zlib>\n";
    return 2;
  }
  try {
    std::string out = utils::decompress_data(read_stdin(), format_name(args[0]));
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  } catch (const std::exception& e) {
    binary_error(e);
    return 1;
  }
  return 0;
}

probe::Registrar compress_reg{"compress", "compress <lz4|gzip|zlib> [--level N] [--independent]",
                              compress_command};
probe::Registrar decompress_reg{"decompress", "decompress <lz4|gzip|zlib>", decompress_command};

}  // namespace
