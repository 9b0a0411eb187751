// Repositories, their hooks and the bandwidth limiter for Python (`_vemo.vemo_repository`, under
// VEMO.Util.Repository). A Python hook derives from RepositoryHook and overrides what it needs;
// the repository keeps the hook object alive while it is registered.
#include <pybind11/stl.h>

#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/Repository/cifs_repository.hpp"
#include "VEMO/Util/Repository/depot_sync.hpp"
#include "VEMO/Util/Repository/factory.hpp"
#include "VEMO/Util/Repository/file_repository.hpp"
#include "VEMO/Util/Repository/http_repository.hpp"
#include "VEMO/Util/Repository/repository.hpp"
#include "VEMO/Util/Repository/speed_limiter.hpp"
#include "VEMO/python/subject_face.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace R = VEMO::Util::Repository;
using Util::Message::ProgressSubject;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

namespace {

py::object subject_object(ProgressSubject* s) { return subject_to_python(s); }

// Calls the Python object's overrides; a method it does not override is the base's.
class PyRepositoryHook : public R::RepositoryHook {
 public:
  R::RepositoryCopyArgs pre_Repository_copy(const R::RepositoryCopyArgs& args) override {
    py::gil_scoped_acquire gil;
    const py::function f = py::get_override(this, "pre_Repository_copy");
    if (!f) return args;
    const py::tuple out =
        f(args.source, args.destination, subject_object(args.overallProgressSubject),
          subject_object(args.currentProgressSubject));
    if (out.size() != 4)
      throw vemocommon::ValueError("pre_Repository_copy must return four values");
    const auto subject = [](py::handle h) {
      return h.is_none() ? nullptr : h.cast<ProgressSubject*>();
    };
    return R::RepositoryCopyArgs{out[0].cast<std::string>(), out[1].cast<std::string>(),
                                 subject(out[2]), subject(out[3])};
  }
  void post_Repository_copy(const R::RepositoryCopyArgs& args) override {
    py::gil_scoped_acquire gil;
    if (const py::function f = py::get_override(this, "post_Repository_copy"))
      f(args.source, args.destination, subject_object(args.overallProgressSubject),
        subject_object(args.currentProgressSubject));
  }
  void error_Repository_copy(const R::RepositoryCopyArgs& args,
                             const std::exception& error) override {
    py::gil_scoped_acquire gil;
    if (const py::function f = py::get_override(this, "error_Repository_copy"))
      f(args.source, args.destination, subject_object(args.overallProgressSubject),
        subject_object(args.currentProgressSubject), vemocommon::error_text(error));
  }
};

Map options_of(const py::kwargs& kwargs) {
  const Value v = from_python(kwargs);
  return v.is_map() ? v.as_map() : Map();
}

py::list entries(const std::vector<R::Entry>& list) {
  py::list out;
  for (const auto& e : list) out.append(to_python(Value(e)));
  return out;
}

std::shared_ptr<R::RepositoryHook> hook_of(py::handle hook) {
  if (!py::isinstance<R::RepositoryHook>(hook))
    throw vemocommon::ValueError("Not a RepositoryHook: " + py::repr(hook).cast<std::string>());
  return hook.cast<std::shared_ptr<R::RepositoryHook>>();
}

void init_repository(py::module_& m) {
  const auto release = py::call_guard<py::gil_scoped_release>();

  py::class_<R::PauseEvent>(m, "PauseEvent")
      .def(py::init<bool>(), py::arg("set") = false)
      .def("set", &R::PauseEvent::set)
      .def("clear", &R::PauseEvent::clear)
      .def("is_set", &R::PauseEvent::is_set)
      .def("isSet", &R::PauseEvent::is_set);

  py::class_<R::RepositoryHook, PyRepositoryHook, std::shared_ptr<R::RepositoryHook>>(
      m, "RepositoryHook")
      .def(py::init<>())
      .def("pre_Repository_copy",
           [](R::RepositoryHook&, py::object source, py::object destination, py::object overall,
              py::object current) { return py::make_tuple(source, destination, overall, current); })
      .def("post_Repository_copy", [](R::RepositoryHook&, py::args) {})
      .def("error_Repository_copy", [](R::RepositoryHook&, py::args) {});

  py::class_<R::SpeedLimiter>(m, "SpeedLimiter")
      .def(py::init<int64_t, int64_t>(), py::arg("min_buffer_size") = 16,
           py::arg("max_buffer_size") = 262144)
      .def_readonly_static("DYNAMIC_LIMITING_THRESHOLD",
                           &R::SpeedLimiter::DYNAMIC_LIMITING_THRESHOLD)
      .def_readonly_static("NO_LIMIT_THRESHOLD", &R::SpeedLimiter::NO_LIMIT_THRESHOLD)
      .def_readonly_static("DYNAMIC_LIMIT_RATE", &R::SpeedLimiter::DYNAMIC_LIMIT_RATE)
      .def_readonly_static("DEFAULT_MIN_BUFFER_SIZE", &R::SpeedLimiter::DEFAULT_MIN_BUFFER_SIZE)
      .def_readonly_static("DEFAULT_MAX_BUFFER_SIZE", &R::SpeedLimiter::DEFAULT_MAX_BUFFER_SIZE)
      .def(
          "set_bandwidth",
          [](R::SpeedLimiter& l, py::handle max, py::handle dynamic) {
            l.set_bandwidth(from_python(max), from_python(dynamic));
          },
          py::arg("max_bandwidth") = 0, py::arg("dynamic") = false)
      .def("transfer_started", &R::SpeedLimiter::transfer_started, release)
      .def("transfer_ended", &R::SpeedLimiter::transfer_ended)
      .def("suspend", &R::SpeedLimiter::suspend, release)
      .def("limit", &R::SpeedLimiter::limit, release)
      .def_property_readonly("dynamic", &R::SpeedLimiter::dynamic)
      .def_property_readonly("max_bandwidth", &R::SpeedLimiter::max_bandwidth)
      .def_property_readonly("sleep_time", &R::SpeedLimiter::sleep_time)
      .def_property_readonly("dynamic_limit", &R::SpeedLimiter::dynamic_limit)
      .def_property_readonly("current_speed", &R::SpeedLimiter::current_speed)
      .def_property_readonly("average_speed", &R::SpeedLimiter::average_speed);

  py::class_<R::Repository>(m, "Repository")
      .def(py::init([](const std::string& url, py::kwargs kwargs) {
             return std::make_unique<R::Repository>(url, options_of(kwargs));
           }),
           py::arg("url"))
      .def_readonly_static("DEFAULT_BUFFER_SIZE", &R::Repository::DEFAULT_BUFFER_SIZE)
      .def("__repr__", &R::Repository::repr)
      .def("__str__", &R::Repository::repr)
      .def_property_readonly("url", &R::Repository::url)
      .def_property_readonly("bufferSize", &R::Repository::bufferSize)
      .def_property_readonly("speed_limiter", &R::Repository::speed_limiter,
                             py::return_value_policy::reference_internal)
      .def(
          "setBandwidth",
          [](R::Repository& r, py::handle dynamic, py::handle max) {
            r.setBandwidth(from_python(dynamic), from_python(max));
          },
          py::arg("dynamicBandwidth"), py::arg("maxBandwidth"))
      .def("setMaxBandwidth",
           [](R::Repository& r, py::handle max) { r.setMaxBandwidth(from_python(max)); })
      .def("setDynamicBandwidth",
           [](R::Repository& r, py::handle d) { r.setDynamicBandwidth(from_python(d)); })
      .def(
          "addHook", [](R::Repository& r, py::handle hook) { r.addHook(hook_of(hook)); },
          py::keep_alive<1, 2>())
      .def("removeHook", [](R::Repository& r, py::handle hook) { r.removeHook(hook_of(hook)); })
      .def(
          "content",
          [](R::Repository& r, const std::string& source, bool recursive) {
            std::vector<R::Entry> out;
            {
              py::gil_scoped_release unlocked;
              out = r.content(source, recursive);
            }
            return entries(out);
          },
          py::arg("source") = "", py::arg("recursive") = false)
      .def("listdir", &R::Repository::listdir, py::arg("source") = "", release)
      .def("getCountAndSize", &R::Repository::getCountAndSize, py::arg("source") = "", release)
      .def("fileInfo",
           [](R::Repository& r, const std::string& source) {
             R::Entry e;
             {
               py::gil_scoped_release unlocked;
               e = r.fileInfo(source);
             }
             return to_python(Value(e));
           })
      .def("exists", &R::Repository::exists, release)
      .def("isfile", &R::Repository::isfile, release)
      .def("isdir", &R::Repository::isdir, release)
      .def("islink", &R::Repository::islink, release)
      .def("copy", &R::Repository::copy, py::arg("source"), py::arg("destination"),
           py::arg("overallProgressSubject") = nullptr, py::arg("currentProgressSubject") = nullptr,
           release)
      .def("download", &R::Repository::download, py::arg("source"), py::arg("destination"),
           py::arg("progressSubject") = nullptr, py::arg("startByteNumber") = -1,
           py::arg("endByteNumber") = -1, py::arg("pauseEvent") = nullptr, release)
      .def("upload", &R::Repository::upload, py::arg("source"), py::arg("destination"),
           py::arg("progressSubject") = nullptr, release)
      .def("delete", &R::Repository::delete_, py::arg("destination"), release)
      .def("makeDirectory", &R::Repository::makeDirectory, py::arg("destination"), release)
      .def("disconnect", &R::Repository::disconnect, release);

  py::class_<R::FileRepository, R::Repository>(m, "FileRepository")
      .def(py::init([](const std::string& url, py::kwargs kwargs) {
             return std::make_unique<R::FileRepository>(url, options_of(kwargs));
           }),
           py::arg("url"));

  py::class_<R::HTTPRepository, R::Repository>(m, "HTTPRepository")
      .def(py::init([](const std::string& url, py::kwargs kwargs) {
             auto options = options_of(kwargs);
             py::gil_scoped_release unlocked;
             return std::make_unique<R::HTTPRepository>(url, options);
           }),
           py::arg("url"));
  py::class_<R::WebDAVRepository, R::HTTPRepository>(m, "WebDAVRepository")
      .def(py::init([](const std::string& url, py::kwargs kwargs) {
             auto options = options_of(kwargs);
             py::gil_scoped_release unlocked;
             return std::make_unique<R::WebDAVRepository>(url, options);
           }),
           py::arg("url"));
  py::class_<R::CIFSRepository, R::FileRepository>(m, "CIFSRepository")
      .def(py::init([](const std::string& url, py::kwargs kwargs) {
             auto options = options_of(kwargs);
             py::gil_scoped_release unlocked;
             return std::make_unique<R::CIFSRepository>(url, options);
           }),
           py::arg("url"))
      .def("getMountPoint", &R::CIFSRepository::getMountPoint);
  // The synchroniser reads through the depot repository it is given: the Python object keeps
  // that repository alive for as long as the synchroniser lives.
  py::class_<R::DepotToLocalDirectorySychronizer>(m, "DepotToLocalDirectorySychronizer")
      .def(py::init([](R::Repository& depot, const std::string& destination,
                       const std::vector<std::string>& productIds, int64_t maxBandwidth,
                       bool dynamicBandwidth) {
             return std::make_unique<R::DepotToLocalDirectorySychronizer>(
                 depot, destination, productIds, maxBandwidth, dynamicBandwidth);
           }),
           py::arg("sourceDepot"), py::arg("destinationDirectory"),
           py::arg("productIds") = std::vector<std::string>{}, py::arg("maxBandwidth") = 0,
           py::arg("dynamicBandwidth") = false, py::keep_alive<1, 2>())
      .def("synchronize", &R::DepotToLocalDirectorySychronizer::synchronize,
           py::arg("productProgressObserver") = nullptr,
           py::arg("overallProgressObserver") = nullptr, release);

  m.def(
      "getRepository",
      [](const std::string& url, py::kwargs kwargs) {
        return R::getRepository(url, options_of(kwargs));
      },
      py::arg("url"));
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_repository, 64, &init_repository);

}  // namespace VEMO::python
