// The user interface a caller can have: the newt one where a terminal shows it, else the inert
// one.
#pragma once

#include <memory>
#include <string>

#include "VEMO/UI/ui.hpp"

namespace VEMO::UI {

// "snack"/"SnackUI": a SnackUI, its errors raised; "dummy"/"UI": the inert UI; anything else
// (the empty text too): a SnackUI when one opens, otherwise the inert UI after a warning.
std::unique_ptr<UI> UIFactory(const std::string& type = "");

}  // namespace VEMO::UI
