#include "vemosystem/partition_table.hpp"

#include <fmt/format.h>

#include <cctype>
#include <functional>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/random.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemosystem/guid.hpp"

namespace vemosystem {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::ValueError;

const std::vector<PartitionTypeAlias> PARTITION_TYPE_ALIASES = {
    {"linux", "83", "0fc63daf-8483-4772-8e79-3d69d8477de4"},
    {"swap", "82", "0657fd6d-a4ab-43c4-84e5-0933c84b4f4f"},
    {"raid", "fd", "a19d880f-05fc-4d3b-a006-743f0f84911e"},
    {"lvm", "8e", "e6d6d379-f507-44c2-a23c-238f2a3df928"},
    {"uefi", "ef", "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"},
    {"ms_reserved", "07", "e3c9e316-0b5c-4db8-817d-f92df00215ae"},
    {"ms_basic_data", "07", "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"},
    {"ms_recovery", "07", "de94bba4-06d1-4d40-a16a-bfd50179d6ac"},
};

namespace {

vemocommon::logging::VEMOLogger& partition_log() {
  return vemocommon::logging::get_logger("vemosystem.storage");
}

std::string partition_upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const PartitionTypeAlias* partition_alias(const std::string& type) {
  for (const auto& a : PARTITION_TYPE_ALIASES)
    if (type == a.alias) return &a;
  return nullptr;
}

bool partition_given(const std::string& input) {
  return !input.empty() && input != "-" && input != "0";
}

// sfdisk's JSON field of an entry, or a ValueError naming what is missing.
const Value& partition_field(const Map& m, const char* key) {
  const Value* v = m.find(key);
  if (!v) throw ValueError(std::string("Unexpected output of sfdisk: no '") + key + "'");
  return *v;
}

uint64_t partition_sectors(const Map& m, const char* key) {
  const Value& v = partition_field(m, key);
  if (!v.is_int() || (!v.is_unsigned_int() && v.as_int() < 0))
    throw ValueError(std::string("Unexpected output of sfdisk: bad '") + key + "'");
  return v.as_uint();
}

// The number at the end of a partition's node name, after a character that is no digit.
std::optional<int> partition_number_of(const std::string& node) {
  std::size_t i = node.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(node[i - 1]))) --i;
  if (i == node.size() || i == 0 || node.size() - i > 9) return std::nullopt;
  return std::stoi(node.substr(i));
}

std::string boot_record_option(const std::optional<std::string>& type) {
  return type ? "--" + vemocommon::utils::lower_ascii(*type) : "-w";
}

void check_boot_record_output(const std::string& output) {
  if (output.find("unable") != std::string::npos || output.find("usage:") != std::string::npos)
    throw vemocommon::RuntimeError("Failed to write boot record: " + output);
}

}  // namespace

PartitionExtent convert_partition_extent(const Value& value, uint32_t sector_size,
                                         uint64_t device_size) {
  if (value.is_null()) return {"-", 0};
  if (value.is_int() && !value.is_bool()) {
    const int64_t n = value.as_int();
    if (n < 0 || (sector_size && static_cast<uint64_t>(n) > UINT64_MAX / sector_size))
      throw ValueError("Invalid value '" + value.text() + "'");
    return {std::to_string(n), static_cast<uint64_t>(n) * sector_size};
  }
  if (!value.is_text()) throw ValueError("Invalid value '" + value.text() + "'");
  const std::string text(value.as_text());
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  bool ok = digits > 0 && digits < text.size() && digits <= 18;
  for (std::size_t i = digits; ok && i < text.size(); ++i)
    ok = !std::isdigit(static_cast<unsigned char>(text[i]));
  if (!ok) throw ValueError("Invalid value '" + text + "'");
  const uint64_t n = std::stoull(text.substr(0, digits));
  const std::string unit_given = text.substr(digits);
  const std::string unit = partition_upper(unit_given);
  unsigned __int128 bytes = 0;
  if (unit == "%") {
    if (n > 100) throw ValueError(fmt::format("Invalid percentage value {}", n));
    if (device_size == 0)
      throw ValueError("Percentage value is not supported because size of device is unknown");
    // Rounded to the nearest byte, halves to even.
    const unsigned __int128 product = static_cast<unsigned __int128>(n) * device_size;
    bytes = product / 100;
    const auto rest = static_cast<unsigned>(product % 100);
    if (rest > 50 || (rest == 50 && (bytes & 1))) ++bytes;
  } else {
    static const std::string letters = "KMGTPEZY";
    const std::size_t power = letters.find(unit[0]);
    if (power == std::string::npos) throw ValueError("Invalid unit '" + unit_given + "'");
    const unsigned base = unit.find('I') != std::string::npos ? 1024 : 1000;
    unsigned __int128 scaled = n;
    for (std::size_t i = 0; i <= power; ++i) scaled *= base;
    if (base == 1024) {
      if (scaled > UINT64_MAX) throw ValueError("Invalid value '" + text + "'");
      return {fmt::format("{}{}iB", n, unit[0]), static_cast<uint64_t>(scaled)};
    }
    bytes = scaled;
  }
  unsigned __int128 mib = bytes / 1048576;
  if (mib < 1) mib = 1;
  if (mib * 1048576 > UINT64_MAX) throw ValueError("Invalid value '" + text + "'");
  return {fmt::format("{}MiB", static_cast<uint64_t>(mib)), static_cast<uint64_t>(mib * 1048576)};
}

std::string mbr_partition_type(const std::string& type) {
  bool code = !type.empty() && type.size() <= 2;
  for (char c : type) code = code && std::isxdigit(static_cast<unsigned char>(c));
  if (code) return vemocommon::utils::lower_ascii(type);
  if (const auto* alias = partition_alias(type)) return alias->mbr;
  throw ValueError("Invalid type '" + type + "'");
}

std::string gpt_partition_type(const std::string& type) {
  if (type.empty()) return "00000000-0000-0000-0000-000000000000";
  if (const auto* alias = partition_alias(type)) return alias->gpt;
  if (!is_guid(type)) throw ValueError("Invalid type '" + type + "'");
  return guid_text(parse_guid(type));
}

// --- partitions ---------------------------------------------------------------------------

Partition::Partition(PartitionTable& table, const std::optional<std::string>& path_in)
    : StorageDevice(NoGathering{}), partition_table_of(&table) {
  if (path_in) {
    path = *path_in;
    gather();
  }
}

void Partition::set_start_size(const Value& start_value, const Value& size_value) {
  const auto s = convert_partition_extent(start_value, partition_table_of->sector_size,
                                          partition_table_of->device.size);
  input_start = s.input;
  start = s.bytes;
  const auto z = convert_partition_extent(size_value, partition_table_of->sector_size,
                                          partition_table_of->device.size);
  input_size = z.input;
  size = z.bytes;
}

std::string Partition::str() const {
  return fmt::format("{}(number={}, start={}, size={})", class_name(), number, start, size);
}

MBRPartition::MBRPartition(PartitionTable& table, int number_, const std::string& type_,
                           const Value& start_, const Value& size_,
                           const std::optional<std::string>& path_, bool bootable_)
    : Partition(table, path_), bootable(bootable_) {
  if (number_ < 1 || number_ > 64)
    throw ValueError(fmt::format("Invalid partition number: {}", number_));
  number = number_;
  if (number > 4) partition_log().warning("Logical MBR partitions not spported");  // (sic)
  type = mbr_partition_type(type_);
  set_start_size(start_, size_);
}

std::string MBRPartition::sfdisk_command() const {
  std::string line = "type=" + type;
  if (partition_given(input_start)) line += ",start=" + input_start;
  if (partition_given(input_size)) line += ",size=" + input_size;
  if (bootable) line += ",bootable";
  return line + "\n";
}

void MBRPartition::write_boot_record(const std::optional<std::string>& record_type) {
  std::string output = vemocommon::utils::lower_ascii(
      run_storage_command({"ms-sys", "-f", boot_record_option(record_type), dev()}));
  if (output.find("unable to automaticly select boot record") != std::string::npos) {  // (sic)
    if (output.find("ntfs file system") != std::string::npos)
      output =
          vemocommon::utils::lower_ascii(run_storage_command({"ms-sys", "-f", "--ntfs", dev()}));
    else if (output.find("fat32 file system") != std::string::npos)
      output =
          vemocommon::utils::lower_ascii(run_storage_command({"ms-sys", "-f", "--fat32", dev()}));
  }
  check_boot_record_output(output);
}

GPTPartition::GPTPartition(PartitionTable& table, int number_, const std::string& type_,
                           const Value& start_, const Value& size_,
                           const std::optional<std::string>& path_,
                           const std::optional<std::string>& name_,
                           const std::optional<std::string>& uuid_,
                           const std::optional<std::string>& attrs)
    : Partition(table, path_), name(name_) {
  if (number_ < 1 || number_ > 128)
    throw ValueError(fmt::format("Invalid partition number: {}", number_));
  number = number_;
  if (attrs && !attrs->empty())
    partition_log().warning("GPT attributes not implemented, got: %s", *attrs);
  type = gpt_partition_type(type_);
  set_start_size(start_, size_);
  uuid = uuid_ && !uuid_->empty() ? guid_text(parse_guid(*uuid_)) : guid_text(random_guid());
  if (name && name->find_first_of("\"\r\n") != std::string::npos)
    throw ValueError("Invalid partition name '" + *name + "'");
}

std::string GPTPartition::sfdisk_command() const {
  std::string line = "type=" + type + ",uuid=" + uuid;
  if (name) line += ",name=\"" + *name + "\"";
  if (partition_given(input_start)) line += ",start=" + input_start;
  if (partition_given(input_size)) line += ",size=" + input_size;
  return line + "\n";
}

void GPTPartition::set_uuid(const std::optional<std::string>& uuid_) {
  uuid = uuid_ && !uuid_->empty() ? guid_text(parse_guid(*uuid_)) : guid_text(random_guid());
  partition_log().info("Setting %r uuid to %r", str(), uuid);
  run_storage_command(
      {"sfdisk", "--part-uuid", partition_table_of->device.dev(), std::to_string(number), uuid});
}

void GPTPartition::set_type(const std::string& type_) {
  type = gpt_partition_type(type_);
  partition_log().info("Setting %r type to %r", str(), type);
  run_storage_command(
      {"sfdisk", "--part-type", partition_table_of->device.dev(), std::to_string(number), type});
}

void GPTPartition::set_name(const std::optional<std::string>& name_) {
  name = name_;
  partition_log().info("Setting %r name to %r", str(), name ? Value(*name) : Value());
  run_storage_command({"sfdisk", "--part-label", partition_table_of->device.dev(),
                       std::to_string(number), name.value_or("")});
}

// --- tables --------------------------------------------------------------------------------

PartitionTable::~PartitionTable() = default;

std::string PartitionTable::str() const {
  return fmt::format("{}(partitions={})", class_name(), partitions_.size());
}

namespace {

Map sfdisk_table_map(std::string_view text) {
  const Value parsed = vemocommon::utils::json_decode(text);
  if (!parsed.is_map()) throw ValueError("Unexpected output of sfdisk: no 'partitiontable'");
  const Value& table = partition_field(parsed.as_map(), "partitiontable");
  if (!table.is_map()) throw ValueError("Unexpected output of sfdisk: bad 'partitiontable'");
  return table.as_map();
}

// The fields in the order their faults are reported: the id (checked by `check_id`, which
// knows the label's form), the sector size, then the partitions.
SfdiskTable sfdisk_table_of(const Map& json,
                            const std::function<void(const Value&)>& check_id = {}) {
  SfdiskTable out;
  if (const Value* label = json.find("label")) out.label = label->text();
  out.id = partition_field(json, "id");
  if (check_id) check_id(out.id);
  const Value& sector = partition_field(json, "sectorsize");
  if (!sector.is_int() || sector.as_int() <= 0 || sector.as_int() > 1 << 20)
    throw ValueError("Unexpected output of sfdisk: bad 'sectorsize'");
  out.sector_size = static_cast<uint32_t>(sector.as_int());
  const Value* entries = json.find("partitions");
  if (!entries) return out;
  if (!entries->is_list()) throw ValueError("Unexpected output of sfdisk: bad 'partitions'");
  for (const Value& e : entries->as_list()) {
    if (!e.is_map()) throw ValueError("Unexpected output of sfdisk: bad 'partitions'");
    const Map& entry = e.as_map();
    SfdiskPartition p;
    p.node = partition_field(entry, "node").text();
    const auto number = partition_number_of(p.node);
    if (!number) throw vemocommon::RuntimeError("Failed to get partition number from " + p.node);
    p.number = *number;
    // Counts of sectors from outside: their byte figures must fit the 64 bits they are kept in.
    p.start = partition_sectors(entry, "start");
    p.sectors = partition_sectors(entry, "size");
    if (p.start > UINT64_MAX / out.sector_size)
      throw ValueError("Unexpected output of sfdisk: bad 'start'");
    if (p.sectors > UINT64_MAX / out.sector_size)
      throw ValueError("Unexpected output of sfdisk: bad 'size'");
    p.type = partition_field(entry, "type").text();
    p.bootable = entry.get("bootable", false).truthy();
    if (const Value* v = entry.find("name"); v && !v->is_null()) p.name = v->text();
    if (const Value* v = entry.find("uuid"); v && !v->is_null()) p.uuid = v->text();
    if (const Value* v = entry.find("attrs"); v && !v->is_null()) p.attrs = v->text();
    out.partitions.push_back(std::move(p));
  }
  return out;
}

Map sfdisk_table_of_device(StorageDevice& device) {
  return sfdisk_table_map(run_storage_command({"sfdisk", "-J", device.dev()}));
}

}  // namespace

SfdiskTable parse_sfdisk_table(std::string_view json) {
  return sfdisk_table_of(sfdisk_table_map(json));
}

std::shared_ptr<PartitionTable> PartitionTable::from_device(StorageDevice& device) {
  const Map json = sfdisk_table_of_device(device);
  const std::string label = partition_field(json, "label").text();
  std::shared_ptr<PartitionTable> table;
  if (label == "gpt")
    table = std::make_shared<GPTPartitionTable>(device);
  else if (label == "dos")
    table = std::make_shared<MBRPartitionTable>(device);
  else
    throw vemocommon::NotImplementedError("Partition type " + label + " not supported");
  table->read();
  return table;
}

void PartitionTable::create() {
  partition_log().info("Creating partition table %s on %r", str(), device.dev());
  run_storage_command({"sfdisk", device.dev()},
                      std::string("label: ") + label() + "\nlabel-id: " + str_id() + "\nwrite\n");
}

void PartitionTable::read() {
  const SfdiskTable json =
      sfdisk_table_of(sfdisk_table_of_device(device), [this](const Value& id) { read_id(id); });
  sector_size = json.sector_size;
  partitions_.clear();
  for (const SfdiskPartition& entry : json.partitions) {
    auto partition = partition_from(entry);
    bool replaced = false;
    for (auto& [n, p] : partitions_)
      if (n == entry.number) p = partition, replaced = true;
    if (!replaced) partitions_.emplace_back(entry.number, std::move(partition));
  }
}

void PartitionTable::set_id(const Value& id) {
  if (!id.is_null()) take_id(id);
  run_storage_command({"sfdisk", "--disk-id", device.dev(), str_id()});
}

std::shared_ptr<Partition> PartitionTable::get_partition(int number) const {
  for (const auto& [n, p] : partitions_)
    if (n == number) return p;
  throw ValueError(fmt::format("Partition {} does not exist", number));
}

std::vector<std::shared_ptr<Partition>> PartitionTable::get_partitions() const {
  std::vector<std::shared_ptr<Partition>> out;
  for (const auto& entry : partitions_) out.push_back(entry.second);
  return out;
}

void PartitionTable::delete_partition(int number) {
  const auto partition = get_partition(number);
  partition_log().info("Deleting partition: %s", partition->str());
  run_storage_command({"sfdisk", "--delete", device.dev(), std::to_string(number)});
  read();
}

int PartitionTable::next_number() const {
  return partitions_.empty() ? 1 : partitions_.back().first + 1;
}

std::shared_ptr<Partition> PartitionTable::run_create(std::shared_ptr<Partition> partition) {
  const int number = partition->number;
  partition_log().info("Creating partition: %s", partition->str());
  // sfdisk 2.38 puts a partition asked for by -N alone into the first free entry; a script
  // line that names the partition's node keeps the number asked for. sfdisk reads the number
  // from the node's trailing digits, so a device name ending in a digit takes a "p" first.
  const std::string& dev = device.dev();
  const bool digit_end = !dev.empty() && std::isdigit(static_cast<unsigned char>(dev.back()));
  const std::string node = dev + (digit_end ? "p" : "") + std::to_string(number);
  run_storage_command({"sfdisk", "-N", std::to_string(number), dev},
                      node + " : " + partition->sfdisk_command());
  partition.reset();
  read();
  return get_partition(number);
}

MBRPartitionTable::MBRPartitionTable(StorageDevice& device_, const Value& id_)
    : PartitionTable(device_) {
  take_id(id_);
}

void MBRPartitionTable::take_id(const Value& value) {
  uint64_t v = 0;
  if (value.is_int() && !value.is_bool()) {
    if (value.as_int() < 0 || static_cast<uint64_t>(value.as_int()) > 0xffffffffULL)
      throw ValueError("Invalid disk id '" + value.text() + "'");
    v = static_cast<uint64_t>(value.as_int());
  } else if (value.is_text()) {
    std::string t = vemocommon::utils::lower_ascii(std::string(value.as_text()));
    if (t.rfind("0x", 0) == 0) t = t.substr(2);
    bool ok = !t.empty() && t.size() <= 8;
    for (char c : t) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
    if (!ok) throw ValueError("Invalid disk id '" + std::string(value.as_text()) + "'");
    v = std::stoull(t, nullptr, 16);
  } else if (!value.is_null()) {
    throw ValueError("Invalid disk id '" + value.text() + "'");
  }
  if (v == 0) {
    // Any signature from 0 up to, but not including, 0xffffffff.
    const std::string r = vemocommon::utils::random_bytes(8);
    uint64_t x = 0;
    for (char c : r) x = x << 8 | static_cast<uint8_t>(c);
    v = x % 0xffffffffULL;
  }
  id = static_cast<uint32_t>(v);
}

void MBRPartitionTable::read_id(const Value& value) {
  if (!value.is_text()) throw ValueError("Unexpected output of sfdisk: bad 'id'");
  std::string t = vemocommon::utils::lower_ascii(std::string(value.as_text()));
  if (t.rfind("0x", 0) == 0) t = t.substr(2);
  bool ok = !t.empty() && t.size() <= 8;
  for (char c : t) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
  if (!ok) throw ValueError("Unexpected output of sfdisk: bad 'id'");
  id = static_cast<uint32_t>(std::stoull(t, nullptr, 16));
}

std::string MBRPartitionTable::str_id() const { return fmt::format("0x{:08x}", id); }

std::shared_ptr<Partition> MBRPartitionTable::partition_from(const SfdiskPartition& entry) {
  auto p = std::make_shared<MBRPartition>(*this, entry.number, entry.type, Value(entry.start),
                                          Value(entry.sectors), entry.node, entry.bootable);
  p->size = entry.sectors * sector_size;
  return p;
}

std::shared_ptr<Partition> MBRPartitionTable::create_partition(const std::string& type,
                                                               std::optional<int> number,
                                                               const Value& start,
                                                               const Value& size, bool bootable) {
  auto p = std::make_shared<MBRPartition>(*this, number.value_or(next_number()), type, start, size,
                                          std::nullopt, bootable);
  return run_create(std::move(p));
}

void MBRPartitionTable::write_boot_record(const std::optional<std::string>& record_type) {
  std::string output = vemocommon::utils::lower_ascii(
      run_storage_command({"ms-sys", "-f", boot_record_option(record_type), device.dev()}));
  if (output.find("unable to automaticly select boot record") != std::string::npos)  // (sic)
    output = vemocommon::utils::lower_ascii(
        run_storage_command({"ms-sys", "-f", "--mbr7", device.dev()}));
  check_boot_record_output(output);
}

GPTPartitionTable::GPTPartitionTable(StorageDevice& device_, const Value& id_)
    : PartitionTable(device_) {
  if (id_.is_null())
    id = guid_text(random_guid());
  else
    take_id(id_);
}

void GPTPartitionTable::take_id(const Value& value) {
  if (!value.is_text()) throw ValueError("Invalid disk id '" + value.text() + "'");
  id = guid_text(parse_guid(value.as_text()));
}

void GPTPartitionTable::read_id(const Value& value) {
  if (!value.is_text() || !is_guid(value.as_text()))
    throw ValueError("Unexpected output of sfdisk: bad 'id'");
  id = guid_text(parse_guid(value.as_text()));
}

std::shared_ptr<Partition> GPTPartitionTable::partition_from(const SfdiskPartition& entry) {
  auto p = std::make_shared<GPTPartition>(
      *this, entry.number, vemocommon::utils::lower_ascii(entry.type), Value(entry.start),
      Value(entry.sectors), entry.node, entry.name, entry.uuid, entry.attrs);
  p->size = entry.sectors * sector_size;
  return p;
}

std::shared_ptr<Partition> GPTPartitionTable::create_partition(
    const std::string& type, std::optional<int> number, const Value& start, const Value& size,
    const std::optional<std::string>& name, const std::optional<std::string>& uuid) {
  auto p = std::make_shared<GPTPartition>(*this, number.value_or(next_number()), type, start, size,
                                          std::nullopt, name, uuid);
  return run_create(std::move(p));
}

}  // namespace vemosystem
