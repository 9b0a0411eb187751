// libFuzzer target of patching a file in blocks: the first byte picks the block size (1 to
// 32 bytes), the rest is the file. Patched in blocks and through TextFile whole, the two must
// leave the same bytes, rewrite the file alike, or fail alike (a file no candidate decodes).
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemoscript/file/patch_file.hpp"
#include "vemoscript/file/text_file.hpp"

using vemo_fuzz::require;
using namespace vemoscript::file;

namespace {

PatchParams fuzz_patch_params() {
  PatchParams params;
  params.set("X", "1");
  params.set("K", "{{ K }}");
  params.set("N", "#@X# {{X}}");
  params.set("", "empty key");
  return params;
}

struct FuzzPatchOutcome {
  std::string bytes;
  bool rewritten = false;
  bool undecodable = false;
};

FuzzPatchOutcome fuzz_patch(const std::string& name, const std::uint8_t* data, std::size_t size,
                            std::size_t block) {
  const std::string path = vemo_fuzz::scratch_file(name, data, size);
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) std::abort();
  FuzzPatchOutcome outcome;
  try {
    if (block) {
      PatchFileOptions options;
      options.retry_config = vemoscript::no_retry();
      options.block_size = block;
      patch_text_file(path, {.params = fuzz_patch_params()}, options);
    } else {
      TextFileOptions options;
      options.retry_config = vemoscript::no_retry();
      TextFile file(path, options);
      file.read();
      file.patch({.params = fuzz_patch_params()});
      file.flush();
    }
  } catch (const vemocommon::codecs::UnicodeDecodeError&) {
    outcome.undecodable = true;
  }
  struct stat after {};
  if (::stat(path.c_str(), &after) != 0) std::abort();
  outcome.rewritten = after.st_ino != before.st_ino;
  std::ifstream in(path, std::ios::binary);
  outcome.bytes.assign(std::istreambuf_iterator<char>(in), {});
  return outcome;
}

}  // namespace

VEMO_FUZZ_TARGET(text_patch_file) {
  if (size == 0) return 0;
  const std::size_t block = data[0] % 32 + 1;
  const auto whole = fuzz_patch("whole", data + 1, size - 1, 0);
  const auto blocks = fuzz_patch("blocks", data + 1, size - 1, block);
  require(whole.undecodable == blocks.undecodable);
  require(whole.rewritten == blocks.rewritten);
  require(whole.bytes == blocks.bytes);
  return 0;
}
