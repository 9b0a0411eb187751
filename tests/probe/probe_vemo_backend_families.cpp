// The extension catalogue of vemo-probe: two entries that extension files of the shell tests
// enable, `test_a` answering "test_a" and `backend_info` answering "catalogue" (which replaces
// the stack's own backend_info when the extender is told to replace methods).
#include "VEMO/Backend/Manager/extender.hpp"

namespace {

const bool probe_families_catalogue = [] {
  using namespace VEMO::Backend;
  for (const auto& [name, answer] :
       {std::pair{"test_a", "test_a"}, std::pair{"backend_info", "catalogue"}})
    ExtensionCatalogue::add(MethodDescription::declare(name, {}),
                            [text = std::string(answer)](Backend&, const BoundCall&) {
                              return Node(vemocommon::Value(text));
                            });
  return true;
}();

}  // namespace
