// libFuzzer target of the layout-keeping INI document: arbitrary text. A text it reads comes
// back byte for byte unedited, and an edited document reads again with the edits in it.
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemoscript/file/ini.hpp"

using vemo_fuzz::require;
using vemoscript::file::IniDocument;

VEMO_FUZZ_TARGET(ini_file) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto doc = IniDocument::parse(text);
    require(doc.text() == text && !doc.changed());
    const auto sections = doc.sections();
    for (const auto& section : sections) {
      const auto options = doc.options(section);
      if (!options.empty()) {
        require(doc.has_option(section, options.front().first));
        doc.remove_option(section, options.front().first);
      }
      doc.set_option(section, "fuzz_new", "v");
    }
    if (!sections.empty()) doc.remove_section(sections.back());
    doc.add_section("fuzz section");
    doc.set_option("fuzz section", "k", "two\nlines");
    const auto again = IniDocument::parse(doc.text());
    require(again.get_option("fuzz section", "k") == "two\nlines");
    for (std::size_t i = 0; i + 1 < sections.size(); ++i)
      require(again.get_option(sections[i], "fuzz_new") == "v");
  } catch (const vemocommon::ValueError&) {
    // Text that is no INI file (the reader names the line) or a name the editor refuses.
  }
  return 0;
}
