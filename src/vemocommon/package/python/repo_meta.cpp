// Repository metadata and WIM information for Python (`_vemo.repo_meta`, re-exported by
// vemocommon.package). The records are the C++ records: built from keyword arguments, their
// fields read and set as attributes (validated on setting), nested records handed out as
// objects of their classes.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <functional>
#include <string>
#include <typeinfo>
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

// Per bound record class: its Python class and what the methods need of it, as plain
// operations. Every record class gets the same methods (one pybind11 function each, not one per
// class, which is what made this file the costliest binding to compile).
struct RepoMetaPyClass {
  const RecordSchema* schema = nullptr;
  py::handle type;  // the Python class (the module keeps it)
  const py::detail::type_info* type_info = nullptr;
  // The record in the C++ value pybind11 keeps for an object of the class.
  types::Record* (*record_in)(void* value) = nullptr;
  // A new C++ value from field values, for __init__ to hand to pybind11.
  void* (*create)(const Map&) = nullptr;
  // A Python object of the class from field values.
  py::object (*make)(const Map&) = nullptr;
};

std::unordered_map<const RecordSchema*, RepoMetaPyClass>& repo_meta_py_classes() {
  static std::unordered_map<const RecordSchema*, RepoMetaPyClass> classes;
  return classes;
}

// The record of `object` when it is an object of the class (null when it is not). An object
// made by __new__ alone holds no record: no value at all, or raw memory that pybind11 gave it
// when another binding took it as an argument. pybind11 registers an instance only once it
// holds a constructed value (owned or a reference), which is what tells the two apart.
types::Record* repo_meta_py_record_of(const RepoMetaPyClass& cls, py::handle object) {
  if (!py::isinstance(object, cls.type)) return nullptr;
  auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
  auto holder = instance->get_value_and_holder(cls.type_info, false);
  if (!holder || !holder.instance_registered())
    throw py::type_error("'" + cls.schema->name + "' object is not initialised");
  return cls.record_in(holder.value_ptr());
}

// `self` of a method of the class: the methods are plain functions, so a call through the class
// with an object of another class reaches them and is refused here.
types::Record& repo_meta_py_self(const RepoMetaPyClass& cls, py::handle self, const char* method) {
  if (auto* record = repo_meta_py_record_of(cls, self)) return *record;
  throw py::type_error("descriptor '" + std::string(method) + "' for '" + cls.schema->name +
                       "' objects doesn't apply to a '" +
                       py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>() +
                       "' object");
}

// A Python argument as a Value; record objects (also inside lists and dicts) by their values.
Value repo_meta_py_value(py::handle object) {
  for (const auto& [schema, cls] : repo_meta_py_classes())
    if (auto* record = repo_meta_py_record_of(cls, object)) return Value(record->values());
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

// Gives the class its constructor from keyword arguments, attribute access by field name,
// equality, hash and repr by the record's values.
void repo_meta_py_methods(py::object cls, const RepoMetaPyClass* ops) {
  // pybind11 checks that `self` is of the class and makes the instance's holder afterwards, as
  // for py::init; only the new C++ value is ours to set.
  cls.attr("__init__") = py::cpp_function(
      [ops](py::detail::value_and_holder& holder, py::kwargs fields) {
        holder.value_ptr() = ops->create(repo_meta_py_map(fields));
      },
      py::name("__init__"), py::is_method(cls), py::detail::is_new_style_constructor());
  cls.attr("__getattr__") = py::cpp_function(
      [ops](py::handle self, const std::string& field) {
        const auto& record = repo_meta_py_self(*ops, self, "__getattr__");
        const auto* f = ops->schema->find(field);
        if (!f)
          throw py::attribute_error("'" + ops->schema->name + "' object has no attribute '" +
                                    field + "'");
        return repo_meta_py_field(f->type, record.get(field));
      },
      py::name("__getattr__"), py::is_method(cls));
  cls.attr("__setattr__") = py::cpp_function(
      [ops](py::handle self, const std::string& field, py::handle value) {
        auto& record = repo_meta_py_self(*ops, self, "__setattr__");
        if (!ops->schema->find(field))
          throw py::attribute_error("'" + ops->schema->name + "' object has no field '" + field +
                                    "'");
        record.set(field, repo_meta_py_value(value));
      },
      py::name("__setattr__"), py::is_method(cls));
  cls.attr("__eq__") = py::cpp_function(
      [ops](py::handle self, py::handle other) {
        const auto& record = repo_meta_py_self(*ops, self, "__eq__");
        const auto* theirs = repo_meta_py_record_of(*ops, other);
        return theirs && Value(record.values()) == Value(theirs->values());
      },
      py::name("__eq__"), py::is_method(cls));
  cls.attr("__hash__") = py::cpp_function(
      [ops](py::handle self) {
        return Value(repo_meta_py_self(*ops, self, "__hash__").values()).hash();
      },
      py::name("__hash__"), py::is_method(cls));
  cls.attr("__repr__") = py::cpp_function(
      [ops](py::handle self) {
        const auto& record = repo_meta_py_self(*ops, self, "__repr__");
        std::string out = ops->schema->name + "(";
        bool first = true;
        for (const auto& [key, value] : record.values()) {
          out += (first ? "" : ", ") + key + "=" + value.display();
          first = false;
        }
        return out + ")";
      },
      py::name("__repr__"), py::is_method(cls));
}

template <typename T>
T repo_meta_py_construct(const Map& values) {
  return T(values);
}

// `Make` builds the record from field values for __init__ and for nested records handed out.
template <typename T, T (*Make)(const Map&)>
py::class_<T> repo_meta_py_record(py::module_& m, const char* name, const char* doc) {
  py::class_<T> cls(m, name, doc);
  auto& ops = repo_meta_py_classes()[&T::schema()];
  ops = RepoMetaPyClass{
      .schema = &T::schema(),
      .type = cls,
      .type_info = py::detail::get_type_info(typeid(T)),
      .record_in = [](void* value) -> types::Record* { return static_cast<T*>(value); },
      .create = [](const Map& values) -> void* { return new T(Make(values)); },
      .make = [](const Map& values) { return py::cast(Make(values)); }};
  repo_meta_py_methods(cls, &ops);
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
  m.attr("RepoMetaMetadataFileType").attr("__doc__") =
      "The kinds of metadata file of a repository: packages or custom.";

  repo_meta_py_record<pkg::RepoMetaRepository, repo_meta_py_construct>(
      m, "RepoMetaRepository", "The repository a package collection describes: its name.");
  repo_meta_py_record<pkg::RepoMetaMetadataFile, repo_meta_py_construct>(
      m, "RepoMetaMetadataFile", "A metadata file of a repository: its type and URL.");
  repo_meta_py_record<pkg::RepoMetaPackageCompatibility,
                      pkg::RepoMetaPackageCompatibility::from_dict>(
      m, "RepoMetaPackageCompatibility",
      "The operating systems and architectures a package is for.")
      .def_static(
          "from_dict",
          [](py::handle d) {
            return pkg::RepoMetaPackageCompatibility::from_dict(repo_meta_py_map(d));
          },
          "A record from its dictionary form.", py::arg("data"))
      .def_static("from_string", &pkg::RepoMetaPackageCompatibility::from_string,
                  "The compatibility from its text form 'os-arch'.", py::arg("string"));
  repo_meta_py_record<pkg::RepoMetaProductDependency, pkg::RepoMetaProductDependency::from_dict>(
      m, "RepoMetaProductDependency", "A product dependency of a package in repository metadata.")
      .def_static(
          "from_dict",
          [](py::handle d) {
            return pkg::RepoMetaProductDependency::from_dict(repo_meta_py_map(d));
          },
          "A record from its dictionary form.", py::arg("data"));
  repo_meta_py_record<pkg::RepoMetaPackageDependency, pkg::RepoMetaPackageDependency::from_dict>(
      m, "RepoMetaPackageDependency", "A package dependency of a package in repository metadata.")
      .def_static(
          "from_dict",
          [](py::handle d) {
            return pkg::RepoMetaPackageDependency::from_dict(repo_meta_py_map(d));
          },
          "A record from its dictionary form.", py::arg("data"));
  repo_meta_py_record<pkg::RepoMetaPackage, repo_meta_py_construct>(
      m, "RepoMetaPackage",
      "A package in repository metadata: product, version, URL, digests, dependencies.")
      .def_static(
          "from_dict",
          [](py::handle d) { return pkg::RepoMetaPackage::from_dict(repo_meta_py_map(d)); },
          "A record from its dictionary form.", py::arg("data"))
      .def_static(
          "from_package_file",
          [](const std::filesystem::path& file, py::handle url) {
            return pkg::RepoMetaPackage::from_package_file(file, repo_meta_py_value(url));
          },
          "The metadata of a package file (digests, control data), with its URL.",
          py::arg("package_file"), py::arg("url"))
      .def_property_readonly("version", &pkg::RepoMetaPackage::version,
                             "The package's version as 'product version-package version'.")
      .def("merge", &pkg::RepoMetaPackage::merge,
           "Takes over the fields of another record of the same package that this one lacks.",
           py::arg("other"));

  using Collection = pkg::RepoMetaPackageCollection;
  py::class_<Collection>(m, "RepoMetaPackageCollection",
                         "The metadata of a package repository: its packages by name and version.")
      .def(py::init<>())
      .def_readwrite("schema_version", &Collection::schema_version,
                     "The version of the metadata format.")
      .def_readwrite("repository", &Collection::repository, "The repository described.")
      .def_readwrite("metadata_files", &Collection::metadata_files,
                     "The metadata files of the repository.")
      .def_readwrite("max_metadata_size", &Collection::max_metadata_size,
                     "The largest metadata file read, in bytes.")
      .def_property(
          "packages", &repo_meta_py_packages,
          [](Collection& c, py::dict products) {
            pkg::RepoMetaProducts out;
            for (auto [name, versions] : products) {
              pkg::RepoMetaVersions entries;
              for (auto [key, package] : py::reinterpret_borrow<py::dict>(versions))
                entries.set(key.cast<std::string>(), package.cast<pkg::RepoMetaPackage>());
              out.set(name.cast<std::string>(), std::move(entries));
            }
            c.packages = std::move(out);
          },
          "The packages by product id and version.")
      .def(
          "scan_packages",
          [](Collection& c, const std::filesystem::path& directory, const py::object& callback) {
            c.scan_packages(directory, repo_meta_py_callback(callback));
          },
          py::arg("directory"), py::arg("add_callback") = py::none(),
          "Adds every package file found below directory.")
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
          py::arg("compatibility") = py::none(), py::arg("add_callback") = py::none(),
          "Adds a package file, keeping at most num_allowed_versions versions of its product.")
      .def(
          "add_package_meta",
          [](Collection& c, const pkg::RepoMetaPackage& package, const py::object& callback,
             std::optional<int64_t> limit) {
            c.add_package_meta(package, repo_meta_py_callback(callback), limit);
          },
          py::arg("package"), py::arg("add_callback") = py::none(),
          py::arg("num_allowed_versions") = py::none(),
          "Adds a package record, keeping at most num_allowed_versions versions.")
      .def("limit_versions", &Collection::limit_versions, py::arg("name"),
           py::arg("num_allowed_versions") = py::none(),
           "Keeps only the newest num_allowed_versions versions of a product.")
      .def("remove_package", &Collection::remove_package, py::arg("name"), py::arg("version"),
           "Removes one version of a product.")
      .def("get_packages", &Collection::get_packages,
           "Every package record, by product and then version.")
      .def(
          "read_metafile_data",
          [](Collection& c, const py::bytes& data) { c.read_metafile_data(std::string(data)); },
          "Reads the metadata from its bytes (JSON or MessagePack, compressed or not).",
          py::arg("data"))
      .def("read_metafile", &Collection::read_metafile, py::arg("path"),
           py::call_guard<py::gil_scoped_release>(), "Reads the metadata from a file.")
      .def("write_metafile", &Collection::write_metafile, py::arg("path"),
           py::call_guard<py::gil_scoped_release>(),
           "Writes the metadata to a file (the format by its name).");

  repo_meta_py_record<pkg::WIMImageWindowsInfo, repo_meta_py_construct>(
      m, "WIMImageWindowsInfo", "The Windows facts of an image in a WIM file.");
  repo_meta_py_record<pkg::WIMImageInfo, repo_meta_py_construct>(
      m, "WIMImageInfo", "An image in a WIM file: index, name, description, size, Windows facts.");
  repo_meta_py_record<pkg::WIMInfo, repo_meta_py_construct>(
      m, "WIMInfo", "A WIM file: its images and their facts.");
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
      py::arg("unix_data") = true, py::call_guard<py::gil_scoped_release>(),
      "Captures a folder into a WIM image (through wimlib-imagex).");
  m.def("wim_info", &pkg::wim_info, py::arg("wim_file"), py::call_guard<py::gil_scoped_release>(),
        "The images of a WIM file and their facts.");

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
