#include "VEMO/Util/Task/ConfigureBackend/config_defaults.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/UI/ui.hpp"
#include "VEMO/UI/ui_factory.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/objects/serialization.hpp"
#include "vemocommon/types/utf8.hpp"

namespace VEMO::Util::Task::ConfigureBackend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::Node;
using vemocommon::objects::ObjectPtr;

namespace {

constexpr const char* ED_OTHER_VALUE = "<other value>";

// Code points, so that a shortened text never ends inside a character.
std::size_t ed_text_length(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string ed_pad(const std::string& s, std::size_t width) {
  const std::size_t n = ed_text_length(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string ed_value_text(const Value& v) { return v.text(); }

std::string ed_joined_defaults(const Value& defaults) {
  std::string out;
  if (!defaults.is_list()) return out;
  for (const auto& v : defaults.as_list()) {
    if (!out.empty()) out += ", ";
    out += ed_value_text(v);
  }
  return out;
}

const List& ed_list_of(const Value& v) {
  static const List empty;
  return v.is_list() ? v.as_list() : empty;
}

std::vector<ObjectPtr> ed_read_configs(VEMO::Backend::Backend& backend) {
  std::vector<ObjectPtr> configs;
  const Node result = backend.call("config_getObjects");
  if (result.is_list())
    for (const auto& item : result.items()) {
      if (!item.is_object()) continue;
      if (item.object()->get("id").text().starts_with("paneldex.saved_search.")) continue;
      configs.push_back(item.object());
    }
  return configs;
}

// Returns whether the config was changed (and is to be saved).
bool ed_edit_config(VEMO::UI::UI& ui, vemocommon::objects::BaseObject& config) {
  const std::string id = config.get("id").text();
  const Value& description = config.get("description");
  const std::string text = description.is_null() ? "" : description.text();
  VEMO::UI::DialogOptions dialog;
  dialog.title = "Edit default values for: " + id;
  dialog.cancelLabel = "Back";
  dialog.width = 65;
  dialog.height = 10;

  const List& possible = ed_list_of(config.get("possibleValues"));
  const List& defaults = ed_list_of(config.get("defaultValues"));
  const bool editable = config.get("editable").truthy();
  bool other = possible.empty();
  if (!possible.empty()) {
    List entries;
    for (const auto& v : possible) {
      const bool selected = std::find(defaults.begin(), defaults.end(), v) != defaults.end();
      entries.push_back(
          Value(Map{{"name", Value(ed_value_text(v))}, {"selected", Value(selected)}}));
    }
    if (editable)
      entries.push_back(Value(Map{{"name", Value(ED_OTHER_VALUE)}, {"selected", Value(false)}}));
    const bool radio = !config.get("multiValue").truthy();
    const auto chosen = ui.getSelection(entries, radio, Value(text), dialog);
    if (!chosen) return false;
    if (std::find(chosen->begin(), chosen->end(), ED_OTHER_VALUE) != chosen->end()) {
      other = true;
    } else {
      List values;
      for (const auto& v : possible)
        if (std::find(chosen->begin(), chosen->end(), ed_value_text(v)) != chosen->end())
          values.push_back(v);
      config.set("defaultValues", Value(std::move(values)));
      return true;
    }
  }
  if (!other) return false;
  VEMO::UI::DialogOptions prompt = dialog;
  prompt.height = 13;
  const std::string first = defaults.empty() ? "" : ed_value_text(defaults.front());
  const auto typed = ui.getValue(Value(first), false, Value(text), prompt);
  if (!typed) return false;
  const Value value(*typed);
  List values = possible;
  if (std::find(values.begin(), values.end(), value) == values.end()) {
    values.push_back(value);
    config.set("possibleValues", Value(std::move(values)));
  }
  config.set("defaultValues", Value(List{value}));
  return true;
}

// A terminate request while the screen is open gives the terminal back as it was before the
// editor took it, then ends the process as the request meant.
struct termios ed_saved_terminal {};
bool ed_terminal_saved = false;

void ed_restore_terminal_and_terminate(int sig) {
  if (ed_terminal_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &ed_saved_terminal);
  static const char reset[] = "\x1b[0m\x1b[?25h\x1b[?1049l\r\n";
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, reset, sizeof reset - 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

class EditorTerminateGuard {
 public:
  EditorTerminateGuard() {
    ed_terminal_saved =
        ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &ed_saved_terminal) == 0;
    struct sigaction action {};
    action.sa_handler = ed_restore_terminal_and_terminate;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGHUP}) ::sigaction(sig, &action, &previous_[sig == SIGHUP]);
  }
  ~EditorTerminateGuard() {
    ::sigaction(SIGTERM, &previous_[0], nullptr);
    ::sigaction(SIGHUP, &previous_[1], nullptr);
  }
  EditorTerminateGuard(const EditorTerminateGuard&) = delete;
  EditorTerminateGuard& operator=(const EditorTerminateGuard&) = delete;

 private:
  struct sigaction previous_[2]{};
};

}  // namespace

disableConsoleLogging::disableConsoleLogging() {
  vemocommon::logging::disable(vemocommon::logging::CRITICAL);
}

disableConsoleLogging::~disableConsoleLogging() {
  vemocommon::logging::disable(vemocommon::logging::SECRET);
}

std::string shortenStr(const std::string& string, std::size_t length) {
  if (ed_text_length(string) <= length) return string;
  std::size_t count = 0, i = 0;
  for (; i < string.size(); ++i) {
    if ((static_cast<unsigned char>(string[i]) & 0xC0) != 0x80) {
      if (count == length) break;
      ++count;
    }
  }
  return string.substr(0, i) + "...";
}

void editConfigDefaults(const ConfigDefaultsOptions& options) {
  std::unique_ptr<VEMO::Backend::BackendManager> manager;
  VEMO::Backend::Backend* backend = options.backend;
  if (!backend) {
    VEMO::Backend::ManagerArgs args;
    args.options = Map{{"dispatchConfigFile", Value("/etc/vemo/backendManager/dispatch.conf")},
                       {"backendConfigDir", Value("/etc/vemo/backends")},
                       {"extensionConfigDir", Value("/etc/vemo/backendManager/extend.d")},
                       {"depotBackend", Value(false)}};
    manager = std::make_unique<VEMO::Backend::BackendManager>(args);
    backend = manager.get();
  }
  // The manager is exited whatever ends the editor.
  struct ExitScope {
    VEMO::Backend::BackendManager* m;
    ~ExitScope() {
      if (m) try {
          m->backend_exit();
        } catch (...) {
        }
    }
  } exit_scope{manager.get()};

  auto configs = ed_read_configs(*backend);
  if (configs.empty()) throw vemocommon::BackendMissingDataError("Backend misses configurations!");

  disableConsoleLogging quiet;
  EditorTerminateGuard terminate_guard;
  std::unique_ptr<VEMO::UI::UI> own_ui;
  VEMO::UI::UI* ui = options.ui;
  if (!ui) {
    own_ui = VEMO::UI::UIFactory("snack");
    ui = own_ui.get();
  }
  struct UiScope {
    VEMO::UI::UI* ui;
    ~UiScope() {
      try {
        ui->exit();
      } catch (...) {
      }
    }
  } ui_scope{ui};

  while (true) {
    std::size_t width = 0;
    for (const auto& c : configs) width = std::max(width, ed_text_length(c->get("id").text()));
    List entries;
    for (const auto& c : configs) {
      const std::string tag = c->getType() == "BoolConfig" ? "[bool]" : "[unicode]";
      entries.push_back(Value(
          Map{{"name", Value(ed_pad(tag, 10) + " " + ed_pad(c->get("id").text(), width) + " = " +
                             shortenStr(ed_joined_defaults(c->get("defaultValues")), 60))},
              {"selected", Value(false)}}));
    }
    VEMO::UI::DialogOptions dialog;
    dialog.title = "Please select config value to change";
    dialog.okLabel = "Change";
    dialog.cancelLabel = "Quit";
    dialog.width = 100;
    dialog.height = 10;
    const auto chosen = ui->getSelection(entries, true, Value(""), dialog);
    if (!chosen || chosen->empty()) break;
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].as_map().find("name")->text() == chosen->front()) index = i;
    if (!index) break;
    auto& config = *configs[*index];
    if (ed_edit_config(*ui, config)) backend->call("config_updateObjects", {Node(configs[*index])});
  }
}

}  // namespace VEMO::Util::Task::ConfigureBackend
