// libFuzzer target of in-process tar extraction (the path of packages and the agent's upgrade):
// arbitrary bytes read as a tar stream (compression found from the content) and extracted below
// a scratch destination. Beyond what the sanitizers find, it stops on a broken promise the
// callers rely on: nothing lands beside the destination, and what lands inside is only regular
// files, directories and links, none with setuid, setgid or sticky.
#include <archive.h>
#include <stdlib.h>

#include <sys/stat.h>
#include <cstdlib>

#include <filesystem>
#include <string>

#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/archive.hpp"
#include "vemocommon/package/member_guard.hpp"

using namespace vemocommon;
using namespace vemocommon::package;
using vemo_fuzz::require;
namespace fs = std::filesystem;

namespace {

struct TarFuzzInput {
  const void* data;
  std::size_t size;
  bool given = false;
};

la_ssize_t tar_fuzz_read(::archive*, void* self, const void** buffer) {
  auto* in = static_cast<TarFuzzInput*>(self);
  if (in->given) return 0;
  in->given = true;
  *buffer = in->data;
  return static_cast<la_ssize_t>(in->size);
}

// A plain buffer, so that it outlives every destructor the removal at exit might follow.
char tar_fuzz_root_name[] = "/tmp/archive_tar_fuzz.XXXXXX";

const fs::path& tar_fuzz_root() {
  static const fs::path root = [] {
    require(::mkdtemp(tar_fuzz_root_name) != nullptr);
    // The scratch folder goes with the process (the replay test runs it once per build).
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(tar_fuzz_root_name, ignored);
    });
    return fs::path(tar_fuzz_root_name);
  }();
  return root;
}

}  // namespace

VEMO_FUZZ_TARGET(archive_tar) {
  const fs::path box = tar_fuzz_root() / "box";
  fs::remove_all(box);
  fs::create_directories(box / "dest");
  TarFuzzInput input{data, size};
  ::archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_zstd(a);
  archive_read_support_filter_none(a);
  archive_read_support_format_tar(a);
  if (archive_read_open(a, &input, nullptr, &tar_fuzz_read, nullptr) == ARCHIVE_OK) {
    MemberGuard guard;
    try {
      extract_members(a, box / "dest", "fuzz.tar", guard, {.restore_owner = false});
    } catch (const vemocommon::Error&) {
      // refused or unreadable: the extraction fails, which is what it is for
    }
  }
  archive_read_free(a);
  for (const auto& beside : fs::directory_iterator(box))
    require(beside.path().filename() == "dest");
  for (auto it = fs::recursive_directory_iterator(box / "dest");
       it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    require(::lstat(it->path().c_str(), &st) == 0);
    require(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
    require((st.st_mode & 07000) == 0);
  }
  fs::remove_all(box);
  return 0;
}
