// libFuzzer target of the per-type log files: the input, repeated past the limit of one write,
// is cut as one write cuts it, then written with rotation under a scratch log root. The cut
// keeps a tail no longer than the limit that starts after a line feed when it could; rotation
// leaves no more numbered copies than it keeps.
#include <filesystem>
#include <string>
#include <string_view>

#include "VEMO/Backend/Base/config_data.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

VEMO_FUZZ_TARGET(log_file_cut) {
  using VEMO::Backend::LOG_SIZE_HARD_LIMIT;
  using vemocommon::Value;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t limit = static_cast<std::size_t>(LOG_SIZE_HARD_LIMIT);
  std::string big;
  big.reserve(limit + size + 1);
  while (big.size() <= limit) big.append(input);
  const std::string cut = VEMO::Backend::cutLogData(big);
  vemo_fuzz::require(cut.size() <= limit);
  vemo_fuzz::require(big.compare(big.size() - cut.size(), cut.size(), cut) == 0);
  const std::string_view dropped(big.data(), big.size() - cut.size());
  const std::size_t lf = big.find('\n', big.size() - limit + 1);
  if (lf == std::string::npos || lf >= big.size()) {
    vemo_fuzz::require(cut.size() == limit);
  } else {
    vemo_fuzz::require(!dropped.empty() && dropped.back() == '\n');
  }
  vemo_fuzz::require(VEMO::Backend::cutLogData(std::string(input)) == input);

  // Rotation over hostile text: the input is the data of a few writes.
  static vemo_fuzz::ScratchDir root;
  const int64_t keep = static_cast<unsigned char>(input[0]) % 4;
  VEMO::Backend::BackendArgs args;
  args.options.set("depotId", Value("depot.example.org"));
  args.options.set("keepRotatedLogs", Value(keep));
  args.options.set("maxLogSize", Value(static_cast<int64_t>(size / 2 + 1)));
  args.log_root = root.path().string();
  VEMO::Backend::ConfigDataBackend backend(args);
  for (int i = 0; i < 3; ++i)
    backend.log_write("instlog", Value(std::string(input)), Value("c1.example.org"),
                      Value(i % 2 == 1));
  std::size_t numbered = 0;
  for (const auto& e : std::filesystem::directory_iterator(root.path() / "instlog"))
    if (e.path().filename().string().starts_with("c1.example.org.log.")) ++numbered;
  vemo_fuzz::require(numbered <= static_cast<std::size_t>(keep));
  return 0;
}
