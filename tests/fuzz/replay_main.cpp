// The replay program: `fuzz_replay <target> <dir|file>...` runs every input file through the
// named target's entry point, in name order, and prints each before it runs (a crash then names
// its input). A target that is not registered, or no input at all, is a failure: a replay test
// that ran nothing would pass without checking anything.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace fs = std::filesystem;

namespace {

std::map<std::string, vemo_fuzz::Entry>& targets() {
  static std::map<std::string, vemo_fuzz::Entry> table;
  return table;
}

}  // namespace

bool vemo_fuzz::register_target(const char* name, Entry entry) {
  return targets().emplace(name, entry).second;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TARGET DIR_OR_FILE...\n", argv[0]);
    return 2;
  }
  const auto found = targets().find(argv[1]);
  if (found == targets().end()) {
    std::fprintf(stderr, "fuzz_replay: no target '%s'\n", argv[1]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    const fs::path given(argv[i]);
    if (fs::is_directory(given)) {
      for (const auto& entry : fs::directory_iterator(given))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else if (fs::is_regular_file(given)) {
      inputs.push_back(given);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz_replay: no input for '%s'\n", argv[1]);
    return 2;
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    found->second(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu inputs replayed through %s\n", inputs.size(), argv[1]);
  return 0;
}
