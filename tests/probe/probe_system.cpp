// Subcommands of the boot and deployment library, for checks against hivexget, python3-hivex,
// sfdisk, blkid and variable files written by the tests. Each reads JSON Lines
// {"op": "<operation>", ...named arguments} against one object and prints one result per line
// (null when the operation has none):
//   bcd <store> [--create]      operations of one BCD (print_* give their text)
//   efi <store-dir>             the EFI functions and one EFIBootManager (built on first use)
//   storage <path>              one StorageDevice; "table.<op>" go to its partition table,
//                               "partition.<op>" with "number" to that partition
#include <iostream>
#include <memory>
#include <sstream>

#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemosystem/bcd.hpp"
#include "vemosystem/efi.hpp"
#include "vemosystem/partition_table.hpp"
#include "vemosystem/storage.hpp"

namespace {

using namespace vemocommon;
using namespace vemosystem;

std::optional<std::string> opt_text(const Map& m, const char* key) {
  const Value* v = m.find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_text()) throw TypeError(std::string(key) + " must be text");
  return std::string(v->as_text());
}
std::optional<bool> opt_bool(const Map& m, const char* key) {
  const Value* v = m.find(key);
  if (!v || v->is_null()) return std::nullopt;
  return v->truthy();
}
std::optional<std::vector<std::string>> opt_texts(const Map& m, const char* key) {
  const Value* v = m.find(key);
  if (!v || v->is_null()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& item : v->as_list()) out.emplace_back(item.as_text());
  return out;
}
Value arg(const Map& m, const char* key) { return m.get(key, Value()); }

// One request line: its map and operation name.
std::pair<Map, std::string> request(const std::string& line) {
  const Value v = probe::read_value(line);
  if (!v.is_map()) throw ValueError("a request is a JSON object");
  const Map& m = v.as_map();
  return {m, std::string(m.at("op").as_text())};
}

void print_result(const Value& v) { std::cout << probe::write_value(v) << '\n'; }

// --- bcd ---------------------------------------------------------------------------------------

Value bcd_op(BCD& bcd, const Map& m, const std::string& op) {
  if (op == "write_template") return bcd.write_template(), Value();
  if (op == "get_node_by_path")
    return static_cast<int64_t>(bcd.get_node_by_path(opt_text(m, "path")));
  if (op == "print_tree") {
    std::ostringstream out;
    bcd.print_tree(opt_text(m, "path"), out);
    return out.str();
  }
  if (op == "get_value" || op == "format_value") {
    // The value named "value" of the key at "path".
    const auto node = bcd.get_node_by_path(opt_text(m, "path"));
    const std::string name(m.at("value").as_text());
    for (auto handle : bcd.hive().values(node)) {
      if (bcd.hive().value_name(handle) != name) continue;
      if (op == "get_value") return bcd.get_value(handle);
      return bcd.format_value(handle, opt_bool(m, "with_key").value_or(true));
    }
    throw KeyError("no value " + name);
  }
  if (op == "decode_object_type")
    return BCD::decode_object_type(static_cast<uint32_t>(m.at("value").as_int()));
  if (op == "get_device_info_offset")
    return static_cast<int64_t>(BCD::get_device_info_offset(m.at("data").as_bytes().data));
  if (op == "decode_device_data") return BCD::decode_device_data(m.at("data").as_bytes().data);
  if (op == "get_application_object_node_ids") {
    List out;
    for (auto node : bcd.get_application_object_node_ids(opt_texts(m, "entry_filter")))
      out.emplace_back(static_cast<int64_t>(node));
    return out;
  }
  if (op == "get_default_boot_entry_guid") return bcd.get_default_boot_entry_guid();
  if (op == "print_boot_entries") {
    std::ostringstream out;
    bcd.print_boot_entries(out);
    return out.str();
  }
  if (op == "get_boot_entries") return bcd.get_boot_entries();
  if (op == "get_boot_entry_by_id")
    return bcd.get_boot_entry_by_id(std::string(m.at("identifier").as_text()));
  if (op == "update_boot_entry") {
    bcd.update_boot_entry({.entry = opt_text(m, "entry"),
                           .path = opt_text(m, "path"),
                           .description = opt_text(m, "description"),
                           .locale = opt_text(m, "locale"),
                           .system_root = opt_text(m, "system_root"),
                           .testsigning = opt_bool(m, "testsigning"),
                           .bootlog = opt_bool(m, "bootlog")});
    return Value();
  }
  if (op == "delete_boot_entry") return bcd.delete_boot_entry(opt_text(m, "entry")), Value();
  if (op == "update_device_info") {
    DeviceChanges c;
    if (const Value v = arg(m, "device_type"); !v.is_null()) {
      if (v.is_int())
        c.device_type = v.as_int();
      else
        c.device_type = std::string(v.as_text());
    }
    if (const Value v = arg(m, "disk_id"); !v.is_null()) {
      if (v.is_int())
        c.disk_id = v.as_int();
      else
        c.disk_id = std::string(v.as_text());
    }
    if (const Value v = arg(m, "partition_offset"); !v.is_null()) c.partition_offset = v.as_uint();
    c.partition_id = opt_text(m, "partition_id");
    c.ramdisk_path = opt_text(m, "ramdisk_path");
    c.options_id = opt_text(m, "options_id");
    c.entries = opt_texts(m, "entries");
    bcd.update_device_info(c);
    return Value();
  }
  throw ValueError("unknown bcd operation '" + op + "'");
}

int bcd_cmd(const probe::Args& args) {
  if (args.empty()) {
    std::cerr << "usage: bcd <store> [--create]\n";
    return 2;
  }
  const bool create = args.size() > 1 && args[1] == "--create";
  std::unique_ptr<BCD> bcd;
  try {
    bcd = std::make_unique<BCD>(args[0], create);
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
  probe::for_each_line([&](const std::string& line) {
    auto [m, op] = request(line);
    print_result(bcd_op(*bcd, m, op));
  });
  return 0;
}

probe::Registrar bcd_reg{"bcd", "bcd <store> [--create]: JSON Lines of BCD operations", bcd_cmd};

// --- efi ---------------------------------------------------------------------------------------

Value efi_path_value(const EFIFilePath& p) {
  auto opt = [](const auto& o) { return o ? Value(*o) : Value(); };
  return Value::map({{"type", p.type},
                     {"sub_type", p.sub_type},
                     {"device_type", opt(p.device_type)},
                     {"status_flag", opt(p.status_flag)},
                     {"loader", opt(p.loader)},
                     {"part_id", opt(p.part_id)}});
}

Value efi_entry_value(const EFIBootEntry& e) {
  List paths;
  for (const auto& p : e.file_path_list) paths.push_back(efi_path_value(p));
  return Value::map({{"guid", e.guid},
                     {"label", e.label},
                     {"bootnum", e.bootnum},
                     {"attributes", static_cast<int64_t>(e.attributes)},
                     {"file_path_list", Value(std::move(paths))},
                     {"optional_data", Bytes(e.optional_data)},
                     {"str", e.str()}});
}

Value efi_op(const std::string& store, std::unique_ptr<EFIBootManager>& manager, const Map& m,
             const std::string& op) {
  if (op == "cleanup_efi_nvram") return cleanup_efi_nvram(store), Value();
  if (op == "get_efi_nvram_stats") {
    const auto s = get_efi_nvram_stats(store);
    return Value::map({{"block_size", s.block_size},
                       {"blocks_total", s.blocks_total},
                       {"blocks_free", s.blocks_free},
                       {"blocks_available", s.blocks_available},
                       {"blocks_used", s.blocks_used()},
                       {"size_total", s.size_total()},
                       {"size_used", s.size_used()},
                       {"usage", s.usage()}});
  }
  if (op == "from_file")
    return efi_entry_value(EFIBootEntry::from_file(std::string(m.at("path").as_text())));
  if (!manager) manager = std::make_unique<EFIBootManager>(store);
  if (op == "guid") return manager->guid();
  if (op == "get_boot_entries") {
    List out;
    for (const auto& e : manager->get_boot_entries()) out.push_back(efi_entry_value(e));
    return out;
  }
  if (op == "get_boot_order") {
    List out;
    for (int n : manager->get_boot_order()) out.emplace_back(n);
    return out;
  }
  if (op == "set_boot_order") {
    std::vector<EFIBootOrderItem> order;
    for (const Value& item : m.at("order").as_list()) {
      if (item.is_int())
        order.emplace_back(item.as_int());
      else
        order.emplace_back(std::string(item.as_text()));
    }
    manager->set_boot_order(order);
    return Value();
  }
  if (op == "get_boot_current") return manager->get_boot_current();
  if (op == "get_boot_next") {
    const auto n = manager->get_boot_next();
    return n ? Value(*n) : Value();
  }
  if (op == "set_boot_next") {
    const Value n = arg(m, "bootnum");
    manager->set_boot_next(n.is_null() ? std::nullopt
                                       : std::optional<int>(static_cast<int>(n.as_int())));
    return Value();
  }
  if (op == "unset_boot_next") return manager->unset_boot_next(), Value();
  throw ValueError("unknown efi operation '" + op + "'");
}

int efi_cmd(const probe::Args& args) {
  if (args.empty()) {
    std::cerr << "usage: efi <store-dir>\n";
    return 2;
  }
  std::unique_ptr<EFIBootManager> manager;
  probe::for_each_line([&](const std::string& line) {
    auto [m, op] = request(line);
    print_result(efi_op(args[0], manager, m, op));
  });
  return 0;
}

probe::Registrar efi_reg{"efi", "efi <store-dir>: JSON Lines of EFI operations", efi_cmd};

// --- storage -----------------------------------------------------------------------------------

Value partition_value(const Partition& p) {
  Map out;
  out.set("class", p.class_name());
  out.set("str", p.str());
  out.set("number", p.number);
  out.set("type", p.type);
  out.set("start", p.start);
  out.set("size", p.size);
  out.set("input_start", p.input_start);
  out.set("input_size", p.input_size);
  out.set("path", p.path);
  out.set("sfdisk_command", p.sfdisk_command());
  if (const auto* mbr = dynamic_cast<const MBRPartition*>(&p)) out.set("bootable", mbr->bootable);
  if (const auto* gpt = dynamic_cast<const GPTPartition*>(&p)) {
    out.set("name", gpt->name ? Value(*gpt->name) : Value());
    out.set("uuid", gpt->uuid);
  }
  return out;
}

Value table_value(const PartitionTable& t) {
  List parts;
  for (const auto& p : t.get_partitions()) parts.push_back(partition_value(*p));
  return Value::map({{"class", t.class_name()},
                     {"str", t.str()},
                     {"label", t.label()},
                     {"id", t.str_id()},
                     {"sector_size", static_cast<int64_t>(t.sector_size)},
                     {"partitions", Value(std::move(parts))}});
}

Value device_value(const StorageDevice& d) {
  auto opt = [](const std::optional<std::string>& o) { return o ? Value(*o) : Value(); };
  return Value::map(
      {{"str", d.str()},
       {"path", d.path},
       {"size", d.size},
       {"model", opt(d.model)},
       {"serial", opt(d.serial)},
       {"partition_table", d.partition_table ? table_value(*d.partition_table) : Value()},
       {"windows_drive", opt(d.windows_drive)},
       {"mount_point", opt(d.mount_point)}});
}

std::optional<int> opt_int(const Map& m, const char* key) {
  const Value v = arg(m, key);
  return v.is_null() ? std::nullopt : std::optional<int>(static_cast<int>(v.as_int()));
}

Value table_op(PartitionTable& t, const Map& m, const std::string& op) {
  if (op == "info") return table_value(t);
  if (op == "create") return t.create(), Value();
  if (op == "read") return t.read(), table_value(t);
  if (op == "set_id") return t.set_id(arg(m, "id")), Value(t.str_id());
  if (op == "get_partitions" || op == "partitions") {
    List out;
    for (const auto& p : t.get_partitions()) out.push_back(partition_value(*p));
    return out;
  }
  if (op == "get_partition")
    return partition_value(*t.get_partition(static_cast<int>(m.at("number").as_int())));
  if (op == "delete_partition")
    return t.delete_partition(static_cast<int>(m.at("number").as_int())), Value();
  if (op == "create_partition") {
    const std::string type = opt_text(m, "type").value_or("");
    if (auto* mbr = dynamic_cast<MBRPartitionTable*>(&t))
      return partition_value(*mbr->create_partition(type, opt_int(m, "number"), arg(m, "start"),
                                                    arg(m, "size"),
                                                    opt_bool(m, "bootable").value_or(false)));
    auto& gpt = dynamic_cast<GPTPartitionTable&>(t);
    return partition_value(*gpt.create_partition(type, opt_int(m, "number"), arg(m, "start"),
                                                 arg(m, "size"), opt_text(m, "name"),
                                                 opt_text(m, "uuid")));
  }
  if (op == "write_boot_record") {
    dynamic_cast<MBRPartitionTable&>(t).write_boot_record(opt_text(m, "type"));
    return Value();
  }
  throw ValueError("unknown table operation '" + op + "'");
}

Value partition_op(Partition& p, const Map& m, const std::string& op) {
  if (op == "info") return partition_value(p);
  if (op == "write_boot_record") {
    dynamic_cast<MBRPartition&>(p).write_boot_record(opt_text(m, "type"));
    return Value();
  }
  auto& gpt = dynamic_cast<GPTPartition&>(p);
  if (op == "set_uuid") return gpt.set_uuid(opt_text(m, "uuid")), partition_value(p);
  if (op == "set_type") return gpt.set_type(opt_text(m, "type").value_or("")), partition_value(p);
  if (op == "set_name") return gpt.set_name(opt_text(m, "name")), partition_value(p);
  throw ValueError("unknown partition operation '" + op + "'");
}

Value storage_op(StorageDevice& d, const Map& m, const std::string& op) {
  if (op.rfind("table.", 0) == 0) {
    if (!d.partition_table) throw ValueError("the device has no partition table");
    return table_op(*d.partition_table, m, op.substr(6));
  }
  if (op.rfind("partition.", 0) == 0) {
    if (!d.partition_table) throw ValueError("the device has no partition table");
    auto p = d.partition_table->get_partition(static_cast<int>(m.at("number").as_int()));
    return partition_op(*p, m, op.substr(10));
  }
  if (op == "info") return device_value(d);
  if (op == "set_windows_drive")
    return d.set_windows_drive(std::string(m.at("drive").as_text())), Value();
  if (op == "set_mount_point")
    return d.set_mount_point(std::string(m.at("directory").as_text())), Value();
  if (op == "mount") return d.mount(opt_text(m, "directory")), Value();
  if (op == "umount") return d.umount(), Value();
  if (op == "abs_path") return d.abs_path(opt_text(m, "path"));
  if (op == "win_path") return d.win_path(opt_text(m, "path"));
  if (op == "wipe_metadata") return d.wipe_metadata(), Value();
  if (op == "create_partition_table")
    return table_value(
        *d.create_partition_table(opt_text(m, "type").value_or("GPT"), arg(m, "id")));
  if (op == "read_partition_table") return table_value(*d.read_partition_table());
  if (op == "create_filesystem")
    return d.create_filesystem(std::string(m.at("type").as_text()), opt_text(m, "label")), Value();
  if (op == "get_block_devices") return get_block_devices();
  if (op == "get_disks") {
    List out;
    for (const auto& disk : get_disks()) out.push_back(disk->str());
    return out;
  }
  if (op == "run_command") {
    std::vector<std::string> command;
    for (const Value& a : m.at("command").as_list()) command.emplace_back(a.as_text());
    return run_storage_command(command, opt_text(m, "input"));
  }
  throw ValueError("unknown storage operation '" + op + "'");
}

int storage_cmd(const probe::Args& args) {
  if (args.empty()) {
    std::cerr << "usage: storage <path>\n";
    return 2;
  }
  std::unique_ptr<StorageDevice> device;
  try {
    device = std::make_unique<StorageDevice>(args[0]);
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
  probe::for_each_line([&](const std::string& line) {
    auto [m, op] = request(line);
    print_result(storage_op(*device, m, op));
  });
  return 0;
}

probe::Registrar storage_reg{"storage", "storage <path>: JSON Lines of storage operations",
                             storage_cmd};

}  // namespace
