// libFuzzer target of the extension files: the input is one file of an extension directory.
// Whatever it holds (names, blanks, empty lines, comments, unknown names, bytes that are not
// UTF-8), the extender is built or refuses with the configuration error; the parse gives names
// without surrounding white space, none empty or a comment.
#include <filesystem>
#include <string>
#include <string_view>

#include "VEMO/Backend/Base/extended.hpp"
#include "VEMO/Backend/Manager/extender.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

VEMO_FUZZ_TARGET(extension_files) {
  using namespace VEMO::Backend;
  static const bool catalogue = [] {
    for (const char* name : {"test_a", "backend_info"})
      ExtensionCatalogue::add(MethodDescription::declare(name, {}),
                              [](Backend&, const BoundCall&) { return Node(); });
    return true;
  }();
  (void)catalogue;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    for (const std::string& name : parseExtensionFile(text)) {
      vemo_fuzz::require(!name.empty() && name.front() != '#');
      vemo_fuzz::require(name.find_first_of("\r\n") == std::string::npos);
      vemo_fuzz::require(name.front() != ' ' && name.back() != ' ' && name.front() != '\t' &&
                         name.back() != '\t');
    }
  } catch (const vemocommon::ValueError&) {
  }

  const std::string path = vemo_fuzz::scratch_file("10_fuzz.conf", data, size);
  resetExtensionFileCache();
  Backend base;
  ExtendedBackend layer(&base);
  ExtenderArgs args;
  args.backend.options =
      vemocommon::Map{{"extensionConfigDir",
                       vemocommon::Value(std::filesystem::path(path).parent_path().string())}};
  try {
    BackendExtender extender(&layer, args);
  } catch (const vemocommon::BackendConfigurationError& e) {
    vemo_fuzz::require(
        std::string_view(e.message()).starts_with("Failed to read extensions from '"));
  }
  return 0;
}
