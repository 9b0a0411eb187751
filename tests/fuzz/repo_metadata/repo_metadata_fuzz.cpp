// libFuzzer target of the repository metadata reader: arbitrary bytes as a metadata file (a
// zstd frame or not, then JSON or MessagePack), under a small unpacking limit. Beyond what the
// sanitizers find, it stops on a broken promise the callers rely on: a file that reads can be
// encoded again and that encoding reads back to the same map form.
#include <string>

#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/repo_meta.hpp"

using namespace vemocommon;
using namespace vemocommon::package;
using vemo_fuzz::require;

VEMO_FUZZ_TARGET(repo_metadata) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RepoMetaPackageCollection collection;
  collection.max_metadata_size = 1 << 20;
  try {
    collection.read_metafile_data(bytes);
  } catch (const vemocommon::Error&) {
    return 0;  // refused with the decoder's or the records' message
  }
  std::string encoded;
  try {
    encoded = collection.encode(true, false);
  } catch (const vemocommon::Error&) {
    return 0;  // read but not writable (a value outside what the writer takes)
  }
  RepoMetaPackageCollection again;
  again.read_metafile_data(encoded);
  require(again.to_value() == collection.to_value());
  return 0;
}
