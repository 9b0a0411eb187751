// Disks for Python (`_vemo.vemo_disk`, published under VEMO.System and VEMO.System.Posix):
// Harddisk with its fields and operations, getHarddisks and the bus and controller facts. The
// partition records a script sees are one list of dicts per disk, not a copy: a record changed
// there is what the next operation (writePartitionTable) works on.
#include <pybind11/stl.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "VEMO/System/Posix/block_device.hpp"
#include "VEMO/System/Posix/harddisk.hpp"
#include "VEMO/System/Posix/mount.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace P = VEMO::System::Posix;
using Util::Message::ProgressSubject;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

namespace {

Value arg(py::handle h) { return from_python(h); }

// How a disk operation's parameter crosses: values from any Python object, a progress subject
// as the Python object it is.
template <typename A>
struct Crossing {
  using type = py::handle;
  static Value take(py::handle h) { return arg(h); }
};
template <>
struct Crossing<ProgressSubject*> {
  using type = ProgressSubject*;
  static ProgressSubject* take(ProgressSubject* s) { return s; }
};

// Boot records come back as bytes, everything else as values.
template <typename R>
py::object give(R&& r) {
  if constexpr (std::is_same_v<std::decay_t<R>, std::string>)
    return py::bytes(r);
  else
    return to_python(Value(std::forward<R>(r)));
}

// Runs `run` without the GIL (a disk operation runs tools and waits for devices), converting
// its result with the GIL held again.
template <typename R, typename Run>
auto unlocked_call(const Run& run) {
  if constexpr (std::is_void_v<R>) {
    py::gil_scoped_release unlocked;
    run();
  } else {
    std::optional<std::decay_t<R>> result;
    {
      py::gil_scoped_release unlocked;
      result.emplace(run());
    }
    return give(std::move(*result));
  }
}

// A disk operation as a method: its arguments converted while the GIL is held.
template <typename R, typename... A>
auto unlocked(R (P::Harddisk::*op)(A...)) {
  return [op](P::Harddisk& d, typename Crossing<std::decay_t<A>>::type... given) {
    auto taken = std::make_tuple(Crossing<std::decay_t<A>>::take(given)...);
    return unlocked_call<R>(
        [&] { return std::apply([&](auto&... a) { return (d.*op)(a...); }, taken); });
  };
}
template <typename R, typename... A>
auto unlocked(R (P::Harddisk::*op)(A...) const) {
  return [op](const P::Harddisk& d, typename Crossing<std::decay_t<A>>::type... given) {
    auto taken = std::make_tuple(Crossing<std::decay_t<A>>::take(given)...);
    return unlocked_call<R>(
        [&] { return std::apply([&](auto&... a) { return (d.*op)(a...); }, taken); });
  };
}

py::list partitions_of(const P::Harddisk& d) {
  py::list out;
  for (const auto& rec : d.partitions) out.append(to_python(Value(rec)));
  return out;
}

void set_partitions(P::Harddisk& d, py::handle list) {
  std::vector<Map> recs;
  for (const auto item : list) {
    const Value v = from_python(item);
    if (!v.is_map()) throw vemocommon::TypeError("A partition record is a dict");
    recs.push_back(v.as_map());
  }
  d.partitions = std::move(recs);
}

// The list is kept in the wrapper's __dict__ and taken into the disk before each operation;
// what an operation changed goes back into the same list and, record by record, the same dicts.
constexpr const char* SHOWN_PARTITIONS = "_partitions";

py::list shown_partitions(py::handle self) {
  py::dict attrs = self.attr("__dict__");
  if (!attrs.contains(SHOWN_PARTITIONS))
    attrs[SHOWN_PARTITIONS] = partitions_of(self.cast<const P::Harddisk&>());
  return attrs[SHOWN_PARTITIONS];
}

void take_shown_partitions(py::handle self) {
  py::dict attrs = self.attr("__dict__");
  if (attrs.contains(SHOWN_PARTITIONS))
    set_partitions(self.cast<P::Harddisk&>(), attrs[SHOWN_PARTITIONS]);
}

void show_partitions(py::handle self) {
  py::dict attrs = self.attr("__dict__");
  if (!attrs.contains(SHOWN_PARTITIONS)) return;
  py::list shown = attrs[SHOWN_PARTITIONS];
  const auto& records = self.cast<const P::Harddisk&>().partitions;
  std::size_t i = 0;
  for (; i < records.size(); ++i) {
    py::object fresh = to_python(Value(records[i]));
    if (i >= shown.size()) {
      shown.append(fresh);
    } else if (py::isinstance<py::dict>(shown[i])) {
      py::dict record = shown[i];
      if (!record.equal(fresh)) {
        record.clear();
        record.attr("update")(fresh);
      }
    } else {
      shown[i] = fresh;
    }
  }
  if (i < shown.size()) shown.attr("__delitem__")(py::slice(i, shown.size(), 1));
}

// Every operation of the class, bound as it is, runs between the two steps above.
void keep_partitions_shown(py::object cls, const std::vector<std::string>& own) {
  std::vector<std::string> names;
  for (const auto& [name, member] : py::dict(cls.attr("__dict__"))) {
    const std::string n = name.cast<std::string>();
    if (!n.starts_with("__") && py::hasattr(member, "__call__") &&
        std::find(own.begin(), own.end(), n) == own.end())
      names.push_back(n);
  }
  // The wrappers carry the operations' own docs (with their signatures) for help().
  static auto* docs = new std::deque<std::string>;
  for (const auto& name : names) {
    py::object operation = cls.attr(name.c_str());
    const py::object doc = operation.attr("__doc__");
    docs->push_back(doc.is_none() ? std::string() : doc.cast<std::string>());
    py::setattr(cls, name.c_str(),
                py::cpp_function(
                    [operation](py::args args, py::kwargs kwargs) {
                      py::handle self = args[0];
                      take_shown_partitions(self);
                      py::object result;
                      try {
                        result = operation(*args, **kwargs);
                      } catch (...) {
                        show_partitions(self);
                        throw;
                      }
                      show_partitions(self);
                      return result;
                    },
                    py::name(name.c_str()), py::is_method(cls), py::doc(docs->back().c_str())));
  }
}

void init_disk(py::module_& m) {
  const auto release = py::call_guard<py::gil_scoped_release>();
  py::class_<P::Harddisk> harddisk(
      m, "Harddisk",
      "A disk of the machine: geometry, partition table, boot records, "
      "file systems and images (through sfdisk, partclone and the like).",
      py::dynamic_attr());
  harddisk
      .def(py::init([](py::handle device) {
             const Value v = arg(device);
             py::gil_scoped_release unlocked;
             return new P::Harddisk(v);
           }),
           py::arg("device"))
      .def_readwrite("device", &P::Harddisk::device, "The disk's device path, e.g. /dev/sda.")
      .def_readwrite("model", &P::Harddisk::model, "The disk's model name.")
      .def_property(
          "signature", [](const P::Harddisk& d) { return to_python(d.signature); },
          [](P::Harddisk& d, py::handle v) { d.signature = arg(v); },
          "The disk signature of its MBR, or None.")
      .def_property(
          "biosDevice", [](const P::Harddisk& d) { return to_python(d.biosDevice); },
          [](P::Harddisk& d, py::handle v) { d.biosDevice = arg(v); },
          "The BIOS device number of the disk, or None.")
      .def_readwrite("totalCylinders", &P::Harddisk::totalCylinders,
                     "The cylinders of the whole disk.")
      .def_readwrite("totalSectors", &P::Harddisk::totalSectors, "The sectors of the whole disk.")
      .def_readwrite("cylinders", &P::Harddisk::cylinders,
                     "The cylinders per disk as the table counts them.")
      .def_readwrite("heads", &P::Harddisk::heads, "The heads per cylinder.")
      .def_readwrite("sectors", &P::Harddisk::sectors, "The sectors per track.")
      .def_readwrite("bytesPerSector", &P::Harddisk::bytesPerSector, "The bytes of a sector.")
      .def_readwrite("bytesPerCylinder", &P::Harddisk::bytesPerCylinder, "The bytes of a cylinder.")
      .def_property(
          "label", [](const P::Harddisk& d) { return to_python(d.label); },
          [](P::Harddisk& d, py::handle v) { d.label = arg(v); },
          "The kind of partition table ('dos' or 'gpt'), or None.")
      .def_readwrite("size", &P::Harddisk::size, "The disk's size in bytes.")
      .def_property(
          "partitions", &shown_partitions,
          [](py::object self, py::handle list) {
            set_partitions(self.cast<P::Harddisk&>(), list);
            py::dict attrs = self.attr("__dict__");
            attrs[SHOWN_PARTITIONS] =
                py::isinstance<py::list>(list)
                    ? py::reinterpret_borrow<py::object>(list)
                    : py::object(partitions_of(self.cast<const P::Harddisk&>()));
          },
          "The partition records of the disk, the disk's own (changes stay for "
          "writePartitionTable).")
      .def_readwrite("ldPreload", &P::Harddisk::ldPreload,
                     "A library preloaded into the disk tools (to fake a geometry), or None.")
      .def_readwrite("dosCompatibility", &P::Harddisk::dosCompatibility,
                     "Whether partitions are aligned to cylinders as DOS expects.")
      .def_readwrite("blockAlignment", &P::Harddisk::blockAlignment,
                     "Whether partitions are aligned to 1 MiB blocks.")
      .def_readwrite("rotational", &P::Harddisk::rotational,
                     "Whether the disk spins (None when unknown).")
      .def(
          "setDosCompatibility",
          [](P::Harddisk& d, py::handle c) { d.setDosCompatibility(arg(c)); },
          py::arg("comp") = true, "Turns DOS cylinder alignment on or off.")
      .def(
          "setBlockAlignment", [](P::Harddisk& d, py::handle a) { d.setBlockAlignment(arg(a)); },
          py::arg("align") = false, "Turns 1 MiB block alignment on or off.")
      .def("getBusType", unlocked(&P::Harddisk::getBusType),
           "The bus the disk is on (ATA, SCSI, USB, NVMe, ...).")
      .def("getControllerInfo", unlocked(&P::Harddisk::getControllerInfo),
           "The disk controller as the hardware listing describes it.")
      .def("useBIOSGeometry", &P::Harddisk::useBIOSGeometry, release,
           "Takes the disk's geometry from what the BIOS reports.")
      .def("readRotational", &P::Harddisk::readRotational, release,
           "Reads whether the disk spins from the kernel.")
      .def("readPartitionTable", &P::Harddisk::readPartitionTable, release,
           "Reads the disk's geometry and partition table (through sfdisk).")
      .def("writePartitionTable", &P::Harddisk::writePartitionTable, release,
           "Writes the partition records to the disk (through sfdisk).")
      .def("_forceReReadPartionTable", &P::Harddisk::_forceReReadPartionTable, release)
      .def("deletePartitionTable", &P::Harddisk::deletePartitionTable, release,
           "Leaves the disk with an empty partition table.")
      .def("getPartitions", &shown_partitions,
           "The partition records of the disk, the disk's own (not copies).")
      .def(
          "getPartition",
          [](py::object self, py::handle n) -> py::object {
            take_shown_partitions(self);
            auto& d = self.cast<P::Harddisk&>();
            const Map& record = d.getPartition(arg(n));
            py::list shown = shown_partitions(self);
            return shown[static_cast<std::size_t>(&record - d.partitions.data())];
          },
          "The record of the partition of that number.", py::arg("number"))
      .def("createPartition", unlocked(&P::Harddisk::createPartition), py::arg("start"),
           py::arg("end"), py::arg("fs"), py::arg("type") = "primary", py::arg("boot") = false,
           py::arg("lba") = false, py::arg("number") = py::none(),
           "Adds a partition from start to end (sizes with units) of that file system and type.")
      .def("deletePartition", unlocked(&P::Harddisk::deletePartition), py::arg("partition"),
           "Deletes the partition of that number.")
      .def("getSignature", &P::Harddisk::getSignature, release,
           "Reads the disk signature from the MBR.")
      .def(
          "setDiskLabelType", [](P::Harddisk& d, py::handle l) { d.setDiskLabelType(arg(l)); },
          py::arg("label"), "Sets the kind of partition table to write ('msdos'/'dos' or 'gpt').")
      .def("setPartitionId", unlocked(&P::Harddisk::setPartitionId), py::arg("partition"),
           py::arg("id"), "Sets a partition's type id.")
      .def("setPartitionBootable", unlocked(&P::Harddisk::setPartitionBootable),
           py::arg("partition"), py::arg("bootable"), "Marks a partition bootable or not.")
      .def("readMasterBootRecord", unlocked(&P::Harddisk::readMasterBootRecord),
           "The disk's first sector (the MBR) as bytes.")
      .def("writeMasterBootRecord", unlocked(&P::Harddisk::writeMasterBootRecord),
           py::arg("system") = "auto",
           "Writes a master boot record of that kind (ms-sys's types) to the disk.")
      .def("readPartitionBootRecord", unlocked(&P::Harddisk::readPartitionBootRecord),
           py::arg("partition") = 1, "The first sector of a partition as bytes.")
      .def("writePartitionBootRecord", unlocked(&P::Harddisk::writePartitionBootRecord),
           py::arg("partition") = 1, py::arg("fsType") = "auto",
           "Writes a partition boot record of that kind to a partition.")
      .def("setNTFSPartitionStartSector", unlocked(&P::Harddisk::setNTFSPartitionStartSector),
           py::arg("partition"), py::arg("sector") = 0,
           "Writes the partition's start sector into its NTFS boot sector.")
      .def(
          "mountPartition",
          [](P::Harddisk& d, py::handle p, py::handle mp, py::kwargs options) {
            const Value a = arg(p), b = arg(mp);
            const Value o = from_python(options);
            py::gil_scoped_release unlocked;
            d.mountPartition(a, b, o.is_map() ? o.as_map() : Map{});
          },
          "Mounts a partition at a mount point (options as for mount).", py::arg("partition"),
          py::arg("mountpoint"), "Mounts a partition at a mount point (options as for mount).")
      .def("umountPartition", unlocked(&P::Harddisk::umountPartition), py::arg("partition"),
           "Unmounts a partition.")
      .def("createFilesystem", unlocked(&P::Harddisk::createFilesystem), py::arg("partition"),
           py::arg("fs") = py::none(), "Makes a file system on a partition.")
      .def("shred", unlocked(&P::Harddisk::shred), py::arg("partition") = 0,
           py::arg("iterations") = 25, py::arg("progressSubject") = nullptr,
           "Overwrites a partition (or the disk) with random data, in passes.")
      .def("zeroFill", unlocked(&P::Harddisk::zeroFill), py::arg("partition") = 0,
           py::arg("progressSubject") = nullptr, "Overwrites a partition (or the disk) with zeros.")
      .def("randomFill", unlocked(&P::Harddisk::randomFill), py::arg("partition") = 0,
           py::arg("progressSubject") = nullptr,
           "Overwrites a partition (or the disk) with random data.")
      .def("fill", unlocked(&P::Harddisk::fill), py::arg("partition") = 0, py::arg("infile") = "",
           py::arg("progressSubject") = nullptr,
           "Overwrites a partition (or the disk) with zeros or random data.")
      .def("resizeFilesystem", unlocked(&P::Harddisk::resizeFilesystem), py::arg("partition"),
           py::arg("size") = 0, py::arg("fs") = py::none(),
           "Grows or shrinks the file system of a partition to a size.")
      .def("saveImage", unlocked(&P::Harddisk::saveImage), py::arg("partition"),
           py::arg("imageFile"), py::arg("progressSubject") = nullptr,
           "Saves a partition into an image file (partclone, or dd for unknown file systems).")
      .def("restoreImage", unlocked(&P::Harddisk::restoreImage), py::arg("partition"),
           py::arg("imageFile"), py::arg("progressSubject") = nullptr,
           "Restores a partition from an image file.");
  keep_partitions_shown(harddisk, {"getPartitions", "getPartition"});

  m.def(
      "getHarddisks",
      [](py::handle data) {
        std::optional<std::vector<std::string>> lines;
        if (!data.is_none()) {
          lines.emplace();
          for (const auto item : data) lines->push_back(py::str(item).cast<std::string>());
        }
        py::gil_scoped_release unlocked;
        return P::getHarddisks(lines);
      },
      py::arg("data") = py::none(),
      "The disks of the machine (from a given sfdisk listing when passed).");
  m.def(
      "getBlockDeviceBusType",
      [](py::handle device) {
        const Value d = arg(device);
        Value v;
        {
          py::gil_scoped_release unlocked;
          v = P::getBlockDeviceBusType(d);
        }
        return to_python(v);
      },
      py::arg("device"), "The bus a block device is on.");
  m.def(
      "getBlockDeviceContollerInfo",
      [](py::handle device, py::handle lshwoutput) {
        const Value d = arg(device);
        std::vector<std::string> lines;
        if (!lshwoutput.is_none())
          for (const auto item : lshwoutput) lines.push_back(py::str(item).cast<std::string>());
        Value v;
        {
          py::gil_scoped_release unlocked;
          v = P::getBlockDeviceContollerInfo(d, lines);
        }
        return to_python(v);
      },
      py::arg("device"), py::arg("lshwoutput") = py::none(),
      "The controller of a block device from the hardware listing.");

  m.def(
      "mount",
      [](py::handle dev, py::handle mountpoint, py::kwargs options) {
        const Value d = arg(dev), mp = arg(mountpoint);
        const Value o = from_python(options);
        py::gil_scoped_release unlocked;
        P::mount(d, mp, o.is_map() ? o.as_map() : Map{});
      },
      py::arg("dev"), py::arg("mountpoint"),
      "Mounts a device, share or URL at a mount point; options as keyword arguments.");
  m.def(
      "umount",
      [](py::handle target, py::handle max_attempts) {
        const Value t = arg(target), n = arg(max_attempts);
        py::gil_scoped_release unlocked;
        P::umount(t, n);
      },
      py::arg("devOrMountpoint"), py::arg("max_attempts") = 10,
      "Unmounts a device or mount point, retrying while it is busy.");
  m.def(
      "is_mounted", [](py::handle target) { return P::is_mounted(arg(target)); },
      py::arg("devOrMountpoint"), "Whether a device or mount point is mounted.");
  m.def(
      "getDiskSpaceUsage",
      [](py::handle path) {
        const Value p = arg(path);
        Value v;
        {
          py::gil_scoped_release unlocked;
          v = Value(P::getDiskSpaceUsage(p));
        }
        return to_python(v);
      },
      py::arg("path"), "The capacity, available, used and usage of the file system at a path.");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_disk, 63, &init_disk);

}  // namespace VEMO::python
