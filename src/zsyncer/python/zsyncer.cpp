// The zsync package as Python sees it (`_vemo.zsyncer`, under the facade zsyncer): checksums,
// control files, patch instructions, the patchers (subclassable, as a remote patcher written in
// Python is; the HTTP range patcher among them) and patch_file with a patcher factory written
// in Python.
//
// GIL: released while C++ reads, matches or moves data; patchers, listeners, factories and
// callbacks written in Python take it back. A patcher's listener lock is only ever waited for
// with the GIL released (see the package face for why).
#include <pybind11/eval.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/python/alive.hpp"
#include "vemocommon/python/module.hpp"
#include "zsyncer/checksums.hpp"
#include "zsyncer/control_file.hpp"
#include "zsyncer/http_patcher.hpp"
#include "zsyncer/instructions.hpp"
#include "zsyncer/patcher.hpp"
#include "zsyncer/python/callbacks.hpp"

namespace zsyncer::python {

using std::filesystem::path;
using vemocommon::python::Alive;
using vemocommon::python::AliveRef;
using vemocommon::python::HeldObject;
using vemocommon::python::PythonEntry;
using vemocommon::python::PythonError;

std::function<void(int64_t, int64_t)> progress_callback_of(py::handle callback) {
  if (callback.is_none()) return {};
  auto held = std::make_shared<HeldObject>(py::reinterpret_borrow<py::object>(callback));
  return [held](int64_t done, int64_t total) {
    PythonEntry entry;
    if (!entry) return;
    try {
      held->object(done, total);
    } catch (py::error_already_set& e) {
      throw PythonError(e);
    }
  };
}

namespace {

// A Python binary stream (seek and write) as a patch target.
class StreamTarget : public TargetFile {
 public:
  explicit StreamTarget(py::object stream)
      : stream_(std::make_shared<HeldObject>(std::move(stream))) {}
  void write_at(uint64_t offset, const unsigned char* data, std::size_t size) override {
    PythonEntry entry;
    if (!entry) throw vemocommon::RuntimeError("The Python interpreter is gone");
    try {
      stream_->object.attr("seek")(offset);
      stream_->object.attr("write")(py::bytes(reinterpret_cast<const char*>(data), size));
    } catch (py::error_already_set& e) {
      throw PythonError(e);
    }
  }

 private:
  std::shared_ptr<HeldObject> stream_;
};

// A target that a call lends to Python for its own duration (patch_file's part file): every
// write first makes sure the call has not ended.
class LentTarget : public TargetFile {
 public:
  LentTarget(TargetFile& target, AliveRef alive) : target_(target), alive_(std::move(alive)) {}
  void write_at(uint64_t offset, const unsigned char* data, std::size_t size) override {
    const auto use = alive_.use();
    target_.write_at(offset, data, size);
  }

 private:
  TargetFile& target_;
  AliveRef alive_;
};

// What Python sees of a target: a seekable binary writer. `owned` keeps what `target` points
// at: a stream target made for a patcher built in Python, or a lent one.
struct TargetFace {
  TargetFile* target = nullptr;
  std::shared_ptr<TargetFile> owned;
  uint64_t position = 0;
};

TargetFace target_face_of(py::handle target_file) {
  if (py::isinstance<TargetFace>(target_file)) {
    auto face = target_file.cast<TargetFace>();
    face.position = 0;
    return face;
  }
  TargetFace face;
  face.owned = std::make_shared<StreamTarget>(py::reinterpret_borrow<py::object>(target_file));
  face.target = face.owned.get();
  return face;
}

// The target of a patcher built in Python, as its `target_file`: the position carries from one
// call to the next. (A second base, so that the patcher sits at the start of the object, where
// Python finds it again.)
struct TargetHold {
  explicit TargetHold(TargetFace face) : face_(std::move(face)) {}
  virtual ~TargetHold() = default;
  TargetFace face_;
};

// The patcher base as Python subclasses it: `run` is looked up in Python first.
class PyPatcher : public Patcher, public TargetHold {
 public:
  // The target file itself stays where it is while the face moves.
  PyPatcher(std::vector<PatchInstruction> instructions, TargetFace target)
      : Patcher(std::move(instructions), *target.target), TargetHold(std::move(target)) {}
  void run() override {
    bool overridden = false;
    {
      py::gil_scoped_acquire gil;
      py::function override = py::get_override(static_cast<const Patcher*>(this), "run");
      if (override) {
        overridden = true;
        try {
          override();
        } catch (py::error_already_set& e) {
          throw PythonError(e);
        }
      }
    }
    if (!overridden) Patcher::run();
  }
};

class PyFilePatcher : public FilePatcher, public TargetHold {
 public:
  PyFilePatcher(std::vector<PatchInstruction> instructions, TargetFace target, path source_file)
      : FilePatcher(std::move(instructions), *target.target, std::move(source_file)),
        TargetHold(std::move(target)) {}
};

// The HTTP range patcher as Python makes it, a Patcher like the others (so a patcher factory
// may return it to patch_file).
class PyHTTPPatcher : public HTTPPatcher, public TargetHold {
 public:
  PyHTTPPatcher(std::vector<PatchInstruction> instructions, TargetFace target, std::string url,
                std::shared_ptr<CaseInsensitiveDict> headers, std::size_t max_ranges,
                double read_timeout)
      : HTTPPatcher(std::move(instructions), *target.target, std::move(url), std::move(headers),
                    max_ranges, read_timeout),
        TargetHold(std::move(target)) {}
};

// Instructions as any objects with the four attributes (a plugin's own records serve).
std::vector<PatchInstruction> instructions_of(py::handle items) {
  std::vector<PatchInstruction> out;
  for (py::handle item : items)
    out.push_back({item.attr("source").cast<int64_t>(), item.attr("source_offset").cast<uint64_t>(),
                   item.attr("target_offset").cast<uint64_t>(),
                   item.attr("size").cast<uint64_t>()});
  return out;
}

// The protected steps a patcher written in Python needs.
struct PatcherSteps : Patcher {
  using Patcher::add_progress;
  using Patcher::check_abort;
  using Patcher::report_progress;
  using Patcher::set_total_position;
};

// The Python object of a patcher Python made. Found by its bound class: a cast through a base
// class would not find the object and would make a second face over the same patcher.
py::object python_patcher(Patcher& patcher) {
  const auto policy = py::return_value_policy::reference;
  if (auto* http = dynamic_cast<HTTPPatcher*>(&patcher)) return py::cast(http, policy);
  if (auto* file = dynamic_cast<FilePatcher*>(&patcher)) return py::cast(file, policy);
  return py::cast(&patcher, policy);
}

// A listener written in Python. Only Python registers these, on patchers Python made and owns,
// so the cast finds that very object (never a new face over a C++ patcher) and a listener may
// keep it.
class PythonPatchListener : public ProgressListener {
 public:
  explicit PythonPatchListener(py::object listener)
      : listener_(std::make_shared<HeldObject>(std::move(listener))) {}
  void progress_changed(Patcher& patcher, int64_t position, int64_t total,
                        int64_t per_second) override {
    PythonEntry entry;
    if (!entry) return;
    try {
      listener_->object.attr("progress_changed")(python_patcher(patcher), position, total,
                                                 per_second);
    } catch (py::error_already_set& e) {
      throw PythonError(e);
    }
  }

 private:
  std::shared_ptr<HeldObject> listener_;
};

// The patcher a Python factory made, run by patch_file through the C++ interface; the Python
// object stays alive until patch_file drops it. Python may keep that patcher longer: when this
// one goes, the target it was lent goes with it (patch_file closes it next).
class FactoryPatcher : public Patcher {
 public:
  FactoryPatcher(std::vector<PatchInstruction> instructions, TargetFile& target, py::object made,
                 std::unique_ptr<Alive> lent)
      : Patcher(std::move(instructions), target),
        inner_(made.cast<Patcher*>()),
        held_(std::make_shared<HeldObject>(std::move(made))),
        lent_(std::move(lent)) {}
  ~FactoryPatcher() override { lent_->end(); }
  void run() override { inner_->run(); }

 private:
  Patcher* inner_;
  std::shared_ptr<HeldObject> held_;
  std::unique_ptr<Alive> lent_;
};

std::vector<path> paths_of(py::handle files) {
  if (py::isinstance<py::list>(files) || py::isinstance<py::tuple>(files))
    return files.cast<std::vector<path>>();
  return {files.cast<path>()};
}

void init_checksums(py::module_& m) {
  m.attr("SOURCE_REMOTE") = SOURCE_REMOTE;
  m.attr("__version__") = version();
  m.def(
      "md4",
      [](const py::bytes& block, std::size_t num_bytes) {
        return py::bytes(md4(std::string_view(block), num_bytes));
      },
      py::arg("block"), py::arg("num_bytes") = 16,
      "The MD4 digest of a block, its first num_bytes bytes.");
  m.def(
      "rsum",
      [](const py::bytes& block, std::size_t num_bytes) {
        return rsum(std::string_view(block), num_bytes);
      },
      py::arg("block"), py::arg("num_bytes") = 4, "The block's rolling checksum.");
  m.def("update_rsum", &update_rsum, py::arg("rsum"), py::arg("old_char"), py::arg("new_char"),
        py::arg("block_size"),
        "The rolling checksum after old_char left the block and new_char joined it.");
  m.def("calc_block_size", &calc_block_size, py::arg("file_size"),
        "The block size zsync uses for a file of that size.");

  py::class_<BlockInfo>(m, "BlockInfo",
                        "The checksums of one block of a file: rolling sum and MD4.")
      .def_readonly("rsum", &BlockInfo::rsum, "The block's rolling checksum.")
      .def_property_readonly(
          "checksum",
          [](const BlockInfo& b) {
            return py::bytes(reinterpret_cast<const char*>(b.checksum.data()), b.checksum.size());
          },
          "The block's MD4 checksum (bytes).");

  py::class_<ZsyncFileInfo>(
      m, "ZsyncFileInfo", "The content of a zsync control file: header fields and block checksums.")
      .def_readwrite("version", &ZsyncFileInfo::version, "The zsync version that wrote the file.")
      .def_readwrite("filename", &ZsyncFileInfo::filename, "The name of the file described.")
      .def_readwrite("mtime", &ZsyncFileInfo::mtime, "The modification time of the file described.")
      .def_readwrite("block_size", &ZsyncFileInfo::block_size, "The block size in bytes.")
      .def_readwrite("length", &ZsyncFileInfo::length,
                     "The length of the file described, in bytes.")
      .def_readwrite("seq_matches", &ZsyncFileInfo::seq_matches,
                     "How many blocks in a row must match (1 or 2).")
      .def_readwrite("rsum_bytes", &ZsyncFileInfo::rsum_bytes,
                     "The bytes of each rolling checksum kept.")
      .def_readwrite("checksum_bytes", &ZsyncFileInfo::checksum_bytes,
                     "The bytes of each MD4 checksum kept.")
      .def_readwrite("url", &ZsyncFileInfo::url, "Where the file is downloaded from.")
      .def_readwrite("sha1", &ZsyncFileInfo::sha1, "The SHA-1 digest of the whole file, as hex.")
      .def_readonly("blocks", &ZsyncFileInfo::blocks, "The checksums of the blocks, in order.")
      .def_property_readonly("block_count", &ZsyncFileInfo::block_count, "The number of blocks.");

  m.def(
      "calc_block_infos",
      [](const path& file, uint32_t block_size, int rsum_bytes, int checksum_bytes,
         py::object progress_callback) {
        auto callback = progress_callback_of(progress_callback);
        py::gil_scoped_release unlocked;
        return calc_block_infos(file, block_size, rsum_bytes, checksum_bytes, callback);
      },
      py::arg("file"), py::arg("block_size"), py::arg("rsum_bytes") = 4,
      py::arg("checksum_bytes") = 16, py::kw_only(), py::arg("progress_callback") = py::none(),
      "The block checksums of a file.");
  m.def("read_zsync_file", &read_zsync_file, py::arg("zsync_file"),
        py::call_guard<py::gil_scoped_release>(), "Reads a zsync control file.");
  m.def("write_zsync_file", &write_zsync_file, py::arg("zsync_info"), py::arg("zsync_file"),
        py::call_guard<py::gil_scoped_release>(), "Writes a zsync control file.");
  m.def(
      "create_zsync_file",
      [](const path& file, const path& zsync_file, bool legacy_mode, py::object progress_callback) {
        auto callback = progress_callback_of(progress_callback);
        py::gil_scoped_release unlocked;
        create_zsync_file(file, zsync_file, legacy_mode, callback);
      },
      py::arg("file"), py::arg("zsync_file"), py::kw_only(), py::arg("legacy_mode") = true,
      py::arg("progress_callback") = py::none(), "Writes the zsync control file of a file.");
  m.def(
      "create_zsync_info",
      [](const path& file, bool legacy_mode, py::object progress_callback) {
        auto callback = progress_callback_of(progress_callback);
        py::gil_scoped_release unlocked;
        return create_zsync_info(file, legacy_mode, callback);
      },
      py::arg("file"), py::kw_only(), py::arg("legacy_mode") = true,
      py::arg("progress_callback") = py::none(), "The zsync control data of a file.");
}

// Python's list of instructions that also carries the control file's Length and SHA-1 (as
// `target_length` and `target_sha1`, None when not known), so that patch_file checks a result
// against them. A list made by hand carries nothing.
py::object instruction_list(py::handle list_type, const std::vector<PatchInstruction>& items,
                            py::object length, py::object sha1) {
  py::object out = list_type();
  out.attr("extend")(py::cast(items));
  out.attr("target_length") = std::move(length);
  out.attr("target_sha1") = std::move(sha1);
  return out;
}

py::object carried(py::handle instructions, const char* name) {
  return py::getattr(instructions, name, py::none());
}

void init_instructions(py::module_& m) {
  py::dict list_members;
  list_members["__module__"] = m.attr("__name__");
  list_members["target_length"] = py::none();
  list_members["target_sha1"] = py::none();
  list_members["__doc__"] =
      "Patch instructions with the length and SHA-1 (hex) the patched file must have, or None.";
  m.attr("PatchInstructions") =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
          "PatchInstructions", py::make_tuple(py::module_::import("builtins").attr("list")),
          list_members);
  // The module holds the type for as long as its functions live.
  const py::handle list_type = m.attr("PatchInstructions");
  // No __eq__: instructions are told apart as objects, not by their fields.
  py::class_<PatchInstruction>(
      m, "PatchInstruction",
      "One step of a patch: copy size bytes from a local file or the remote one to target_offset.")
      .def(py::init(
               [](int64_t source, uint64_t source_offset, uint64_t target_offset, uint64_t size) {
                 return PatchInstruction{source, source_offset, target_offset, size};
               }),
           py::arg("source"), py::arg("source_offset"), py::arg("target_offset"), py::arg("size"))
      .def_readwrite("source", &PatchInstruction::source,
                     "The local file copied from, or the remote marker.")
      .def_readwrite("source_offset", &PatchInstruction::source_offset,
                     "Where the bytes start in the source.")
      .def_readwrite("target_offset", &PatchInstruction::target_offset,
                     "Where the bytes go in the target.")
      .def_readwrite("size", &PatchInstruction::size, "How many bytes are copied.")
      .def("copy", &PatchInstruction::copy, "A copy of the instruction.")
      .def("__repr__", [](const PatchInstruction& i) {
        return py::str("PatchInstruction(source={}, source_offset={}, target_offset={}, size={})")
            .format(i.source, i.source_offset, i.target_offset, i.size);
      });

  py::class_<Range>(m, "Range", "A byte range, both ends included.")
      .def(py::init([](int64_t start, int64_t end) {
             return Range{start, end};
           }),
           py::arg("start"), py::arg("end"))
      .def_readwrite("start", &Range::start, "The first byte of the range.")
      .def_readwrite("end", &Range::end, "The last byte of the range.")
      .def_property_readonly("size", &Range::size, "The number of bytes of the range.")
      .def("__eq__",
           [](const Range& a, py::object b) {
             return py::isinstance<Range>(b) && a == b.cast<const Range&>();
           })
      .def("__lt__", [](const Range& a, const Range& b) { return a < b; })
      .def("__hash__", [](const Range& r) { return py::hash(py::make_tuple(r.start, r.end)); })
      .def("__repr__", [](const Range& r) {
        return py::str("Range(start={}, end={})").format(r.start, r.end);
      });

  m.def(
      "get_patch_instructions",
      [list_type](const ZsyncFileInfo& info, py::handle files, py::object progress_callback,
                  bool optimized) {
        const auto paths = paths_of(files);
        auto callback = progress_callback_of(progress_callback);
        PatchInstructions found;
        {
          py::gil_scoped_release unlocked;
          found = get_patch_instructions(info, paths, callback, optimized);
        }
        return instruction_list(list_type, found, py::cast(found.target_length),
                                py::cast(found.target_sha1));
      },
      py::arg("zsync_info"), py::arg("files"), py::kw_only(),
      py::arg("progress_callback") = py::none(), py::arg("optimized") = false,
      "The instructions that build the file described from the local files and the remote rest.");
  m.def(
      "optimize_instructions",
      [list_type](py::list instructions, uint64_t min_remote_gap) -> py::object {
        // The caller's list is sorted in place, as the core sorts its own.
        instructions.attr("sort")(
            py::arg("key") = py::module_::import("operator").attr("attrgetter")("target_offset"));
        auto copies = instructions.cast<std::vector<PatchInstruction>>();
        const auto merged = optimize_instructions(copies, min_remote_gap);
        py::object length = carried(instructions, "target_length");
        py::object sha1 = carried(instructions, "target_sha1");
        if (length.is_none() && sha1.is_none()) return py::cast(merged);
        return instruction_list(list_type, merged, length, sha1);
      },
      py::arg("instructions"), py::arg("min_remote_gap") = DEFAULT_MIN_REMOTE_GAP,
      "Merges instructions and remote gaps below min_remote_gap into fewer, larger ranges.");
  m.def(
      "instructions_by_source_range",
      [](py::handle instructions) {
        // The groups hold the caller's instruction objects themselves, so grouped by their keys
        // here; the core's grouping works on copies.
        py::dict groups;
        for (auto item : instructions) {
          const auto& i = item.cast<const PatchInstruction&>();
          py::object key =
              py::cast(Range{int64_t(i.source_offset), int64_t(i.source_offset + i.size) - 1});
          if (!groups.contains(key)) groups[key] = py::list();
          groups[key].cast<py::list>().append(item);
        }
        return groups;
      },
      py::arg("instructions"), "The instructions grouped by the source range they read.");
}

void init_patchers(py::module_& m) {
  py::class_<TargetFace>(m, "TargetFile", "The file a patcher writes, seen from Python.")
      .def(
          "seek",
          [](TargetFace& t, int64_t offset, int whence) {
            if (whence != 0) throw vemocommon::ValueError("Patch targets seek from the start only");
            t.position = static_cast<uint64_t>(offset);
            return t.position;
          },
          py::arg("offset"), py::arg("whence") = 0,
          "Moves the write position (from the start only).")
      .def(
          "tell", [](const TargetFace& t) { return t.position; }, "The write position.")
      .def(
          "write",
          [](TargetFace& t, const py::bytes& data) {
            const std::string_view bytes(data);
            t.target->write_at(t.position, reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size());
            t.position += bytes.size();
            return bytes.size();
          },
          py::arg("data"), "Writes data at the position and moves past it.")
      .def(
          "write_at",
          [](TargetFace& t, uint64_t offset, const py::bytes& data) {
            const std::string_view bytes(data);
            t.target->write_at(offset, reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size());
          },
          py::arg("offset"), py::arg("data"), "Writes data at an offset, the position unchanged.");

  // A plain Python class, so that a subclass need not call its __init__.
  py::dict scope;
  scope["__name__"] = m.attr("__name__");
  py::exec(R"(
class ProgressListener:
    """Hears of a patcher's progress."""
    def progress_changed(self, patcher, position, total, per_second):
        """Called after every piece of data the patcher moved."""
)",
           scope);
  m.attr("ProgressListener") = scope["ProgressListener"];

  py::class_<Patcher, PyPatcher>(m, "Patcher",
                                 "Carries out patch instructions into a target file, with "
                                 "progress; subclass it for other sources.")
      .def(py::init([](std::vector<PatchInstruction> instructions, py::handle target_file) {
             return new PyPatcher(std::move(instructions), target_face_of(target_file));
           }),
           py::arg("instructions"), py::arg("target_file"))
      .def_property_readonly_static(
          "chunk_size", [](py::object) { return Patcher::chunk_size; },
          "The size of the pieces a patcher moves at a time.")
      .def_property_readonly("instructions", &Patcher::instructions,
                             "The instructions the patcher carries out.")
      .def_property_readonly(
          "target_file",
          [](Patcher& p) -> py::object {
            // Every patcher Python can reach was made by Python and holds its face.
            auto* hold = dynamic_cast<TargetHold*>(&p);
            if (!hold) throw vemocommon::TypeError("This patcher has no target file for Python");
            return py::cast(&hold->face_, py::return_value_policy::reference);
          },
          py::keep_alive<0, 1>(), "The file the patcher writes.")
      .def_property_readonly("total_position", &Patcher::total_position, "The bytes moved so far.")
      .def_property_readonly("total_size", &Patcher::total_size, "The bytes to move in all.")
      .def_property_readonly("per_second", &Patcher::per_second,
                             "The bytes moved per second, lately.")
      .def("abort", &Patcher::abort, "Asks the patcher to stop; run then raises.")
      .def("check_abort", &PatcherSteps::check_abort, "Raises when the patcher was asked to stop.")
      .def("add_progress", &PatcherSteps::add_progress, py::arg("bytes"),
           py::call_guard<py::gil_scoped_release>(),
           "Counts bytes moved and tells the listeners when due.")
      .def("set_total_position", &PatcherSteps::set_total_position, py::arg("position"),
           "Sets the bytes moved so far.")
      .def("report_progress", &PatcherSteps::report_progress,
           py::call_guard<py::gil_scoped_release>(), "Tells the listeners of the progress now.")
      .def(
          "register_progress_listener",
          [](Patcher& p, py::handle listener) {
            auto adapter = listener_adapter<PythonPatchListener>(listener);
            py::gil_scoped_release unlocked;
            p.register_progress_listener(std::move(adapter));
          },
          py::arg("listener"), "Adds a listener whose progress_changed is called as data moves.")
      .def(
          "unregister_progress_listener",
          [](Patcher& p, py::handle listener) {
            std::shared_ptr<ProgressListener> adapter =
                listener_adapter<PythonPatchListener>(listener);
            py::gil_scoped_release unlocked;
            p.unregister_progress_listener(adapter);
          },
          py::arg("listener"), "Removes a listener.")
      .def("run", &Patcher::run, py::call_guard<py::gil_scoped_release>(),
           "Carries out the instructions.");

  py::class_<FilePatcher, Patcher>(m, "FilePatcher",
                                   "A patcher that reads its data from a local file.")
      .def(py::init([](std::vector<PatchInstruction> instructions, py::handle target_file,
                       path source_file) -> FilePatcher* {
             return new PyFilePatcher(std::move(instructions), target_face_of(target_file),
                                      std::move(source_file));
           }),
           py::arg("instructions"), py::arg("target_file"), py::arg("source_file"))
      .def_property_readonly("source_file", &FilePatcher::source_file, "The local file read.");

  py::class_<HTTPPatcher, Patcher>(m, "HTTPPatcher",
                                   "A patcher that reads its data with HTTP range requests.")
      .def(py::init([](py::handle instructions, py::handle target_file, std::string url,
                       py::object headers, std::size_t max_ranges,
                       double read_timeout) -> HTTPPatcher* {
             auto map = std::make_shared<CaseInsensitiveDict>();
             if (!headers.is_none())
               for (py::handle item : headers.attr("items")()) {
                 const auto pair = item.cast<py::tuple>();
                 map->set(py::str(pair[0]).cast<std::string>(),
                          py::str(pair[1]).cast<std::string>());
               }
             return new PyHTTPPatcher(instructions_of(instructions), target_face_of(target_file),
                                      std::move(url), std::move(map), max_ranges, read_timeout);
           }),
           py::arg("instructions"), py::arg("target_file"), py::arg("url"), py::kw_only(),
           py::arg("headers") = py::none(), py::arg("max_ranges_per_request") = 30,
           py::arg("read_timeout") = 28800.0)
      .def_property_readonly("url", &HTTPPatcher::url, "The URL the ranges are read from.")
      .def_property_readonly(
          "headers",
          [](const HTTPPatcher& p) {
            py::dict out;
            for (const auto& [k, v] : p.headers().items()) out[py::str(k)] = v;
            return out;
          },
          "The HTTP headers sent with each request.")
      .def_property_readonly("max_ranges_per_request", &HTTPPatcher::max_ranges_per_request,
                             "The most ranges asked for in one request.")
      .def_property_readonly("read_timeout", &HTTPPatcher::read_timeout,
                             "Seconds to wait for data before a read fails.");

  m.def(
      "patch_file",
      [](py::handle files, py::handle instruction_items, py::object patcher_factory,
         std::optional<path> output_file, bool delete_files, std::optional<std::string> return_hash,
         const ZsyncFileInfo* zsync_info) {
        auto paths = paths_of(files);
        const auto instructions = instruction_items.cast<std::vector<PatchInstruction>>();
        auto factory = std::make_shared<HeldObject>(std::move(patcher_factory));
        PatcherFactory make = [factory](std::vector<PatchInstruction> remote,
                                        TargetFile& target) -> std::unique_ptr<Patcher> {
          PythonEntry entry;
          if (!entry) throw vemocommon::RuntimeError("The Python interpreter is gone");
          try {
            auto lent = std::make_unique<Alive>();
            TargetFace face;
            face.owned =
                std::make_shared<LentTarget>(target, lent->ref("The target file of patch_file"));
            face.target = face.owned.get();
            py::object made = factory->object(py::cast(remote), py::arg("target_file") = face);
            if (!py::isinstance<Patcher>(made))
              throw vemocommon::TypeError("The patcher factory must return a Patcher, not " +
                                          py::type::of(made).attr("__name__").cast<std::string>());
            return std::make_unique<FactoryPatcher>(std::move(remote), target, std::move(made),
                                                    std::move(lent));
          } catch (py::error_already_set& e) {
            throw PythonError(e);
          }
        };
        PatchFileOptions options{std::move(output_file), delete_files, std::move(return_hash)};
        // The control file named by hand wins; else what the instructions carry is checked.
        if (zsync_info) {
          options.length = zsync_info->length;
          if (!zsync_info->sha1.empty()) options.sha1 = zsync_info->sha1;
        } else {
          options.length =
              carried(instruction_items, "target_length").cast<std::optional<int64_t>>();
          options.sha1 =
              carried(instruction_items, "target_sha1").cast<std::optional<std::string>>();
        }
        std::string digest;
        std::exception_ptr failure;
        {
          py::gil_scoped_release unlocked;
          try {
            digest = patch_file(paths, instructions, make, options);
          } catch (...) {
            failure = std::current_exception();
          }
        }
        // The caller's list holds the absolute paths, as the core made them, also on failure.
        if (py::isinstance<py::list>(files)) {
          auto list = py::reinterpret_borrow<py::list>(files);
          for (std::size_t i = 0; i < paths.size() && i < list.size(); ++i)
            list[i] = py::cast(paths[i]);
        }
        if (failure) std::rethrow_exception(failure);
        return py::bytes(digest);
      },
      py::arg("files"), py::arg("instructions"), py::arg("patcher_factory"), py::kw_only(),
      py::arg("output_file") = py::none(), py::arg("delete_files") = true,
      py::arg("return_hash") = "sha1", py::arg("zsync_info") = py::none(),
      "Builds the file from the local files and the patchers' data; checks length and SHA-1 when "
      "known.");
}

void init_zsyncer(py::module_& m) {
  init_checksums(m);
  init_instructions(m);
  init_patchers(m);
}

}  // namespace

}  // namespace zsyncer::python

VEMO_PYTHON_SUBMODULE(zsyncer, 4, &zsyncer::python::init_zsyncer);
