// The console editor of the default values of the server's configs: a list of every config with
// its type and defaults, and dialogs to choose new defaults among the possible values or to type
// a new one. Each change is written back at once.
#pragma once

#include <cstddef>
#include <string>

namespace VEMO::Backend {
class Backend;
}
namespace VEMO::UI {
class UI;
}

namespace VEMO::Util::Task::ConfigureBackend {

// Silences console logging in the whole process while it lives: only records of the essential
// level pass. On leaving only secret records stay suppressed.
class disableConsoleLogging {
 public:
  disableConsoleLogging();
  ~disableConsoleLogging();
  disableConsoleLogging(const disableConsoleLogging&) = delete;
  disableConsoleLogging& operator=(const disableConsoleLogging&) = delete;
};

// The text itself when it has at most `length` characters, else its first `length` characters
// and "...".
std::string shortenStr(const std::string& string, std::size_t length);

struct ConfigDefaultsOptions {
  // The backend to edit through; none: a manager over the server's files, exited at the end.
  VEMO::Backend::Backend* backend = nullptr;
  // The interface to draw with; none: the console interface ("snack"), closed at the end.
  VEMO::UI::UI* ui = nullptr;
};

// Runs until the operator quits. BackendMissingDataError "Backend misses configurations!" when
// there is no config to edit.
void editConfigDefaults(const ConfigDefaultsOptions& options = {});

}  // namespace VEMO::Util::Task::ConfigureBackend
