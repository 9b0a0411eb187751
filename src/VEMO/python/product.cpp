// Product package files for Python (`_vemo.vemo_product`, under VEMO.Util.Product).
#include <pybind11/stl.h>

#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/Product/product_package_source.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
using Util::Message::ProgressSubject;
using Util::Product::ProductPackageSource;
using vemocommon::python::from_python;

namespace {

// None, or a value the caller gave as text; an empty or false value counts as not given.
std::optional<std::string> product_text(const py::object& o) {
  if (o.is_none()) return std::nullopt;
  const auto v = from_python(o);
  if (!vemocommon::types::forceBool(v)) return std::nullopt;
  return vemocommon::types::forceUnicode(v);
}

void init_product(py::module_& m) {
  m.attr("DEFAULT_TMP_DIR") = Util::Product::DEFAULT_TMP_DIR;
  m.attr("EXCLUDE_DIRS_ON_PACK_REGEX") = Util::Product::EXCLUDE_DIRS_ON_PACK_REGEX;
  m.attr("EXCLUDE_FILES_ON_PACK_REGEX") = Util::Product::EXCLUDE_FILES_ON_PACK_REGEX;
  m.attr("PACKAGE_SCRIPT_TIMEOUT") = Util::Product::PACKAGE_SCRIPT_TIMEOUT;
  py::class_<ProductPackageSource>(m, "ProductPackageSource")
      .def(py::init([](const py::object& source, const py::object& temp, const py::object& custom,
                       const py::object& customOnly, const py::object& dest,
                       const py::object& format, const py::object& compression,
                       const py::object& dereference) {
             const std::string dir = vemocommon::types::forceFilename(from_python(source));
             const bool only = vemocommon::types::forceBool(from_python(customOnly));
             const bool deref = vemocommon::types::forceBool(from_python(dereference));
             const auto t = product_text(temp), c = product_text(custom), d = product_text(dest),
                        f = product_text(format), z = product_text(compression);
             py::gil_scoped_release release;
             return std::make_unique<ProductPackageSource>(dir, t, c, only, d, f, z, deref);
           }),
           py::arg("packageSourceDir"), py::arg("tempDir") = py::none(),
           py::arg("customName") = py::none(), py::arg("customOnly") = false,
           py::arg("packageFileDestDir") = py::none(), py::arg("format") = "cpio",
           py::arg("compression") = "gzip", py::arg("dereference") = false)
      .def("getPackageFile", &ProductPackageSource::getPackageFile)
      .def("pack", &ProductPackageSource::pack, py::arg("progressSubject") = nullptr,
           py::call_guard<py::gil_scoped_release>())
      .def("cleanup", &ProductPackageSource::cleanup, py::call_guard<py::gil_scoped_release>())
      .def_readonly("packageSourceDir", &ProductPackageSource::packageSourceDir)
      .def_readonly("tempDir", &ProductPackageSource::tempDir)
      .def_readonly("customName", &ProductPackageSource::customName)
      .def_readonly("customOnly", &ProductPackageSource::customOnly)
      .def_readonly("format", &ProductPackageSource::format)
      .def_readonly("compression", &ProductPackageSource::compression)
      .def_readonly("dereference", &ProductPackageSource::dereference)
      .def_readonly("packageFile", &ProductPackageSource::packageFile)
      .def_readonly("tmpPackDir", &ProductPackageSource::tmpPackDir);
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_product, 64, &init_product);

}  // namespace VEMO::python
