// libFuzzer target of the management library's INI files: arbitrary bytes as a file, read
// through the decoding chain and the strict reader (folded, exact, with comments). The chain
// always yields UTF-8; a file that reads, written and read again, gives the same sections and
// values, and the same with or without its lines kept.
#include <algorithm>
#include <string>

#include "VEMO/Util/File/ini_file.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/utf8.hpp"

using vemo_fuzz::require;
using namespace VEMO::Util::File;

namespace {

std::vector<std::pair<std::string, IniData::Items>> vemo_ini_content(const IniData& data) {
  std::vector<std::pair<std::string, IniData::Items>> out;
  // Writing sorts sections and keys: compare in that order.
  for (const auto& s : data.sections()) {
    auto items = data.items(s);
    std::sort(items.begin(), items.end());
    out.emplace_back(s, std::move(items));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The content as read (values uninterpolated, in order), or the error the read failed with.
std::vector<std::string> vemo_ini_raw(const std::string& path, bool ignoreCase, bool keepLines) {
  IniFile file(path, 2000, ignoreCase);
  file.setKeepLines(keepLines);
  std::vector<std::string> out;
  try {
    const IniData& data = file.parse();
    for (const auto& [key, value] : data.defaults())
      out.push_back("DEFAULT\n" + key + "\n" + value);
    for (const auto& s : data.sections()) {
      out.push_back("[" + s);
      for (const auto& key : data.options(s)) out.push_back(key + "\n" + *data.find(s, key));
    }
  } catch (const vemocommon::Error& e) {
    out = {std::string("error: ") + e.what()};
  }
  return out;
}

}  // namespace

VEMO_FUZZ_TARGET(vemo_ini) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  require(vemocommon::utf8::is_valid(decodeTextFile(bytes)));
  const std::string path = vemo_fuzz::scratch_file("in.ini", data, size);
  const std::string out = path + ".out";
  for (const bool ignoreCase : {true, false})
    require(vemo_ini_raw(path, ignoreCase, true) == vemo_ini_raw(path, ignoreCase, false));
  for (int mode = 0; mode < 3; ++mode) {
    try {
      IniFile file(path, 2000, mode != 1, mode != 2);
      if (mode == 0) {
        auto [parsed, comments] = file.parseWithComments();
        IniFile writer(out, 2000, true);
        writer.generate(parsed, comments);
        continue;
      }
      const IniData parsed = file.parse();
      IniFile writer(out, 2000, mode != 1, mode != 2);
      writer.generate(parsed);
      const auto before = vemo_ini_content(parsed);
      // Values are written as they read (interpolated); one still holding a "%" reads otherwise.
      if (mode == 2)
        for (const auto& [section, items] : before)
          for (const auto& [key, value] : items)
            if (value.find('%') != std::string::npos) return 0;
      IniFile again(out, 2000, mode != 1, mode != 2);
      require(vemo_ini_content(again.parse()) == before);
    } catch (const vemocommon::Error&) {
      // Parse errors, interpolation errors of values that cannot be read.
    }
  }
  return 0;
}
