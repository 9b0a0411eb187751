// Repository metadata and WIM information for Python (`_vemo.repo_meta`, re-exported by
// vemocommon.package). The records are the C++ records: built from keyword arguments, their
// fields read and set as attributes (validated on setting), nested records handed out as
// objects of their classes.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vemocommon/package/repo_meta.hpp"
#include "vemocommon/package/wim.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace vemocommon::python {

namespace {

namespace pkg = vemocommon::package;
using types::FieldType;
using types::RecordSchema;

// Per bound record class: how to take a Python object of it apart, and how to hand a map of
// its values out as one.
struct RepoMetaPyClass {
  std::function<std::optional<Value>(py::handle)> values_of;
  std::function<py::object(const Map&)> make;
};

std::unordered_map<const RecordSchema*, RepoMetaPyClass>& repo_meta_py_classes() {
  static std::unordered_map<const RecordSchema*, RepoMetaPyClass> classes;
  return classes;
}

// A Python argument as a Value; record objects (also inside lists and dicts) by their values.
Value repo_meta_py_value(py::handle object) {
  for (const auto& [schema, cls] : repo_meta_py_classes())
    if (auto v = cls.values_of(object)) return *v;
  if (py::isinstance<py::list>(object) || py::isinstance<py::tuple>(object)) {
    List out;
    for (auto item : object) out.push_back(repo_meta_py_value(item));
    return Value(std::move(out));
  }
  if (py::isinstance<py::dict>(object)) {
    Map out;
    for (auto [key, item] : py::reinterpret_borrow<py::dict>(object)) {
      if (!py::isinstance<py::str>(key)) throw TypeError("keys must be str");
      out.set(key.cast<std::string>(), repo_meta_py_value(item));
    }
    return Value(std::move(out));
  }
  return from_python(object);
}

Map repo_meta_py_map(py::handle object) {
  Value v = repo_meta_py_value(object);
  if (!v.is_map()) throw TypeError("a dictionary is needed");
  return v.as_map();
}

// A field's value as Python sees it: records as objects of their classes.
py::object repo_meta_py_field(const FieldType& type, const Value& value) {
  if (value.is_null()) return py::none();
  auto& classes = repo_meta_py_classes();
  if (type.kind == FieldType::Kind::Record && value.is_map())
    if (auto it = classes.find(type.record); it != classes.end())
      return it->second.make(value.as_map());
  if (type.kind == FieldType::Kind::List && type.item &&
      type.item->kind == FieldType::Kind::Record && value.is_list())
    if (auto it = classes.find(type.item->record); it != classes.end()) {
      py::list out;
      for (const auto& item : value.as_list()) out.append(it->second.make(item.as_map()));
      return out;
    }
  return to_python(value);
}

template <typename T>
py::class_<T> repo_meta_py_record(py::module_& m, const char* name,
                                  std::function<T(const Map&)> make) {
  py::class_<T> cls(m, name);
  repo_meta_py_classes()[&T::schema()] =
      RepoMetaPyClass{[](py::handle object) -> std::optional<Value> {
                        if (!py::isinstance<T>(object)) return std::nullopt;
                        return Value(object.cast<const T&>().values());
                      },
                      [make](const Map& values) { return py::cast(make(values)); }};
  cls.def(py::init([make](py::kwargs fields) { return make(repo_meta_py_map(fields)); }))
      .def("__getattr__",
           [](const T& self, const std::string& field) {
             const auto* f = T::schema().find(field);
             if (!f)
               throw py::attribute_error("'" + T::schema().name + "' object has no attribute '" +
                                         field + "'");
             return repo_meta_py_field(f->type, self.get(field));
           })
      .def("__setattr__",
           [](T& self, const std::string& field, py::handle value) {
             if (!T::schema().find(field))
               throw py::attribute_error("'" + T::schema().name + "' object has no field '" +
                                         field + "'");
             self.set(field, repo_meta_py_value(value));
           })
      .def("__eq__",
           [](const T& self, py::handle other) {
             return py::isinstance<T>(other) &&
                    Value(self.values()) == Value(other.cast<const T&>().values());
           })
      .def("__hash__", [](const T& self) { return Value(self.values()).hash(); })
      .def("__repr__", [](const T& self) {
        std::string out = T::schema().name + "(";
        bool first = true;
        for (const auto& [key, value] : self.values()) {
          out += (first ? "" : ", ") + key + "=" + value.display();
          first = false;
        }
        return out + ")";
      });
  return cls;
}

pkg::RepoMetaAddCallback repo_meta_py_callback(const py::object& callback) {
  if (callback.is_none()) return nullptr;
  if (!PyCallable_Check(callback.ptr())) throw ValueError("add_callback must be callable");
  return [callback](const pkg::RepoMetaPackage& package) { callback(package); };
}

py::dict repo_meta_py_packages(const pkg::RepoMetaPackageCollection& c) {
  py::dict out;
  for (const auto& [name, versions] : c.packages) {
    py::dict entries;
    for (const auto& [key, package] : versions) entries[py::str(key)] = py::cast(package);
    out[py::str(name)] = entries;
  }
  return out;
}

void init_repo_meta(py::module_& m) {
  py::module_ enum_module = py::module_::import("enum");
  py::dict members;
  members["PACKAGES"] = pkg::RepoMetaMetadataFileType::PACKAGES;
  members["CUSTOM"] = pkg::RepoMetaMetadataFileType::CUSTOM;
  m.attr("RepoMetaMetadataFileType") =
      enum_module.attr("Enum")("RepoMetaMetadataFileType", members,
                               py::arg("type") = py::module_::import("builtins").attr("str"),
                               py::arg("module") = "vemocommon.package");

  repo_meta_py_record<pkg::RepoMetaRepository>(
      m, "RepoMetaRepository", [](const Map& v) { return pkg::RepoMetaRepository(v); });
  repo_meta_py_record<pkg::RepoMetaMetadataFile>(
      m, "RepoMetaMetadataFile", [](const Map& v) { return pkg::RepoMetaMetadataFile(v); });
  repo_meta_py_record<pkg::RepoMetaPackageCompatibility>(
      m, "RepoMetaPackageCompatibility", &pkg::RepoMetaPackageCompatibility::from_dict)
      .def_static("from_dict",
                  [](py::handle d) {
                    return pkg::RepoMetaPackageCompatibility::from_dict(repo_meta_py_map(d));
                  })
      .def_static("from_string", &pkg::RepoMetaPackageCompatibility::from_string);
  repo_meta_py_record<pkg::RepoMetaProductDependency>(m, "RepoMetaProductDependency",
                                                      &pkg::RepoMetaProductDependency::from_dict)
      .def_static("from_dict", [](py::handle d) {
        return pkg::RepoMetaProductDependency::from_dict(repo_meta_py_map(d));
      });
  repo_meta_py_record<pkg::RepoMetaPackageDependency>(m, "RepoMetaPackageDependency",
                                                      &pkg::RepoMetaPackageDependency::from_dict)
      .def_static("from_dict", [](py::handle d) {
        return pkg::RepoMetaPackageDependency::from_dict(repo_meta_py_map(d));
      });
  repo_meta_py_record<pkg::RepoMetaPackage>(m, "RepoMetaPackage",
                                            [](const Map& v) { return pkg::RepoMetaPackage(v); })
      .def_static("from_dict",
                  [](py::handle d) { return pkg::RepoMetaPackage::from_dict(repo_meta_py_map(d)); })
      .def_static("from_package_file",
                  [](const std::filesystem::path& file, py::handle url) {
                    return pkg::RepoMetaPackage::from_package_file(file, repo_meta_py_value(url));
                  })
      .def_property_readonly("version", &pkg::RepoMetaPackage::version)
      .def("merge", &pkg::RepoMetaPackage::merge);

  using Collection = pkg::RepoMetaPackageCollection;
  py::class_<Collection>(m, "RepoMetaPackageCollection")
      .def(py::init<>())
      .def_readwrite("schema_version", &Collection::schema_version)
      .def_readwrite("repository", &Collection::repository)
      .def_readwrite("metadata_files", &Collection::metadata_files)
      .def_property("packages", &repo_meta_py_packages,
                    [](Collection& c, py::dict products) {
                      pkg::RepoMetaProducts out;
                      for (auto [name, versions] : products) {
                        pkg::RepoMetaVersions entries;
                        for (auto [key, package] : py::reinterpret_borrow<py::dict>(versions))
                          entries.set(key.cast<std::string>(),
                                      package.cast<pkg::RepoMetaPackage>());
                        out.set(name.cast<std::string>(), std::move(entries));
                      }
                      c.packages = std::move(out);
                    })
      .def(
          "scan_packages",
          [](Collection& c, const std::filesystem::path& directory, const py::object& callback) {
            c.scan_packages(directory, repo_meta_py_callback(callback));
          },
          py::arg("directory"), py::arg("add_callback") = py::none())
      .def(
          "add_package",
          [](Collection& c, const std::filesystem::path& directory,
             const std::filesystem::path& package_file, std::optional<int64_t> limit,
             py::handle url, std::optional<std::vector<pkg::RepoMetaPackageCompatibility>> compat,
             const py::object& callback) {
            return c.add_package(directory, package_file,
                                 {.num_allowed_versions = limit,
                                  .url = repo_meta_py_value(url),
                                  .compatibility = std::move(compat),
                                  .add_callback = repo_meta_py_callback(callback)});
          },
          py::arg("directory"), py::arg("package_file"), py::kw_only(),
          py::arg("num_allowed_versions") = py::none(), py::arg("url") = py::none(),
          py::arg("compatibility") = py::none(), py::arg("add_callback") = py::none())
      .def(
          "add_package_meta",
          [](Collection& c, const pkg::RepoMetaPackage& package, const py::object& callback,
             std::optional<int64_t> limit) {
            c.add_package_meta(package, repo_meta_py_callback(callback), limit);
          },
          py::arg("package"), py::arg("add_callback") = py::none(),
          py::arg("num_allowed_versions") = py::none())
      .def("limit_versions", &Collection::limit_versions, py::arg("name"),
           py::arg("num_allowed_versions") = py::none())
      .def("remove_package", &Collection::remove_package, py::arg("name"), py::arg("version"))
      .def("get_packages", &Collection::get_packages)
      .def("read_metafile_data",
           [](Collection& c, const py::bytes& data) { c.read_metafile_data(std::string(data)); })
      .def("read_metafile", &Collection::read_metafile, py::arg("path"),
           py::call_guard<py::gil_scoped_release>())
      .def("write_metafile", &Collection::write_metafile, py::arg("path"),
           py::call_guard<py::gil_scoped_release>());

  repo_meta_py_record<pkg::WIMImageWindowsInfo>(
      m, "WIMImageWindowsInfo", [](const Map& v) { return pkg::WIMImageWindowsInfo(v); });
  repo_meta_py_record<pkg::WIMImageInfo>(m, "WIMImageInfo",
                                         [](const Map& v) { return pkg::WIMImageInfo(v); });
  repo_meta_py_record<pkg::WIMInfo>(m, "WIMInfo", [](const Map& v) { return pkg::WIMInfo(v); });
  m.def(
      "wim_capture",
      [](const std::filesystem::path& source, const std::filesystem::path& wim_file,
         std::optional<std::string> image_name, std::optional<std::string> image_description,
         bool boot, bool dereference, bool unix_data) {
        pkg::wim_capture(source, wim_file,
                         {.image_name = std::move(image_name),
                          .image_description = std::move(image_description),
                          .boot = boot,
                          .dereference = dereference,
                          .unix_data = unix_data});
      },
      py::arg("source"), py::arg("wim_file"), py::kw_only(), py::arg("image_name"),
      py::arg("image_description"), py::arg("boot") = false, py::arg("dereference") = false,
      py::arg("unix_data") = true, py::call_guard<py::gil_scoped_release>());
  m.def("wim_info", &pkg::wim_info, py::arg("wim_file"), py::call_guard<py::gil_scoped_release>());

  m.attr("__all__") = std::vector<std::string>{"RepoMetaMetadataFileType",
                                               "RepoMetaRepository",
                                               "RepoMetaMetadataFile",
                                               "RepoMetaPackageCompatibility",
                                               "RepoMetaProductDependency",
                                               "RepoMetaPackageDependency",
                                               "RepoMetaPackage",
                                               "RepoMetaPackageCollection",
                                               "WIMImageWindowsInfo",
                                               "WIMImageInfo",
                                               "WIMInfo",
                                               "wim_capture",
                                               "wim_info"};
}

}  // namespace

VEMO_PYTHON_SUBMODULE(repo_meta, 10, &init_repo_meta);

}  // namespace vemocommon::python
