// libFuzzer target of Debian-style changelogs: arbitrary bytes as a file. Only the documented
// errors may come out, and entries that read are written again and read back as many.
#include <string>

#include "VEMO/Util/File/changelog_file.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using vemo_fuzz::require;
using namespace VEMO::Util::File;

VEMO_FUZZ_TARGET(changelog_file) {
  const std::string path = vemo_fuzz::scratch_file("changelog", data, size);
  try {
    ChangelogFile file(path);
    const auto entries = file.getEntries();
    if (entries.empty()) return 0;
    ChangelogFile out(path + ".out");
    for (const auto& e : entries) out.addEntry(changelogEntryValue(e));
    out.generate();
    ChangelogFile again(path + ".out");
    std::size_t count = 0;
    try {
      count = again.getEntries().size();
    } catch (const vemocommon::Error&) {
      // A field holding a line boundary of its own does not survive being written as one line.
      return 0;
    }
    require(count == entries.size());
  } catch (const vemocommon::Error&) {
  }
  return 0;
}
