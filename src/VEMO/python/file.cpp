// The management library's file classes for Python (`_vemo.vemo_file`, under VEMO.Util.File,
// VEMO.Util.File.Vemo and VEMO.Config). Long reads and writes release the GIL; parsed content
// comes back as Python values that own their data.
#include <pybind11/stl.h>

#include "VEMO/Util/File/Vemo/package_control_file.hpp"
#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "VEMO/Util/File/Vemo/vemorc.hpp"
#include "VEMO/Util/File/Vemo/zsync_file.hpp"
#include "VEMO/Util/File/archive.hpp"
#include "VEMO/Util/File/changelog_file.hpp"
#include "VEMO/Util/File/ini_file.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/config.hpp"
#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
using namespace VEMO::Util::File;
using namespace VEMO::Util::File::Vemo;
using vemocommon::Value;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

namespace {

Value file_arg(const py::object& o) { return o.is_none() ? Value() : from_python(o); }

std::vector<std::string> file_lines(const py::object& lines) {
  if (lines.is_none()) return {};
  return lines.cast<std::vector<std::string>>();
}

// The stream `open` hands out. The file object owns the stream; this face reaches it through
// the file each time, so a stream the file has closed (or replaced) is refused, never touched.
class StreamFace {
 public:
  StreamFace(py::object file, const FileStream* stream) : file_(std::move(file)), stream_(stream) {}
  FileStream& get() const {
    FileStream* now = file_.cast<File&>().stream();
    if (!now || now != stream_ || now->closed())
      throw vemocommon::ValueError("I/O operation on closed file.");
    return *now;
  }
  bool closed() const {
    const FileStream* now = file_.cast<File&>().stream();
    return !now || now != stream_ || now->closed();
  }
  File& file() const { return file_.cast<File&>(); }
  const py::object& owner() const { return file_; }

 private:
  py::object file_;
  const FileStream* stream_;
};

// Text for a stream with an encoding, bytes without.
py::object stream_data(const FileStream& stream, std::string data) {
  if (stream.encoding()) return py::str(data);
  return py::bytes(data);
}

std::string stream_input(const FileStream& stream, py::handle data) {
  if (stream.encoding()) {
    if (!py::isinstance<py::str>(data))
      throw vemocommon::TypeError("write() argument must be str, not " +
                                  py::type::of(data).attr("__name__").cast<std::string>());
    return data.cast<std::string>();
  }
  if (!py::isinstance<py::bytes>(data) && !py::isinstance<py::bytearray>(data))
    throw vemocommon::TypeError("a bytes-like object is required, not '" +
                                py::type::of(data).attr("__name__").cast<std::string>() + "'");
  return py::bytes(py::reinterpret_borrow<py::object>(data)).cast<std::string>();
}

StreamFace stream_face(const py::object& self) {
  return StreamFace(self, self.cast<File&>().stream());
}

void init_stream(py::module_& m) {
  py::class_<StreamFace>(m, "FileStream", "The open stream of a file object.")
      .def(
          "read",
          [](const StreamFace& s, int64_t size) {
            FileStream& f = s.get();
            std::string data;
            {
              py::gil_scoped_release release;
              data = f.read(size);
            }
            return stream_data(f, std::move(data));
          },
          py::arg("size") = -1, "Up to `size` bytes or characters, all that is left by default.")
      .def(
          "readline",
          [](const StreamFace& s) {
            FileStream& f = s.get();
            return stream_data(f, f.readline());
          },
          "Up to and including the next line feed.")
      .def(
          "readlines",
          [](const StreamFace& s) {
            FileStream& f = s.get();
            py::list out;
            for (std::string line = f.readline(); !line.empty(); line = f.readline())
              out.append(stream_data(f, line));
            return out;
          },
          "The remaining lines.")
      .def(
          "write",
          [](const StreamFace& s, py::handle data) {
            FileStream& f = s.get();
            const std::string given = stream_input(f, data);
            f.write(given);
            return given.size();
          },
          py::arg("data"), "Writes text (bytes for a stream without an encoding).")
      .def(
          "seek",
          [](const StreamFace& s, int64_t offset, int whence) {
            return s.get().seek(offset, whence);
          },
          py::arg("offset"), py::arg("whence") = 0, "Moves to `offset`; the new position.")
      .def(
          "tell", [](const StreamFace& s) { return s.get().tell(); }, "The current position.")
      .def(
          "truncate",
          [](const StreamFace& s, std::optional<int64_t> size) {
            FileStream& f = s.get();
            f.truncate(size);
            return size ? *size : f.tell();
          },
          py::arg("size") = py::none(), "Cuts the file at `size` or at the current position.")
      .def(
          "flush", [](const StreamFace& s) { s.get().flush(); },
          "Nothing to do: every write has reached the kernel.")
      .def(
          "fileno", [](const StreamFace& s) { return s.get().fileno(); },
          "The stream's file descriptor.")
      .def(
          "close",
          [](const StreamFace& s) {
            if (!s.closed()) s.file().close();
          },
          "Closes the stream through its file object, which releases the lock.")
      .def_property_readonly("closed", &StreamFace::closed, "Whether the stream is closed.")
      .def_property_readonly(
          "mode", [](const StreamFace& s) { return s.get().mode(); }, "The mode it was opened in.")
      .def_property_readonly(
          "encoding", [](const StreamFace& s) { return s.get().encoding(); },
          "The text codec, None for bytes.")
      .def_property_readonly(
          "name", [](const StreamFace& s) { return s.file().getFilename(); }, "The file name.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__",
           [](const StreamFace& s) {
             FileStream& f = s.get();
             std::string line = f.readline();
             if (line.empty()) throw py::stop_iteration();
             return stream_data(f, std::move(line));
           })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](const StreamFace& s, py::args) {
        if (!s.closed()) s.file().close();
      });
}

// The stream operations a file object answers for while a stream is open; None while closed.
template <typename Class>
void file_stream_operations(Class& cls) {
  cls.def(
         "readline",
         [](File& f) -> py::object {
           if (!f.stream()) return py::none();
           return stream_data(*f.stream(), f.stream()->readline());
         },
         "The open stream's next line; None while closed.")
      .def(
          "seek",
          [](File& f, int64_t offset, int whence) -> py::object {
            if (!f.stream()) return py::none();
            return py::int_(f.stream()->seek(offset, whence));
          },
          py::arg("offset"), py::arg("whence") = 0, "Moves the open stream; None while closed.")
      .def(
          "tell",
          [](File& f) -> py::object {
            if (!f.stream()) return py::none();
            return py::int_(f.stream()->tell());
          },
          "The open stream's position; None while closed.")
      .def(
          "truncate",
          [](File& f, std::optional<int64_t> size) {
            if (f.stream()) f.stream()->truncate(size);
          },
          py::arg("size") = py::none(), "Cuts the open stream's file; nothing while closed.")
      .def(
          "flush",
          [](File& f) {
            if (f.stream()) f.stream()->flush();
          },
          "Flushes the open stream; nothing while closed.")
      .def(
          "fileno",
          [](File& f) -> py::object {
            if (!f.stream()) return py::none();
            return py::int_(f.stream()->fileno());
          },
          "The open stream's descriptor; None while closed.");
}

py::object file_acl_rules(const std::vector<AclRule>& rules) {
  py::list out;
  for (const auto& [pattern, entries] : rules) {
    py::list list;
    for (const auto& e : entries) {
      py::dict d;
      d["type"] = e.type;
      d["allowAttributes"] = e.allowAttributes;
      d["denyAttributes"] = e.denyAttributes;
      d["ids"] = e.ids;
      list.append(d);
    }
    out.append(py::make_tuple(pattern, list));
  }
  return out;
}

py::object file_changelog_entries(const std::vector<ChangelogEntry>& entries) {
  py::list out;
  for (const auto& e : entries) out.append(to_python(changelogEntryValue(e)));
  return out;
}

std::optional<std::string> file_opt_text(const py::object& o) {
  if (o.is_none()) return std::nullopt;
  return vemocommon::types::forceUnicode(from_python(o));
}

template <typename T>
py::list file_dicts(const std::vector<T>& objects) {
  py::list out;
  for (const auto& o : objects) out.append(to_python(Value(o.to_hash())));
  return out;
}

template <typename T>
std::vector<T> file_objects(const py::handle& list) {
  std::vector<T> out;
  for (auto item : list) {
    const Value v = from_python(item);
    if (!v.is_map())
      throw vemocommon::TypeError("Expected the dictionary form of a " + T::info().name);
    out.push_back(
        vemocommon::objects::BaseObject::fromHash(T::info(), v.as_map()).template as<T>());
  }
  return out;
}

template <typename T>
std::unique_ptr<T> file_make_archive(const py::object& name, const py::object& compression,
                                     Util::Message::ProgressSubject* subject) {
  return std::make_unique<T>(vemocommon::types::forceFilename(file_arg(name)),
                             file_opt_text(compression), subject);
}

// The archive classes hold the progress subject without owning it: the Python object keeps
// it alive (keep_alive below) for as long as the archive lives.
void init_archive(py::module_& m) {
  using Util::Message::ProgressSubject;
  m.def("is_pigz_available", &is_pigz_available,
        "Whether pigz is there to compress gzip on several cores.");
  m.def("is_zstd_available", &is_zstd_available, "Whether zstd is there.");
  m.def(
      "getFileType",
      [](const py::object& f) {
        return getFileType(vemocommon::types::forceFilename(file_arg(f)));
      },
      py::arg("filename"), "The kind of a file as the file tool names it.");
  py::class_<BaseArchive>(
      m, "BaseArchive",
      "An archive file (tar or cpio, compressed or not) handled through the outside tools.")
      .def("getFilename", &BaseArchive::getFilename, "The file's path.")
      .def("getCompression", &BaseArchive::getCompression,
           "The archive's compression ('gzip', 'bzip2', 'zstd' or None).")
      .def(
          "content",
          [](BaseArchive& a) {
            py::gil_scoped_release release;
            return a.content();
          },
          "The member names of the archive.")
      .def(
          "extract",
          [](BaseArchive& a, const py::object& target, const py::object& patterns) {
            const std::string t =
                target.is_none() ? "." : vemocommon::types::forceFilename(file_arg(target));
            std::vector<std::string> p;
            if (!patterns.is_none()) {
              const Value v = from_python(patterns);
              for (const auto& item : vemocommon::types::forceList(v))
                p.push_back(vemocommon::types::forceUnicode(item));
            }
            py::gil_scoped_release release;
            a.extract(t, p);
          },
          py::arg("targetPath") = ".", py::arg("patterns") = py::none(),
          "Extracts the archive (only the members matching the patterns) into targetPath.")
      .def(
          "create",
          [](BaseArchive& a, const py::object& files, const py::object& baseDir,
             const py::object& dereference) {
            std::vector<std::string> list;
            for (const auto& item : vemocommon::types::forceList(from_python(files)))
              list.push_back(vemocommon::types::forceUnicode(item));
            const std::string base =
                baseDir.is_none() ? "." : vemocommon::types::forceFilename(file_arg(baseDir));
            const bool deref = vemocommon::types::forceBool(from_python(dereference));
            py::gil_scoped_release release;
            a.create(list, base, deref);
          },
          py::arg("fileList"), py::arg("baseDir") = ".", py::arg("dereference") = false,
          "Creates the file (with owner, group and mode when given).");
  py::class_<TarArchive, BaseArchive>(m, "TarArchive", "A tar archive.")
      .def(py::init(&file_make_archive<TarArchive>), py::arg("filename"),
           py::arg("compression") = py::none(), py::arg("progressSubject") = nullptr,
           py::keep_alive<1, 4>());
  py::class_<CpioArchive, BaseArchive>(m, "CpioArchive", "A cpio archive.")
      .def(py::init(&file_make_archive<CpioArchive>), py::arg("filename"),
           py::arg("compression") = py::none(), py::arg("progressSubject") = nullptr,
           py::keep_alive<1, 4>());
  m.def(
      "Archive",
      [](const py::object& name, const py::object& format, const py::object& compression,
         ProgressSubject* subject) {
        return Archive(vemocommon::types::forceFilename(file_arg(name)), file_opt_text(format),
                       file_opt_text(compression), subject);
      },
      py::arg("filename"), py::arg("format") = py::none(), py::arg("compression") = py::none(),
      py::arg("progressSubject") = nullptr, py::keep_alive<0, 4>(),
      "The archive object of the kind a file name (or format) names.");
}

void init_package_control(py::module_& m) {
  py::class_<PackageControlFile, TextFile>(m, "PackageControlFile",
                                           "A product's control file in its text form: product, "
                                           "dependencies, properties, package dependencies.")
      .def(py::init([](const py::object& name, int64_t timeout) {
             return new PackageControlFile(file_arg(name), timeout);
           }),
           py::arg("filename"), py::arg("lockFailTimeout") = 2000)
      .def(
          "parse",
          [](PackageControlFile& f, const py::object& lines) {
            return to_python(Value(f.parse(file_lines(lines))));
          },
          py::arg("lines") = py::none(), "Reads the file (or the lines given).")
      .def("isParsed", &PackageControlFile::isParsed, "Whether the file was read.")
      .def("_getProduct",
           [](PackageControlFile& f) -> py::object {
             const auto& product = f.getProduct();
             if (!product) return py::none();
             return to_python(Value(product->to_hash()));
           })
      .def("_getProductDependencies",
           [](PackageControlFile& f) { return file_dicts(f.getProductDependencies()); })
      .def("_getProductProperties",
           [](PackageControlFile& f) { return file_dicts(f.getProductProperties()); })
      .def(
          "getPackageDependencies",
          [](PackageControlFile& f) {
            py::list out;
            for (const auto& d : f.getPackageDependencies()) out.append(to_python(Value(d)));
            return out;
          },
          "The package dependencies as dictionaries.")
      .def("_setProduct",
           [](PackageControlFile& f, const py::handle& product) {
             py::list one;
             one.append(product);
             f.setProduct(file_objects<vemocommon::objects::Product>(one).front());
           })
      .def("_setProductDependencies",
           [](PackageControlFile& f, const py::handle& list) {
             f.setProductDependencies(file_objects<vemocommon::objects::ProductDependency>(list));
           })
      .def("_setProductProperties",
           [](PackageControlFile& f, const py::handle& list) {
             f.setProductProperties(file_objects<vemocommon::objects::ProductProperty>(list));
           })
      .def(
          "setPackageDependencies",
          [](PackageControlFile& f, const py::object& list) {
            f.setPackageDependencies(file_arg(list));
          },
          py::arg("packageDependencies"), "Sets the package dependencies (dictionaries).")
      .def("generate", &PackageControlFile::generate,
           "Writes the file in the form its name asks (text or TOML).")
      .def("generate_old", &PackageControlFile::generate_old,
           "Writes the file in its old text form.")
      .def("generate_toml", &PackageControlFile::generate_toml, "Writes the file in TOML.")
      .def_static(
          "multiline_string",
          [](const std::string& text) { return PackageControlFile::multiline_string(text); },
          py::arg("text"),
          "The text laid out as the control file writes a value over several lines.");
}

void init_file(py::module_& m) {
  init_stream(m);
  py::class_<File> file(m, "File",
                        "A file by name: existence, deletion, owner and mode, creation, reading.");
  file_stream_operations(file);
  file.def(py::init([](const py::object& name) { return new File(file_arg(name)); }),
           py::arg("filename"))
      .def("getFilename", &File::getFilename, "The file's path.")
      .def(
          "setFilename", [](File& f, const py::object& n) { f.setFilename(file_arg(n)); },
          py::arg("filename"), "Sets the file's path.")
      .def("exists", &File::exists, "Whether the file exists.")
      .def("delete", &File::delete_, "Deletes the file.")
      .def(
          "chown",
          [](File& f, const py::object& u, const py::object& g) {
            f.chown(file_arg(u), file_arg(g));
          },
          py::arg("user"), py::arg("group"), "Sets the file's owner and group (names or ids).")
      .def(
          "chmod", [](File& f, const py::object& mode) { f.chmod(file_arg(mode)); },
          py::arg("mode"), "Sets the file's mode.")
      .def(
          "create",
          [](File& f, const py::object& u, const py::object& g, const py::object& mode) {
            f.create(file_arg(u), file_arg(g), file_arg(mode));
          },
          py::arg("user") = py::none(), py::arg("group") = py::none(), py::arg("mode") = py::none(),
          "Creates the file (with owner, group and mode when given).")
      .def(
          "open",
          [](py::object self, const std::string& mode) {
            self.cast<File&>().open(mode);
            return stream_face(self);
          },
          py::arg("mode") = "r", "Opens the file in `mode`; the stream, kept until close().")
      .def("close", &File::close, "Closes the file.")
      .def(
          "read",
          [](File& f, int64_t size) -> py::object {
            if (!f.stream()) return py::none();
            const std::string data = f.stream()->read(size);
            if (f.stream()->encoding()) return py::str(data);
            return py::bytes(data);
          },
          py::arg("size") = -1, "Reads up to size bytes (all for -1).");
  py::class_<LockableFile, File>(
      m, "LockableFile", "A file that is locked while open (shared to read, exclusive to write).")
      .def(py::init([](const py::object& name, int64_t timeout) {
             return new LockableFile(file_arg(name), timeout);
           }),
           py::arg("filename"), py::arg("lockFailTimeout") = 2000)
      .def(
          "open",
          [](py::object self, const std::string& mode, const std::optional<std::string>& encoding,
             const std::string& errors) {
            auto& f = self.cast<LockableFile&>();
            {
              py::gil_scoped_release release;
              f.open(mode, encoding, errors);
            }
            return stream_face(self);
          },
          py::arg("mode") = "r", py::arg("encoding") = py::none(), py::arg("errors") = "replace",
          "Opens and locks the file (shared for reading, exclusive otherwise); the stream.");
  py::class_<TextFile, LockableFile>(m, "TextFile", "A locked text file read and written as lines.")
      .def(py::init([](const py::object& name, int64_t timeout) {
             return new TextFile(file_arg(name), timeout);
           }),
           py::arg("filename"), py::arg("lockFailTimeout") = 2000)
      .def(
          "open",
          [](py::object self, const std::string& mode, const std::string& encoding,
             const std::string& errors) {
            auto& f = self.cast<TextFile&>();
            {
              py::gil_scoped_release release;
              f.LockableFile::open(mode, encoding, errors);
            }
            return stream_face(self);
          },
          py::arg("mode") = "r", py::arg("encoding") = "utf-8", py::arg("errors") = "replace",
          "Opens and locks the file as UTF-8 text by default; the stream.")
      .def("write", &TextFile::write, py::arg("text"), "Writes text.")
      .def(
          "readlines",
          [](TextFile& f) {
            py::gil_scoped_release release;
            return f.readlines();
          },
          "The lines of the file.")
      .def("getLines", &TextFile::getLines, "The lines read.")
      .def(
          "writelines",
          [](TextFile& f, const py::object& lines) {
            std::vector<std::string> given;
            if (!lines.is_none())
              for (const auto& item : lines) given.push_back(py::str(item).cast<std::string>());
            f.writelines(given);
          },
          py::arg("sequence") = py::none(),
          "Writes the lines given (the file's own lines for None).");
  py::class_<ConfigFile, TextFile>(
      m, "ConfigFile", "A text file of settings: lines with comments cut and blanks dropped.")
      .def(py::init([](const py::object& name, int64_t timeout,
                       std::vector<std::string> commentChars, bool lstrip) {
             return new ConfigFile(file_arg(name), timeout, std::move(commentChars), lstrip);
           }),
           py::arg("filename"), py::arg("lockFailTimeout") = 2000,
           py::arg("commentChars") = std::vector<std::string>{";", "#"}, py::arg("lstrip") = true)
      .def(
          "parse",
          [](ConfigFile& f, const py::object& lines) { return f.parse(file_lines(lines)); },
          py::arg("lines") = py::none(),
          "The lines of the file (or those given) without comments and blank lines.");
  py::class_<IniData>(m, "IniData",
                      "The sections and keys of an INI document: names, options, get, set, items.")
      .def(py::init<bool>(), py::arg("raw") = true)
      .def("sections", &IniData::sections, "The section names, in order.")
      .def("has_section", &IniData::hasSection, py::arg("section"),
           "Whether there is a section of that name.")
      .def("add_section", &IniData::addSection, py::arg("section"), "Adds a section.")
      .def("remove_section", &IniData::removeSection, py::arg("section"),
           "Removes a section; whether there was one.")
      .def("options", &IniData::options, py::arg("section"), "The keys of a section.")
      .def("has_option", &IniData::hasOption, py::arg("section"), py::arg("option"),
           "Whether a section has that key.")
      .def("get", &IniData::get, py::arg("section"), py::arg("option"),
           "The value of a key of a section.")
      .def("set", &IniData::set, py::arg("section"), py::arg("option"), py::arg("value"),
           "Sets the value of a key of a section.")
      .def("remove_option", &IniData::removeOption, py::arg("section"), py::arg("option"),
           "Removes a key of a section; whether there was one.")
      .def("items", &IniData::items, py::arg("section"),
           "The keys and values of a section, defaults first.")
      .def(
          "defaults",
          [](const IniData& d) {
            py::dict out;
            for (const auto& [k, v] : d.defaults()) out[py::str(k)] = v;
            return out;
          },
          "The keys and values of the DEFAULT section.");
  py::class_<IniFile, ConfigFile>(
      m, "IniFile", "A locked INI file: read into IniData and written back with its comments.")
      .def(py::init([](const py::object& name, int64_t timeout, bool ignoreCase, bool raw) {
             return new IniFile(file_arg(name), timeout, ignoreCase, raw);
           }),
           py::arg("filename"), py::arg("lockFailTimeout") = 2000, py::arg("ignoreCase") = true,
           py::arg("raw") = true)
      .def("setSectionSequence", &IniFile::setSectionSequence, py::arg("sectionSequence"),
           "The order in which sections are written.")
      .def("setKeepOrdering", &IniFile::setKeepOrdering, py::arg("doKeepOrdering"),
           "Whether keys are written in the order read.")
      .def(
          "parse",
          [](IniFile& f, const py::object& lines, bool returnComments) -> py::object {
            if (returnComments) {
              auto [data, comments] = f.parseWithComments(file_lines(lines));
              return py::make_tuple(py::cast(std::move(data)), py::cast(comments));
            }
            return py::cast(IniData(f.parse(file_lines(lines))));
          },
          py::arg("lines") = py::none(), py::arg("returnComments") = false,
          "The file's IniData (and its comments when asked).")
      .def(
          "generate",
          [](IniFile& f, const IniData* data, const py::object& comments) {
            f.generate(data, comments.is_none() ? IniComments{} : comments.cast<IniComments>());
          },
          py::arg("iniData").none(true), py::arg("comments") = py::none(),
          "Writes IniData (with comments) to the file.");
  py::class_<ChangelogFile, TextFile>(m, "ChangelogFile",
                                      "A Debian-style changelog: entries of package, version, "
                                      "release, urgency, text, maintainer and date.")
      .def(py::init([](const py::object& name, int64_t timeout) {
             return new ChangelogFile(file_arg(name), timeout);
           }),
           py::arg("filename"), py::arg("lockFailTimeout") = 2000)
      .def(
          "parse",
          [](ChangelogFile& f, const py::object& lines) {
            return file_changelog_entries(f.parse(file_lines(lines)));
          },
          py::arg("lines") = py::none(), "Reads the entries of the file (or the lines given).")
      .def(
          "getEntries", [](ChangelogFile& f) { return file_changelog_entries(f.getEntries()); },
          "The changelog entries.")
      .def(
          "setEntries", [](ChangelogFile& f, const py::object& e) { f.setEntries(file_arg(e)); },
          py::arg("entries"), "Replaces the entries.")
      .def(
          "addEntry", [](ChangelogFile& f, const py::object& e) { f.addEntry(file_arg(e)); },
          py::arg("entry"), "Adds an entry.")
      .def("generate", &ChangelogFile::generate, "Writes the entries to the file.");

  py::class_<HostKeyFile, ConfigFile>(m, "HostKeyFile",
                                      "The host key file of a server: host id and key per line.")
      .def(py::init([](const py::object& name, int64_t timeout) {
             return new HostKeyFile(file_arg(name), timeout);
           }),
           py::arg("filename"), py::arg("lockFailTimeout") = 2000)
      .def(
          "parse",
          [](HostKeyFile& f, const py::object& lines) {
            py::dict out;
            for (const auto& [host, key] : f.parse(file_lines(lines))) out[py::str(host)] = key;
            return out;
          },
          py::arg("lines") = py::none(), "Reads the file (or the lines given).")
      .def("generate", &HostKeyFile::generate, "Writes the file.")
      .def(
          "getVemoHostKey",
          [](HostKeyFile& f, const py::object& host) { return f.getVemoHostKey(file_arg(host)); },
          py::arg("hostId"), "The key of a host, or None.")
      .def(
          "setVemoHostKey",
          [](HostKeyFile& f, const py::object& host, const py::object& key) {
            f.setVemoHostKey(file_arg(host), file_arg(key));
          },
          py::arg("hostId"), py::arg("vemoHostKey"), "Sets the key of a host.")
      .def(
          "deleteVemoHostKey",
          [](HostKeyFile& f, const py::object& host) { f.deleteVemoHostKey(file_arg(host)); },
          py::arg("hostId"), "Removes the key of a host.");
  py::class_<BackendACLFile, ConfigFile>(
      m, "BackendACLFile",
      "The access control file of the backends: method patterns and who may call them.")
      .def(py::init([](const py::object& name, int64_t timeout) {
             return new BackendACLFile(file_arg(name), timeout);
           }),
           py::arg("filename"), py::arg("lockFailTimeout") = 2000)
      .def(
          "parse",
          [](BackendACLFile& f, const py::object& lines) {
            return file_acl_rules(f.parse(file_lines(lines)));
          },
          py::arg("lines") = py::none(),
          "The rules of the file (or the lines given): pattern and entries.");
  py::class_<BackendDispatchConfigFile, ConfigFile>(
      m, "BackendDispatchConfigFile",
      "The dispatch file of the backends: method patterns and the backends that serve them.")
      .def(py::init([](const py::object& name, int64_t timeout) {
             return new BackendDispatchConfigFile(file_arg(name), timeout);
           }),
           py::arg("filename"), py::arg("lockFailTimeout") = 2000)
      .def(
          "parse",
          [](BackendDispatchConfigFile& f, const py::object& lines) {
            py::list out;
            for (const auto& [pattern, backends] : f.parse(file_lines(lines)))
              out.append(py::make_tuple(pattern, py::tuple(py::cast(backends))));
            return out;
          },
          py::arg("lines") = py::none(),
          "The rules of the file (or the lines given): pattern and backend names.")
      .def(
          "getUsedBackends",
          [](BackendDispatchConfigFile& f, const py::object& lines) {
            return f.getUsedBackends(file_lines(lines));
          },
          py::arg("lines") = py::none(), "The names of every backend the rules use.");
  py::class_<PackageContentFile, TextFile>(
      m, "PackageContentFile",
      "The .files content file of a product: every file, folder and link with size and digest.")
      .def(py::init([](const py::object& name, int64_t timeout) {
             return new PackageContentFile(file_arg(name), timeout);
           }),
           py::arg("filename"), py::arg("lockFailTimeout") = 2000)
      .def("getClientDataFiles", &PackageContentFile::getClientDataFiles,
           "The files of CLIENT_DATA.")
      .def("setClientDataFiles", &PackageContentFile::setClientDataFiles,
           py::arg("clientDataFiles"), "Sets the files of CLIENT_DATA.")
      .def("getServerDataFiles", &PackageContentFile::getServerDataFiles,
           "The files of SERVER_DATA.")
      .def("setServerDataFiles", &PackageContentFile::setServerDataFiles,
           py::arg("serverDataFiles"), "Sets the files of SERVER_DATA.")
      .def("setProductClientDataDir", &PackageContentFile::setProductClientDataDir,
           py::arg("productClientDataDir"), "Sets the folder the CLIENT_DATA files are read from.")
      .def(
          "parse",
          [](PackageContentFile& f, const py::object& lines) {
            py::dict out;
            for (const auto& [path, e] : f.parse(file_lines(lines))) {
              py::dict d;
              d["type"] = e.type;
              d["size"] = e.size;
              d["md5sum"] = e.md5sum;
              d["target"] = e.target;
              out[py::str(path)] = d;
            }
            return out;
          },
          py::arg("lines") = py::none(),
          "The entries of the file (or the lines given) by path: type, size, target, digest.")
      .def(
          "generate",
          [](PackageContentFile& f) {
            py::gil_scoped_release release;
            f.generate();
          },
          "Writes the content file from the folder's files.");
  py::class_<VemoConfFile, IniFile>(m, "VemoConfFile",
                                    "The system's vemo.conf: groups, pigz and LDAP settings.")
      .def(py::init([](const py::object& name, int64_t timeout) {
             return new VemoConfFile(file_arg(name), timeout);
           }),
           py::arg("filename") = "/etc/vemo/vemo.conf", py::arg("lockFailTimeout") = 2000)
      .def(
          "parse",
          [](VemoConfFile& f, const py::object& lines) {
            return to_python(Value(f.parse(file_lines(lines))));
          },
          py::arg("lines") = py::none(), "Reads the file (or the lines given).")
      .def("getVemoFileAdminGroup", &VemoConfFile::getVemoFileAdminGroup,
           "The group of file administrators.")
      .def("getVemoAdminGroup", &VemoConfFile::getVemoAdminGroup, "The group of administrators.")
      .def(
          "getVemoGroups",
          [](VemoConfFile& f, const std::string& t) { return to_python(f.getVemoGroups(t)); },
          py::arg("groupType"), "The groups of that type (e.g. 'readonly').")
      .def("isPigzEnabled", &VemoConfFile::isPigzEnabled, "Whether pigz may be used.")
      .def(
          "get_ldap_auth_config",
          [](VemoConfFile& f) { return to_python(f.get_ldap_auth_config()); },
          "The LDAP authentication settings, or None.");
  py::class_<ZsyncFile, LockableFile>(m, "ZsyncFile",
                                      "A zsync control file: headers and block data.")
      .def(py::init([](const py::object& name, int64_t timeout) {
             return new ZsyncFile(file_arg(name), timeout);
           }),
           py::arg("filename"), py::arg("lockFailTimeout") = 2000)
      .def(
          "parse", [](ZsyncFile& f, const py::object&) { f.parse(); },
          py::arg("lines") = py::none(), "Reads the file (or the lines given).")
      .def(
          "generate",
          [](ZsyncFile& f, const std::optional<std::string>& dataFile) {
            py::gil_scoped_release release;
            f.generate(dataFile);
          },
          py::arg("dataFile") = py::none(),
          "Writes the control file (from the data file when given).")
      .def(
          "getHeaders",
          [](const ZsyncFile& f) {
            py::dict out;
            for (const auto& [k, v] : f.getHeaders()) out[py::str(k)] = v;
            return out;
          },
          "The control file's headers.")
      .def(
          "getData", [](const ZsyncFile& f) { return py::bytes(f.getData()); },
          "The control file's block data (bytes).");

  init_archive(m);
  init_package_control(m);

  m.def(
      "parseFilename",
      [](const std::string& name) -> py::object {
        const auto info = parseFilename(name);
        if (!info) return py::none();
        return py::make_tuple(info->productId, info->version);
      },
      py::arg("filename"),
      "The product id, product version and package version a package file name holds, or None.");
  m.def("getVemorcPath", &Vemorc::getVemorcPath, "The path of the user's .vemorc file.");
  m.def(
      "readVemorc",
      [](const std::optional<std::string>& path) {
        return to_python(Value(Vemorc::readVemorc(path)));
      },
      py::arg("path") = py::none(), "The settings of the user's .vemorc file.");
  m.def("legacyConstants", [] {
    const auto& c = VEMO::Config::constants();
    py::dict out;
    out["VEMO_ADMIN_GROUP"] = c.VEMO_ADMIN_GROUP;
    out["FILE_ADMIN_GROUP"] = c.FILE_ADMIN_GROUP;
    out["VEMOCONFD_USER"] = c.VEMOCONFD_USER;
    out["DEFAULT_DEPOT_USER"] = c.DEFAULT_DEPOT_USER;
    out["DEFAULT_DEPOT_USER_HOME"] = c.DEFAULT_DEPOT_USER_HOME;
    out["VEMO_GLOBAL_CONF"] = c.VEMO_GLOBAL_CONF;
    return out;
  });
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_file, 63, &init_file);

}  // namespace VEMO::python
