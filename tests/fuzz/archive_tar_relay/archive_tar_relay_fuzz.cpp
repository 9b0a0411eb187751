// libFuzzer target of extraction through GNU tar: arbitrary bytes as a .tar file, relayed member
// by member to the real tar, below a scratch destination that already holds a link pointing out
// of it (as a destination of an earlier package may). Beyond what the sanitizers find, it stops
// on a broken promise the relay exists for, whatever tar makes of the bytes it is given: nothing
// lands beside the destination or through the planted link, and what lands inside is only
// regular files, directories and links, none with setuid, setgid or sticky. The same bytes go
// once as they are (the relay reads the file) and once gzip-compressed (the decompressor reads
// the file, and the stream stays in its pipe until the relay has judged it).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/archive_relay.hpp"
#include "vemocommon/system/compression.hpp"

using namespace vemocommon;
using namespace vemocommon::package;
using vemo_fuzz::require;
namespace fs = std::filesystem;

namespace {

void extract_and_check(const fs::path& archive) {
  const fs::path box = archive.parent_path() / "box";
  fs::remove_all(box);
  fs::create_directories(box / "dest");
  fs::create_directories(box / "outside");
  fs::create_directory_symlink("../outside", box / "dest" / "planted");
  try {
    extract_archive_external(archive, box / "dest", {.timeout = 60});
  } catch (const vemocommon::Error&) {
    // refused, unreadable, or tar failed: the extraction fails, which is what it is for
  }
  std::set<std::string> beside;
  for (const auto& entry : fs::directory_iterator(box)) beside.insert(entry.path().filename());
  require(beside == std::set<std::string>{"dest", "outside"});
  require(fs::is_empty(box / "outside"));
  for (auto it = fs::recursive_directory_iterator(box / "dest");
       it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    require(::lstat(it->path().c_str(), &st) == 0);
    require(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
    require(S_ISLNK(st.st_mode) || (st.st_mode & 07000) == 0);
  }
  fs::remove_all(box);
}

}  // namespace

VEMO_FUZZ_TARGET(archive_tar_relay) {
  // The name says tar: the relay reads it as tar, and GNU tar extracts it.
  const fs::path archive = vemo_fuzz::scratch_file("input.tar", data, size);
  extract_and_check(archive);
  const fs::path compressed = archive.parent_path() / "input.tar.gz";
  std::ofstream(compressed, std::ios::binary | std::ios::trunc)
      << vemocommon::system::compress_data(
             std::string_view(reinterpret_cast<const char*>(data), size), "gz");
  extract_and_check(compressed);
  return 0;
}
