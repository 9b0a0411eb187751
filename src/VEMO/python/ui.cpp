// The console user interface for Python (`_vemo.vemo_ui`, under VEMO.UI). A Python UI object
// owns the interface and every box it created: boxes reach Python as references that live as
// long as their interface, since a newt box must never outlive its screen. The newt boxes are
// progress observers, so they attach to the subjects of VEMO.Util.Message.
#include <pybind11/stl.h>

#include <memory>

#include "VEMO/UI/snack_ui.hpp"
#include "VEMO/UI/ui.hpp"
#include "VEMO/UI/ui_factory.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
using namespace VEMO::UI;
using Util::Message::ProgressObserver;
using Util::Message::ProgressSubject;
using vemocommon::List;
using vemocommon::Value;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

namespace {

struct PyUi {
  explicit PyUi(std::unique_ptr<VEMO::UI::UI> u) : ui(std::move(u)) {}
  virtual ~PyUi() {
    boxes.clear();  // before the screen they draw on
    ui.reset();
  }
  std::unique_ptr<VEMO::UI::UI> ui;
  std::vector<std::shared_ptr<MessageBox>> boxes;

  template <typename T>
  T* keep(std::shared_ptr<T> box) {
    boxes.push_back(box);
    return box.get();
  }
};

struct PySnackUi : PyUi {
  PySnackUi() : PyUi(std::make_unique<SnackUI>()) {}
  explicit PySnackUi(std::unique_ptr<VEMO::UI::UI> u) : PyUi(std::move(u)) {}
};

DialogOptions dialog_options(std::optional<std::string> title, std::string okLabel,
                             std::string cancelLabel, int width, int height, double seconds = 0) {
  return DialogOptions{std::move(title), std::move(okLabel), std::move(cancelLabel), width, height,
                       seconds};
}

BoxOptions box_options(int width, int height, int64_t total, std::optional<std::string> title,
                       py::handle text) {
  return BoxOptions{width, height, total, std::move(title),
                    text.is_none() ? std::string() : py::str(text).cast<std::string>()};
}

py::object wrap_ui(std::unique_ptr<VEMO::UI::UI> ui) {
  if (ui->className() == "SnackUI") return py::cast(new PySnackUi(std::move(ui)));
  return py::cast(new PyUi(std::move(ui)));
}

void init_ui(py::module_& m) {
  const auto ref = py::return_value_policy::reference_internal;
  const auto release = py::call_guard<py::gil_scoped_release>();

  py::class_<MessageBox>(m, "MessageBox",
                         "A box of text on the console (the inert interface shows nothing).")
      .def("show", &MessageBox::show, py::arg("seconds") = 0,
           "Shows the box (for seconds, then hides it, when seconds > 0).")
      .def("hide", &MessageBox::hide, "Hides the box.")
      .def(
          "setText", [](MessageBox& b, py::handle t) { b.setText(from_python(t)); },
          py::arg("text"), "Replaces the box's text.")
      .def(
          "addText", [](MessageBox& b, py::handle t) { b.addText(from_python(t)); },
          py::arg("text"), "Adds text at the end of the box.");
  py::class_<ProgressBox, MessageBox>(
      m, "ProgressBox", "A message box with a progress bar; observes a progress subject.")
      .def("setState", &ProgressBox::setState, py::arg("state"),
           "Sets the progress shown (0 to the box's total).")
      .def("getState", &ProgressBox::getState, "The progress shown.");
  py::class_<CopyProgressBox, ProgressBox>(
      m, "CopyProgressBox", "A progress box for copying, showing speed and time left.");
  py::class_<DualProgressBox, MessageBox>(
      m, "DualProgressBox", "A message box with an overall and a current progress bar.")
      .def("setOverallProgressSubject", &DualProgressBox::setOverallProgressSubject,
           py::keep_alive<1, 2>(), "Shows the progress of this subject in the overall bar.",
           py::arg("subject"), "Shows the progress of this subject in the overall bar.")
      .def("setCurrentProgressSubject", &DualProgressBox::setCurrentProgressSubject,
           py::keep_alive<1, 2>(), "Shows the progress of this subject in the current bar.",
           py::arg("subject"), "Shows the progress of this subject in the current bar.")
      .def("setOverallState", &DualProgressBox::setOverallState, py::arg("state"),
           "Sets the overall progress shown.")
      .def("setCurrentState", &DualProgressBox::setCurrentState, py::arg("state"),
           "Sets the current progress shown.")
      .def("getState", &DualProgressBox::getState, "The overall and current progress shown.");
  py::class_<CopyDualProgressBox, DualProgressBox>(m, "CopyDualProgressBox",
                                                   "A dual progress box for copying.");
  py::class_<SnackMessageBox, MessageBox, ProgressObserver>(
      m, "SnackMessageBox", "A message box drawn with newt.", py::multiple_inheritance())
      .def_property_readonly("visible", &SnackMessageBox::visible,
                             "Whether the box is on the screen.")
      .def_property_readonly("text", &SnackMessageBox::text, "The box's text as shown.")
      .def_property_readonly("textHeight", &SnackMessageBox::textHeight,
                             "The lines the box's text takes.");
  py::class_<SnackProgressBox, SnackMessageBox, ProgressBox>(
      m, "SnackProgressBox", "A progress box drawn with newt.", py::multiple_inheritance());
  py::class_<SnackCopyProgressBox, SnackProgressBox, CopyProgressBox>(
      m, "SnackCopyProgressBox", "A copy progress box drawn with newt.",
      py::multiple_inheritance());
  py::class_<SnackDualProgressBox, SnackMessageBox, DualProgressBox>(
      m, "SnackDualProgressBox", "A dual progress box drawn with newt.",
      py::multiple_inheritance());
  py::class_<SnackCopyDualProgressBox, SnackDualProgressBox, CopyDualProgressBox>(
      m, "SnackCopyDualProgressBox", "A copy dual progress box drawn with newt.",
      py::multiple_inheritance());

  py::class_<PyUi>(m, "UI",
                   "The console user interface that shows nothing and answers every question with "
                   "its default; base of the newt one.")
      .def(py::init([] { return new PyUi(std::make_unique<VEMO::UI::UI>()); }))
      .def(
          "setConfidentialStrings",
          [](PyUi& s, const std::vector<py::object>& strings) {
            std::vector<Value> values;
            for (const auto& o : strings) values.push_back(from_python(o));
            s.ui->setConfidentialStrings(values);
          },
          "Texts never shown on the screen (replaced by stars).", py::arg("strings"),
          "Texts never shown on the screen (replaced by stars).")
      .def(
          "addConfidentialString",
          [](PyUi& s, py::handle string) { s.ui->addConfidentialString(from_python(string)); },
          "Adds a text never shown on the screen.", py::arg("string"),
          "Adds a text never shown on the screen.")
      .def_property_readonly(
          "confidentialStrings", [](PyUi& s) { return s.ui->getConfidentialStrings(); },
          "The texts never shown on the screen.")
      .def(
          "getScreen", [](PyUi&) { return py::none(); },
          "The screen object (None: the screen is the interface's own).")
      .def(
          "refresh", [](PyUi& s) { s.ui->refresh(); },
          "Draws the screen again, with any put-off updates.")
      .def(
          "getWidth", [](PyUi& s) { return s.ui->getWidth(); }, "The screen's width in columns.")
      .def(
          "getHeight", [](PyUi& s) { return s.ui->getHeight(); }, "The screen's height in lines.")
      .def(
          "exit", [](PyUi& s) { s.ui->exit(); }, "Ends the interface and gives the terminal back.")
      .def(
          "drawRootText",
          [](PyUi& s, int x, int y, py::handle text) {
            s.ui->drawRootText(x, y, from_python(text));
          },
          py::arg("x") = 1, py::arg("y") = 1, py::arg("text") = "",
          "Writes text on the screen's background at x, y.")
      .def(
          "showError",
          [](PyUi& s, py::handle text, std::optional<std::string> title, std::string okLabel,
             int width, int height, double seconds) {
            const Value t = from_python(text);
            py::gil_scoped_release unlocked;
            s.ui->showError(t, dialog_options(title, okLabel, "", width, height, seconds));
          },
          py::arg("text"), py::arg("title") = py::none(), py::arg("okLabel") = "",
          py::arg("width") = -1, py::arg("height") = -1, py::arg("seconds") = 0,
          "Shows an error text until OK is chosen (or for seconds).")
      .def(
          "showMessage",
          [](PyUi& s, py::handle text, std::optional<std::string> title, std::string okLabel,
             int width, int height, double seconds) {
            const Value t = from_python(text);
            py::gil_scoped_release unlocked;
            s.ui->showMessage(t, dialog_options(title, okLabel, "", width, height, seconds));
          },
          py::arg("text"), py::arg("title") = py::none(), py::arg("okLabel") = "",
          py::arg("width") = -1, py::arg("height") = -1, py::arg("seconds") = 0,
          "Shows a text until OK is chosen (or for seconds).")
      .def(
          "createProgressBox",
          [](PyUi& s, int w, int h, int64_t total, std::optional<std::string> title,
             py::handle text) {
            return s.keep(s.ui->createProgressBox(box_options(w, h, total, title, text)));
          },
          ref, py::arg("width") = -1, py::arg("height") = -1, py::arg("total") = 100,
          py::arg("title") = py::none(), py::arg("text") = "", "A new progress box.")
      .def(
          "createCopyProgressBox",
          [](PyUi& s, int w, int h, int64_t total, std::optional<std::string> title,
             py::handle text) {
            return s.keep(s.ui->createCopyProgressBox(box_options(w, h, total, title, text)));
          },
          ref, py::arg("width") = -1, py::arg("height") = -1, py::arg("total") = 100,
          py::arg("title") = py::none(), py::arg("text") = "", "A new copy progress box.")
      .def(
          "createDualProgressBox",
          [](PyUi& s, int w, int h, int64_t total, std::optional<std::string> title,
             py::handle text) {
            return s.keep(s.ui->createDualProgressBox(box_options(w, h, total, title, text)));
          },
          ref, py::arg("width") = -1, py::arg("height") = -1, py::arg("total") = 100,
          py::arg("title") = py::none(), py::arg("text") = "", "A new dual progress box.")
      .def(
          "createCopyDualProgressBox",
          [](PyUi& s, int w, int h, int64_t total, std::optional<std::string> title,
             py::handle text) {
            return s.keep(s.ui->createCopyDualProgressBox(box_options(w, h, total, title, text)));
          },
          ref, py::arg("width") = -1, py::arg("height") = -1, py::arg("total") = 100,
          py::arg("title") = py::none(), py::arg("text") = "", "A new copy dual progress box.")
      .def(
          "createMessageBox",
          [](PyUi& s, int w, int h, std::optional<std::string> title, py::handle text) {
            return s.keep(s.ui->createMessageBox(box_options(w, h, 100, title, text)));
          },
          ref, py::arg("width") = -1, py::arg("height") = -1, py::arg("title") = py::none(),
          py::arg("text") = "", "A new message box.")
      .def(
          "getMessageBox", [](PyUi& s) { return s.keep(s.ui->getMessageBox()); }, ref,
          "The interface's message box (made on first use).")
      .def(
          "getValue",
          [](PyUi& s, int width, int height, std::optional<std::string> title, py::handle def,
             bool password, py::handle text, std::string okLabel, std::string cancelLabel) {
            const Value d = from_python(def), t = from_python(text);
            py::gil_scoped_release unlocked;
            return s.ui->getValue(d, password, t,
                                  dialog_options(title, okLabel, cancelLabel, width, height));
          },
          py::arg("width") = -1, py::arg("height") = -1, py::arg("title") = py::none(),
          py::arg("default") = "", py::arg("password") = false, py::arg("text") = "",
          py::arg("okLabel") = "", py::arg("cancelLabel") = "",
          "A text the user types (hidden for a password); None on cancel.")
      .def(
          "getSelection",
          [](PyUi& s, py::handle entries, bool radio, int width, int height,
             std::optional<std::string> title, py::handle text, std::string okLabel,
             std::string cancelLabel) {
            const Value e = from_python(entries), t = from_python(text);
            py::gil_scoped_release unlocked;
            return s.ui->getSelection(e.as_list(), radio, t,
                                      dialog_options(title, okLabel, cancelLabel, width, height));
          },
          py::arg("entries"), py::arg("radio") = false, py::arg("width") = -1,
          py::arg("height") = -1, py::arg("title") = py::none(), py::arg("text") = "",
          py::arg("okLabel") = "", py::arg("cancelLabel") = "",
          "The entries the user selects (one with radio); None on cancel.")
      .def(
          "getValues",
          [](PyUi& s, py::list entries, int width, int height, std::optional<std::string> title,
             py::handle text, std::string okLabel, std::string cancelLabel) -> py::object {
            List e = from_python(entries).as_list();
            const Value t = from_python(text);
            bool confirmed;
            {
              py::gil_scoped_release unlocked;
              confirmed =
                  s.ui->getValues(e, t, dialog_options(title, okLabel, cancelLabel, width, height));
            }
            if (!confirmed) return py::none();
            // the entries change in place, as the caller's own dictionaries
            for (std::size_t i = 0; i < e.size() && i < entries.size(); ++i) {
              const Value* v = e[i].is_map() ? e[i].as_map().find("value") : nullptr;
              if (v && py::isinstance<py::dict>(entries[i]))
                entries[i].cast<py::dict>()["value"] = to_python(*v);
            }
            return entries;
          },
          py::arg("entries"), py::arg("width") = -1, py::arg("height") = -1,
          py::arg("title") = py::none(), py::arg("text") = "", py::arg("okLabel") = "",
          py::arg("cancelLabel") = "",
          "The entries with the values the user gives them; None on cancel.")
      .def(
          "yesno",
          [](PyUi& s, py::handle text, std::optional<std::string> title, std::string okLabel,
             std::string cancelLabel, int width, int height) {
            const Value t = from_python(text);
            py::gil_scoped_release unlocked;
            return s.ui->yesno(t, dialog_options(title, okLabel, cancelLabel, width, height));
          },
          py::arg("text"), py::arg("title") = py::none(), py::arg("okLabel") = "",
          py::arg("cancelLabel") = "", py::arg("width") = -1, py::arg("height") = -1,
          "Whether the user chose OK (yes) rather than Cancel (no).");
  py::class_<PySnackUi, PyUi>(m, "SnackUI", "The console user interface drawn with newt.")
      .def(py::init<>());

  m.def(
      "UIFactory", [](const std::string& type) { return wrap_ui(UIFactory(type)); },
      py::arg("type") = "",
      "The user interface of that type ('snack', or the inert one where no terminal can show it).");
  (void)release;
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_ui, 62, &init_ui);

}  // namespace VEMO::python
