// Product package files for Python (`_vemo.vemo_product`, under VEMO.Util.Product).
#include <pybind11/stl.h>

#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/Product/product_package_file.hpp"
#include "VEMO/Util/Product/product_package_source.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
using Util::Message::ProgressSubject;
using Util::Product::ProductPackageFile;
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
  py::class_<ProductPackageSource>(
      m, "ProductPackageSource",
      "A product's source folder to be packed into a package file (cpio or tar, compressed).")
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
      .def("getPackageFile", &ProductPackageSource::getPackageFile,
           "The path of the package file made.")
      .def("pack", &ProductPackageSource::pack, py::arg("progressSubject") = nullptr,
           py::call_guard<py::gil_scoped_release>(),
           "Packs the folder into the package file (with side files), reporting progress; returns "
           "its path.")
      .def("cleanup", &ProductPackageSource::cleanup, py::call_guard<py::gil_scoped_release>(),
           "Removes the temporary folder of the packing.")
      .def_readonly("packageSourceDir", &ProductPackageSource::packageSourceDir,
                    "The product's source folder.")
      .def_readonly("tempDir", &ProductPackageSource::tempDir, "The folder temporary files go to.")
      .def_readonly("customName", &ProductPackageSource::customName,
                    "The custom name of the package, or None.")
      .def_readonly("customOnly", &ProductPackageSource::customOnly,
                    "Whether only the custom folders are packed.")
      .def_readonly("format", &ProductPackageSource::format,
                    "The archive format ('cpio' or 'tar').")
      .def_readonly("compression", &ProductPackageSource::compression,
                    "The compression ('gzip', 'bzip2', 'zstd' or None).")
      .def_readonly("dereference", &ProductPackageSource::dereference,
                    "Whether links are packed as the files they point to.")
      .def_readonly("packageFile", &ProductPackageSource::packageFile,
                    "The path of the package file.")
      .def_readonly("tmpPackDir", &ProductPackageSource::tmpPackDir,
                    "The temporary folder the inner archives are made in.");
}

vemocommon::utils::EnvMap product_env(const py::object& env) {
  vemocommon::utils::EnvMap out;
  if (env.is_none()) return out;
  for (const auto& [k, v] : py::cast<py::dict>(env))
    out[py::str(k).cast<std::string>()] = py::str(v).cast<std::string>();
  return out;
}

// The package file's steps for Python. The control file goes out as its dictionary forms (the
// object stays with the package file, where callers change it through setProductId).
void init_product_file(py::module_& m) {
  py::class_<ProductPackageFile>(
      m, "ProductPackageFile",
      "A product package file: its metadata, scripts and the client data installed on a depot.")
      .def(py::init([](const py::object& file, const py::object& temp) {
             const std::string f = vemocommon::types::forceFilename(from_python(file));
             const auto t = product_text(temp);
             py::gil_scoped_release release;
             return std::make_unique<ProductPackageFile>(f, t);
           }),
           py::arg("packageFile"), py::arg("tempDir") = py::none())
      .def(
          "getMetaData",
          [](py::object self, const py::object& output) -> py::object {
            auto& p = self.cast<ProductPackageFile&>();
            const auto o = product_text(output);
            {
              py::gil_scoped_release release;
              p.getMetaData(o);
            }
            // The control file, read now or before; the package object owns it (it is read
            // once and kept), and the returned object keeps the package alive.
            if (o || !p.packageControlFile) return py::none();
            return py::cast(&*p.packageControlFile, py::return_value_policy::reference_internal,
                            self);
          },
          py::arg("output_dir") = py::none(),
          "Reads the package's metadata; the control file object (None with output_dir).")
      .def("setClientDataDir", &ProductPackageFile::setClientDataDir, py::arg("clientDataDir"),
           "Sets the depot folder the client data goes to.")
      .def("getProductClientDataDir", &ProductPackageFile::getProductClientDataDir,
           "The product's folder below the client data folder.")
      .def(
          "runPreinst",
          [](ProductPackageFile& p, const py::object& env) {
            auto e = product_env(env);
            py::gil_scoped_release release;
            return p.runPreinst(e);
          },
          py::arg("env") = py::none(),
          "Runs the package's preinst script (with env); returns its output lines.")
      .def(
          "runPostinst",
          [](ProductPackageFile& p, const py::object& env) {
            auto e = product_env(env);
            py::gil_scoped_release release;
            return p.runPostinst(e);
          },
          py::arg("env") = py::none(),
          "Runs the package's postinst script (with env); returns its output lines.")
      .def("deleteProductClientDataDir", &ProductPackageFile::deleteProductClientDataDir,
           py::call_guard<py::gil_scoped_release>(), "Removes the product's client data folder.")
      .def("uninstall", &ProductPackageFile::uninstall, py::call_guard<py::gil_scoped_release>(),
           "Removes the product's client data from the depot.")
      .def("extractData", &ProductPackageFile::extractData,
           py::call_guard<py::gil_scoped_release>(),
           "Extracts the package's client data into its folder.")
      .def("getClientDataFiles", &ProductPackageFile::getClientDataFiles,
           py::call_guard<py::gil_scoped_release>(), "The files of the product's client data.")
      .def("createPackageContentFile", &ProductPackageFile::createPackageContentFile,
           py::call_guard<py::gil_scoped_release>(), "Writes the product's .files content file.")
      .def("setAccessRights", &ProductPackageFile::setAccessRights,
           py::call_guard<py::gil_scoped_release>(),
           "Sets owner, group and modes of the product's client data.")
      .def("install", &ProductPackageFile::install, py::arg("clientDataDir"),
           py::arg("suppressPackageContentFileGeneration") = false,
           py::call_guard<py::gil_scoped_release>(),
           "Installs the package's client data into clientDataDir (scripts, data, rights, content "
           "file).")
      .def(
          "unpackSource",
          [](ProductPackageFile& p, const py::object& dest, const py::object& newId,
             ProgressSubject* subject) {
            const std::string d = vemocommon::types::forceFilename(from_python(dest));
            const auto n = product_text(newId);
            py::gil_scoped_release release;
            p.unpackSource(d, n, subject);
          },
          py::arg("destinationDir") = ".", py::arg("newProductId") = py::none(),
          py::arg("progressSubject") = nullptr,
          "Unpacks the package into its source form below destinationDir (renaming the product "
          "when asked).")
      .def("cleanup", &ProductPackageFile::cleanup, py::call_guard<py::gil_scoped_release>(),
           "Removes the temporary folders of the package.")
      .def_readonly("packageFile", &ProductPackageFile::packageFile,
                    "The path of the package file.")
      .def_readonly("tempDir", &ProductPackageFile::tempDir, "The folder temporary files go to.")
      .def_readonly("tmpUnpackDir", &ProductPackageFile::tmpUnpackDir,
                    "The temporary folder the package is unpacked in.")
      .def_readonly("clientDataDir", &ProductPackageFile::clientDataDir,
                    "The depot's client data folder.")
      .def_readwrite("clientDataUser", &ProductPackageFile::clientDataUser,
                     "The owner given to installed client data.")
      .def_readwrite("clientDataGroup", &ProductPackageFile::clientDataGroup,
                     "The group given to installed client data.")
      .def(
          "getProductId",
          [](ProductPackageFile& p) -> py::object {
            if (!p.packageControlFile) return py::none();
            return py::str(
                vemocommon::types::forceString(p.packageControlFile->getProduct()->getId()));
          },
          "The product id of the package, or None before its metadata is read.");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_product, 64, [](py::module_& m) {
  init_product(m);
  init_product_file(m);
});

}  // namespace VEMO::python
