// libFuzzer target of the filter that stores tar directory members without their trailing "/":
// whatever the bytes, it ends in output or a RuntimeError, never in a crash or unbounded memory;
// the outcome does not depend on how the stream is cut; and it never makes the stream longer.
#include <string>

#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/tar_directory_names.hpp"

using vemo_fuzz::require;

namespace {

struct TarNamesOutcome {
  bool failed = false;
  std::string data;
  bool operator==(const TarNamesOutcome&) const = default;
};

TarNamesOutcome tar_names_filtered(const char* in, std::size_t size, std::size_t chunk) {
  TarNamesOutcome out;
  vemocommon::package::TarDirectoryNameFilter filter(
      [&](const char* data, std::size_t n) { out.data.append(data, n); });
  try {
    for (std::size_t at = 0; at < size; at += chunk)
      filter.write(in + at, std::min(chunk, size - at));
    filter.finish();
  } catch (const vemocommon::RuntimeError&) {
    out.failed = true;
  }
  return out;
}

}  // namespace

VEMO_FUZZ_TARGET(tar_directory_names) {
  const char* in = reinterpret_cast<const char*>(data);
  const TarNamesOutcome whole = tar_names_filtered(in, size, size == 0 ? 1 : size);
  require(whole.data.size() <= size);
  for (std::size_t chunk : {1, 513}) require(tar_names_filtered(in, size, chunk) == whole);
  return 0;
}
