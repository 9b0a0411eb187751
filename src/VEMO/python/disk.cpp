// Disks for Python (`_vemo.vemo_disk`, published under VEMO.System and VEMO.System.Posix):
// Harddisk with its fields and operations, getHarddisks and the bus and controller facts. The
// partition records cross as lists of dicts: reading `partitions` gives a copy, assigning it
// replaces the disk's list (change a record, assign the list, then writePartitionTable).
#include <pybind11/stl.h>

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

void init_disk(py::module_& m) {
  const auto release = py::call_guard<py::gil_scoped_release>();
  py::class_<P::Harddisk>(m, "Harddisk")
      .def(py::init([](py::handle device) {
             const Value v = arg(device);
             py::gil_scoped_release unlocked;
             return new P::Harddisk(v);
           }),
           py::arg("device"))
      .def_readwrite("device", &P::Harddisk::device)
      .def_readwrite("model", &P::Harddisk::model)
      .def_property(
          "signature", [](const P::Harddisk& d) { return to_python(d.signature); },
          [](P::Harddisk& d, py::handle v) { d.signature = arg(v); })
      .def_property(
          "biosDevice", [](const P::Harddisk& d) { return to_python(d.biosDevice); },
          [](P::Harddisk& d, py::handle v) { d.biosDevice = arg(v); })
      .def_readwrite("totalCylinders", &P::Harddisk::totalCylinders)
      .def_readwrite("totalSectors", &P::Harddisk::totalSectors)
      .def_readwrite("cylinders", &P::Harddisk::cylinders)
      .def_readwrite("heads", &P::Harddisk::heads)
      .def_readwrite("sectors", &P::Harddisk::sectors)
      .def_readwrite("bytesPerSector", &P::Harddisk::bytesPerSector)
      .def_readwrite("bytesPerCylinder", &P::Harddisk::bytesPerCylinder)
      .def_property(
          "label", [](const P::Harddisk& d) { return to_python(d.label); },
          [](P::Harddisk& d, py::handle v) { d.label = arg(v); })
      .def_readwrite("size", &P::Harddisk::size)
      .def_property("partitions", &partitions_of, &set_partitions)
      .def_readwrite("ldPreload", &P::Harddisk::ldPreload)
      .def_readwrite("dosCompatibility", &P::Harddisk::dosCompatibility)
      .def_readwrite("blockAlignment", &P::Harddisk::blockAlignment)
      .def_readwrite("rotational", &P::Harddisk::rotational)
      .def(
          "setDosCompatibility",
          [](P::Harddisk& d, py::handle c) { d.setDosCompatibility(arg(c)); },
          py::arg("comp") = true)
      .def(
          "setBlockAlignment", [](P::Harddisk& d, py::handle a) { d.setBlockAlignment(arg(a)); },
          py::arg("align") = false)
      .def("getBusType",
           [](const P::Harddisk& d) {
             Value v;
             {
               py::gil_scoped_release unlocked;
               v = d.getBusType();
             }
             return to_python(v);
           })
      .def("getControllerInfo",
           [](const P::Harddisk& d) {
             Value v;
             {
               py::gil_scoped_release unlocked;
               v = d.getControllerInfo();
             }
             return to_python(v);
           })
      .def("useBIOSGeometry", &P::Harddisk::useBIOSGeometry, release)
      .def("readRotational", &P::Harddisk::readRotational, release)
      .def("readPartitionTable", &P::Harddisk::readPartitionTable, release)
      .def("writePartitionTable", &P::Harddisk::writePartitionTable, release)
      .def("_forceReReadPartionTable", &P::Harddisk::_forceReReadPartionTable, release)
      .def("deletePartitionTable", &P::Harddisk::deletePartitionTable, release)
      .def("getPartitions", &partitions_of)
      .def("getPartition",
           [](P::Harddisk& d, py::handle n) { return to_python(Value(d.getPartition(arg(n)))); })
      .def(
          "createPartition",
          [](P::Harddisk& d, py::handle start, py::handle end, py::handle fs, py::handle type,
             py::handle boot, py::handle lba, py::handle number) {
            const Value s = arg(start), e = arg(end), f = arg(fs), t = arg(type), b = arg(boot),
                        l = arg(lba), n = arg(number);
            py::gil_scoped_release unlocked;
            d.createPartition(s, e, f, t, b, l, n);
          },
          py::arg("start"), py::arg("end"), py::arg("fs"), py::arg("type") = "primary",
          py::arg("boot") = false, py::arg("lba") = false, py::arg("number") = py::none())
      .def(
          "deletePartition",
          [](P::Harddisk& d, py::handle p) {
            const Value v = arg(p);
            py::gil_scoped_release unlocked;
            d.deletePartition(v);
          },
          py::arg("partition"))
      .def("getSignature", &P::Harddisk::getSignature, release)
      .def(
          "setDiskLabelType", [](P::Harddisk& d, py::handle l) { d.setDiskLabelType(arg(l)); },
          py::arg("label"))
      .def(
          "setPartitionId",
          [](P::Harddisk& d, py::handle p, py::handle id) {
            const Value a = arg(p), b = arg(id);
            py::gil_scoped_release unlocked;
            d.setPartitionId(a, b);
          },
          py::arg("partition"), py::arg("id"))
      .def(
          "setPartitionBootable",
          [](P::Harddisk& d, py::handle p, py::handle on) {
            const Value a = arg(p), b = arg(on);
            py::gil_scoped_release unlocked;
            d.setPartitionBootable(a, b);
          },
          py::arg("partition"), py::arg("bootable"))
      .def("readMasterBootRecord",
           [](P::Harddisk& d) {
             std::string b;
             {
               py::gil_scoped_release unlocked;
               b = d.readMasterBootRecord();
             }
             return py::bytes(b);
           })
      .def(
          "writeMasterBootRecord",
          [](P::Harddisk& d, py::handle s) {
            const Value v = arg(s);
            py::gil_scoped_release unlocked;
            d.writeMasterBootRecord(v);
          },
          py::arg("system") = "auto")
      .def(
          "readPartitionBootRecord",
          [](P::Harddisk& d, py::handle p) {
            const Value v = arg(p);
            std::string b;
            {
              py::gil_scoped_release unlocked;
              b = d.readPartitionBootRecord(v);
            }
            return py::bytes(b);
          },
          py::arg("partition") = 1)
      .def(
          "writePartitionBootRecord",
          [](P::Harddisk& d, py::handle p, py::handle fs) {
            const Value a = arg(p), b = arg(fs);
            py::gil_scoped_release unlocked;
            d.writePartitionBootRecord(a, b);
          },
          py::arg("partition") = 1, py::arg("fsType") = "auto")
      .def(
          "setNTFSPartitionStartSector",
          [](P::Harddisk& d, py::handle p, py::handle s) {
            const Value a = arg(p), b = arg(s);
            py::gil_scoped_release unlocked;
            d.setNTFSPartitionStartSector(a, b);
          },
          py::arg("partition"), py::arg("sector") = 0)
      .def("mountPartition",
           [](P::Harddisk& d, py::handle p, py::handle mp, py::kwargs options) {
             const Value a = arg(p), b = arg(mp);
             const Value o = from_python(options);
             py::gil_scoped_release unlocked;
             d.mountPartition(a, b, o.is_map() ? o.as_map() : Map{});
           })
      .def(
          "umountPartition",
          [](P::Harddisk& d, py::handle p) {
            const Value v = arg(p);
            py::gil_scoped_release unlocked;
            d.umountPartition(v);
          },
          py::arg("partition"))
      .def(
          "createFilesystem",
          [](P::Harddisk& d, py::handle p, py::handle fs) {
            const Value a = arg(p), b = arg(fs);
            py::gil_scoped_release unlocked;
            d.createFilesystem(a, b);
          },
          py::arg("partition"), py::arg("fs") = py::none())
      .def(
          "shred",
          [](P::Harddisk& d, py::handle p, py::handle n, ProgressSubject* s) {
            const Value a = arg(p), b = arg(n);
            py::gil_scoped_release unlocked;
            d.shred(a, b, s);
          },
          py::arg("partition") = 0, py::arg("iterations") = 25,
          py::arg("progressSubject") = nullptr)
      .def(
          "zeroFill",
          [](P::Harddisk& d, py::handle p, ProgressSubject* s) {
            const Value a = arg(p);
            py::gil_scoped_release unlocked;
            d.zeroFill(a, s);
          },
          py::arg("partition") = 0, py::arg("progressSubject") = nullptr)
      .def(
          "randomFill",
          [](P::Harddisk& d, py::handle p, ProgressSubject* s) {
            const Value a = arg(p);
            py::gil_scoped_release unlocked;
            d.randomFill(a, s);
          },
          py::arg("partition") = 0, py::arg("progressSubject") = nullptr)
      .def(
          "fill",
          [](P::Harddisk& d, py::handle p, py::handle in, ProgressSubject* s) {
            const Value a = arg(p), b = arg(in);
            py::gil_scoped_release unlocked;
            d.fill(a, b, s);
          },
          py::arg("partition") = 0, py::arg("infile") = "", py::arg("progressSubject") = nullptr)
      .def(
          "resizeFilesystem",
          [](P::Harddisk& d, py::handle p, py::handle size, py::handle fs) {
            const Value a = arg(p), b = arg(size), c = arg(fs);
            py::gil_scoped_release unlocked;
            d.resizeFilesystem(a, b, c);
          },
          py::arg("partition"), py::arg("size") = 0, py::arg("fs") = py::none())
      .def(
          "saveImage",
          [](P::Harddisk& d, py::handle p, py::handle image, ProgressSubject* s) {
            const Value a = arg(p), b = arg(image);
            Map result;
            {
              py::gil_scoped_release unlocked;
              result = d.saveImage(a, b, s);
            }
            return to_python(Value(result));
          },
          py::arg("partition"), py::arg("imageFile"), py::arg("progressSubject") = nullptr)
      .def(
          "restoreImage",
          [](P::Harddisk& d, py::handle p, py::handle image, ProgressSubject* s) {
            const Value a = arg(p), b = arg(image);
            py::gil_scoped_release unlocked;
            d.restoreImage(a, b, s);
          },
          py::arg("partition"), py::arg("imageFile"), py::arg("progressSubject") = nullptr);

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
      py::arg("data") = py::none());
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
      py::arg("device"));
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
      py::arg("device"), py::arg("lshwoutput") = py::none());

  m.def("mount", [](py::handle dev, py::handle mountpoint, py::kwargs options) {
    const Value d = arg(dev), mp = arg(mountpoint);
    const Value o = from_python(options);
    py::gil_scoped_release unlocked;
    P::mount(d, mp, o.is_map() ? o.as_map() : Map{});
  });
  m.def(
      "umount",
      [](py::handle target, py::handle max_attempts) {
        const Value t = arg(target), n = arg(max_attempts);
        py::gil_scoped_release unlocked;
        P::umount(t, n);
      },
      py::arg("devOrMountpoint"), py::arg("max_attempts") = 10);
  m.def(
      "is_mounted", [](py::handle target) { return P::is_mounted(arg(target)); },
      py::arg("devOrMountpoint"));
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
      py::arg("path"));
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_disk, 63, &init_disk);

}  // namespace VEMO::python
