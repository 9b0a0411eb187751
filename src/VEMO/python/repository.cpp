// Repositories, their hooks and the bandwidth limiter for Python (`_vemo.vemo_repository`, under
// VEMO.Util.Repository). A Python hook derives from RepositoryHook and overrides what it needs;
// the repository keeps the hook object alive while it is registered.
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>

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

// A Python stream (anything with read(size) giving bytes) as a transfer's source, and one with
// write(bytes) as its sink; each call takes the GIL, the loop between them runs without it.
class PyByteSource : public R::ByteSource {
 public:
  explicit PyByteSource(py::handle stream) : stream_(stream) {}
  std::size_t read(char* buffer, std::size_t size) override {
    py::gil_scoped_acquire gil;
    const py::object chunk = stream_.attr("read")(size);
    if (chunk.is_none()) return 0;
    const std::string data = py::bytes(chunk);
    // A stream that hands more than was asked for is cut, as the loop cuts a chunk to its size.
    const std::size_t n = std::min(size, data.size());
    std::memcpy(buffer, data.data(), n);
    return n;
  }
  std::string name() const override {
    py::gil_scoped_acquire gil;
    return py::str(py::getattr(stream_, "name", py::str("<stream>")));
  }

 private:
  py::handle stream_;
};

class PyByteSink : public R::ByteSink {
 public:
  explicit PyByteSink(py::handle stream) : stream_(stream) {}
  void write(const char* data, std::size_t size) override {
    py::gil_scoped_acquire gil;
    stream_.attr("write")(py::bytes(data, size));
  }
  std::string name() const override {
    py::gil_scoped_acquire gil;
    return py::str(py::getattr(stream_, "name", py::str("<stream>")));
  }

 private:
  py::handle stream_;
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

  py::class_<R::PauseEvent>(m, "PauseEvent", "A flag that pauses transfers while it is set.")
      .def(py::init<bool>(), py::arg("set") = false)
      .def("set", &R::PauseEvent::set, "Sets the flag: transfers pause.")
      .def("clear", &R::PauseEvent::clear, "Clears the flag: transfers go on.")
      .def("is_set", &R::PauseEvent::is_set, "Whether the flag is set.")
      .def("isSet", &R::PauseEvent::is_set, "Whether the flag is set.");

  py::class_<R::RepositoryHook, PyRepositoryHook, std::shared_ptr<R::RepositoryHook>>(
      m, "RepositoryHook", "Hooks around a repository's copy; override what you need.")
      .def(py::init<>())
      .def(
          "pre_Repository_copy",
          [](R::RepositoryHook&, py::object source, py::object destination, py::object overall,
             py::object current) { return py::make_tuple(source, destination, overall, current); },
          "Called before a copy with source, destination and the progress subjects; returns them "
          "(changed or not).",
          py::arg("source"), py::arg("destination"), py::arg("overallProgressSubject"),
          py::arg("currentProgressSubject"),
          "Called before a copy with source, destination and the progress subjects; returns them "
          "(changed or not).")
      .def(
          "post_Repository_copy", [](R::RepositoryHook&, py::args) {},
          "Called after a copy with its arguments.")
      .def(
          "error_Repository_copy", [](R::RepositoryHook&, py::args) {},
          "Called when a copy fails, with its arguments and the exception.");

  py::class_<R::SpeedLimiter>(
      m, "SpeedLimiter",
      "Keeps a transfer's rate below a limit, or gives way to other traffic when dynamic.")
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
          py::arg("max_bandwidth") = 0, py::arg("dynamic") = false,
          "Sets the limit in bytes per second (0: none) and whether the limit is dynamic.")
      .def("transfer_started", &R::SpeedLimiter::transfer_started, release,
           "Tells the limiter a transfer started.", py::arg("transfer_direction"),
           "Tells the limiter a transfer started.")
      .def("transfer_ended", &R::SpeedLimiter::transfer_ended,
           "Tells the limiter a transfer ended.")
      .def("suspend", &R::SpeedLimiter::suspend, release, "Waits while the transfer is paused.")
      .def("limit", &R::SpeedLimiter::limit, release,
           "Waits as long as the limit needs after the bytes read.", py::arg("num_bytes_received"),
           "Waits as long as the limit needs after the bytes read.")
      .def_property_readonly("dynamic", &R::SpeedLimiter::dynamic,
                             "Whether the limit gives way to other traffic.")
      .def_property_readonly("max_bandwidth", &R::SpeedLimiter::max_bandwidth,
                             "The limit in bytes per second (0: none).")
      .def_property_readonly("sleep_time", &R::SpeedLimiter::sleep_time,
                             "The pause between reads in seconds.")
      .def_property_readonly("dynamic_limit", &R::SpeedLimiter::dynamic_limit,
                             "The limit the dynamic rule has set now.")
      .def_property_readonly("current_speed", &R::SpeedLimiter::current_speed,
                             "The rate of the transfer lately, in bytes per second.")
      .def_property_readonly("average_speed", &R::SpeedLimiter::average_speed,
                             "The rate of the transfer over its whole time.");

  py::class_<R::Repository>(
      m, "Repository",
      "A place files are copied from or to: list, test, copy, download, upload, delete.")
      .def(py::init([](const std::string& url, py::kwargs kwargs) {
             return std::make_unique<R::Repository>(url, options_of(kwargs));
           }),
           py::arg("url"))
      .def_readonly_static("DEFAULT_BUFFER_SIZE", &R::Repository::DEFAULT_BUFFER_SIZE)
      .def("__repr__", &R::Repository::repr)
      .def("__str__", &R::Repository::repr)
      .def_property_readonly("url", &R::Repository::url, "The repository's URL.")
      .def_property_readonly("bufferSize", &R::Repository::bufferSize,
                             "The size of the pieces read at a time.")
      .def_property_readonly("speed_limiter", &R::Repository::speed_limiter,
                             py::return_value_policy::reference_internal,
                             "The repository's speed limiter.")
      .def(
          "setBandwidth",
          [](R::Repository& r, py::handle dynamic, py::handle max) {
            r.setBandwidth(from_python(dynamic), from_python(max));
          },
          py::arg("dynamicBandwidth"), py::arg("maxBandwidth"),
          "Sets the dynamic rule and the limit of transfers.")
      .def(
          "setMaxBandwidth",
          [](R::Repository& r, py::handle max) { r.setMaxBandwidth(from_python(max)); },
          py::arg("maxBandwidth"), "Sets the limit of transfers in bytes per second (0: none).")
      .def(
          "setDynamicBandwidth",
          [](R::Repository& r, py::handle d) { r.setDynamicBandwidth(from_python(d)); },
          py::arg("dynamicBandwidth"), "Turns the dynamic limit on or off.")
      .def(
          "addHook", [](R::Repository& r, py::handle hook) { r.addHook(hook_of(hook)); },
          py::keep_alive<1, 2>(), "Adds a hook around copies.", py::arg("hook"),
          "Adds a hook around copies.")
      .def(
          "removeHook", [](R::Repository& r, py::handle hook) { r.removeHook(hook_of(hook)); },
          py::arg("hook"), "Removes a hook.")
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
          py::arg("source") = "", py::arg("recursive") = false,
          "The entries below source (recursively when asked): name, path, type, size.")
      .def("listdir", &R::Repository::listdir, py::arg("source") = "", release,
           "The names of the entries of a folder.")
      .def("getCountAndSize", &R::Repository::getCountAndSize, py::arg("source") = "", release,
           "The number of files below source and their bytes.")
      .def(
          "fileInfo",
          [](R::Repository& r, const std::string& source) {
            R::Entry e;
            {
              py::gil_scoped_release unlocked;
              e = r.fileInfo(source);
            }
            return to_python(Value(e));
          },
          "The entry of a path: name, path, type, size.", py::arg("source"),
          "The entry of a path: name, path, type, size.")
      .def("exists", &R::Repository::exists, release, py::arg("source"), "Whether a path exists.")
      .def("isfile", &R::Repository::isfile, release, py::arg("source"),
           "Whether a path is a file.")
      .def("isdir", &R::Repository::isdir, release, py::arg("source"),
           "Whether a path is a folder.")
      .def("islink", &R::Repository::islink, release, py::arg("source"),
           "Whether a path is a link.")
      .def("copy", &R::Repository::copy, py::arg("source"), py::arg("destination"),
           py::arg("overallProgressSubject") = nullptr, py::arg("currentProgressSubject") = nullptr,
           release,
           "Copies a file or folder of the repository to a local destination (glob patterns "
           "allowed).")
      .def("download", &R::Repository::download, py::arg("source"), py::arg("destination"),
           py::arg("progressSubject") = nullptr, py::arg("startByteNumber") = -1,
           py::arg("endByteNumber") = -1, py::arg("pauseEvent") = nullptr, release,
           "Downloads a file to a local destination (resuming, with progress).")
      .def("upload", &R::Repository::upload, py::arg("source"), py::arg("destination"),
           py::arg("progressSubject") = nullptr, release,
           "Uploads a local file to a destination in the repository.")
      .def("delete", &R::Repository::delete_, py::arg("destination"), release,
           "Deletes a path of the repository.")
      .def("makeDirectory", &R::Repository::makeDirectory, py::arg("destination"), release,
           "Creates a folder in the repository.")
      .def("disconnect", &R::Repository::disconnect, release,
           "Closes the repository's connections (and mounts).")
      .def("_preProcessPath", &R::Repository::_preProcessPath, py::arg("path"),
           "A repository path in the kind's own form.")
      .def(
          "_transferDown",
          [](R::Repository& r, py::handle src, py::handle dst, int64_t size,
             ProgressSubject* progressSubject, const R::PauseEvent* pauseEvent) {
            PyByteSource source(src);
            PyByteSink sink(dst);
            py::gil_scoped_release unlocked;
            return r._transferDown(source, sink, size, progressSubject, pauseEvent);
          },
          py::arg("src"), py::arg("dst"), py::arg("size"), py::arg("progressSubject") = nullptr,
          py::arg("pauseEvent") = nullptr,
          "Moves `size` bytes from the stream `src` to the stream `dst` downwards; bytes moved.")
      .def(
          "_transferUp",
          [](R::Repository& r, py::handle src, py::handle dst, int64_t size,
             ProgressSubject* progressSubject, const R::PauseEvent* pauseEvent) {
            PyByteSource source(src);
            PyByteSink sink(dst);
            py::gil_scoped_release unlocked;
            return r._transferUp(source, sink, size, progressSubject, pauseEvent);
          },
          py::arg("src"), py::arg("dst"), py::arg("size"), py::arg("progressSubject") = nullptr,
          py::arg("pauseEvent") = nullptr,
          "Moves `size` bytes from the stream `src` to the stream `dst` upwards; bytes moved.");

  py::class_<R::FileRepository, R::Repository>(m, "FileRepository",
                                               "A repository in a local folder (file:// URL).")
      .def(py::init([](const std::string& url, py::kwargs kwargs) {
             return std::make_unique<R::FileRepository>(url, options_of(kwargs));
           }),
           py::arg("url"));

  py::class_<R::HTTPRepository, R::Repository>(m, "HTTPRepository",
                                               "A repository over HTTP(S): listing and reading.")
      .def(py::init([](const std::string& url, py::kwargs kwargs) {
             auto options = options_of(kwargs);
             py::gil_scoped_release unlocked;
             return std::make_unique<R::HTTPRepository>(url, options);
           }),
           py::arg("url"))
      .def_property_readonly("base_url", &R::HTTPRepository::base_url,
                             "Scheme, host, port and path of the repository's URL.")
      .def_property_readonly("hostname", &R::HTTPRepository::hostname,
                             "The host of base_url, an IPv6 address without brackets.");
  py::class_<R::WebDAVRepository, R::HTTPRepository>(
      m, "WebDAVRepository", "A repository over WebDAV: listing by PROPFIND, reading and writing.")
      .def(py::init([](const std::string& url, py::kwargs kwargs) {
             auto options = options_of(kwargs);
             py::gil_scoped_release unlocked;
             return std::make_unique<R::WebDAVRepository>(url, options);
           }),
           py::arg("url"));
  py::class_<R::CIFSRepository, R::FileRepository>(
      m, "CIFSRepository", "A repository on a CIFS share, mounted while in use.")
      .def(py::init([](const std::string& url, py::kwargs kwargs) {
             auto options = options_of(kwargs);
             py::gil_scoped_release unlocked;
             return std::make_unique<R::CIFSRepository>(url, options);
           }),
           py::arg("url"))
      .def("getMountPoint", &R::CIFSRepository::getMountPoint, "Where the share is mounted.");
  // The synchroniser reads through the depot repository it is given: the Python object keeps
  // that repository alive for as long as the synchroniser lives.
  py::class_<R::DepotToLocalDirectorySychronizer>(
      m, "DepotToLocalDirectorySychronizer",
      "Makes a local folder hold the products of a depot as the depot has them.")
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
           py::arg("overallProgressObserver") = nullptr, release,
           "Synchronises the products, reporting progress per product and overall.");

  m.def(
      "getRepository",
      [](const std::string& url, py::kwargs kwargs) {
        return R::getRepository(url, options_of(kwargs));
      },
      py::arg("url"),
      "The repository of a URL (file, http(s), webdav(s), smb/cifs), with its options as keyword "
      "arguments.");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_repository, 64, &init_repository);

}  // namespace VEMO::python
