// What the agent maps for a short command. OpenSSL, libcurl, SQLite, libarchive, ICU and the
// other libraries bound on first call (cmake/LazyLibraries.cmake) are loaded by the first call
// of one of their functions, so `--version` and `--help` run on the C and C++ run-time and
// simdjson alone. A library linked the usual way again (a target naming the library instead of
// its vemo_lazy_ stubs) shows up here. The loader's own trace (LD_DEBUG=files) lists every object
// it maps, at start and by dlopen while the command runs.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

namespace sys = vemocommon::system;

// The run-time names in the loader's trace: "file=libc.so.6 [0];  needed by ...".
std::set<std::string> traced_libraries(const std::string& trace) {
  std::set<std::string> names;
  for (std::size_t at = trace.find("file="); at != std::string::npos;
       at = trace.find("file=", at + 5)) {
    const std::size_t start = at + 5;
    const std::size_t end = trace.find_first_of(" \n", start);
    std::string name = trace.substr(start, end - start);
    if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (!name.empty()) names.insert(name);
  }
  return names;
}

TEST(StartupLibraries, TraceReaderTakesEveryFileLine) {
  const std::string trace =
      "     12:\n     12:\tfile=libstdc++.so.6 [0];  needed by ./vemo-agent [0]\n"
      "     12:\tfile=libstdc++.so.6 [0];  generating link map\n"
      "     12:\tfile=/usr/lib/x86_64-linux-gnu/libcurl.so.4 [0];  dynamically loaded by x\n";
  EXPECT_EQ(traced_libraries(trace), (std::set<std::string>{"libstdc++.so.6", "libcurl.so.4"}));
}

TEST(StartupLibraries, ShortCommandsMapOnlyTheRunTime) {
  // By the name before ".so", whatever the version of each.
  const std::set<std::string> allowed = {"libstdc++", "libm",        "libgcc_s",
                                         "libc",      "libsimdjson", "ld-linux-x86-64"};
  auto env = vemocommon::utils::environment_snapshot();
  env["LD_DEBUG"] = "files";
  for (const std::string arg : {"--version", "--help"}) {
    sys::RunOptions options;
    options.input = "";
    options.timeout = 60;
    options.env = env;
    const auto done = sys::run({agenttest::AGENT, arg}, options);
    ASSERT_EQ(done.returncode, 0) << arg << "\n" << done.err;
    const auto mapped = traced_libraries(done.err);
    // The trace was read: the C++ run-time is always among them.
    ASSERT_TRUE(mapped.count("libstdc++.so.6")) << arg << "\n" << done.err;
    for (const auto& name : mapped)
      EXPECT_TRUE(allowed.count(name.substr(0, name.find(".so")))) << arg << " maps " << name;
  }
}

}  // namespace
