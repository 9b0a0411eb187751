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

  py::class_<MessageBox>(m, "MessageBox")
      .def("show", &MessageBox::show, py::arg("seconds") = 0)
      .def("hide", &MessageBox::hide)
      .def("setText", [](MessageBox& b, py::handle t) { b.setText(from_python(t)); })
      .def("addText", [](MessageBox& b, py::handle t) { b.addText(from_python(t)); });
  py::class_<ProgressBox, MessageBox>(m, "ProgressBox")
      .def("setState", &ProgressBox::setState)
      .def("getState", &ProgressBox::getState);
  py::class_<CopyProgressBox, ProgressBox>(m, "CopyProgressBox");
  py::class_<DualProgressBox, MessageBox>(m, "DualProgressBox")
      .def("setOverallProgressSubject", &DualProgressBox::setOverallProgressSubject,
           py::keep_alive<1, 2>())
      .def("setCurrentProgressSubject", &DualProgressBox::setCurrentProgressSubject,
           py::keep_alive<1, 2>())
      .def("setOverallState", &DualProgressBox::setOverallState)
      .def("setCurrentState", &DualProgressBox::setCurrentState)
      .def("getState", &DualProgressBox::getState);
  py::class_<CopyDualProgressBox, DualProgressBox>(m, "CopyDualProgressBox");
  py::class_<SnackMessageBox, MessageBox, ProgressObserver>(m, "SnackMessageBox",
                                                            py::multiple_inheritance())
      .def_property_readonly("visible", &SnackMessageBox::visible)
      .def_property_readonly("text", &SnackMessageBox::text)
      .def_property_readonly("textHeight", &SnackMessageBox::textHeight);
  py::class_<SnackProgressBox, SnackMessageBox, ProgressBox>(m, "SnackProgressBox",
                                                             py::multiple_inheritance());
  py::class_<SnackCopyProgressBox, SnackProgressBox, CopyProgressBox>(m, "SnackCopyProgressBox",
                                                                      py::multiple_inheritance());
  py::class_<SnackDualProgressBox, SnackMessageBox, DualProgressBox>(m, "SnackDualProgressBox",
                                                                     py::multiple_inheritance());
  py::class_<SnackCopyDualProgressBox, SnackDualProgressBox, CopyDualProgressBox>(
      m, "SnackCopyDualProgressBox", py::multiple_inheritance());

  py::class_<PyUi>(m, "UI")
      .def(py::init([] { return new PyUi(std::make_unique<VEMO::UI::UI>()); }))
      .def("setConfidentialStrings",
           [](PyUi& s, const std::vector<py::object>& strings) {
             std::vector<Value> values;
             for (const auto& o : strings) values.push_back(from_python(o));
             s.ui->setConfidentialStrings(values);
           })
      .def("addConfidentialString",
           [](PyUi& s, py::handle string) { s.ui->addConfidentialString(from_python(string)); })
      .def_property_readonly("confidentialStrings",
                             [](PyUi& s) { return s.ui->getConfidentialStrings(); })
      .def("getScreen", [](PyUi&) { return py::none(); })
      .def("refresh", [](PyUi& s) { s.ui->refresh(); })
      .def("getWidth", [](PyUi& s) { return s.ui->getWidth(); })
      .def("getHeight", [](PyUi& s) { return s.ui->getHeight(); })
      .def("exit", [](PyUi& s) { s.ui->exit(); })
      .def(
          "drawRootText",
          [](PyUi& s, int x, int y, py::handle text) {
            s.ui->drawRootText(x, y, from_python(text));
          },
          py::arg("x") = 1, py::arg("y") = 1, py::arg("text") = "")
      .def(
          "showError",
          [](PyUi& s, py::handle text, std::optional<std::string> title, std::string okLabel,
             int width, int height, double seconds) {
            const Value t = from_python(text);
            py::gil_scoped_release unlocked;
            s.ui->showError(t, dialog_options(title, okLabel, "", width, height, seconds));
          },
          py::arg("text"), py::arg("title") = py::none(), py::arg("okLabel") = "",
          py::arg("width") = -1, py::arg("height") = -1, py::arg("seconds") = 0)
      .def(
          "showMessage",
          [](PyUi& s, py::handle text, std::optional<std::string> title, std::string okLabel,
             int width, int height, double seconds) {
            const Value t = from_python(text);
            py::gil_scoped_release unlocked;
            s.ui->showMessage(t, dialog_options(title, okLabel, "", width, height, seconds));
          },
          py::arg("text"), py::arg("title") = py::none(), py::arg("okLabel") = "",
          py::arg("width") = -1, py::arg("height") = -1, py::arg("seconds") = 0)
      .def(
          "createProgressBox",
          [](PyUi& s, int w, int h, int64_t total, std::optional<std::string> title,
             py::handle text) {
            return s.keep(s.ui->createProgressBox(box_options(w, h, total, title, text)));
          },
          ref, py::arg("width") = -1, py::arg("height") = -1, py::arg("total") = 100,
          py::arg("title") = py::none(), py::arg("text") = "")
      .def(
          "createCopyProgressBox",
          [](PyUi& s, int w, int h, int64_t total, std::optional<std::string> title,
             py::handle text) {
            return s.keep(s.ui->createCopyProgressBox(box_options(w, h, total, title, text)));
          },
          ref, py::arg("width") = -1, py::arg("height") = -1, py::arg("total") = 100,
          py::arg("title") = py::none(), py::arg("text") = "")
      .def(
          "createDualProgressBox",
          [](PyUi& s, int w, int h, int64_t total, std::optional<std::string> title,
             py::handle text) {
            return s.keep(s.ui->createDualProgressBox(box_options(w, h, total, title, text)));
          },
          ref, py::arg("width") = -1, py::arg("height") = -1, py::arg("total") = 100,
          py::arg("title") = py::none(), py::arg("text") = "")
      .def(
          "createCopyDualProgressBox",
          [](PyUi& s, int w, int h, int64_t total, std::optional<std::string> title,
             py::handle text) {
            return s.keep(s.ui->createCopyDualProgressBox(box_options(w, h, total, title, text)));
          },
          ref, py::arg("width") = -1, py::arg("height") = -1, py::arg("total") = 100,
          py::arg("title") = py::none(), py::arg("text") = "")
      .def(
          "createMessageBox",
          [](PyUi& s, int w, int h, std::optional<std::string> title, py::handle text) {
            return s.keep(s.ui->createMessageBox(box_options(w, h, 100, title, text)));
          },
          ref, py::arg("width") = -1, py::arg("height") = -1, py::arg("title") = py::none(),
          py::arg("text") = "")
      .def(
          "getMessageBox", [](PyUi& s) { return s.keep(s.ui->getMessageBox()); }, ref)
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
          py::arg("okLabel") = "", py::arg("cancelLabel") = "")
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
          py::arg("okLabel") = "", py::arg("cancelLabel") = "")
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
          py::arg("cancelLabel") = "")
      .def(
          "yesno",
          [](PyUi& s, py::handle text, std::optional<std::string> title, std::string okLabel,
             std::string cancelLabel, int width, int height) {
            const Value t = from_python(text);
            py::gil_scoped_release unlocked;
            return s.ui->yesno(t, dialog_options(title, okLabel, cancelLabel, width, height));
          },
          py::arg("text"), py::arg("title") = py::none(), py::arg("okLabel") = "",
          py::arg("cancelLabel") = "", py::arg("width") = -1, py::arg("height") = -1);
  py::class_<PySnackUi, PyUi>(m, "SnackUI").def(py::init<>());

  m.def(
      "UIFactory", [](const std::string& type) { return wrap_ui(UIFactory(type)); },
      py::arg("type") = "");
  (void)release;
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_ui, 62, &init_ui);

}  // namespace VEMO::python
