#include "VEMO/UI/ui_factory.hpp"

#include "VEMO/UI/snack_ui.hpp"
#include "vemocommon/logging/logger.hpp"

namespace VEMO::UI {

std::unique_ptr<UI> UIFactory(const std::string& type) {
  if (type == "snack" || type == "SnackUI") return std::make_unique<SnackUI>();
  if (type == "dummy" || type == "UI") return std::make_unique<UI>();
  try {
    return std::make_unique<SnackUI>();
  } catch (const std::exception& e) {
    vemocommon::logging::get_logger("vemo.general")
        .warning("Failed to create SnackUI: %s", e.what());
    return std::make_unique<UI>();
  }
}

}  // namespace VEMO::UI
