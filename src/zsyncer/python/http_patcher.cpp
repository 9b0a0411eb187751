// The HTTP range patcher for Python (zsyncer.HTTPPatcher). Instructions are any objects with
// the attributes source, source_offset, target_offset and size; the target is a binary file
// object (seek and write); listeners have progress_changed(patcher, position, total,
// per_second). The run releases the GIL and takes it back for every write and report.
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/python/module.hpp"
#include "zsyncer/http_patcher.hpp"

namespace {

namespace py = pybind11;
using zsyncer::PatchInstruction;

class PythonTargetFile : public zsyncer::TargetFile {
 public:
  explicit PythonTargetFile(py::object file) : file_(std::move(file)) {}
  void write_at(uint64_t offset, const unsigned char* data, std::size_t size) override {
    py::gil_scoped_acquire gil;
    file_.attr("seek")(offset);
    file_.attr("write")(py::bytes(reinterpret_cast<const char*>(data), size));
  }

 private:
  py::object file_;
};

class PythonProgressListener : public zsyncer::ProgressListener {
 public:
  PythonProgressListener(py::object listener, py::handle owner)
      : listener_(std::move(listener)), owner_(owner) {}
  void progress_changed(zsyncer::Patcher&, int64_t position, int64_t total,
                        int64_t per_second) override {
    py::gil_scoped_acquire gil;
    try {
      listener_.attr("progress_changed")(owner_, position, total, per_second);
    } catch (py::error_already_set& e) {
      // Logged as a warning by the patcher, which goes on.
      throw vemocommon::RuntimeError(e.what());
    }
  }

 private:
  py::object listener_;
  py::handle owner_;  // the Python patcher, which outlives its listeners' adapters
};

struct PythonHTTPPatcher {
  std::unique_ptr<PythonTargetFile> target;
  std::unique_ptr<zsyncer::HTTPPatcher> patcher;
  std::map<PyObject*, std::pair<py::object, std::shared_ptr<PythonProgressListener>>> listeners;
};

std::vector<PatchInstruction> instructions_of(const py::iterable& items) {
  std::vector<PatchInstruction> out;
  for (py::handle item : items)
    out.push_back({item.attr("source").cast<int64_t>(), item.attr("source_offset").cast<uint64_t>(),
                   item.attr("target_offset").cast<uint64_t>(),
                   item.attr("size").cast<uint64_t>()});
  return out;
}

void init_http_patcher(py::module_& m) {
  py::class_<PythonHTTPPatcher>(m, "HTTPPatcher")
      .def(py::init([](const py::iterable& instructions, py::object target_file, std::string url,
                       py::object headers, std::size_t max_ranges, double read_timeout) {
             auto self = std::make_unique<PythonHTTPPatcher>();
             auto map = std::make_shared<zsyncer::CaseInsensitiveDict>();
             if (!headers.is_none())
               for (py::handle item : headers.attr("items")()) {
                 const auto pair = item.cast<py::tuple>();
                 map->set(py::str(pair[0]).cast<std::string>(),
                          py::str(pair[1]).cast<std::string>());
               }
             self->target = std::make_unique<PythonTargetFile>(std::move(target_file));
             self->patcher = std::make_unique<zsyncer::HTTPPatcher>(instructions_of(instructions),
                                                                    *self->target, std::move(url),
                                                                    map, max_ranges, read_timeout);
             return self;
           }),
           py::arg("instructions"), py::arg("target_file"), py::arg("url"), py::kw_only(),
           py::arg("headers") = py::none(), py::arg("max_ranges_per_request") = 30,
           py::arg("read_timeout") = 28800.0)
      .def_property_readonly("url", [](const PythonHTTPPatcher& p) { return p.patcher->url(); })
      .def_property_readonly("headers",
                             [](const PythonHTTPPatcher& p) {
                               py::dict out;
                               for (const auto& [k, v] : p.patcher->headers().items())
                                 out[py::str(k)] = v;
                               return out;
                             })
      .def_property_readonly(
          "max_ranges_per_request",
          [](const PythonHTTPPatcher& p) { return p.patcher->max_ranges_per_request(); })
      .def_property_readonly("read_timeout",
                             [](const PythonHTTPPatcher& p) { return p.patcher->read_timeout(); })
      .def_property_readonly("total_position",
                             [](const PythonHTTPPatcher& p) { return p.patcher->total_position(); })
      .def_property_readonly("total_size",
                             [](const PythonHTTPPatcher& p) { return p.patcher->total_size(); })
      .def_property_readonly("per_second",
                             [](const PythonHTTPPatcher& p) { return p.patcher->per_second(); })
      .def("run",
           [](PythonHTTPPatcher& p) {
             py::gil_scoped_release unlocked;
             p.patcher->run();
           })
      .def("abort", [](PythonHTTPPatcher& p) { p.patcher->abort(); })
      .def("register_progress_listener",
           [](py::object self, py::object listener) {
             auto& p = self.cast<PythonHTTPPatcher&>();
             if (p.listeners.count(listener.ptr())) return;
             auto adapter = std::make_shared<PythonProgressListener>(listener, self);
             p.listeners[listener.ptr()] = {listener, adapter};
             py::gil_scoped_release unlocked;
             p.patcher->register_progress_listener(adapter);
           })
      .def("unregister_progress_listener", [](PythonHTTPPatcher& p, py::object listener) {
        const auto it = p.listeners.find(listener.ptr());
        if (it == p.listeners.end()) return;
        auto adapter = it->second.second;
        {
          py::gil_scoped_release unlocked;
          p.patcher->unregister_progress_listener(adapter);
        }
        p.listeners.erase(it);
      });
}

}  // namespace

VEMO_PYTHON_SUBMODULE(http_patcher, 5, &init_http_patcher);
