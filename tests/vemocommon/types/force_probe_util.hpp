// Runs vemo-probe subcommands over lines of input, as a reviewer would from the shell.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace force_test {

inline std::filesystem::path scratch_dir(const std::string& name) {
  auto dir =
      std::filesystem::temp_directory_path() / ("vemo_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Feeds `input` (one item per line) to `vemo-probe <args>` with TZ=UTC; returns stdout lines.
inline std::vector<std::string> run_probe(const std::string& args,
                                          const std::vector<std::string>& input) {
  const auto dir = scratch_dir("probe");
  const auto in = dir / "in.txt", out = dir / "out.txt";
  {
    std::ofstream f(in, std::ios::binary);
    for (const auto& l : input) f << l << '\n';
  }
  const std::string cmd = "TZ=UTC " + std::string(VEMO_BINARY_DIR) + "/bin/vemo-probe " + args +
                          " < " + in.string() + " > " + out.string();
  if (std::system(cmd.c_str()) != 0) return {"<probe failed: " + cmd + ">"};
  auto lines = read_lines(out);
  std::filesystem::remove_all(dir);
  return lines;
}

}  // namespace force_test
