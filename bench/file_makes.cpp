// New products made through the File store as a whole process of its own, for
// compare_file_makes.sh: COUNT products named PREFIX0, PREFIX1, ..., each a new control file,
// inserted by THREADS threads that share one backend as the workers of a server do. Prints how
// many were made; any refused insert is named on standard error and fails the process.
// Usage: file_makes BASE_DIR KEY_FILE PREFIX COUNT THREADS
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VEMO/Backend/File/file_backend.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: file_makes BASE_DIR KEY_FILE PREFIX COUNT THREADS\n";
    return 2;
  }
  using vemocommon::Map;
  using vemocommon::Value;
  const std::string prefix = argv[3];
  const int count = std::stoi(argv[4]);
  const int threads = std::stoi(argv[5]);
  VEMO::Backend::BackendArgs args;
  args.options = Map{{"baseDir", Value(argv[1])},
                     {"hostKeyFile", Value(argv[2])},
                     {"fileUserName", Value(::getpwuid(::geteuid())->pw_name)},
                     {"fileGroupName", Value(::getgrgid(::getegid())->gr_name)}};
  VEMO::Backend::FileBackend backend(args);
  std::atomic<int> made{0};
  std::mutex report;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = t; i < count; i += threads) {
        const Value product(Map{{"type", Value("LocalbootProduct")},
                                {"id", Value(prefix + std::to_string(i))},
                                {"productVersion", Value("1.0")},
                                {"packageVersion", Value("1")},
                                {"name", Value("bench product " + std::to_string(i))}});
        try {
          backend.call("product_insertObject", {VEMO::Backend::Node(product)});
          ++made;
        } catch (const std::exception& e) {
          const std::lock_guard guard(report);
          std::cerr << prefix << i << ": " << e.what() << "\n";
        }
      }
    });
  for (auto& w : workers) w.join();
  std::cout << "made " << made << "\n";
  return made == count ? 0 : 1;
}
