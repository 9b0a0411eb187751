// The text file actions as Python sees them (`_vemo.script_text`), under the facade
// `vemoscript.file.text`. Encodings beyond the native ones are Python's codecs; reading,
// writing and patching release the GIL.
#include <pybind11/stl.h>

#include "vemocommon/python/module.hpp"
#include "vemoscript/file/patch_file.hpp"
#include "vemoscript/file/placeholders.hpp"
#include "vemoscript/file/text_file.hpp"
#include "vemoscript/python/retry_config.hpp"

namespace vemoscript::python {

namespace py = pybind11;
using file::TextFile;

namespace {

// The interpreter's codec registry: its alias and canonical names, and its codecs.
class PythonTextCodecs : public vemocommon::codecs::TextCodecs {
 public:
  const std::vector<std::string>& names() const override {
    static const std::vector<std::string> names = [] {
      py::gil_scoped_acquire gil;
      const py::dict aliases = py::module_::import("encodings.aliases").attr("aliases");
      py::set all;
      for (const auto& [alias, canonical] : aliases) {
        all.add(alias);
        all.add(canonical);
      }
      std::vector<std::string> out;
      for (const auto& name : all) out.push_back(name.cast<std::string>());
      return out;
    }();
    return names;
  }
  std::string decode(const std::string& encoding, std::string_view data) const override {
    py::gil_scoped_acquire gil;
    return py::bytes(data.data(), data.size())
        .attr("decode")(encoding, "strict")
        .cast<std::string>();
  }
  std::string encode(const std::string& encoding, std::string_view text) const override {
    py::gil_scoped_acquire gil;
    return py::str(text.data(), text.size()).attr("encode")(encoding, "strict").cast<std::string>();
  }
};

std::shared_ptr<const vemocommon::codecs::TextCodecs> python_text_codecs() {
  static const auto codecs = std::make_shared<const PythonTextCodecs>();
  return codecs;
}

void translate_text_error(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const vemocommon::codecs::UnicodeDecodeError& e) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_UnicodeDecodeError)(
        e.encoding(), py::bytes(*e.object()), e.start(), e.end(), e.reason());
    PyErr_SetObject(PyExc_UnicodeDecodeError, error.ptr());
  } catch (const vemocommon::codecs::UnicodeEncodeError& e) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_UnicodeEncodeError)(
        e.encoding(), py::str(e.object()), e.start(), e.end(), e.reason());
    PyErr_SetObject(PyExc_UnicodeEncodeError, error.ptr());
  }
}

// A position as given: any value that is no text is named in the error by its repr.
std::string position_of(py::handle where, const char* kind) {
  if (py::isinstance<py::str>(where)) return where.cast<std::string>();
  throw vemocommon::ValueError(
      file::invalid_position_message(kind, py::repr(where).cast<std::string>()));
}

using PatchPairs = std::optional<std::vector<std::pair<std::string, std::string>>>;

file::PatchOptions patch_options_of(const PatchPairs& params,
                                    std::optional<std::string> params_file, bool kernel_params) {
  file::PatchOptions options;
  if (params) {
    options.params.emplace();
    for (const auto& [key, value] : *params) options.params->set(key, value);
  }
  options.params_file = std::move(params_file);
  options.kernel_params = kernel_params;
  return options;
}

template <typename F>
auto text_unlocked(F&& step) {
  py::gil_scoped_release unlocked;
  return step();
}

void init_script_text(py::module_& m) {
  py::register_exception_translator(&translate_text_error);
  m.attr("PLACEHOLDER_REGEX_NEW") = std::string(file::PLACEHOLDER_REGEX_NEW);
  m.attr("PLACEHOLDER_REGEX") = std::string(file::PLACEHOLDER_REGEX);
  m.attr("ENCODINGS_TO_TRY") = TextFile::encodings_to_try();

  py::class_<TextFile>(m, "TextFile")
      .def(py::init([](const std::string& path, std::optional<std::string> encoding,
                       std::optional<std::string> line_ending, py::handle retry_config) {
             file::TextFileOptions options;
             options.encoding = std::move(encoding);
             options.line_ending = std::move(line_ending);
             options.retry_config = retry_config_of(retry_config);
             options.codecs = python_text_codecs();
             return TextFile(path, std::move(options));
           }),
           py::arg("path"), py::arg("encoding"), py::arg("line_ending"), py::arg("retry_config"))
      .def_property_readonly("path", &TextFile::path)
      .def_property_readonly("changed", &TextFile::changed)
      .def_property_readonly("file_read", &TextFile::file_read)
      .def("read", [](TextFile& t) { text_unlocked([&] { t.read(); }); })
      .def("flush", [](TextFile& t) { text_unlocked([&] { t.flush(); }); })
      .def("get_encoding",
           [](TextFile& t) { return text_unlocked([&] { return t.get_encoding(); }); })
      .def("set_encoding", &TextFile::set_encoding)
      .def("get_line_ending",
           [](TextFile& t) { return text_unlocked([&] { return t.get_line_ending(); }); })
      .def("set_line_ending", &TextFile::set_line_ending)
      .def("get_selected_line_number", &TextFile::get_selected_line_number)
      .def("select_line_number", &TextFile::select_line_number)
      .def("select_first_line", &TextFile::select_first_line)
      .def("select_last_line", &TextFile::select_last_line)
      .def("select_next_line", &TextFile::select_next_line)
      .def("select_previous_line", &TextFile::select_previous_line)
      .def("find_line",
           [](TextFile& t, const std::string& pattern, py::handle start, bool ignore_case) {
             return t.find_line(pattern, position_of(start, "start"), ignore_case);
           })
      .def("get_line", &TextFile::get_line)
      .def("insert_lines",
           [](TextFile& t, const std::vector<std::string>& lines, py::handle where) {
             return t.insert_lines(lines, position_of(where, "insert"));
           })
      .def("delete_lines",
           [](TextFile& t, py::handle where, std::optional<int64_t> count) {
             return t.delete_lines(position_of(where, "delete"), count);
           })
      .def("get_lines", &TextFile::get_lines)
      .def("get_line_count", &TextFile::get_line_count)
      .def("read_text", &TextFile::read_text)
      .def("write_text", &TextFile::write_text)
      .def("patch", [](TextFile& t, const PatchPairs& params,
                       std::optional<std::string> params_file, bool kernel_params) {
        const auto options = patch_options_of(params, std::move(params_file), kernel_params);
        text_unlocked([&] { t.patch(options); });
      });

  m.def("patch_text_file",
        [](const std::string& path, const PatchPairs& params,
           std::optional<std::string> params_file, bool kernel_params, py::handle retry_config) {
          const auto options = patch_options_of(params, std::move(params_file), kernel_params);
          file::PatchFileOptions how;
          how.retry_config = retry_config_of(retry_config);
          how.codecs = python_text_codecs();
          text_unlocked([&] { file::patch_text_file(path, options, how); });
        });

  m.def("get_params_from_file", [](const std::string& params_file) {
    const auto params = text_unlocked([&] { return file::get_params_from_file(params_file); });
    py::dict out;
    for (const auto& [key, value] : params.items()) out[py::str(key)] = value;
    return out;
  });
}

}  // namespace

VEMO_PYTHON_SUBMODULE_NEEDS(script_text, 21, "errors,logging", &init_script_text);

}  // namespace vemoscript::python
