// libFuzzer target of both forms of a package's control data: the first byte chooses the form
// (even: the legacy "key: value" file, odd: control.toml), the rest is the file's text. Beyond
// what the sanitizers find, it stops on a broken promise the package code relies on: a file
// either reads into a product or fails with the reader's own error.
#include <filesystem>
#include <string>

#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/legacy_control_file.hpp"
#include "vemocommon/package/toml_control.hpp"

using namespace vemocommon;
using namespace vemocommon::package;
using vemo_fuzz::require;

VEMO_FUZZ_TARGET(control_file) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] % 2 == 0) {
      LegacyControlFile control;
      control.read_text(text, "control");
      require(control.product.has_value());
    } else {
      const ControlData control = read_control_toml_text(text, "control.toml");
      require(control.product.has_value());
    }
  } catch (const vemocommon::Error&) {
    // a file the reader refuses, with its message
  }
  return 0;
}
