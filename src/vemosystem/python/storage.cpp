// Disks, partition tables and partitions for Python (`_vemo.storage`), under the facade
// vemosystem/storage.py. A table keeps its device alive and a partition its table, as their
// C++ objects refer to them. Outside programs run with the GIL released.
#include <pybind11/stl.h>

#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"
#include "vemosystem/partition_table.hpp"
#include "vemosystem/python/arguments.hpp"
#include "vemosystem/storage.hpp"

namespace vemosystem::python {

namespace py = pybind11;
using vemocommon::Value;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

namespace {

using Release = py::call_guard<py::gil_scoped_release>;

// Each partition of the list keeps its table alive (a list itself cannot be kept by another).
py::list partitions_keeping_table(py::object table) {
  py::list out;
  for (auto& partition : table.cast<PartitionTable&>().get_partitions()) {
    py::object item = py::cast(partition);
    py::detail::keep_alive_impl(item, table);
    out.append(item);
  }
  return out;
}

void init_storage(py::module_& m) {
  py::list aliases;
  for (const auto& a : PARTITION_TYPE_ALIASES)
    aliases.append(py::make_tuple(a.alias, a.mbr, a.gpt));
  m.attr("PARTITION_TYPE_ALIASES") = aliases;

  m.def(
      "_run_command",
      [](const std::vector<std::string>& command, const std::optional<std::string>& input,
         const std::vector<int>& exit_codes) {
        py::gil_scoped_release unlocked;
        return run_storage_command(command, input, exit_codes);
      },
      py::arg("command"), py::arg("input") = py::none(),
      py::arg("exit_codes") = std::vector<int>{0});
  m.def("_get_block_devices", [] {
    vemocommon::List devices;
    {
      py::gil_scoped_release unlocked;
      devices = get_block_devices();
    }
    return to_python(Value(std::move(devices)));
  });
  m.def(
      "get_disks",
      [] {
        std::vector<std::unique_ptr<StorageDevice>> disks;
        {
          py::gil_scoped_release unlocked;
          disks = get_disks();
        }
        std::vector<std::shared_ptr<StorageDevice>> out;
        for (auto& d : disks) out.emplace_back(std::move(d));
        return out;
      },
      "The disks of the machine as StorageDevice objects.");

  py::class_<StorageDevice, std::shared_ptr<StorageDevice>>(
      m, "StorageDevice",
      "A block device (a disk or a partition): path, size, model, serial, partition table and "
      "mounts.")
      .def(py::init([](py::handle path) {
             auto text = path_text(path);
             py::gil_scoped_release unlocked;
             return std::make_shared<StorageDevice>(std::move(text));
           }),
           py::arg("path"))
      .def("__str__", &StorageDevice::str)
      .def("__repr__", &StorageDevice::str)
      .def_readwrite("path", &StorageDevice::path, "The device's path, e.g. /dev/sda.")
      .def_readwrite("size", &StorageDevice::size, "The device's size in bytes.")
      .def_readwrite("model", &StorageDevice::model, "The device's model name.")
      .def_readwrite("serial", &StorageDevice::serial, "The device's serial number.")
      // Getters take their call policies as functions of their own: a property ignores them.
      .def_property_readonly(
          "partition_table",
          py::cpp_function([](const StorageDevice& d) { return d.partition_table; },
                           py::keep_alive<0, 1>()),
          "The device's partition table as last read or created, or None.")
      .def_readonly("windows_drive", &StorageDevice::windows_drive,
                    "The Windows drive letter set for the device, or None.")
      .def_readonly("mount_point", &StorageDevice::mount_point,
                    "Where the device is mounted, or None.")
      .def_property_readonly("dev", &StorageDevice::dev, "The device number as 'major:minor'.")
      .def("set_windows_drive", &StorageDevice::set_windows_drive, py::arg("drive"),
           "Sets the drive letter Windows paths of the device use.")
      .def(
          "set_mount_point",
          [](StorageDevice& d, py::handle directory) { d.set_mount_point(path_text(directory)); },
          py::arg("directory"), "Sets where the device is (or will be) mounted.")
      .def(
          "mount",
          [](StorageDevice& d, py::handle directory) {
            auto dir = optional_path_text(directory);
            py::gil_scoped_release unlocked;
            d.mount(dir);
          },
          py::arg("directory") = py::none(),
          "Mounts the device at directory (a temporary folder when None).")
      .def("umount", &StorageDevice::umount, Release(), "Unmounts the device.")
      .def(
          "abs_path",
          [](const StorageDevice& d, py::handle path) {
            return d.abs_path(optional_path_text(path));
          },
          py::arg("path") = py::none(), "The local path of a path on the mounted device.")
      .def(
          "win_path",
          [](const StorageDevice& d, py::handle path) {
            return d.win_path(optional_path_text(path));
          },
          py::arg("path") = py::none(),
          "The Windows path (with the drive letter) of a path on the device.")
      .def("wipe_metadata", &StorageDevice::wipe_metadata, Release(),
           "Wipes the signatures of file systems and partition tables on the device.")
      .def(
          "create_partition_table",
          [](StorageDevice& d, const std::string& type, py::handle id) {
            const Value v = from_python(id);
            py::gil_scoped_release unlocked;
            return d.create_partition_table(type, v);
          },
          py::arg("type") = "GPT", py::arg("id") = py::none(), py::keep_alive<0, 1>(),
          "Writes a new, empty partition table (GPT or MBR) and returns it.")
      .def("read_partition_table", &StorageDevice::read_partition_table, Release(),
           py::keep_alive<0, 1>(), "Reads the device's partition table and returns it.")
      .def("create_filesystem", &StorageDevice::create_filesystem, py::arg("type"),
           py::arg("label") = py::none(), Release(),
           "Makes a file system of that type (with the label) on the device.");

  py::class_<Partition, StorageDevice, std::shared_ptr<Partition>>(
      m, "Partition", "A partition of a partition table: number, type, start and size.")
      .def("__str__", &Partition::str)
      .def("__repr__", &Partition::str)
      .def_property_readonly(
          "partition_table",
          py::cpp_function([](const Partition& p) { return p.partition_table_of; },
                           py::return_value_policy::reference, py::keep_alive<0, 1>()),
          "The partition table the partition belongs to.")
      .def_readonly("number", &Partition::number, "The partition's number in its table.")
      .def_readonly("type", &Partition::type,
                    "The partition's type (an MBR id or a GPT type GUID).")
      .def_readonly("start", &Partition::start, "The first sector of the partition.")
      .def_readonly("input_start", &Partition::input_start,
                    "The start as given when the partition was made (sectors or a size text).")
      .def_readonly("input_size", &Partition::input_size,
                    "The size as given when the partition was made (sectors or a size text).")
      .def("sfdisk_command", &Partition::sfdisk_command, "The partition's line of sfdisk input.");

  py::class_<MBRPartition, Partition, std::shared_ptr<MBRPartition>>(
      m, "MBRPartition", "A partition of an MBR (DOS) partition table.")
      .def(py::init([](PartitionTable& table, int number, const std::string& type, py::handle start,
                       py::handle size, py::handle path, bool bootable) {
             return std::make_shared<MBRPartition>(table, number, type, from_python(start),
                                                   from_python(size), optional_path_text(path),
                                                   bootable);
           }),
           py::arg("table"), py::arg("number"), py::arg("type"), py::arg("start") = py::none(),
           py::arg("size") = py::none(), py::arg("path") = py::none(), py::arg("bootable") = false,
           py::keep_alive<1, 2>())
      .def_readonly("bootable", &MBRPartition::bootable,
                    "Whether the partition is marked bootable.")
      .def("write_boot_record", &MBRPartition::write_boot_record, py::arg("type") = py::none(),
           Release(), "Writes a boot record of that type into the partition.");

  py::class_<GPTPartition, Partition, std::shared_ptr<GPTPartition>>(
      m, "GPTPartition", "A partition of a GPT partition table, with its name and UUID.")
      .def(py::init([](PartitionTable& table, int number, const std::string& type, py::handle start,
                       py::handle size, py::handle path, std::optional<std::string> name,
                       std::optional<std::string> uuid, std::optional<std::string> attrs) {
             return std::make_shared<GPTPartition>(table, number, type, from_python(start),
                                                   from_python(size), optional_path_text(path),
                                                   name, uuid, attrs);
           }),
           py::arg("table"), py::arg("number"), py::arg("type"), py::arg("start") = py::none(),
           py::arg("size") = py::none(), py::arg("path") = py::none(), py::arg("name") = py::none(),
           py::arg("uuid") = py::none(), py::arg("attrs") = py::none(), py::keep_alive<1, 2>())
      .def_readonly("name", &GPTPartition::name, "The partition's GPT name.")
      .def_readonly("uuid", &GPTPartition::uuid, "The partition's GPT UUID.")
      .def("set_uuid", &GPTPartition::set_uuid, py::arg("uuid"), Release(),
           "Sets the partition's UUID.")
      .def("set_type", &GPTPartition::set_type, py::arg("type"), Release(),
           "Sets the partition's type.")
      .def("set_name", &GPTPartition::set_name, py::arg("name"), Release(),
           "Sets the partition's GPT name.");

  py::class_<PartitionTable, std::shared_ptr<PartitionTable>>(
      m, "PartitionTable", "The partition table of a device: label, id and partitions.")
      .def_static("from_device", &PartitionTable::from_device, py::arg("device"), Release(),
                  py::keep_alive<0, 1>(), "The partition table read from a device.")
      .def("__str__", &PartitionTable::str)
      .def("__repr__", &PartitionTable::str)
      .def_property_readonly("label", &PartitionTable::label,
                             "The table's kind as sfdisk names it ('gpt' or 'dos').")
      .def_property_readonly("str_id", &PartitionTable::str_id, "The table's id as text.")
      .def_property_readonly(
          "device", [](PartitionTable& t) -> StorageDevice& { return t.device; },
          py::return_value_policy::reference_internal, "The device the table is on.")
      .def_readonly("sector_size", &PartitionTable::sector_size,
                    "The sector size of the device in bytes.")
      .def("create", &PartitionTable::create, Release(),
           "Writes the table (with its partitions) to the device.")
      .def("read", &PartitionTable::read, Release(),
           "Reads the table and its partitions from the device.")
      .def(
          "set_id",
          [](PartitionTable& t, py::handle id) {
            const Value v = from_python(id);
            py::gil_scoped_release unlocked;
            t.set_id(v);
          },
          py::arg("id") = py::none(), "Sets the table's id (a new random one for None).")
      .def("get_partition", &PartitionTable::get_partition, py::arg("number"),
           py::keep_alive<0, 1>(), "The partition of that number.")
      .def("get_partitions", &partitions_keeping_table,
           "The partitions of the table, the same objects each call.")
      .def_property_readonly("partitions", &partitions_keeping_table,
                             "The partitions of the table, the same objects each time.")
      .def("delete_partition", &PartitionTable::delete_partition, py::arg("number"), Release(),
           "Deletes the partition of that number.");

  py::class_<MBRPartitionTable, PartitionTable, std::shared_ptr<MBRPartitionTable>>(
      m, "MBRPartitionTable", "An MBR (DOS) partition table.")
      .def(py::init([](StorageDevice& device, py::handle id) {
             return std::make_shared<MBRPartitionTable>(device, from_python(id));
           }),
           py::arg("device"), py::arg("id") = py::none(), py::keep_alive<1, 2>())
      .def_readonly("id", &MBRPartitionTable::id, "The disk identifier of the table.")
      .def(
          "create_partition",
          [](MBRPartitionTable& t, const std::string& type, std::optional<int> number,
             py::handle start, py::handle size, bool bootable) {
            const Value s = from_python(start), z = from_python(size);
            py::gil_scoped_release unlocked;
            return t.create_partition(type, number, s, z, bootable);
          },
          py::arg("type"), py::arg("number") = py::none(), py::arg("start") = py::none(),
          py::arg("size") = py::none(), py::arg("bootable") = false, py::keep_alive<0, 1>(),
          "Adds a partition (the next free number and space when not given) and returns it.")
      .def("write_boot_record", &MBRPartitionTable::write_boot_record, py::arg("type") = py::none(),
           Release(), "Writes a master boot record of that type to the device.");

  py::class_<GPTPartitionTable, PartitionTable, std::shared_ptr<GPTPartitionTable>>(
      m, "GPTPartitionTable", "A GPT partition table.")
      .def(py::init([](StorageDevice& device, py::handle id) {
             return std::make_shared<GPTPartitionTable>(device, from_python(id));
           }),
           py::arg("device"), py::arg("id") = py::none(), py::keep_alive<1, 2>())
      .def_readonly("id", &GPTPartitionTable::id, "The disk GUID of the table.")
      .def(
          "create_partition",
          [](GPTPartitionTable& t, const std::string& type, std::optional<int> number,
             py::handle start, py::handle size, std::optional<std::string> name,
             std::optional<std::string> uuid) {
            const Value s = from_python(start), z = from_python(size);
            py::gil_scoped_release unlocked;
            return t.create_partition(type, number, s, z, name, uuid);
          },
          py::arg("type"), py::arg("number") = py::none(), py::arg("start") = py::none(),
          py::arg("size") = py::none(), py::arg("name") = py::none(), py::arg("uuid") = py::none(),
          py::keep_alive<0, 1>(),
          "Adds a partition (the next free number and space when not given) and returns it.");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(storage, 30, &init_storage);

}  // namespace vemosystem::python
