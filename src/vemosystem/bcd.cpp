#include "vemosystem/bcd.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <unordered_set>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/compression.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/utils/base64.hpp"
#include "vemosystem/guid.hpp"

namespace vemosystem {

using vemocommon::Bytes;

namespace {

constexpr uint32_t BCD_ELEM_DEVICE = 0x11000001;
constexpr uint32_t BCD_ELEM_OSDEVICE = 0x21000001;

std::string bcd_element_key(uint32_t id) { return fmt::format("{:x}", id); }

uint32_t bcd_u32(std::string_view d, std::size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(d[off + i]);
  return v;
}
uint64_t bcd_u64(std::string_view d, std::size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(d[off + i]);
  return v;
}
void bcd_put_le(std::string& d, std::size_t off, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) d[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string bcd_name_of(const std::map<int, std::string>& table, int key) {
  auto it = table.find(key);
  return it == table.end() ? "unknown" : it->second;
}

// The 68 bytes that replace the first 16 of a plain device when it gets an options identifier
// or a ramdisk path.
std::string bcd_ramdisk_header() {
  std::string h(68, '\0');
  for (int i = 0; i < 16; ++i) h[i] = 0x01;
  bcd_put_le(h, 16, 0, 4);
  bcd_put_le(h, 20, 1, 4);
  bcd_put_le(h, 24, 160, 4);
  bcd_put_le(h, 28, 0, 4);
  bcd_put_le(h, 32, 3, 4);
  bcd_put_le(h, 52, 0, 4);
  bcd_put_le(h, 56, 1, 4);
  bcd_put_le(h, 60, 120, 4);
  bcd_put_le(h, 64, 5, 4);
  return h;
}

std::string bcd_value_text(const Value& v) {
  if (v.is_null()) return "";
  if (v.is_bool()) return v.as_bool() ? "yes" : "no";
  if (v.is_map()) return BCD::device_text(v.as_map());
  if (v.is_text()) return std::string(v.as_text());
  return v.text();
}

}  // namespace

std::string bcd_template_bytes() {
  return vemocommon::system::decompress_data(vemocommon::utils::base64_decode(BCD_TEMPLATE),
                                             "gzip");
}

BCD::BCD(std::string filename, bool create_from_template) : filename_(std::move(filename)) {
  if (create_from_template) write_template();
  std::error_code ec;
  if (!std::filesystem::exists(filename_, ec))
    throw vemocommon::FileNotFoundError("BCD not found: " + filename_, ENOENT);
  hive_ = std::make_unique<Hive>(filename_, true);
}

BCD::~BCD() = default;

void BCD::write_template() {
  const std::string bytes = bcd_template_bytes();
  std::ofstream out(filename_, std::ios::binary | std::ios::trunc);
  if (!out) vemocommon::OSError::raise_from_errno(errno ? errno : EIO, filename_);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) vemocommon::OSError::raise_from_errno(errno ? errno : EIO, filename_);
}

BCD::Node BCD::get_node_by_path(const std::optional<std::string>& path) const {
  Node node = hive_->root();
  if (!path || path->empty()) return node;
  std::size_t start = 0;
  const std::string& p = *path;
  while (start <= p.size()) {
    std::size_t end = p.find('\\', start);
    if (end == std::string::npos) end = p.size();
    const std::string part = p.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    auto child = hive_->child(node, part);
    if (!child) throw vemocommon::ValueError("Node not found: " + part);
    node = *child;
  }
  return node;
}

Value BCD::get_value(ValueHandle value) const {
  switch (hive_->value_type(value)) {
    case Hive::REG_SZ:
      return hive_->value_string(value);
    case Hive::REG_DWORD:
      return static_cast<int64_t>(static_cast<uint32_t>(hive_->value_dword(value)));
    default:
      return Bytes(hive_->value_data(value));
  }
}

std::string BCD::format_value(ValueHandle value, bool with_key) const {
  const uint32_t type = hive_->value_type(value);
  std::string text;
  if (type == Hive::REG_SZ) {
    text = "\"" + hive_->value_string(value) + "\"";
  } else if (type == Hive::REG_BINARY || type == Hive::REG_MULTI_SZ) {
    text = fmt::format("hex({}):", type);
    const std::string data = hive_->value_data(value);
    for (std::size_t i = 0; i < data.size(); ++i)
      text += fmt::format("{}{:02x}", i ? "," : "", static_cast<uint8_t>(data[i]));
  } else if (type == Hive::REG_DWORD) {
    const auto v = static_cast<uint32_t>(hive_->value_dword(value));
    text = fmt::format("dword:0x{:08x} ({})", v, v);
  } else {
    text = fmt::format("{}:{}", type, get_value(value).display());
  }
  if (!with_key) return text;
  return "\"" + hive_->value_name(value) + "\"=" + text;
}

void BCD::print_node(Node node, const std::string& display_path, std::ostream& out) const {
  // A damaged hive can list a key below itself (or one key under two parents): each key is
  // printed once, and one met again ends the dump with an error instead of printing without
  // end. Depth first with a stack of our own, so a deep chain cannot exhaust the call stack.
  std::unordered_set<Node> printed;
  std::vector<std::pair<Node, std::string>> pending{{node, display_path}};
  while (!pending.empty()) {
    auto [key, path] = std::move(pending.back());
    pending.pop_back();
    if (!printed.insert(key).second)
      throw vemocommon::RuntimeError("Hive key '" + path +
                                     "' is reached twice (a cycle or a shared subkey)");
    out << "[" << path << "]\n";
    for (ValueHandle v : hive_->values(key)) out << format_value(v) << "\n";
    out << "\n";
    const std::string prefix = path == "\\" ? "" : path;
    const auto children = hive_->children(key);
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      pending.emplace_back(*it, prefix + "\\" + hive_->node_name(*it));
  }
}

void BCD::print_tree(const std::optional<std::string>& path, std::ostream& out) const {
  const Node node = get_node_by_path(path);
  std::string display = "\\";
  if (node != hive_->root()) {
    display = *path;
    if (display.empty() || display.front() != '\\') display = "\\" + display;
  }
  print_node(node, display, out);
}

void BCD::print_tree(const std::optional<std::string>& path) const { print_tree(path, std::cout); }

Map BCD::decode_object_type(uint32_t object_type) {
  Map out;
  const int type = static_cast<int>(object_type >> 28 & 0xf);
  out.set("object_type_raw", type);
  out.set("object_type", bcd_name_of(OBJECT_TYPES, type));
  if (type == 1) {
    const int image = static_cast<int>(object_type >> 20 & 0xf);
    const int app = static_cast<int>(object_type & 0xfffff);
    out.set("image_type_raw", image);
    out.set("image_type", bcd_name_of(IMAGE_TYPES, image));
    out.set("application_type_raw", app);
    out.set("application_type", bcd_name_of(APPLICATION_TYPES, app));
  } else if (type == 2) {
    const int inherit = static_cast<int>(object_type >> 20 & 0xf);
    out.set("inherit_type_raw", inherit);
    out.set("inherit_type", bcd_name_of(INHERIT_TYPES, inherit));
  }
  return out;
}

std::size_t BCD::get_device_info_offset(std::string_view data) {
  if (data.size() < 16)
    throw vemocommon::ValueError(fmt::format("Device data of {} bytes is too short", data.size()));
  for (std::size_t i = 0; i < 16; ++i)
    if (data[i] != 0) return 52;
  return 0;
}

Map BCD::decode_device_data(std::string_view data) {
  const std::size_t b = get_device_info_offset(data);
  if (data.size() < b + 17)
    throw vemocommon::ValueError(fmt::format("Device data of {} bytes is too short", data.size()));
  Map out;
  out.set("options_id", guid_text(guid_from_mixed_endian(data.substr(0, 16))));
  const int type = static_cast<uint8_t>(data[b + 16]);
  out.set("device_type_raw", type);
  out.set("device_type", bcd_name_of(DEVICE_TYPES, type));
  std::string path;
  if (data.size() > b + 88) {
    path = vemocommon::codecs::utf16le_decode(
        data.substr(b + 88, (data.size() - b - 88) & ~std::size_t{1}));
    while (!path.empty() && path.back() == '\0') path.pop_back();
  }
  out.set("ramdisk_path", path);
  if (type == 6) {
    if (data.size() < b + 72)
      throw vemocommon::ValueError(
          fmt::format("Device data of {} bytes is too short", data.size()));
    bool mbr = true;
    for (std::size_t i = b + 60; i < b + 72; ++i) mbr = mbr && data[i] == 0;
    if (mbr) {
      out.set("disk_id", static_cast<int64_t>(bcd_u32(data, b + 56)));
      out.set("partition_offset", Value(bcd_u64(data, b + 32)));
    } else {
      out.set("disk_id", guid_text(guid_from_mixed_endian(data.substr(b + 56, 16))));
      out.set("partition_id", guid_text(guid_from_mixed_endian(data.substr(b + 32, 16))));
    }
  }
  return out;
}

std::string BCD::device_text(const Map& device) {
  const std::string type = device.get("device_type", "").text();
  std::string text;
  if (type == "boot") {
    text = "boot";
  } else if (type == "partition") {
    const Value disk = device.get("disk_id", nullptr);
    text = disk.is_int() ? fmt::format("0x{:08x}", disk.as_uint()) : disk.text();
    text += ":";
    if (const Value* p = device.find("partition_id"))
      text += p->text();
    else if (const Value* o = device.find("partition_offset"))
      text += o->text();
    else
      text += "?";
  } else {
    text = "Unsupported device type: " + device.get("device_type_raw", nullptr).text() + "/" + type;
  }
  const std::string ramdisk = device.get("ramdisk_path", "").text();
  if (!ramdisk.empty())
    text = "ramdisk=[" + text + "]\\" + ramdisk + ",{" + device.get("options_id", "").text() + "}";
  return text;
}

BCD::Node BCD::objects_node() const { return get_node_by_path("\\Objects"); }

std::string BCD::get_default_boot_entry_guid() const {
  const Node node = get_node_by_path(DEFAULT_ENTRY_PATH);
  const auto values = hive_->values(node);
  if (values.empty()) throw vemocommon::ValueError("Default boot entry element holds no value");
  return hive_->value_string(values.front());
}

std::optional<BCD::Node> BCD::element_key(Node object, uint32_t id) const {
  auto elements = hive_->child(object, "Elements");
  if (!elements) return std::nullopt;
  return hive_->child(*elements, bcd_element_key(id));
}

std::vector<BCD::Node> BCD::get_application_object_node_ids(
    const std::optional<std::vector<std::string>>& entry_filter) const {
  const std::string default_guid = get_default_boot_entry_guid();
  const bool filtered = entry_filter && !entry_filter->empty();
  auto in_filter = [&](const std::string& text) {
    for (const auto& f : *entry_filter)
      if (f == text) return true;
    return false;
  };
  std::vector<Node> out;
  for (Node object : hive_->children(objects_node())) {
    auto description = hive_->child(object, "Description");
    if (!description) continue;
    const auto values = hive_->values(*description);
    if (values.empty()) continue;
    const auto type = static_cast<uint32_t>(hive_->value_dword(values.front()));
    if ((type >> 28) != 1) continue;
    if (!filtered) {
      out.push_back(object);
      continue;
    }
    const std::string name = hive_->node_name(object);
    bool selected = in_filter(name);
    if (!selected && name.size() >= 2) {
      const BcdObjectInfo* info = find_bcd_object(name.substr(1, name.size() - 2));
      selected = info && info->friendly_name && in_filter(info->friendly_name);
    }
    if (!selected) {
      if (auto key = element_key(object, 0x12000004)) {
        const auto v = hive_->values(*key);
        selected = !v.empty() && hive_->value_type(v.front()) == Hive::REG_SZ &&
                   in_filter(hive_->value_string(v.front()));
      }
    }
    if (!selected) selected = name == default_guid && in_filter("{default}");
    if (selected) out.push_back(object);
  }
  return out;
}

List BCD::get_boot_entries() const {
  static const uint32_t listed[] = {0x11000001, 0x12000002, 0x12000004, 0x12000005, 0x16000049,
                                    0x21000001, 0x22000002, 0x26000090, 0x260000a0};
  const std::string default_guid = get_default_boot_entry_guid();
  List out;
  for (Node object : get_application_object_node_ids()) {
    Map entry;
    const std::string name = hive_->node_name(object);
    entry.set("identifier", name);
    const BcdObjectInfo* info =
        name.size() >= 2 ? find_bcd_object(name.substr(1, name.size() - 2)) : nullptr;
    entry.set("friendly_name", info && info->friendly_name ? Value(info->friendly_name) : Value());
    entry.set("default", name == default_guid);
    for (uint32_t id : listed) {
      auto key = element_key(object, id);
      if (!key) continue;
      const auto values = hive_->values(*key);
      if (values.empty()) continue;
      const char* friendly = "";
      for (const auto& e : OSLOADER_ELEMENTS)
        if (e.id == id) friendly = e.friendly_name;
      if (id == BCD_ELEM_DEVICE || id == BCD_ELEM_OSDEVICE) {
        if (hive_->value_type(values.front()) != Hive::REG_BINARY)
          throw vemocommon::ValueError(
              fmt::format("Device element {} of {} is not binary data", bcd_element_key(id), name));
        entry.set(friendly, decode_device_data(hive_->value_data(values.front())));
      } else if (id == 0x16000049 || id == 0x26000090) {
        entry.set(friendly, hive_->value_data(values.front()) == std::string(1, '\x01'));
      } else {
        entry.set(friendly, get_value(values.front()));
      }
    }
    out.emplace_back(std::move(entry));
  }
  return out;
}

Map BCD::get_boot_entry_by_id(const std::string& identifier) const {
  for (const Value& e : get_boot_entries())
    if (e.as_map().at("identifier").as_text() == identifier) return e.as_map();
  throw vemocommon::KeyError("Entry with identifier '" + identifier + "' not found");
}

void BCD::print_boot_entries(std::ostream& out) const {
  static const char* attributes[] = {"friendly_name", "default", "description", "locale",
                                     "device",        "path",    "osdevice",    "systemroot",
                                     "testsigning",   "bootlog"};
  for (const Value& e : get_boot_entries()) {
    const Map& entry = e.as_map();
    out << entry.at("identifier").as_text() << "\n";
    for (const char* attribute : attributes)
      if (const Value* v = entry.find(attribute))
        out << attribute << ": " << bcd_value_text(*v) << "\n";
    out << "\n";
  }
}

void BCD::print_boot_entries() const { print_boot_entries(std::cout); }

std::vector<BCD::Node> BCD::select(const std::optional<std::string>& entry) const {
  if (entry && !entry->empty()) return get_application_object_node_ids(std::vector{*entry});
  return get_application_object_node_ids();
}

namespace {

struct BcdPendingWrite {
  BCD::Node object;
  uint32_t id;
  Hive::RawValue value;
};

}  // namespace

void BCD::update_boot_entry(const BootEntryChanges& changes) {
  const auto objects = select(changes.entry);
  std::vector<std::pair<uint32_t, Hive::RawValue>> elements;
  auto text = [&](uint32_t id, const std::optional<std::string>& v) {
    if (v)
      elements.push_back({id, {"Element", Hive::REG_SZ, vemocommon::codecs::utf16le_encode(*v)}});
  };
  auto flag = [&](uint32_t id, const std::optional<bool>& v) {
    if (v)
      elements.push_back({id, {"Element", Hive::REG_BINARY, std::string(1, *v ? '\x01' : '\0')}});
  };
  text(0x12000002, changes.path);
  text(0x12000004, changes.description);
  text(0x12000005, changes.locale);
  text(0x22000002, changes.system_root);
  flag(0x16000049, changes.testsigning);
  flag(0x26000090, changes.bootlog);
  for (Node object : objects) {
    for (const auto& [id, value] : elements) {
      auto elements_key = hive_->child(object, "Elements");
      if (!elements_key) elements_key = hive_->add_child(object, "Elements");
      auto key = hive_->child(*elements_key, bcd_element_key(id));
      if (!key) key = hive_->add_child(*elements_key, bcd_element_key(id));
      hive_->set_value(*key, value);
    }
  }
  hive_->commit();
}

void BCD::delete_boot_entry(const std::optional<std::string>& entry) {
  for (Node object : select(entry)) hive_->delete_child(object);
  hive_->commit();
}

void BCD::update_device_info(const DeviceChanges& changes) {
  // Every argument is checked before any element is touched.
  std::optional<std::string> options_id, partition_id, disk_guid;
  std::optional<uint32_t> disk_signature;
  std::optional<uint8_t> device_type;
  if (changes.options_id) options_id = guid_to_mixed_endian(parse_guid(*changes.options_id));
  if (changes.partition_id) partition_id = guid_to_mixed_endian(parse_guid(*changes.partition_id));
  if (changes.disk_id) {
    if (const auto* n = std::get_if<int64_t>(&*changes.disk_id)) {
      if (*n < 0 || *n > 0xffffffffLL)
        throw vemocommon::ValueError(fmt::format("Invalid disk signature {}", *n));
      disk_signature = static_cast<uint32_t>(*n);
    } else {
      disk_guid = guid_to_mixed_endian(parse_guid(std::get<std::string>(*changes.disk_id)));
    }
  }
  if (changes.device_type) {
    std::optional<int> number;
    std::string shown;
    if (const auto* n = std::get_if<int64_t>(&*changes.device_type)) {
      shown = std::to_string(*n);
      if (*n >= 0 && *n <= 255 && DEVICE_TYPES.count(static_cast<int>(*n)))
        number = static_cast<int>(*n);
    } else {
      shown = std::get<std::string>(*changes.device_type);
      for (const auto& [k, name] : DEVICE_TYPES)
        if (name == shown) number = k;
    }
    if (!number) throw vemocommon::ValueError("Invalid device type '" + shown + "'");
    device_type = static_cast<uint8_t>(*number);
  }
  std::optional<std::string> ramdisk;
  if (changes.ramdisk_path)
    ramdisk = vemocommon::codecs::utf16le_encode(*changes.ramdisk_path) + std::string(2, '\0');

  std::vector<BcdPendingWrite> writes;
  std::vector<Node> objects =
      get_application_object_node_ids(changes.entries ? changes.entries : std::nullopt);
  for (Node object : objects) {
    for (uint32_t id : {BCD_ELEM_DEVICE, BCD_ELEM_OSDEVICE}) {
      auto key = element_key(object, id);
      if (!key) continue;
      const auto values = hive_->values(*key);
      if (values.empty()) continue;
      Hive::RawValue value{hive_->value_name(values.front()), hive_->value_type(values.front()),
                           hive_->value_data(values.front())};
      std::string& d = value.data;
      const std::string where =
          fmt::format("Device element {} of {}", bcd_element_key(id), hive_->node_name(object));
      if (d.size() < 16)
        throw vemocommon::ValueError(fmt::format("{} is too short ({} bytes)", where, d.size()));
      std::size_t b = get_device_info_offset(d);
      if ((options_id || ramdisk) && b == 0) {
        d = bcd_ramdisk_header() + d.substr(16);
        b = 52;
      }
      std::size_t needed = 0;
      if (options_id && b) needed = std::max<std::size_t>(needed, 16);
      if (device_type) needed = std::max(needed, b + 17);
      if (partition_id || changes.partition_offset) needed = std::max(needed, b + 48);
      if (changes.disk_id) needed = std::max(needed, b + 72);
      if (ramdisk && b) needed = std::max(needed, b + 88);
      if (d.size() < needed)
        throw vemocommon::ValueError(fmt::format("{} is too short ({} bytes)", where, d.size()));
      if (options_id && b) d.replace(0, 16, *options_id);
      if (device_type) d[b + 16] = static_cast<char>(*device_type);
      if (partition_id) {
        d.replace(b + 32, 16, *partition_id);
      } else if (changes.partition_offset) {
        bcd_put_le(d, b + 32, *changes.partition_offset, 8);
        bcd_put_le(d, b + 40, 0, 8);
      }
      if (disk_signature) {
        d[b + 52] = 0x01;
        bcd_put_le(d, b + 56, *disk_signature, 4);
        d.replace(b + 60, 12, std::string(12, '\0'));
      } else if (disk_guid) {
        d[b + 52] = 0x00;
        d.replace(b + 56, 16, *disk_guid);
      }
      if (ramdisk && b) d = d.substr(0, b + 88) + *ramdisk;
      writes.push_back({*key, id, std::move(value)});
    }
  }
  for (const auto& w : writes) hive_->set_value(w.object, w.value);
  hive_->commit();
}

}  // namespace vemosystem
