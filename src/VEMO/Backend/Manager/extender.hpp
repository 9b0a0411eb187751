// The outermost layer of a full stack: it forwards every method of the stack below and adds
// extension methods, from an extension class given by the caller and from the catalogue entries
// that the extension files of a directory enable. Extension methods run with the extender as
// their context, so what they call by name passes the whole stack, access control included.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VEMO/Backend/Base/extended.hpp"

namespace VEMO::Backend {

// The compiled-in extension methods the files may enable: name, description and an
// implementation that gets the extender as `self`. The program ships none; callers (tests,
// tools) register theirs before the first extender is built.
class ExtensionCatalogue {
 public:
  // Installs or replaces the entry of the description's name.
  static void add(MethodDescription description, Invoker implementation);
  static MethodPtr find(std::string_view name);
  static std::vector<std::string> names();
};

// An extension class: named methods with their descriptions, each run with the extender as
// `self`. Names beginning "_" and methods marked not exported stay out.
struct ExtensionClass {
  std::string name;
  std::vector<MethodPtr> methods;
};

// The names an extension file enables, in its order: one per line, blanks around a name
// ignored, empty lines and lines whose first other character is "#" skipped. ValueError for
// text that is not UTF-8.
std::vector<std::string> parseExtensionFile(std::string_view text);

// Forgets the listings and file texts read so far (they are kept per path for the process).
// For tests.
void resetExtensionFileCache();

struct ExtenderArgs {
  // The options: extensionConfigDir, extensionReplaceMethods (names in any case); the rest goes
  // to the forwarding layer.
  BackendArgs backend;
  std::shared_ptr<const ExtensionClass> extensionClass;
};

class BackendExtender : public ExtendedBackend {
 public:
  // `backend` (not owned) must be a forwarding layer, a dispatcher or an access-control layer.
  BackendExtender(Backend* backend, const ExtenderArgs& args);
  std::string className() const override { return "BackendExtender"; }

  const std::optional<std::string>& extensionConfigDir() const { return config_dir_; }
  bool extensionReplaceMethods() const { return replace_; }

 private:
  // The wrapped backend checked, before the forwarding layer is built over it.
  static Backend* checked(Backend* backend);
  void loadExtensionFiles(const std::string& directory);
  std::optional<std::string> config_dir_;
  bool replace_ = true;
  std::shared_ptr<const ExtensionClass> class_;
};

}  // namespace VEMO::Backend
