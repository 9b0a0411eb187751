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
  m.def("get_disks", [] {
    std::vector<std::unique_ptr<StorageDevice>> disks;
    {
      py::gil_scoped_release unlocked;
      disks = get_disks();
    }
    std::vector<std::shared_ptr<StorageDevice>> out;
    for (auto& d : disks) out.emplace_back(std::move(d));
    return out;
  });

  py::class_<StorageDevice, std::shared_ptr<StorageDevice>>(m, "StorageDevice")
      .def(py::init([](py::handle path) {
             auto text = path_text(path);
             py::gil_scoped_release unlocked;
             return std::make_shared<StorageDevice>(std::move(text));
           }),
           py::arg("path"))
      .def("__str__", &StorageDevice::str)
      .def("__repr__", &StorageDevice::str)
      .def_readwrite("path", &StorageDevice::path)
      .def_readwrite("size", &StorageDevice::size)
      .def_readwrite("model", &StorageDevice::model)
      .def_readwrite("serial", &StorageDevice::serial)
      // Getters take their call policies as functions of their own: a property ignores them.
      .def_property_readonly(
          "partition_table",
          py::cpp_function([](const StorageDevice& d) { return d.partition_table; },
                           py::keep_alive<0, 1>()))
      .def_readonly("windows_drive", &StorageDevice::windows_drive)
      .def_readonly("mount_point", &StorageDevice::mount_point)
      .def_property_readonly("dev", &StorageDevice::dev)
      .def("set_windows_drive", &StorageDevice::set_windows_drive, py::arg("drive"))
      .def(
          "set_mount_point",
          [](StorageDevice& d, py::handle directory) { d.set_mount_point(path_text(directory)); },
          py::arg("directory"))
      .def(
          "mount",
          [](StorageDevice& d, py::handle directory) {
            auto dir = optional_path_text(directory);
            py::gil_scoped_release unlocked;
            d.mount(dir);
          },
          py::arg("directory") = py::none())
      .def("umount", &StorageDevice::umount, Release())
      .def(
          "abs_path",
          [](const StorageDevice& d, py::handle path) {
            return d.abs_path(optional_path_text(path));
          },
          py::arg("path") = py::none())
      .def(
          "win_path",
          [](const StorageDevice& d, py::handle path) {
            return d.win_path(optional_path_text(path));
          },
          py::arg("path") = py::none())
      .def("wipe_metadata", &StorageDevice::wipe_metadata, Release())
      .def(
          "create_partition_table",
          [](StorageDevice& d, const std::string& type, py::handle id) {
            const Value v = from_python(id);
            py::gil_scoped_release unlocked;
            return d.create_partition_table(type, v);
          },
          py::arg("type") = "GPT", py::arg("id") = py::none(), py::keep_alive<0, 1>())
      .def("read_partition_table", &StorageDevice::read_partition_table, Release(),
           py::keep_alive<0, 1>())
      .def("create_filesystem", &StorageDevice::create_filesystem, py::arg("type"),
           py::arg("label") = py::none(), Release());

  py::class_<Partition, StorageDevice, std::shared_ptr<Partition>>(m, "Partition")
      .def("__str__", &Partition::str)
      .def("__repr__", &Partition::str)
      .def_property_readonly(
          "partition_table",
          py::cpp_function([](const Partition& p) { return p.partition_table_of; },
                           py::return_value_policy::reference, py::keep_alive<0, 1>()))
      .def_readonly("number", &Partition::number)
      .def_readonly("type", &Partition::type)
      .def_readonly("start", &Partition::start)
      .def_readonly("input_start", &Partition::input_start)
      .def_readonly("input_size", &Partition::input_size)
      .def("sfdisk_command", &Partition::sfdisk_command);

  py::class_<MBRPartition, Partition, std::shared_ptr<MBRPartition>>(m, "MBRPartition")
      .def(py::init([](PartitionTable& table, int number, const std::string& type, py::handle start,
                       py::handle size, py::handle path, bool bootable) {
             return std::make_shared<MBRPartition>(table, number, type, from_python(start),
                                                   from_python(size), optional_path_text(path),
                                                   bootable);
           }),
           py::arg("table"), py::arg("number"), py::arg("type"), py::arg("start") = py::none(),
           py::arg("size") = py::none(), py::arg("path") = py::none(), py::arg("bootable") = false,
           py::keep_alive<1, 2>())
      .def_readonly("bootable", &MBRPartition::bootable)
      .def("write_boot_record", &MBRPartition::write_boot_record, py::arg("type") = py::none(),
           Release());

  py::class_<GPTPartition, Partition, std::shared_ptr<GPTPartition>>(m, "GPTPartition")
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
      .def_readonly("name", &GPTPartition::name)
      .def_readonly("uuid", &GPTPartition::uuid)
      .def("set_uuid", &GPTPartition::set_uuid, py::arg("uuid"), Release())
      .def("set_type", &GPTPartition::set_type, py::arg("type"), Release())
      .def("set_name", &GPTPartition::set_name, py::arg("name"), Release());

  py::class_<PartitionTable, std::shared_ptr<PartitionTable>>(m, "PartitionTable")
      .def_static("from_device", &PartitionTable::from_device, py::arg("device"), Release(),
                  py::keep_alive<0, 1>())
      .def("__str__", &PartitionTable::str)
      .def("__repr__", &PartitionTable::str)
      .def_property_readonly("label", &PartitionTable::label)
      .def_property_readonly("str_id", &PartitionTable::str_id)
      .def_property_readonly(
          "device", [](PartitionTable& t) -> StorageDevice& { return t.device; },
          py::return_value_policy::reference_internal)
      .def_readonly("sector_size", &PartitionTable::sector_size)
      .def("create", &PartitionTable::create, Release())
      .def("read", &PartitionTable::read, Release())
      .def(
          "set_id",
          [](PartitionTable& t, py::handle id) {
            const Value v = from_python(id);
            py::gil_scoped_release unlocked;
            t.set_id(v);
          },
          py::arg("id") = py::none())
      .def("get_partition", &PartitionTable::get_partition, py::arg("number"),
           py::keep_alive<0, 1>())
      .def("get_partitions", &partitions_keeping_table)
      .def_property_readonly("partitions", &partitions_keeping_table)
      .def("delete_partition", &PartitionTable::delete_partition, py::arg("number"), Release());

  py::class_<MBRPartitionTable, PartitionTable, std::shared_ptr<MBRPartitionTable>>(
      m, "MBRPartitionTable")
      .def(py::init([](StorageDevice& device, py::handle id) {
             return std::make_shared<MBRPartitionTable>(device, from_python(id));
           }),
           py::arg("device"), py::arg("id") = py::none(), py::keep_alive<1, 2>())
      .def_readonly("id", &MBRPartitionTable::id)
      .def(
          "create_partition",
          [](MBRPartitionTable& t, const std::string& type, std::optional<int> number,
             py::handle start, py::handle size, bool bootable) {
            const Value s = from_python(start), z = from_python(size);
            py::gil_scoped_release unlocked;
            return t.create_partition(type, number, s, z, bootable);
          },
          py::arg("type"), py::arg("number") = py::none(), py::arg("start") = py::none(),
          py::arg("size") = py::none(), py::arg("bootable") = false, py::keep_alive<0, 1>())
      .def("write_boot_record", &MBRPartitionTable::write_boot_record, py::arg("type") = py::none(),
           Release());

  py::class_<GPTPartitionTable, PartitionTable, std::shared_ptr<GPTPartitionTable>>(
      m, "GPTPartitionTable")
      .def(py::init([](StorageDevice& device, py::handle id) {
             return std::make_shared<GPTPartitionTable>(device, from_python(id));
           }),
           py::arg("device"), py::arg("id") = py::none(), py::keep_alive<1, 2>())
      .def_readonly("id", &GPTPartitionTable::id)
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
          py::keep_alive<0, 1>());
}

}  // namespace

VEMO_PYTHON_SUBMODULE(storage, 30, &init_storage);

}  // namespace vemosystem::python
