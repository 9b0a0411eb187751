// libFuzzer target of the boot store reader: the bytes as a registry hive, opened as a BCD
// store, dumped as a key tree and listed as boot entries. Errors of the store and of the hive
// library (a file that is no hive, a missing key, a damaged tree) are no findings; beyond the
// sanitizers it stops when the dump prints one key twice, which a cycle in the file would make
// endless.
#include <memory>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>

#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemosystem/bcd.hpp"

using namespace vemosystem;
using vemo_fuzz::require;

namespace {

// Keeps the key header lines of a dump ("[\...]") and drops the rest.
class BcdHeaderSink : public std::streambuf {
 public:
  std::set<std::string> headers;
  bool twice = false;

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (c == '\n') {
      if (line_.size() > 1 && line_.front() == '[' && line_.back() == ']')
        twice = !headers.insert(line_).second || twice;
      line_.clear();
    } else if (line_.size() < 4096) {
      line_ += static_cast<char>(c);
    }
    return c;
  }

 private:
  std::string line_;
};

}  // namespace

VEMO_FUZZ_TARGET(bcd_hive) {
  const std::string path = vemo_fuzz::scratch_file("BCD", data, size);
  std::unique_ptr<BCD> bcd;
  try {
    bcd = std::make_unique<BCD>(path);
  } catch (const vemocommon::Error&) {
    return 0;
  }
  BcdHeaderSink sink;
  std::ostream out(&sink);
  try {
    bcd->print_tree(std::nullopt, out);
  } catch (const vemocommon::Error&) {
  }
  require(!sink.twice);
  std::ostream discard(nullptr);
  try {
    const auto entries = bcd->get_boot_entries();
    bcd->print_boot_entries(discard);
    for (const auto& e : entries) (void)e;
  } catch (const vemocommon::Error&) {
  }
  return 0;
}
