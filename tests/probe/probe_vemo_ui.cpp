// The console user interface on the terminal of standard input and output (errors "!Class: text",
// exit 1). The screen owns standard output while it is open, so a result goes to --out FILE when
// given, else to standard output after the screen has been finished; the log goes to stderr.
//   ui yesno <text> [--out FILE]              true (OK or F12) or false (Cancel or ESC)
//   ui message <text> [--confidential S]...   the message dialog until OK or F12
//   ui progress <total> <steps> [--out FILE] [--no-box] [--time]
//                                             a progress box fed by a subject of end <total>
//                                             through <steps> states; then the steps the
//                                             screen shows
//                                             (--no-box: the same loop without the box; --time:
//                                             the loop's seconds follow, of the clock and of
//                                             this process's CPU, which a busy machine
//                                             disturbs less)
//   ui hold <total> <state> [--out FILE]      a progress box shown, set to <state> at once and
//                                             left alone until a key comes; then the steps
//                                             the screen shows
//   ui factory [--out FILE]                   the class of the interface UIFactory gives
//   ui selection <entries-json> [--radio] [--text T] [--out FILE]
//                                             the names chosen as JSON, null when cancelled
//   ui values <entries-json> [--text T] [--out FILE]
//                                             the entries as filled in (JSON), null when
//                                             cancelled
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>

#include "VEMO/UI/snack_ui.hpp"
#include "VEMO/UI/ui.hpp"
#include "VEMO/UI/ui_factory.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemocommon;
namespace VUI = VEMO::UI;

struct UiArgs {
  std::vector<std::string> positional;
  std::string out;
  std::vector<Value> confidential;
  std::string text;
  bool radio = false;
  bool no_box = false;
  bool timed = false;
};

UiArgs parse_ui_args(const probe::Args& a) {
  UiArgs r;
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--out" && i + 1 < a.size())
      r.out = a[++i];
    else if (a[i] == "--confidential" && i + 1 < a.size())
      r.confidential.emplace_back(a[++i]);
    else if (a[i] == "--text" && i + 1 < a.size())
      r.text = a[++i];
    else if (a[i] == "--radio")
      r.radio = true;
    else if (a[i] == "--no-box")
      r.no_box = true;
    else if (a[i] == "--time")
      r.timed = true;
    else
      r.positional.push_back(a[i]);
  }
  return r;
}

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void emit_ui_result(const UiArgs& args, const std::string& text) {
  if (args.out.empty()) {
    std::cout << text << "\n";
    return;
  }
  std::ofstream out(args.out, std::ios::trunc);
  out << text << "\n";
  if (!out.flush()) OSError::raise_from_errno(errno ? errno : EIO, args.out);
}

int ui_run(const probe::Args& a) {
  if (a.empty()) throw ValueError("ui yesno|message|progress|factory ...");
  const UiArgs args = parse_ui_args(a);
  const std::string& cmd = a[0];
  if (cmd == "factory") {
    std::string name;
    {
      auto ui = VUI::UIFactory();
      name = ui->className();
    }
    emit_ui_result(args, name);
    return 0;
  }
  if (cmd == "yesno" && args.positional.size() == 1) {
    bool answer;
    {
      VUI::SnackUI ui;
      answer = ui.yesno(Value(args.positional[0]));
    }
    emit_ui_result(args, answer ? "true" : "false");
    return 0;
  }
  if (cmd == "message" && args.positional.size() == 1) {
    {
      VUI::SnackUI ui;
      ui.setConfidentialStrings(args.confidential);
      ui.showMessage(Value(args.positional[0]));
    }
    emit_ui_result(args, "closed");
    return 0;
  }
  if (cmd == "progress" && args.positional.size() == 2) {
    const int64_t total = std::stoll(args.positional[0]);
    const int64_t steps = std::stoll(args.positional[1]);
    std::string shown = "-";
    double seconds = 0, cpu_seconds = 0;
    {
      std::unique_ptr<VUI::SnackUI> ui;
      std::shared_ptr<VUI::SnackProgressBox> box;
      VEMO::Util::Message::ProgressSubject subject(Value("probe"));
      if (!args.no_box) {
        ui = std::make_unique<VUI::SnackUI>();
        box = std::dynamic_pointer_cast<VUI::SnackProgressBox>(ui->createProgressBox());
        subject.attachObserver(*box);
      }
      subject.setEnd(Value(total));
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = process_cpu_seconds();
      for (int64_t i = 1; i <= steps; ++i) subject.setState(Value(steps ? total * i / steps : 0));
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      cpu_seconds = process_cpu_seconds() - cpu_start;
      if (box) shown = std::to_string(box->drawnSteps().at(0));
    }
    emit_ui_result(
        args, args.timed ? shown + " " + std::to_string(seconds) + " " + std::to_string(cpu_seconds)
                         : shown);
    return 0;
  }
  if (cmd == "hold" && args.positional.size() == 2) {
    std::string shown;
    {
      VUI::SnackUI ui;
      auto box = std::dynamic_pointer_cast<VUI::SnackProgressBox>(
          ui.createProgressBox({.total = std::stoll(args.positional[0])}));
      box->show();
      box->setState(std::stoll(args.positional[1]));
      // Silence: no call into the interface until the key.
      char key;
      while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
      }
      shown = std::to_string(box->drawnSteps().at(0));
    }
    emit_ui_result(args, shown);
    return 0;
  }
  if (cmd == "selection" && args.positional.size() == 1) {
    const Value entries = utils::json_decode(args.positional[0]);
    std::optional<std::vector<std::string>> chosen;
    {
      VUI::SnackUI ui;
      chosen = ui.getSelection(entries.as_list(), args.radio, Value(args.text));
    }
    Value out;
    if (chosen) {
      List names;
      for (const auto& n : *chosen) names.emplace_back(n);
      out = Value(std::move(names));
    }
    emit_ui_result(args, utils::json_encode(out));
    return 0;
  }
  if (cmd == "values" && args.positional.size() == 1) {
    List entries = utils::json_decode(args.positional[0]).as_list();
    bool confirmed;
    {
      VUI::SnackUI ui;
      confirmed = ui.getValues(entries, Value(args.text));
    }
    emit_ui_result(args, confirmed ? utils::json_encode(Value(entries)) : "null");
    return 0;
  }
  throw ValueError(
      "ui yesno <text> [--out FILE] | message <text> [--confidential S] | progress <total> "
      "<steps> [--out FILE] | factory [--out FILE] | selection <entries> [--radio] | values "
      "<entries>");
}

int ui_cmd(const probe::Args& a) {
  logging::LoggingConfig config;
  config.stderr_level = 4;
  logging::logging_config(config);
  try {
    return ui_run(a);
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar ui_reg{"ui", "ui yesno|message|progress|factory ...: the console interface",
                        ui_cmd};

}  // namespace
