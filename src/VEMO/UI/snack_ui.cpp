#include "VEMO/UI/snack_ui.hpp"

#include <newt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "VEMO/UI/ui_text.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"

namespace VEMO::UI {

using Util::Message::ProgressSubject;
using Util::Message::Subject;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::RuntimeError;
using vemocommon::Value;
using vemocommon::types::forceBool;
using vemocommon::types::forceDict;
using vemocommon::types::forceUnicode;

namespace {

auto& snack_log() { return vemocommon::logging::get_logger("vemo.general"); }

// newt's screen is one per process.
std::atomic<bool> snack_screen_open{false};
// Counts the screens opened, so a box outliving its screen leaves a later one alone.
std::atomic<unsigned> snack_screen_generation{0};
volatile sig_atomic_t snack_resize_pending = 0;
// Counts the resizes applied, so a box whose window was placed before one places it again.
unsigned snack_resize_count = 0;
struct sigaction snack_previous_winch {};
// Boxes whose latest bar change is not on the screen yet (of the one open screen).
std::vector<SnackMessageBox*> snack_waiting_boxes;

void forget_waiting(SnackMessageBox* box) { std::erase(snack_waiting_boxes, box); }

// The thread that draws a put-off bar change when its turn comes, for the one open screen. It
// only ever tries the screen's lock, so a thread holding that lock may end it and wait for it.
class LateDraws {
 public:
  explicit LateDraws(std::function<std::optional<std::chrono::nanoseconds>()> drawDue)
      : drawDue_(std::move(drawDue)), thread_([this] { run(); }) {}
  ~LateDraws() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  LateDraws(const LateDraws&) = delete;
  LateDraws& operator=(const LateDraws&) = delete;

  // A change waits now: look at the times again.
  void kick() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      kicked_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    using namespace std::chrono_literals;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      kicked_ = false;
      lock.unlock();
      std::optional<std::chrono::nanoseconds> next;
      {
        std::unique_lock<std::recursive_mutex> screen(SnackUI::screenLock(), std::try_to_lock);
        // The screen is busy (a dialog waits for a key): it draws the waiting bars itself when
        // it opens a dialog or refreshes; try again shortly.
        next = screen ? drawDue_() : std::optional(std::chrono::nanoseconds(10ms));
      }
      lock.lock();
      const auto woken = [this] { return stop_ || kicked_; };
      vemocommon::utils::clock().wait_for(wake_, lock,
                                          next.value_or(std::chrono::nanoseconds::max()), woken);
    }
  }
  std::function<std::optional<std::chrono::nanoseconds>()> drawDue_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool kicked_ = false;
  std::thread thread_;
};
std::unique_ptr<LateDraws> snack_late_draws;

// Applies a window-size change noted by the signal handler (or reported by newt as a key): the
// screen takes the new size and is cleared, and every window drawn later is placed again.
bool apply_pending_resize(bool reported = false) {
  if (!snack_resize_pending && !reported) return false;
  snack_resize_pending = 0;
  newtResizeScreen(1);
  newtCls();
  newtRedrawHelpLine();
  ++snack_resize_count;
  return true;
}

extern "C" void snack_on_winch(int sig) {
  snack_resize_pending = 1;
  // newt's own handler only notes the change for its key loop, so a modal dialog redraws too.
  if (!(snack_previous_winch.sa_flags & SA_SIGINFO) && snack_previous_winch.sa_handler != SIG_DFL &&
      snack_previous_winch.sa_handler != SIG_IGN && snack_previous_winch.sa_handler)
    snack_previous_winch.sa_handler(sig);
}

// slang ends the process when the terminal's description is missing, so look for it first.
bool terminal_description_exists(const std::string& term) {
  namespace fs = std::filesystem;
  if (term.empty() || term.find('/') != std::string::npos) return false;
  std::vector<std::string> dirs;
  const std::string own = vemocommon::utils::get_env_or("TERMINFO", "");
  if (!own.empty()) dirs.push_back(own);
  const std::string home = vemocommon::utils::get_env_or("HOME", "");
  if (!home.empty()) dirs.push_back(home + "/.terminfo");
  for (const char* d : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo",
                        "/usr/lib/terminfo", "/usr/share/lib/terminfo"})
    dirs.emplace_back(d);
  std::error_code ec;
  for (const auto& dir : dirs) {
    if (fs::exists(fs::path(dir) / term.substr(0, 1) / term, ec)) return true;
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(term[0]));
    if (fs::exists(fs::path(dir) / hex / term, ec)) return true;
  }
  return false;
}

class HelpLine {
 public:
  explicit HelpLine(const std::string& text) { newtPushHelpLine(text.c_str()); }
  ~HelpLine() { newtPopHelpLine(); }
  HelpLine(const HelpLine&) = delete;
  HelpLine& operator=(const HelpLine&) = delete;
};

// A dialog's window and form, removed however the dialog ends.
class DialogWindow {
 public:
  DialogWindow(newtGrid grid, const std::string& title) : grid_(grid), title_(title) {
    newtGridWrappedWindow(grid_, const_cast<char*>(title_.c_str()));
    form_ = newtForm(nullptr, nullptr, 0);
    newtGridAddComponentsToForm(grid_, form_, 1);
  }
  ~DialogWindow() {
    newtPopWindow();
    newtFormDestroy(form_);
    newtGridFree(grid_, 1);
  }
  DialogWindow(const DialogWindow&) = delete;
  DialogWindow& operator=(const DialogWindow&) = delete;
  newtComponent form() const { return form_; }

  // Runs the form until something other than a window-size change ends it; after a change the
  // window is placed again for the new size.
  void run(newtExitStruct& es) {
    newtFormAddHotKey(form_, NEWT_KEY_RESIZE);
    // newt reports no size change while it waits for a key, so look at the flag now and then
    newtFormSetTimer(form_, 200);
    for (;;) {
      newtFormRun(form_, &es);
      const bool reported =
          es.reason == newtExitStruct::NEWT_EXIT_HOTKEY && es.u.key == NEWT_KEY_RESIZE;
      if (!reported && es.reason != newtExitStruct::NEWT_EXIT_TIMER) return;
      if (apply_pending_resize(reported)) {
        newtPopWindow();
        newtGridWrappedWindow(grid_, const_cast<char*>(title_.c_str()));
        newtDrawForm(form_);
        newtRefresh();
      }
    }
  }

 private:
  newtGrid grid_;
  std::string title_;
  newtComponent form_;
};

newtComponent wrapped_textbox(int width, int height, const std::string& text, bool scroll) {
  newtComponent tb = newtTextbox(-1, -1, std::max(width, 1), std::max(height, 1),
                                 NEWT_FLAG_WRAP | (scroll ? NEWT_FLAG_SCROLL : 0));
  newtTextboxSetText(tb, text.c_str());
  return tb;
}

void set_cell(newtGrid grid, int col, int row, newtComponent co, int padBottom = 0) {
  newtGridSetField(grid, col, row, NEWT_GRID_COMPONENT, co, 0, 0, 0, padBottom, 0, 0);
}

std::string label_or(const DialogOptions& o, const std::string& label, const char* fallback) {
  (void)o;
  return label.empty() ? translate(fallback) : label;
}

struct QuestionFrame {
  newtGrid grid;
  int buttonRow;
  bool yesno;
  bool hasText;
};

// The frame the question dialogs share: buttons, ESC as hot key, the help line; true when OK or
// F12 ended it. `readBack` runs before the form's components are freed, only when confirmed.
bool run_question(const QuestionFrame& frame, const std::string& title, const DialogOptions& o,
                  const std::function<void()>& readBack) {
  const std::string ok = label_or(o, o.okLabel, "OK");
  const std::string cancel = label_or(o, o.cancelLabel, "Cancel");
  const int pad = frame.yesno ? 5 : 10;
  newtComponent cancelButton = newtButton(-1, -1, cancel.c_str());
  newtComponent okButton = newtButton(-1, -1, ok.c_str());
  newtGrid buttons = newtCreateGrid(2, 1);
  newtGridSetField(buttons, 0, 0, NEWT_GRID_COMPONENT, cancelButton, 0, 0, pad, 0, 0, 0);
  newtGridSetField(buttons, 1, 0, NEWT_GRID_COMPONENT, okButton, pad, 0, 0, 0, 0, 0);
  newtGridSetField(frame.grid, 0, frame.buttonRow, NEWT_GRID_SUBGRID, buttons, 0, 0, 0, 0, 0, 0);
  DialogWindow window(frame.grid, title);
  newtFormAddHotKey(window.form(), NEWT_KEY_ESCAPE);
  // The question is answered by the default button: Enter presses it without a Tab first (the
  // text box would take the focus and the key).
  if (frame.yesno) newtFormSetCurrent(window.form(), okButton);
  std::string help = translate("<ESC> %s | <F12> %s | <Tab> move cursor | <Space> select");
  const auto fill = [&help](const std::string& value) {
    const auto at = help.find("%s");
    if (at != std::string::npos) help.replace(at, 2, value);
  };
  fill(cancel);
  fill(ok);
  if (frame.hasText) help += translate(" | <Up/Down> scroll text");
  HelpLine helpLine(help);
  newtExitStruct es{};
  window.run(es);
  bool confirmed = false;
  if (es.reason == newtExitStruct::NEWT_EXIT_HOTKEY)
    confirmed = es.u.key == NEWT_KEY_F12;
  else if (es.reason == newtExitStruct::NEWT_EXIT_COMPONENT)
    confirmed = es.u.co == okButton;
  if (confirmed && readBack) readBack();
  return confirmed;
}

void wait_seconds(double seconds) {
  vemocommon::utils::clock().sleep_for(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

std::string entry_name(const Map& entry) {
  const Value* name = entry.find("name");
  return name && !name->is_null() ? forceUnicode(*name) : "???";
}

bool entry_flag(const Map& entry, const char* key) {
  const Value* v = entry.find(key);
  return v && forceBool(*v);
}

}  // namespace

// --- SnackUI -----------------------------------------------------------------------------------

SnackUI::SnackUI() {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO))
    throw RuntimeError("No terminal on standard input and output");
  const std::string term = vemocommon::utils::get_env_or("TERM", "");
  if (term.empty() || term == "dumb" || !terminal_description_exists(term))
    throw RuntimeError("Unknown terminal type '" + term + "'");
  if (snack_screen_open.exchange(true))
    throw RuntimeError("Another console user interface is open in this process");
  if (newtInit() != 0) {
    snack_screen_open = false;
    throw RuntimeError("Failed to open the screen");
  }
  newtCls();
  int cols = 0, rows = 0;
  newtGetScreenSize(&cols, &rows);
  if (cols < 40 || rows < 24) {
    newtFinished();
    snack_screen_open = false;
    throw RuntimeError(DISPLAY_TOO_SMALL);
  }
  ++snack_screen_generation;
  open_ = true;
  newtPushHelpLine("");
  struct sigaction sa {};
  sa.sa_handler = snack_on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  snack_resize_pending = 0;
  ::sigaction(SIGWINCH, &sa, &snack_previous_winch);
  snack_late_draws = std::make_unique<LateDraws>([] { return drawDueBars(); });
}

std::recursive_mutex& SnackUI::screenLock() {
  static std::recursive_mutex lock;
  return lock;
}

SnackUI::~SnackUI() {
  try {
    exit();
  } catch (...) {
  }
}

void SnackUI::exit() {
  if (!open_) return;
  // Ended first: it never waits for the screen's lock, which this thread may hold.
  snack_late_draws.reset();
  std::lock_guard<std::recursive_mutex> screen(screenLock());
  open_ = false;
  snack_waiting_boxes.clear();
  ::sigaction(SIGWINCH, &snack_previous_winch, nullptr);
  newtFinished();
  snack_screen_open = false;
}

void SnackUI::applyResize() {
  if (!open_) throw RuntimeError("The console user interface has been closed");
  apply_pending_resize();
}

void SnackUI::failed() {
  exit();
  try {
    throw;
  } catch (const std::exception& e) {
    snack_log().exception("%s", e.what());
  } catch (...) {
    snack_log().exception("unknown error");
  }
}

void SnackUI::drawWaitingBars() {
  const auto waiting = std::move(snack_waiting_boxes);
  snack_waiting_boxes.clear();
  for (SnackMessageBox* box : waiting)
    if (box->visible_) box->showUnguarded(0);
}

std::optional<std::chrono::nanoseconds> SnackUI::drawDueBars() {
  std::optional<std::chrono::nanoseconds> next;
  const auto now = vemocommon::utils::clock().monotonic();
  for (SnackMessageBox* box : std::vector<SnackMessageBox*>(snack_waiting_boxes)) {
    if (!box->visible_) {
      forget_waiting(box);
      continue;
    }
    const auto due = box->drawnAt_ + BAR_REDRAW_INTERVAL;
    if (due > now) {
      next = std::min(next.value_or(std::chrono::nanoseconds::max()),
                      std::chrono::nanoseconds(due - now));
      continue;
    }
    try {
      box->showUnguarded(0);
    } catch (const std::exception& e) {
      // No caller to raise it to: the program's next call meets the screen as it is.
      forget_waiting(box);
      snack_log().error("Failed to draw a progress bar: %s", std::string(e.what()));
    }
  }
  return next;
}

void SnackUI::refresh() {
  guarded([this] {
    drawWaitingBars();
    newtRefresh();
  });
}

int SnackUI::getWidth() {
  return guarded([] {
    int cols = 0, rows = 0;
    newtGetScreenSize(&cols, &rows);
    return cols;
  });
}

int SnackUI::getHeight() {
  return guarded([] {
    int cols = 0, rows = 0;
    newtGetScreenSize(&cols, &rows);
    return rows;
  });
}

void SnackUI::drawRootText(int x, int y, const Value& text) {
  guarded([&] {
    newtDrawRootText(x, y, mask(forceUnicode(text)).c_str());
    newtRefresh();
  });
}

void SnackUI::showText(const Value& text, const std::string& title, const DialogOptions& o) {
  guarded([&] {
    drawWaitingBars();
    const std::string body = mask(forceUnicode(text));
    const DialogSize size = messageDialogSize(getWidth(), o.width, o.height, body);
    const bool timed = o.seconds > 0;
    newtGrid grid = newtCreateGrid(1, timed ? 1 : 2);
    set_cell(grid, 0, 0, wrapped_textbox(size.width, size.height, body, true));
    if (timed) {
      DialogWindow window(grid, title);
      newtDrawForm(window.form());
      newtRefresh();
      wait_seconds(o.seconds);
      return;
    }
    const std::string ok = label_or(o, o.okLabel, "OK");
    newtGridSetField(grid, 0, 1, NEWT_GRID_COMPONENT, newtButton(-1, -1, ok.c_str()), 0, 1, 0, 0, 0,
                     0);
    DialogWindow window(grid, title);
    std::string help = translate("<F12> %s | <Space> select | <Up/Down> scroll text");
    if (const auto at = help.find("%s"); at != std::string::npos) help.replace(at, 2, ok);
    HelpLine helpLine(help);
    newtExitStruct es{};
    window.run(es);
  });
}

void SnackUI::showError(const Value& text, const DialogOptions& o) {
  showText(text, o.title ? *o.title : translate("An error occurred"), o);
}

void SnackUI::showMessage(const Value& text, const DialogOptions& o) {
  showText(text, o.title ? *o.title : translate("Message"), o);
}

std::optional<std::string> SnackUI::getValue(const Value& defaultValue, bool password,
                                             const Value& text, const DialogOptions& o) {
  return guarded([&]() -> std::optional<std::string> {
    drawWaitingBars();
    const std::string body = mask(forceUnicode(text));
    const std::string initial = forceUnicode(defaultValue);
    const ValueDialogLayout layout =
        valueDialogLayout(getWidth(), getHeight(), o.width, o.height, body);
    newtGrid grid = newtCreateGrid(1, 3);
    if (!body.empty())
      set_cell(grid, 0, 0, wrapped_textbox(layout.width, layout.textHeight, body, true), 1);
    newtComponent entry = newtEntry(-1, -1, initial.c_str(), layout.width, nullptr,
                                    NEWT_FLAG_SCROLL | (password ? NEWT_FLAG_PASSWORD : 0));
    set_cell(grid, 0, 1, entry, 1);
    std::optional<std::string> result;
    run_question({grid, 2, false, !body.empty()},
                 o.title ? *o.title : translate("Please type text"), o,
                 [&] { result = std::string(newtEntryGetValue(entry)); });
    return result;
  });
}

std::optional<std::vector<std::string>> SnackUI::getSelection(const List& entries, bool radio,
                                                              const Value& text,
                                                              const DialogOptions& o) {
  return guarded([&]() -> std::optional<std::vector<std::string>> {
    drawWaitingBars();
    const std::string body = mask(forceUnicode(text));
    std::vector<Map> maps;
    for (const auto& e : entries) maps.push_back(forceDict(e));
    const SelectionLayout layout = selectionLayout(getWidth(), getHeight(), o.width, o.height,
                                                   static_cast<int>(maps.size()), body);
    newtGrid grid = newtCreateGrid(1, 3);
    if (!body.empty())
      set_cell(grid, 0, 0, wrapped_textbox(layout.width, layout.textHeight, body, true), 1);
    const int listHeight = std::max(layout.entriesHeight, 1);
    newtComponent list = radio ? newtListbox(-1, -1, listHeight, NEWT_FLAG_SCROLL)
                               : newtCheckboxTree(-1, -1, listHeight, NEWT_FLAG_SCROLL);
    bool currentSet = false;
    for (std::size_t i = 0; i < maps.size(); ++i) {
      const std::string name = entry_name(maps[i]);
      void* key = reinterpret_cast<void*>(i + 1);
      const bool selected = entry_flag(maps[i], "selected");
      if (radio) {
        newtListboxAppendEntry(list, name.c_str(), key);
        if (selected && !currentSet) {
          newtListboxSetCurrent(list, static_cast<int>(i));
          currentSet = true;
        }
      } else {
        newtCheckboxTreeAddItem(list, name.c_str(), key, 0, NEWT_ARG_APPEND, NEWT_ARG_LAST);
        if (selected) newtCheckboxTreeSetEntryValue(list, key, NEWT_CHECKBOXTREE_SELECTED);
      }
    }
    set_cell(grid, 0, 1, list, 1);
    std::optional<std::vector<std::string>> result;
    run_question({grid, 2, false, !body.empty()}, o.title ? *o.title : translate("Please select"),
                 o, [&] {
                   std::vector<std::string> names;
                   if (radio) {
                     if (maps.empty()) return void(result = names);
                     const auto key = reinterpret_cast<std::size_t>(newtListboxGetCurrent(list));
                     if (key >= 1 && key <= maps.size()) names.push_back(entry_name(maps[key - 1]));
                   } else {
                     int count = 0;
                     const void** chosen = newtCheckboxTreeGetSelection(list, &count);
                     std::vector<std::size_t> keys;
                     for (int k = 0; k < count; ++k)
                       keys.push_back(reinterpret_cast<std::size_t>(chosen[k]));
                     std::free(chosen);
                     std::sort(keys.begin(), keys.end());
                     for (auto key : keys)
                       if (key >= 1 && key <= maps.size())
                         names.push_back(entry_name(maps[key - 1]));
                   }
                   result = std::move(names);
                 });
    return result;
  });
}

bool SnackUI::getValues(List& entries, const Value& text, const DialogOptions& o) {
  return guarded([&] {
    drawWaitingBars();
    const std::string body = mask(forceUnicode(text));
    std::vector<Map> maps;
    std::vector<std::string> names;
    for (const auto& e : entries) {
      maps.push_back(forceDict(e));
      names.push_back(entry_name(maps.back()));
    }
    const ValuesLayout layout =
        valuesLayout(getWidth(), getHeight(), o.width, o.height, names, body);
    newtGrid grid = newtCreateGrid(1, 3);
    if (!body.empty() && layout.textHeight > 0)
      set_cell(grid, 0, 0, wrapped_textbox(layout.width, layout.textHeight, body, true), 1);
    std::vector<newtComponent> fields;
    if (!maps.empty()) {
      newtGrid rows = newtCreateGrid(2, static_cast<int>(maps.size()));
      for (std::size_t i = 0; i < maps.size(); ++i) {
        const int row = static_cast<int>(i);
        newtGridSetField(rows, 0, row, NEWT_GRID_COMPONENT, newtLabel(-1, -1, names[i].c_str()), 2,
                         0, 1, 0, NEWT_ANCHOR_LEFT, 0);
        const Value* value = maps[i].find("value");
        const std::string shown = value ? entryValueText(*value) : "";
        const int flags = NEWT_FLAG_SCROLL |
                          (entry_flag(maps[i], "hidden") ? NEWT_FLAG_HIDDEN : 0) |
                          (entry_flag(maps[i], "password") ? NEWT_FLAG_PASSWORD : 0);
        fields.push_back(newtEntry(-1, -1, shown.c_str(), layout.entryWidth, nullptr, flags));
        newtGridSetField(rows, 1, row, NEWT_GRID_COMPONENT, fields.back(), 1, 0, 2, 0,
                         NEWT_ANCHOR_RIGHT, 0);
      }
      newtGridSetField(grid, 0, 1, NEWT_GRID_SUBGRID, rows, 0, 0, 0, 1, 0, 0);
    }
    return run_question(
        {grid, 2, false, !body.empty()}, o.title ? *o.title : translate("Please fill in"), o, [&] {
          for (std::size_t i = 0; i < maps.size(); ++i) {
            maps[i].set("value", typedEntryValue(newtEntryGetValue(fields[i]),
                                                 entry_flag(maps[i], "multivalue")));
            entries[i] = Value(maps[i]);
          }
        });
  });
}

bool SnackUI::yesno(const Value& text, const DialogOptions& o) {
  return guarded([&] {
    drawWaitingBars();
    const std::string body = mask(forceUnicode(text));
    const DialogSize size = yesnoDialogSize(getWidth(), o.width, o.height, body);
    newtGrid grid = newtCreateGrid(1, 2);
    set_cell(grid, 0, 0, wrapped_textbox(size.width, size.height - 6, body, true));
    return run_question({grid, 1, true, true}, o.title ? *o.title : translate("Question"), o, {});
  });
}

std::shared_ptr<ProgressBox> SnackUI::createProgressBox(const BoxOptions& o) {
  return guarded([&] {
    return std::make_shared<SnackProgressBox>(*this, o.width, o.height, o.total,
                                              o.title ? *o.title : translate("Progress"), o.text);
  });
}

std::shared_ptr<ProgressBox> SnackUI::createCopyProgressBox(const BoxOptions& o) {
  return guarded([&]() -> std::shared_ptr<ProgressBox> {
    return std::make_shared<SnackCopyProgressBox>(
        *this, o.width, o.height, o.total, o.title ? *o.title : translate("Copy progress"), o.text);
  });
}

std::shared_ptr<DualProgressBox> SnackUI::createDualProgressBox(const BoxOptions& o) {
  return guarded([&] {
    return std::make_shared<SnackDualProgressBox>(
        *this, o.width, o.height, o.total, o.title ? *o.title : translate("Progress"), o.text);
  });
}

std::shared_ptr<DualProgressBox> SnackUI::createCopyDualProgressBox(const BoxOptions& o) {
  return guarded([&]() -> std::shared_ptr<DualProgressBox> {
    return std::make_shared<SnackCopyDualProgressBox>(
        *this, o.width, o.height, o.total, o.title ? *o.title : translate("Copy progress"), o.text);
  });
}

std::shared_ptr<MessageBox> SnackUI::createMessageBox(const BoxOptions& o) {
  messageBox_ = std::make_shared<SnackMessageBox>(*this, o.width, o.height,
                                                  o.title ? *o.title : translate("Text"), o.text);
  return messageBox_;
}

std::shared_ptr<MessageBox> SnackUI::getMessageBox() {
  if (!messageBox_) createMessageBox();
  return messageBox_;
}

// --- boxes -------------------------------------------------------------------------------------

SnackMessageBox::SnackMessageBox(SnackUI& ui, int width, int height, const std::string& title,
                                 const Value& text)
    : SnackMessageBox(ui, width, height, title, text, Layout{0, {}}) {}

SnackMessageBox::SnackMessageBox(SnackUI& ui, int width, int height, const std::string& title,
                                 const Value& text, const Layout& layout)
    : ui_(ui), title_(title) {
  ui_.guarded([&] {
    const std::string body = ui_.mask(forceUnicode(text));
    width_ = width > 0 ? width : ui_.getWidth() - 7;
    height_ = (height > 0 ? height : ui_.getHeight() - 7) - layout.textLines;
    textHeight_ = height_;
    build(body, layout);
  });
}

void SnackMessageBox::build(const std::string& text, const Layout& layout) {
  text_ = text;
  generation_ = snack_screen_generation;
  textbox_ = wrapped_textbox(width_, textHeight_, text_, false);
  grid_ = newtCreateGrid(1, 1 + static_cast<int>(layout.bars.size()));
  set_cell(grid_, 0, 0, textbox_);
  for (std::size_t i = 0; i < layout.bars.size(); ++i) {
    scales_.push_back(newtScale(-1, -1, std::max(width_, 1), std::max<int64_t>(layout.bars[i], 1)));
    totals_.push_back(layout.bars[i]);
    steps_.push_back(0);
    drawn_.push_back(0);
    set_cell(grid_, 0, static_cast<int>(i) + 1, scales_.back());
  }
  form_ = newtForm(nullptr, nullptr, 0);
  newtGridAddComponentsToForm(grid_, form_, 1);
  newtPushHelpLine("");
}

SnackMessageBox::~SnackMessageBox() {
  std::lock_guard<std::recursive_mutex> screen(SnackUI::screenLock());
  forget_waiting(this);
  const bool sameScreen = snack_screen_open && generation_ == snack_screen_generation;
  if (visible_ && sameScreen) newtPopWindow();
  if (form_) newtFormDestroy(form_);
  if (grid_) newtGridFree(grid_, 1);
}

void SnackMessageBox::showUnguarded(double seconds) {
  if (visible_ && placed_ != snack_resize_count) newtPopWindow(), visible_ = false;
  if (!visible_) newtGridWrappedWindow(grid_, const_cast<char*>(title_.c_str()));
  placed_ = snack_resize_count;
  newtDrawForm(form_);
  newtRefresh();
  visible_ = true;
  drawn_ = steps_;
  drawnAt_ = vemocommon::utils::clock().monotonic();
  forget_waiting(this);
  if (seconds > 0) {
    wait_seconds(seconds);
    newtPopWindow();
    visible_ = false;
  }
}

std::vector<int64_t> SnackMessageBox::scaleSteps() const {
  std::lock_guard<std::recursive_mutex> screen(SnackUI::screenLock());
  return steps_;
}

std::vector<int64_t> SnackMessageBox::drawnSteps() const {
  std::lock_guard<std::recursive_mutex> screen(SnackUI::screenLock());
  return drawn_;
}

void SnackMessageBox::show(double seconds) {
  ui_.guarded([&] { showUnguarded(seconds); });
}

void SnackMessageBox::hide() {
  ui_.guarded([&] {
    if (visible_) newtPopWindow();
    visible_ = false;
  });
}

void SnackMessageBox::setText(const Value& text) {
  ui_.guarded([&] {
    text_ = messageBoxText(ui_.mask(forceUnicode(text)), textHeight_);
    newtTextboxSetText(textbox_, text_.c_str());
    showUnguarded(0);
  });
}

void SnackMessageBox::addText(const Value& text) {
  ui_.guarded([&] { setText(Value(text_ + forceUnicode(text))); });
}

void SnackMessageBox::messageChanged(Subject&, const std::string& message) {
  addText(Value(message + "\n"));
}

void SnackMessageBox::setScale(std::size_t bar, int64_t steps) {
  steps = std::clamp<int64_t>(steps, 0, std::max<int64_t>(totals_[bar], 0));
  // A copy reports far more often than its bar can move, and moves it far more often than a
  // person can read it: drawing costs the copy more than everything else a notification does.
  const bool placed = visible_ && placed_ == snack_resize_count && !snack_resize_pending;
  if (steps == steps_[bar] && placed) return;
  steps_[bar] = steps;
  newtScaleSet(scales_[bar], static_cast<unsigned long long>(steps));
  const bool atEnd = steps == 0 || steps == totals_[bar];
  if (placed && !atEnd && vemocommon::utils::clock().monotonic() - drawnAt_ < BAR_REDRAW_INTERVAL) {
    if (std::find(snack_waiting_boxes.begin(), snack_waiting_boxes.end(), this) ==
        snack_waiting_boxes.end()) {
      snack_waiting_boxes.push_back(this);
      if (snack_late_draws) snack_late_draws->kick();
    }
    return;
  }
  showUnguarded(0);
}

SnackProgressBox::SnackProgressBox(SnackUI& ui, int width, int height, int64_t total,
                                   const std::string& title, const Value& text)
    : SnackMessageBox(ui, width, height, title, text, Layout{4, {total}}), total_(total) {}

void SnackProgressBox::setState(int64_t state) {
  ui_.guarded([&] {
    state_ = state;
    setScale(0, static_cast<int64_t>(static_cast<double>(state) * factor_));
  });
}

void SnackProgressBox::endChanged(Subject&, int64_t end) {
  if (end <= 0 || total_ <= 0) return setState(0);
  factor_ = static_cast<double>(total_) / static_cast<double>(end);
  setState(state_);
}

void SnackProgressBox::progressChanged(Subject&, int64_t state, double, double, int64_t, int64_t) {
  setState(state);
}

namespace {
int64_t time_left_of(Subject& subject) {
  const auto* progress = dynamic_cast<const ProgressSubject*>(&subject);
  return progress ? progress->getTimeLeft() : 0;
}
}  // namespace

void SnackCopyProgressBox::messageChanged(Subject& subject, const std::string& message) {
  addText(Value(etaPrefix(time_left_of(subject)) + message + "\n"));
}

SnackDualProgressBox::SnackDualProgressBox(SnackUI& ui, int width, int height, int64_t total,
                                           const std::string& title, const Value& text)
    : SnackMessageBox(ui, width, height, title, text, Layout{4, {100, total}}), overall_{total} {}

void SnackDualProgressBox::setOverallProgressSubject(ProgressSubject& subject) {
  overall_.subject = &subject;
  subject.attachObserver(*this);
}

void SnackDualProgressBox::setCurrentProgressSubject(ProgressSubject& subject) {
  current_.subject = &subject;
  subject.attachObserver(*this);
}

void SnackDualProgressBox::setBar(Bar& bar, std::size_t scale, int64_t state) {
  ui_.guarded([&] {
    bar.state = state;
    setScale(scale, static_cast<int64_t>(static_cast<double>(state) * bar.factor));
  });
}

void SnackDualProgressBox::endOf(Bar& bar, std::size_t scale, int64_t end) {
  if (end <= 0 || bar.total <= 0) return setBar(bar, scale, 0);
  bar.factor = static_cast<double>(bar.total) / static_cast<double>(end);
  setBar(bar, scale, bar.state);
}

void SnackDualProgressBox::setOverallState(int64_t state) { setBar(overall_, 1, state); }
void SnackDualProgressBox::setCurrentState(int64_t state) { setBar(current_, 0, state); }

void SnackDualProgressBox::endChanged(Subject& subject, int64_t end) {
  if (&subject == overall_.subject)
    endOf(overall_, 1, end);
  else if (&subject == current_.subject)
    endOf(current_, 0, end);
}

void SnackDualProgressBox::progressChanged(Subject& subject, int64_t state, double, double, int64_t,
                                           int64_t) {
  if (&subject == overall_.subject)
    setOverallState(state);
  else if (&subject == current_.subject)
    setCurrentState(state);
}

void SnackCopyDualProgressBox::messageChanged(Subject& subject, const std::string& message) {
  addText(Value(etaPrefix(time_left_of(subject)) + message + "\n"));
}

}  // namespace VEMO::UI
