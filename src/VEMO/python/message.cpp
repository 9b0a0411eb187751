// Progress and message subjects for Python (`_vemo.vemo_message`, under VEMO.Util.Message).
// Observers may be Python subclasses; a subject keeps every observer attached to it alive, as a
// Python list of observers would, and a destroyed observer or subject detaches on its own.
#include <pybind11/stl.h>

#include <memory>
#include <unordered_map>

#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/python/subject_face.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
using namespace VEMO::Util::Message;
using vemocommon::Value;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

namespace {

// What a lent subject's Python object becomes once the subject is gone: any attribute raises.
struct EndedSubject {
  std::string name;
};

// The Python objects of the lent subjects alive, held weakly (Python may drop them first). Only
// touched with the GIL; never freed, as subjects may end after the interpreter.
std::unordered_map<const Subject*, py::weakref>& lent_subjects() {
  static auto* lent = new std::unordered_map<const Subject*, py::weakref>;
  return *lent;
}

// Turns the subject's Python object into an EndedSubject in place: of the other class, out of
// pybind11's table of instances (a later subject at the same address gets an object of its
// own), and owning the EndedSubject that now stands behind it. Methods bound before keep the
// old class as their self type, so they refuse the object instead of reaching the subject.
void end_python_object(py::handle object, std::string name) {
  auto* inst = reinterpret_cast<py::detail::instance*>(object.ptr());
  // Every subject class is bound as one C++ type, which pybind11 lays out simply.
  const auto* type = py::detail::get_type_info(Py_TYPE(object.ptr()));
  if (!type || !inst->simple_layout || inst->owned) return;
  auto ended = std::make_unique<EndedSubject>(EndedSubject{std::move(name)});
  auto holder = inst->get_value_and_holder(type);
  if (PyObject_SetAttrString(object.ptr(), "__class__", py::type::of<EndedSubject>().ptr()) != 0) {
    // Not expected for these classes; nothing safe is left to do but say so.
    PyErr_WriteUnraisable(object.ptr());
    return;
  }
  if (holder.instance_registered()) {
    py::detail::deregister_instance(inst, holder.value_ptr(), type);
    holder.set_instance_registered(false);
  }
  inst->simple_value_holder[0] = ended.release();
  inst->owned = true;
}

// Runs in the subject's destructor, so it lets nothing escape.
void end_lent_subject(Subject& subject) {
  const vemocommon::python::PythonEntry entry;
  if (!entry) return;
  auto& lent = lent_subjects();
  const auto it = lent.find(&subject);
  if (it == lent.end()) return;
  const py::object object = it->second();
  lent.erase(it);
  if (object.is_none()) return;
  try {
    end_python_object(object, "Subject '" + subject.getId() + "'");
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable(__func__);
  } catch (...) {
  }
}

}  // namespace

py::object subject_to_python(Subject* subject) {
  if (!subject) return py::none();
  // An object Python already has for it: Python's own subject, or the one lent before.
  py::object object = py::cast(subject, py::return_value_policy::reference);
  if (reinterpret_cast<py::detail::instance*>(object.ptr())->owned) return object;
  auto [it, first] = lent_subjects().try_emplace(subject);
  if (first) subject->whenDestroyed(&end_lent_subject);
  it->second = py::weakref(object);
  return object;
}

namespace {

// The subject goes to Python as the object it already is there (subjects made in Python),
// never as a copy; one the library made is lent.
#define VEMO_OBSERVER_OVERRIDE(Base, name, subject, ...)                             \
  do {                                                                               \
    py::gil_scoped_acquire gil;                                                      \
    if (py::function fn = py::get_override(static_cast<const Base*>(this), #name)) { \
      fn(subject_to_python(&subject), __VA_ARGS__);                                  \
      return;                                                                        \
    }                                                                                \
  } while (false);                                                                   \
  Base::name(subject, __VA_ARGS__)

template <typename Base>
class PyObserver : public Base {
 public:
  using Base::Base;
  void messageChanged(Subject& s, const std::string& m) override {
    VEMO_OBSERVER_OVERRIDE(Base, messageChanged, s, m);
  }
  void selectedIndexesChanged(Subject& s, const std::vector<int64_t>& i) override {
    VEMO_OBSERVER_OVERRIDE(Base, selectedIndexesChanged, s, i);
  }
  void choicesChanged(Subject& s, const std::vector<std::string>& c) override {
    VEMO_OBSERVER_OVERRIDE(Base, choicesChanged, s, c);
  }
  void progressChanged(Subject& s, int64_t state, double percent, double spent, int64_t left,
                       int64_t speed) override {
    VEMO_OBSERVER_OVERRIDE(Base, progressChanged, s, state, percent, spent, left, speed);
  }
  void endChanged(Subject& s, int64_t end) override {
    VEMO_OBSERVER_OVERRIDE(Base, endChanged, s, end);
  }
};

class PySubjectsObserver : public PyObserver<SubjectsObserver> {
 public:
  void subjectsChanged(const std::vector<Subject*>& subjects) override {
    {
      py::gil_scoped_acquire gil;
      if (py::function fn =
              py::get_override(static_cast<const SubjectsObserver*>(this), "subjectsChanged")) {
        py::list out;
        for (Subject* s : subjects) out.append(subject_to_python(s));
        fn(out);
        return;
      }
    }
    SubjectsObserver::subjectsChanged(subjects);
  }
};

SubjectOptions options_of(const std::string& type, const std::string& title, const py::kwargs& kw) {
  SubjectOptions o;
  o.type = type;
  o.title = title;
  const auto value = [&](const char* key) -> std::optional<Value> {
    if (!kw.contains(key)) return std::nullopt;
    return from_python(kw[key]);
  };
  o.message = value("message");
  o.severity = value("severity");
  o.multiValue = value("multiValue");
  o.choices = value("choices");
  o.selectedIndexes = value("selectedIndexes");
  o.end = value("end");
  o.fireAlways = value("fireAlways");
  // Stored as given, not coerced (as the subjects keep them).
  const auto number = [&](const char* key) -> std::optional<double> {
    if (!kw.contains(key)) return std::nullopt;
    return kw[key].cast<double>();
  };
  const auto whole = [&](const char* key) -> std::optional<int64_t> {
    if (!kw.contains(key)) return std::nullopt;
    return kw[key].cast<int64_t>();
  };
  o.percent = number("percent");
  o.timeStarted = number("timeStarted");
  o.timeSpend = number("timeSpend");
  o.state = whole("state");
  o.timeLeft = whole("timeLeft");
  o.timeFired = whole("timeFired");
  o.speed = whole("speed");
  return o;
}

// Python callables as choice callbacks: called with the GIL, the subject as it is in Python.
std::vector<ChoiceState::Callback> callbacks_of(py::handle given) {
  std::vector<ChoiceState::Callback> out;
  const auto wrap = [](py::object fn) -> ChoiceState::Callback {
    auto held = std::make_shared<py::object>(std::move(fn));
    return [held](Subject& s) {
      py::gil_scoped_acquire gil;
      (*held)(subject_to_python(&s));
    };
  };
  if (PyCallable_Check(given.ptr()))
    out.push_back(wrap(py::reinterpret_borrow<py::object>(given)));
  else
    for (py::handle fn : given) out.push_back(wrap(py::reinterpret_borrow<py::object>(fn)));
  return out;
}

// The constructor of a subject class: id, type, title and the keyword options it knows.
template <typename T, bool with_callbacks = false>
auto subject_init() {
  return py::init(
      [](py::handle id, const std::string& type, const std::string& title, const py::kwargs& kw) {
        auto options = options_of(type, title, kw);
        if constexpr (with_callbacks)
          if (kw.contains("callbacks")) options.callbacks = callbacks_of(kw["callbacks"]);
        return new T(from_python(id), options);
      });
}

// The choice operations live in a base pybind11 does not know: adapted to the bound class.
template <typename Cls>
void choice_methods(Cls& cls) {
  using T = typename Cls::type;
  cls.def("getMultiValue", py::method_adaptor<T>(&T::getMultiValue),
          "Whether more than one choice may be selected.")
      .def(
          "setSelectedIndexes", [](T& s, py::handle i) { s.setSelectedIndexes(from_python(i)); },
          py::arg("selectedIndexes"), "Selects the choices of these indexes.")
      .def("getSelectedIndexes", py::method_adaptor<T>(&T::getSelectedIndexes),
           "The indexes of the selected choices.")
      .def(
          "setChoices", [](T& s, py::handle c) { s.setChoices(from_python(c)); },
          py::arg("choices"), "Replaces the choices.")
      .def("getChoices", py::method_adaptor<T>(&T::getChoices), "The choices offered.")
      .def("selectChoice", py::method_adaptor<T>(&T::selectChoice),
           "Runs the callback of the selected choice.")
      .def(
          "setCallbacks", [](T& s, py::handle c) { s.setCallbacks(callbacks_of(c)); },
          py::arg("callbacks"),
          "Sets the callbacks run when a choice is selected, one per choice.");
}

void init_message(py::module_& m) {
  py::class_<MessageObserver, PyObserver<MessageObserver>>(
      m, "MessageObserver",
      "Hears of the changes of the subjects it is attached to; override what you need.")
      .def(py::init<>())
      .def("messageChanged", &MessageObserver::messageChanged, py::arg("subject"),
           py::arg("message"), "Called when a subject's message changes.")
      .def("selectedIndexesChanged", &MessageObserver::selectedIndexesChanged, py::arg("subject"),
           py::arg("selectedIndexes"), "Called when a subject's selection changes.")
      .def("choicesChanged", &MessageObserver::choicesChanged, py::arg("subject"),
           py::arg("choices"), "Called when a subject's choices change.")
      .def("progressChanged", &MessageObserver::progressChanged, py::arg("subject"),
           py::arg("state"), py::arg("percent"), py::arg("timeSpend"), py::arg("timeLeft"),
           py::arg("speed"), "Called when a subject's progress changes.")
      .def("endChanged", &MessageObserver::endChanged, py::arg("subject"), py::arg("end"),
           "Called when a subject's end value changes.");
  py::class_<ChoiceObserver, MessageObserver, PyObserver<ChoiceObserver>>(
      m, "ChoiceObserver", "An observer of choice subjects.")
      .def(py::init<>());
  py::class_<ProgressObserver, MessageObserver, PyObserver<ProgressObserver>>(
      m, "ProgressObserver", "An observer of progress subjects.")
      .def(py::init<>());
  py::class_<SubjectsObserver, MessageObserver, PySubjectsObserver>(
      m, "SubjectsObserver", "An observer of a changing list of subjects.")
      .def(py::init<>())
      .def("setSubjects", &SubjectsObserver::setSubjects, py::keep_alive<1, 2>(),
           py::arg("subjects"), "Observes these subjects instead of the ones before.")
      .def("addSubject", &SubjectsObserver::addSubject, py::keep_alive<1, 2>(), py::arg("subject"),
           "Observes one more subject.")
      .def("removeSubject", &SubjectsObserver::removeSubject, py::arg("subject"),
           "Stops observing a subject.")
      .def(
          "getSubjects",
          [](const SubjectsObserver& o) {
            py::list out;
            for (Subject* s : o.getSubjects()) out.append(subject_to_python(s));
            return out;
          },
          "The subjects observed.")
      .def("subjectsChanged", &SubjectsObserver::subjectsChanged, py::arg("subjects"),
           "Called when the list of subjects changes.");

  py::class_<EndedSubject>(m, "EndedSubject",
                           "A subject the library lent to an observer, after the operation that "
                           "made it has ended.")
      .def(
          "__getattr__",
          [](const EndedSubject& e, const std::string&) -> py::object {
            throw vemocommon::RuntimeError(e.name +
                                           " is no longer available: the operation that made it "
                                           "has ended");
          },
          py::arg("name"), "Raises RuntimeError: the subject is gone.")
      .def(
          "__repr__", [](const EndedSubject& e) { return "<" + e.name + " (ended)>"; },
          "The subject's id and that it has ended.");

  py::class_<Subject>(m, "Subject",
                      "Something that tells its observers of changes: id, type and title.")
      .def(subject_init<Subject>(), py::arg("id"), py::arg("type") = "", py::arg("title") = "")
      .def("reset", &Subject::reset, "Sets the subject back to its start.")
      .def("getClass", &Subject::getClass, "The subject's class name.")
      .def("getId", &Subject::getId, "The subject's id.")
      .def("getType", &Subject::getType, "The subject's type.")
      .def("getTitle", &Subject::getTitle, "The subject's title.")
      .def(
          "setTitle", [](Subject& s, py::handle t) { s.setTitle(from_python(t)); },
          py::arg("title"), "Sets the subject's title.")
      .def("attachObserver", &Subject::attachObserver, py::keep_alive<1, 2>(), py::arg("observer"),
           "Adds an observer.")
      .def("detachObserver", &Subject::detachObserver, py::arg("observer"), "Removes an observer.")
      .def(
          "serializable", [](const Subject& s) { return to_python(Value(s.serializable())); },
          "The subject as a dict (id, type, title, class and its state).")
      .def("__str__", &Subject::str)
      .def("__repr__", &Subject::str);

  py::class_<MessageSubject, Subject>(m, "MessageSubject",
                                      "A subject that carries a message with a severity.")
      .def(subject_init<MessageSubject>(), py::arg("id"), py::arg("type") = "",
           py::arg("title") = "")
      .def(
          "setMessage",
          [](MessageSubject& s, py::handle message, py::handle severity) {
            s.setMessage(from_python(message), from_python(severity));
          },
          py::arg("message"), py::arg("severity") = 0,
          "Sets the message (and severity) and tells the observers.")
      .def("getMessage", &MessageSubject::getMessage, "The message.")
      .def("getSeverity", &MessageSubject::getSeverity, "The message's severity.");

  py::class_<ChoiceSubject, MessageSubject> choice(
      m, "ChoiceSubject", "A message subject that offers choices and tells which were selected.");
  choice.def(subject_init<ChoiceSubject, true>(), py::arg("id"), py::arg("type") = "",
             py::arg("title") = "");
  choice_methods(choice);

  py::class_<ProgressSubject, MessageSubject>(
      m, "ProgressSubject",
      "A subject that carries progress: state of an end, percent, time spent and left, speed.")
      .def(subject_init<ProgressSubject>(), py::arg("id"), py::arg("type") = "",
           py::arg("title") = "")
      .def(
          "setEndChangable",
          [](ProgressSubject& s, py::handle c) { s.setEndChangable(from_python(c)); },
          py::arg("changable"), "Whether the end may change after it was set.")
      .def(
          "setEnd", [](ProgressSubject& s, py::handle e) { s.setEnd(from_python(e)); },
          py::arg("end"), "Sets the end value (100 %).")
      .def(
          "setState", [](ProgressSubject& s, py::handle v) { s.setState(from_python(v)); },
          py::arg("state"), "Sets the state and tells the observers.")
      .def(
          "addToState", [](ProgressSubject& s, py::handle v) { s.addToState(from_python(v)); },
          py::arg("amount"), "Adds to the state and tells the observers.")
      .def("getEnd", &ProgressSubject::getEnd, "The end value.")
      .def("getState", &ProgressSubject::getState, "The state.")
      .def("getPercent", &ProgressSubject::getPercent, "The state as a percentage of the end.")
      .def("getTimeSpend", &ProgressSubject::getTimeSpend, "Seconds since the progress started.")
      .def("getTimeLeft", &ProgressSubject::getTimeLeft, "Seconds left, estimated from the speed.")
      .def("getSpeed", &ProgressSubject::getSpeed, "The state's change per second.");

  py::class_<MessageSubjectProxy, ProgressSubject, MessageObserver> proxy(
      m, "MessageSubjectProxy",
      "A subject that repeats what the subjects it observes tell (message, progress, choices).");
  proxy.def(subject_init<MessageSubjectProxy, true>(), py::arg("id"), py::arg("type") = "",
            py::arg("title") = "");
  choice_methods(proxy);
  py::class_<ChoiceSubjectProxy, MessageSubjectProxy>(m, "ChoiceSubjectProxy",
                                                      "A proxy of choice subjects.")
      .def(subject_init<ChoiceSubjectProxy, true>(), py::arg("id"), py::arg("type") = "",
           py::arg("title") = "");
  py::class_<ProgressSubjectProxy, MessageSubjectProxy>(m, "ProgressSubjectProxy",
                                                        "A proxy of progress subjects.")
      .def(subject_init<ProgressSubjectProxy, true>(), py::arg("id"), py::arg("type") = "",
           py::arg("title") = "");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_message, 60, &init_message);

}  // namespace VEMO::python
