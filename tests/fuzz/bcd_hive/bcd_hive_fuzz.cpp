// libFuzzer target of the boot store reader: the bytes as a registry hive, opened as a BCD
// store, dumped as a key tree and listed as boot entries. Errors of the store and of the hive
// library (a file that is no hive, a missing key, a damaged tree) are no findings; beyond the
// sanitizers it stops when the dump prints more keys than the file can hold (each key needs a
// record of at least 76 bytes), which a cycle in the file would make endless. Two keys of one
// name under one parent (a damaged hive) are both printed: that is the file, not a cycle.
#include <cstddef>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemosystem/bcd.hpp"

using namespace vemosystem;
using vemo_fuzz::require;

namespace {

// Counts the key header lines of a dump ("[\...]") and drops the rest.
class BcdHeaderSink : public std::streambuf {
 public:
  explicit BcdHeaderSink(std::size_t limit) : limit_(limit) {}
  std::size_t headers = 0;

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (c == '\n') {
      if (line_.size() > 1 && line_.front() == '[' && line_.back() == ']')
        require(++headers <= limit_);
      line_.clear();
    } else if (line_.size() < 4096) {
      line_ += static_cast<char>(c);
    }
    return c;
  }

 private:
  std::size_t limit_;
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
  BcdHeaderSink sink(size / 76 + 1);
  std::ostream out(&sink);
  try {
    bcd->print_tree(std::nullopt, out);
  } catch (const vemocommon::Error&) {
  }
  std::ostream discard(nullptr);
  try {
    const auto entries = bcd->get_boot_entries();
    bcd->print_boot_entries(discard);
    for (const auto& e : entries) (void)e;
  } catch (const vemocommon::Error&) {
  }
  return 0;
}
