// Product packages as Python sees them (`_vemo.package`, under the facade vemocommon.package):
// archives with their progress records and listeners, both control file forms, package files
// and the side files. Data objects (products, properties, product dependencies) cross as their
// dictionary form ("type" naming the class), as the object model has no Python classes.
//
// GIL: released around everything that reads or writes files; a listener or callback written
// in Python takes it back. The records' listener locks are only ever waited for with the GIL
// released, so a C++ thread that holds one while it calls a Python listener cannot meet a
// Python thread that holds the GIL and waits for that lock.
#include <pybind11/eval.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/package/archive.hpp"
#include "vemocommon/package/archive_progress.hpp"
#include "vemocommon/package/legacy_control_file.hpp"
#include "vemocommon/package/package_dependency.hpp"
#include "vemocommon/package/progress_adapter.hpp"
#include "vemocommon/package/side_files.hpp"
#include "vemocommon/package/toml_control.hpp"
#include "vemocommon/package/vemo_package.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"
#include "zsyncer/python/callbacks.hpp"

namespace vemocommon::python {

namespace {

namespace pkg = vemocommon::package;
using std::filesystem::path;
using zsyncer::python::progress_callback_of;

// A listener written in Python, called with a snapshot of the record: the record itself lives
// only as long as the operation that reports on it, and a listener may keep what it is given.
class PythonArchiveListener : public pkg::ArchiveProgressListener {
 public:
  explicit PythonArchiveListener(py::object listener)
      : listener_(std::make_shared<HeldObject>(std::move(listener))) {}

  void progress_changed(pkg::ArchiveProgress& progress) override {
    PythonEntry entry;
    if (!entry) return;
    try {
      auto snapshot =
          std::make_shared<pkg::ArchiveProgress>(progress.total(), progress.completed());
      listener_->object.attr("progress_changed")(snapshot);
    } catch (py::error_already_set& e) {
      throw PythonError(e);
    }
  }

 private:
  std::shared_ptr<HeldObject> listener_;
};

std::shared_ptr<pkg::ArchiveProgressListener> archive_listener_of(py::handle listener) {
  if (listener.is_none()) return nullptr;
  // Our own adapter goes in as it is (a Python subclass of it is called through Python).
  if (py::type::handle_of(listener).is(py::type::of<pkg::ProgressAdapter>()))
    return listener.cast<std::shared_ptr<pkg::ProgressAdapter>>();
  return zsyncer::python::listener_adapter<PythonArchiveListener>(listener);
}

template <typename T>
T object_from(py::handle object) {
  const Value v = from_python(object);
  if (!v.is_map()) throw TypeError("Expected the dictionary form of a " + T::info().name);
  return objects::BaseObject::fromHash(T::info(), v.as_map()).template as<T>();
}

template <typename T>
std::vector<T> objects_from(py::handle list) {
  std::vector<T> out;
  for (auto item : list) out.push_back(object_from<T>(item));
  return out;
}

py::object dict_of(const objects::BaseObject& object) { return to_python(Value(object.to_hash())); }

template <typename T>
py::list dicts_of(const std::vector<T>& objects) {
  py::list out;
  for (const auto& o : objects) out.append(dict_of(o));
  return out;
}

py::object product_dict(const std::optional<objects::Product>& product) {
  return product ? dict_of(*product) : py::none();
}

std::optional<objects::Product> product_of(py::handle object) {
  if (object.is_none()) return std::nullopt;
  return object_from<objects::Product>(object);
}

pkg::ExtractOptions extract_options(const std::optional<std::string>& file_pattern,
                                    py::handle listener) {
  pkg::ExtractOptions options;
  options.file_pattern = file_pattern;
  options.progress_listener = archive_listener_of(listener);
  return options;
}

pkg::CreateOptions create_options(const std::optional<std::string>& compression, bool dereference,
                                  py::handle listener) {
  pkg::CreateOptions options;
  options.compression = compression;
  options.dereference = dereference;
  options.progress_listener = archive_listener_of(listener);
  return options;
}

using ExtractFn = void (*)(const path&, const path&, const pkg::ExtractOptions&);
using CreateFn = void (*)(const path&, const std::vector<pkg::ArchiveFile>&,
                          const pkg::CreateOptions&);

void def_extract(py::module_& m, const char* name, ExtractFn fn, const char* doc) {
  m.def(
      name,
      [fn](const path& archive, const path& destination, std::optional<std::string> file_pattern,
           py::object progress_listener, bool keep_modes) {
        auto options = extract_options(file_pattern, progress_listener);
        options.keep_modes = keep_modes;
        py::gil_scoped_release unlocked;
        fn(archive, destination, options);
      },
      py::arg("archive"), py::arg("destination"), py::arg("file_pattern") = py::none(),
      py::arg("progress_listener") = py::none(), py::arg("keep_modes") = false, doc);
}

void def_create(py::module_& m, const char* name, CreateFn fn, const char* doc) {
  m.def(
      name,
      [fn](const path& archive, const std::vector<pkg::ArchiveFile>& files,
           std::optional<std::string> compression, bool dereference, py::object progress_listener) {
        const auto options = create_options(compression, dereference, progress_listener);
        py::gil_scoped_release unlocked;
        fn(archive, files, options);
      },
      py::arg("archive"), py::arg("files"), py::arg("compression") = py::none(),
      py::arg("dereference") = false, py::arg("progress_listener") = py::none(), doc);
}

// A reader of the wrapped stream's descriptor that counts for progress; every other attribute
// is the stream's. Reads go to the descriptor itself, so the stream is best opened unbuffered.
struct FileWrapperFace {
  py::object stream;
  std::shared_ptr<pkg::ArchiveProgress> progress;
  std::unique_ptr<pkg::ProgressFileWrapper> wrapper;
  // Finishing reports the rest to the record, whose lock is never waited for under the GIL.
  void finish() {
    py::gil_scoped_release unlocked;
    wrapper->finish();
  }
  ~FileWrapperFace() {
    if (!wrapper) return;
    py::gil_scoped_release unlocked;
    wrapper.reset();
  }
};

void init_archives(py::module_& m) {
  // A plain Python class, so that a subclass need not call its __init__; our adapter counts as
  // one of its subclasses.
  py::dict scope;
  scope["__name__"] = m.attr("__name__");
  py::exec(R"(
import abc
class ArchiveProgressListener(metaclass=abc.ABCMeta):
    """Hears of the progress of archive operations."""
    def progress_changed(self, progress):
        """Called with the progress record that changed."""
)",
           scope);
  m.attr("ArchiveProgressListener") = scope["ArchiveProgressListener"];

  py::class_<pkg::ArchiveProgress, std::shared_ptr<pkg::ArchiveProgress>>(
      m, "ArchiveProgress",
      "Progress of an archive operation: total and completed amounts, with listeners.")
      .def(py::init<int64_t, int64_t>(), py::arg("total") = 100, py::arg("completed") = 0)
      .def_property(
          "total", &pkg::ArchiveProgress::total,
          [](pkg::ArchiveProgress& p, int64_t total) { p.set_total(total); },
          "The amount that makes 100 %.")
      .def_property_readonly("completed", &pkg::ArchiveProgress::completed,
                             "The amount done so far.")
      .def_property_readonly("percent_completed", &pkg::ArchiveProgress::percent_completed,
                             "The amount done as a percentage of the total.")
      .def("set_completed", &pkg::ArchiveProgress::set_completed, py::arg("amount"),
           py::call_guard<py::gil_scoped_release>(),
           "Sets the amount done and tells the listeners.")
      .def("advance", &pkg::ArchiveProgress::advance, py::arg("amount"),
           py::call_guard<py::gil_scoped_release>(),
           "Adds to the amount done and tells the listeners.")
      .def(
          "register_progress_listener",
          [](pkg::ArchiveProgress& p, py::object listener) {
            auto adapter = archive_listener_of(listener);
            py::gil_scoped_release unlocked;
            p.register_progress_listener(std::move(adapter));
          },
          py::arg("listener"), "Adds a listener whose progress_changed is called on each change.")
      .def(
          "unregister_progress_listener",
          [](pkg::ArchiveProgress& p, py::object listener) {
            auto adapter = archive_listener_of(listener);
            py::gil_scoped_release unlocked;
            p.unregister_progress_listener(adapter);
          },
          py::arg("listener"), "Removes a listener.")
      .def("__repr__", [](const pkg::ArchiveProgress& p) {
        return py::str("<ArchiveProgress(total={}, completed={}, percent_completed={})>")
            .format(p.total(), p.completed(), p.percent_completed());
      });

  auto adapter =
      py::class_<pkg::ProgressAdapter, std::shared_ptr<pkg::ProgressAdapter>>(
          m, "ProgressAdapter", "Hands the progress of an archive operation to a listener.")
          .def(py::init([](py::object listener) {
                 return std::make_shared<pkg::ProgressAdapter>(archive_listener_of(listener));
               }),
               py::arg("listener"))
          .def("set_total", &pkg::ProgressAdapter::set_total, py::arg("total"),
               py::arg("fire_event") = true, py::call_guard<py::gil_scoped_release>(),
               "Sets the total of the adapter's progress record (telling the listener when asked).")
          .def("progress_changed", &pkg::ProgressAdapter::progress_changed, py::arg("progress"),
               py::call_guard<py::gil_scoped_release>(),
               "Forwards a changed progress record to the listener.");
  m.attr("ArchiveProgressListener").attr("register")(adapter);

  py::class_<pkg::ArchiveFile>(
      m, "ArchiveFile", "A file to archive: its local path, size and path inside the archive.")
      .def(py::init<const path&, int64_t, std::string>(), py::arg("path"), py::arg("size"),
           py::arg("archive_path"))
      .def_readonly("path", &pkg::ArchiveFile::path, "The local path of the file.")
      .def_readonly("size", &pkg::ArchiveFile::size, "The size of the file in bytes.")
      .def_readonly("archive_path", &pkg::ArchiveFile::archive_path,
                    "The path of the file inside the archive.")
      .def("__repr__", &pkg::ArchiveFile::repr);

  py::class_<FileWrapperFace>(m, "ProgressFileWrapper",
                              "A readable stream that counts what is read into an ArchiveProgress.")
      .def(py::init([](int64_t size, py::object stream,
                       std::shared_ptr<pkg::ArchiveProgress> progress) {
             auto face = std::make_unique<FileWrapperFace>();
             const int fd = stream.attr("fileno")().cast<int>();
             face->wrapper = std::make_unique<pkg::ProgressFileWrapper>(size, fd, progress.get());
             face->stream = std::move(stream);
             face->progress = std::move(progress);
             return face;
           }),
           py::arg("size"), py::arg("stream"), py::arg("progress") = py::none())
      .def(
          "read",
          [](FileWrapperFace& f, int64_t size) {
            const auto want = size < 0 ? f.wrapper->size() : size;
            std::string buffer(static_cast<std::size_t>(std::max<int64_t>(want, 0)), '\0');
            int64_t got = 0;
            {
              py::gil_scoped_release unlocked;
              got = f.wrapper->read(buffer.data(), buffer.size());
            }
            buffer.resize(static_cast<std::size_t>(got));
            return py::bytes(buffer);
          },
          py::arg("size") = -1, "Reads up to size bytes (all that is left for -1).")
      .def("finish", &FileWrapperFace::finish, "Reports whatever was not read as done.")
      .def(
          "close",
          [](FileWrapperFace& f) {
            f.finish();
            f.stream.attr("close")();
          },
          "Finishes the progress and closes the stream.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](FileWrapperFace& f, py::args) {
             f.finish();
             f.stream.attr("close")();
           })
      .def("__getattr__",
           [](FileWrapperFace& f, const std::string& name) { return f.stream.attr(name.c_str()); });

  py::class_<pkg::ProgressTarFile>(m, "ProgressTarFile",
                                   "A tar archive being written, with progress.")
      .def(py::init<const path&, const std::optional<std::string>&, pkg::ArchiveProgress*>(),
           py::arg("archive"), py::arg("compression") = py::none(),
           py::arg("progress") = py::none(), py::keep_alive<1, 4>())
      .def("add", &pkg::ProgressTarFile::add, py::arg("file"), py::arg("name"),
           py::arg("dereference") = false, py::call_guard<py::gil_scoped_release>(),
           "Adds a file to the archive under name (following a link when dereference is set).")
      .def("close", &pkg::ProgressTarFile::close, py::call_guard<py::gil_scoped_release>(),
           "Writes the end of the archive and closes it.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](pkg::ProgressTarFile& t, py::args) {
        py::gil_scoped_release unlocked;
        t.close();
      });

  py::class_<pkg::TarReader>(m, "TarReader", "A tar archive being read, with progress.")
      .def(py::init<const path&, pkg::ArchiveProgress*>(), py::arg("archive"),
           py::arg("progress") = py::none(), py::keep_alive<1, 3>())
      .def_property_readonly("file", &pkg::TarReader::file, "The path of the archive read.");

  m.attr("CPIO_EXTRACT_COMMAND") = pkg::CPIO_EXTRACT_COMMAND;
  m.attr("TAR_EXTRACT_COMMAND") = pkg::TAR_EXTRACT_COMMAND;
  m.attr("TAR_CREATE_COMMAND") = pkg::TAR_CREATE_COMMAND;
  m.def("use_pigz", &pkg::use_pigz, py::call_guard<py::gil_scoped_release>(),
        "Whether pigz is there to compress gzip archives on several cores.");
  m.def("get_file_type", &pkg::get_file_type, py::arg("path"),
        "The kind of a file as the file tool names it (e.g. 'gzip compressed data').");
  m.def("extract_command", &pkg::extract_command, py::arg("archive"),
        py::arg("file_pattern") = py::none(), py::call_guard<py::gil_scoped_release>(),
        "The command (argument vector) that extracts the archive, or only the matching members.");
  m.def("decompress_command", &pkg::decompress_command, py::arg("archive"),
        py::call_guard<py::gil_scoped_release>(),
        "The command (argument vector) that decompresses the archive to standard output.");
  m.def(
      "compress_command",
      [](const path& archive, const std::string& compression) {
        pkg::CompressCommand c;
        {
          py::gil_scoped_release unlocked;
          c = pkg::compress_command(archive, compression);
        }
        return py::make_tuple(c.args, c.archive_is_stdout);
      },
      py::arg("archive"), py::arg("compression"),
      "The command that compresses to the archive, and whether it writes to standard output.");
  m.def("untar", &pkg::untar, py::arg("reader"), py::arg("destination"),
        py::arg("file_pattern") = py::none(), py::arg("keep_modes") = false,
        py::call_guard<py::gil_scoped_release>(),
        "Extracts the tar stream of a reader into destination (only matching members if asked).");
  def_extract(m, "extract_archive", &pkg::extract_archive,
              "Extracts an archive (or the members matching file_pattern) into destination.");
  def_extract(m, "extract_archive_external", &pkg::extract_archive_external,
              "Extracts an archive through the outside tools (tar, cpio, zstd, ...).");
  def_extract(m, "extract_archive_internal", &pkg::extract_archive_internal,
              "Extracts an archive in process, without outside tools.");
  m.def(
      "get_archive_files",
      [](const path& base, bool follow_symlinks,
         std::optional<std::vector<std::string>> exclude_dirs,
         std::optional<std::vector<std::string>> exclude_files) {
        pkg::ArchiveFilesOptions options{follow_symlinks, std::move(exclude_dirs),
                                         std::move(exclude_files)};
        py::gil_scoped_release unlocked;
        return pkg::get_archive_files(base, options);
      },
      py::arg("base_dir"), py::arg("follow_symlinks") = false, py::arg("exclude_dirs") = py::none(),
      py::arg("exclude_files") = py::none(),
      "The files below base_dir as ArchiveFile records, in archive order, without the excluded "
      "ones.");
  def_create(m, "create_archive", &pkg::create_archive,
             "Writes the files (ArchiveFile records) into a new archive, compressed as asked.");
  def_create(m, "create_archive_external", &pkg::create_archive_external,
             "Writes an archive through the outside tools.");
  def_create(m, "create_archive_internal", &pkg::create_archive_internal,
             "Writes an archive in process, without outside tools.");
}

void init_control_files(py::module_& m) {
  py::class_<pkg::LegacyControlFile>(
      m, "LegacyControlFile",
      "A product's control file in its text form: product, dependencies, properties, changelog.")
      .def(py::init([](std::optional<path> file) {
             if (!file) return std::make_unique<pkg::LegacyControlFile>();
             return std::make_unique<pkg::LegacyControlFile>(*file);
           }),
           py::arg("control_file") = py::none())
      .def_property(
          "product", [](const pkg::LegacyControlFile& c) { return product_dict(c.product); },
          [](pkg::LegacyControlFile& c, py::object p) { c.product = product_of(p); },
          "The product, as its dictionary form.")
      .def_property(
          "productDependencies",
          [](const pkg::LegacyControlFile& c) { return dicts_of(c.productDependencies); },
          [](pkg::LegacyControlFile& c, py::object l) {
            c.productDependencies = objects_from<objects::ProductDependency>(l);
          },
          "The product dependencies, as dictionary forms.")
      .def_property(
          "productProperties",
          [](const pkg::LegacyControlFile& c) { return dicts_of(c.productProperties); },
          [](pkg::LegacyControlFile& c, py::object l) {
            c.productProperties = objects_from<objects::ProductProperty>(l);
          },
          "The product properties, as dictionary forms.")
      .def_property(
          "packageDependencies",
          [](const pkg::LegacyControlFile& c) {
            return to_python(
                Value(List(c.packageDependencies.begin(), c.packageDependencies.end())));
          },
          [](pkg::LegacyControlFile& c, py::object l) {
            std::vector<Map> maps;
            for (auto item : l) {
              const Value v = from_python(item);
              if (!v.is_map()) throw TypeError("A package dependency is a dictionary");
              maps.push_back(v.as_map());
            }
            c.packageDependencies = std::move(maps);
          },
          "The package dependencies, as dictionaries.")
      .def_property_readonly(
          "sections",
          [](const pkg::LegacyControlFile& c) {
            Map out;
            for (const auto& [name, records] : c.sections)
              out[name] = Value(List(records.begin(), records.end()));
            if (c.changelog_text) out["changelog"] = Value(*c.changelog_text);
            return to_python(Value(std::move(out)));
          },
          "The parsed sections by name, with the changelog text.")
      .def("generate_control_file", &pkg::LegacyControlFile::generate_control_file,
           py::arg("control_file"), "Writes the control file in its text form.")
      .def(
          "parse_product_property",
          [](pkg::LegacyControlFile& c, py::handle record) {
            const Value v = from_python(record);
            if (!v.is_map()) throw TypeError("A property record is a dictionary");
            c.parse_product_property(v.as_map());
          },
          py::arg("record"), "Adds a product property from its record (a dictionary).");

  m.def("multiline_string", &pkg::multiline_string, py::arg("text"),
        "The text laid out as the control file writes a value over several lines.");
  m.def(
      "create_package_dependencies",
      [](py::handle dependencies) {
        return to_python(Value(pkg::create_package_dependencies(from_python(dependencies))));
      },
      py::arg("package_dependencies"),
      "The package dependencies of a control document, checked and ordered.");
  m.def(
      "create_product_dependencies",
      [](const std::string& id, const std::string& product_version,
         const std::string& package_version, py::handle dependencies) {
        return dicts_of(pkg::create_product_dependencies(id, product_version, package_version,
                                                         from_python(dependencies)));
      },
      py::arg("product_id"), py::arg("product_version"), py::arg("package_version"),
      py::arg("product_dependencies"),
      "The product dependency objects of a control document's records.");
  m.def(
      "create_product_properties",
      [](const std::string& id, const std::string& product_version,
         const std::string& package_version, py::handle properties) {
        return dicts_of(pkg::create_product_properties(id, product_version, package_version,
                                                       from_python(properties)));
      },
      py::arg("product_id"), py::arg("product_version"), py::arg("package_version"),
      py::arg("product_properties"),
      "The product property objects of a control document's records.");
  m.def(
      "create_product",
      [](py::handle document) {
        const Value v = from_python(document);
        if (!v.is_map()) throw TypeError("The control document is a dictionary");
        return dict_of(pkg::create_product(v.as_map()));
      },
      py::arg("data_dict"), "The product object of a control document.");
  m.def(
      "dictify_product",
      [](py::handle product) {
        return to_python(Value(pkg::dictify_product(object_from<objects::Product>(product))));
      },
      py::arg("product"), "The control document's form of a product.");
  m.def(
      "dictify_product_properties",
      [](py::handle properties) {
        return to_python(Value(
            pkg::dictify_product_properties(objects_from<objects::ProductProperty>(properties))));
      },
      py::arg("product_properties"), "The control document's form of product properties.");
  m.def(
      "dictify_product_dependencies",
      [](py::handle dependencies) {
        return to_python(Value(pkg::dictify_product_dependencies(
            objects_from<objects::ProductDependency>(dependencies))));
      },
      py::arg("product_dependencies"), "The control document's form of product dependencies.");
}

void init_packages(py::module_& m) {
  py::class_<pkg::PackageDependency>(
      m, "PackageDependency",
      "A dependency of a package on another package: name, version and condition.")
      .def(py::init<std::string, std::optional<std::string>, std::optional<std::string>>(),
           py::arg("package"), py::arg("version") = py::none(), py::arg("condition") = py::none())
      .def_property_readonly("package", &pkg::PackageDependency::package,
                             "The name of the package depended on.")
      .def_property_readonly("version", &pkg::PackageDependency::version,
                             "The version asked for, or None.")
      .def_property_readonly("condition", &pkg::PackageDependency::condition,
                             "The comparison the version is held to ('=', '>=', ...), or None.")
      .def("__eq__",
           [](const pkg::PackageDependency& a, py::object b) {
             auto* other = py::isinstance<pkg::PackageDependency>(b)
                               ? b.cast<const pkg::PackageDependency*>()
                               : nullptr;
             return other && Value(a.values()) == Value(other->values());
           })
      .def("__repr__", [](const pkg::PackageDependency& d) {
        auto text = [](const std::optional<std::string>& s) {
          return s ? py::repr(py::str(*s)) : py::str("None");
        };
        return py::str("PackageDependency(package={}, version={}, condition={})")
            .format(py::repr(py::str(d.package())), text(d.version()), text(d.condition()));
      });

  m.attr("PACKAGE_DIR_TYPES") = pkg::PACKAGE_DIR_TYPES;
  m.def(
      "package_data_from_archive",
      [](const path& archive) { return to_python(Value(pkg::package_data_from_archive(archive))); },
      py::arg("package_archive"),
      "The product, dependencies and properties read from a package archive's control file.");

  py::class_<pkg::VemoPackage>(m, "VemoPackage",
                               "A product package: its product, properties, dependencies and "
                               "changelog, read from or written to an archive.")
      .def(py::init([](std::optional<path> package_archive, std::optional<path> temp_dir) {
             py::gil_scoped_release unlocked;
             return std::make_unique<pkg::VemoPackage>(package_archive, std::move(temp_dir));
           }),
           py::arg("package_archive") = py::none(), py::arg("temp_dir") = py::none())
      .def_property(
          "product", [](const pkg::VemoPackage& p) { return product_dict(p.product); },
          [](pkg::VemoPackage& p, py::object product) { p.product = product_of(product); },
          "The package's product, as its dictionary form.")
      .def_property(
          "product_properties",
          [](const pkg::VemoPackage& p) { return dicts_of(p.product_properties); },
          [](pkg::VemoPackage& p, py::object l) {
            p.product_properties = objects_from<objects::ProductProperty>(l);
          },
          "The package's product properties, as dictionary forms.")
      .def_property(
          "product_dependencies",
          [](const pkg::VemoPackage& p) { return dicts_of(p.product_dependencies); },
          [](pkg::VemoPackage& p, py::object l) {
            p.product_dependencies = objects_from<objects::ProductDependency>(l);
          },
          "The package's product dependencies, as dictionary forms.")
      .def_readwrite("package_dependencies", &pkg::VemoPackage::package_dependencies,
                     "The package's package dependencies.")
      .def_property(
          "changelog", [](const pkg::VemoPackage& p) { return to_python(p.changelog); },
          [](pkg::VemoPackage& p, py::object text) {
            p.changelog = text.is_none() ? Value() : Value(py::str(text).cast<std::string>());
          },
          "The changelog text, or None.")
      .def_readwrite("temp_dir", &pkg::VemoPackage::temp_dir,
                     "The folder the package works in, or None for the system's.")
      .def("set_package_dependencies_from_json",
           &pkg::VemoPackage::set_package_dependencies_from_json, py::arg("json_string"),
           "Sets the package dependencies from their JSON text.")
      .def("get_package_dependencies_as_json", &pkg::VemoPackage::get_package_dependencies_as_json,
           "The package dependencies as JSON text.")
      .def(
          "extract_package_archive",
          [](pkg::VemoPackage& p, const path& archive, const path& destination,
             py::object new_product_id, bool custom_separated, py::object progress_listener) {
            pkg::ExtractPackageOptions options{optional_text(new_product_id), custom_separated,
                                               archive_listener_of(progress_listener)};
            py::gil_scoped_release unlocked;
            p.extract_package_archive(archive, destination, options);
          },
          py::arg("package_archive"), py::arg("destination_dir"),
          py::arg("new_product_id") = py::none(), py::arg("custom_separated") = false,
          py::arg("progress_listener") = py::none(),
          "Extracts a package archive into destination_dir (renaming the product when asked).")
      .def("from_package_archive", &pkg::VemoPackage::from_package_archive,
           py::arg("package_archive"), py::call_guard<py::gil_scoped_release>(),
           "Reads product, properties and dependencies from a package archive.")
      .def("compare_version_with_control_file",
           &pkg::VemoPackage::compare_version_with_control_file, py::arg("control_file"),
           py::arg("condition"),
           "Whether the package's version holds the condition against the control file's.")
      .def("find_and_parse_control_file", &pkg::VemoPackage::find_and_parse_control_file,
           py::arg("search_dir"),
           "Finds the control file below search_dir (TOML before text) and reads it.")
      .def("parse_control_file_legacy", &pkg::VemoPackage::parse_control_file_legacy,
           py::arg("control_file"), "Reads a control file in its text form.")
      .def("package_archive_name", &pkg::VemoPackage::package_archive_name,
           py::arg("custom_name") = py::none(),
           "The file name of the package archive, with the custom name when given.")
      .def("generate_control_file_legacy", &pkg::VemoPackage::generate_control_file_legacy,
           py::arg("control_file"), "Writes the control file in its text form.")
      .def("parse_control_file", &pkg::VemoPackage::parse_control_file, py::arg("control_file"),
           "Reads a control file (TOML or text by its name).")
      .def("generate_control_file", &pkg::VemoPackage::generate_control_file,
           py::arg("control_file"), "Writes the control file (TOML or text by its name).")
      .def(
          "get_dirs",
          [](const pkg::VemoPackage& p, const path& base, std::optional<std::string> custom_name,
             bool custom_only) {
            py::dict out;
            for (auto& [type, dirs] : p.get_dirs(base, custom_name, custom_only))
              out[py::str(type)] = py::cast(dirs);
            return out;
          },
          py::arg("base_dir"), py::arg("custom_name") = py::none(), py::arg("custom_only") = false,
          "The package's folders below base_dir by type (CLIENT_DATA, SERVER_DATA, VEMO).")
      .def(
          "create_package_archive",
          [](pkg::VemoPackage& p, const path& base, const std::string& compression,
             std::optional<path> destination, bool dereference,
             std::optional<std::string> custom_name, bool custom_only, py::object progress_listener,
             bool overwrite, bool create_missing_legacy, bool create_missing_toml) {
            pkg::CreatePackageOptions options{
                compression,        std::move(destination),
                dereference,        std::move(custom_name),
                custom_only,        archive_listener_of(progress_listener),
                overwrite,          create_missing_legacy,
                create_missing_toml};
            py::gil_scoped_release unlocked;
            return p.create_package_archive(base, options);
          },
          py::arg("base_dir"), py::arg("compression") = "zstd", py::arg("destination") = py::none(),
          py::arg("dereference") = false, py::arg("custom_name") = py::none(),
          py::arg("custom_only") = false, py::arg("progress_listener") = py::none(),
          py::arg("overwrite") = true, py::arg("create_missing_legacy_control_file") = true,
          py::arg("create_missing_toml_control_file") = false,
          "Builds the package archive from base_dir; returns its path.");

  m.def(
      "md5sum",
      [](const path& file, py::object progress_callback) {
        auto callback = progress_callback_of(progress_callback);
        py::gil_scoped_release unlocked;
        return pkg::md5sum(file, callback);
      },
      py::arg("path"), py::arg("progress_callback") = py::none(),
      "The MD5 digest of a file as hex text, with progress.");
  m.def("create_package_content_file", &pkg::create_package_content_file, py::arg("base_dir"),
        py::call_guard<py::gil_scoped_release>(),
        "Writes the .files content file of a product folder; returns its path.");
  using SideFileFn =
      path (*)(const path&, const std::optional<path>&, const pkg::FileProgressCallback&);
  struct SideFile {
    const char* name;
    SideFileFn fn;
    const char* doc;
  };
  const SideFile side_files[] = {
      {"create_package_md5_file", &pkg::create_package_md5_file,
       "Writes the package's .md5 side file (its MD5 digest); returns its path."},
      {"create_package_zsync_file", &pkg::create_package_zsync_file,
       "Writes the package's .zsync side file (block checksums for zsync); returns its path."}};
  for (const auto& side_file : side_files) {
    const SideFileFn fn = side_file.fn;
    m.def(
        side_file.name,
        [fn](const path& package_file, std::optional<path> filename, py::object progress_callback) {
          auto callback = progress_callback_of(progress_callback);
          py::gil_scoped_release unlocked;
          return fn(package_file, filename, callback);
        },
        py::arg("package_path"), py::arg("filename") = py::none(),
        py::arg("progress_callback") = py::none(), side_file.doc);
  }
}

void init_package(py::module_& m) {
  init_archives(m);
  init_control_files(m);
  init_packages(m);
}

}  // namespace

VEMO_PYTHON_SUBMODULE(package, 5, &init_package);

}  // namespace vemocommon::python
