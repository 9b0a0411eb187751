// Decoding of the version resource block and the layer's getFileVersionInfo over it.
#include "VEMO/System/Windows/version_info.hpp"

#include <cstdio>

#include "VEMO/System/Windows/windows.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/windows_api.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/utf8.hpp"

namespace VEMO::System::Windows {

namespace {

constexpr std::size_t NODE_HEADER = 6;  // wLength, wValueLength, wType
constexpr std::size_t FIXED_INFO_SIZE = 52;
constexpr uint16_t TEXT_VALUE = 1;

[[noreturn]] void malformed(const std::string& what) {
  throw vemocommon::ValueError("Malformed version resource: " + what);
}

// Offsets are counted from the start of the block, which the system aligns to four bytes.
std::size_t vi_align4(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

uint16_t vi_u16(std::string_view b, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               (static_cast<unsigned char>(b[at + 1]) << 8));
}

uint32_t vi_u32(std::string_view b, std::size_t at) {
  return static_cast<uint32_t>(vi_u16(b, at)) | (static_cast<uint32_t>(vi_u16(b, at + 2)) << 16);
}

// UTF-16LE code units to UTF-8, up to the first terminator. A lone surrogate becomes a
// backslash escape, so one damaged string does not cost the reader every other one.
std::string vi_text(std::string_view units) {
  std::string out;
  for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
    const char32_t unit = vi_u16(units, i);
    if (unit == 0) break;
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < units.size()) {
      const char32_t low = vi_u16(units, i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        vemocommon::utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (unit >= 0xD800 && unit < 0xE000) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
      out += escape;
      continue;
    }
    vemocommon::utf8::append(out, unit);
  }
  return out;
}

struct VersionNode {
  std::string key;
  uint16_t type = 0;
  std::string_view value;  // raw bytes of the value
  std::size_t children = 0, end = 0;
};

// The node at `at`, which must lie wholly before `limit` (its parent's end).
VersionNode read_version_node(std::string_view b, std::size_t at, std::size_t limit) {
  if (limit - at < NODE_HEADER) malformed("node header at " + std::to_string(at) + " is cut off");
  const std::size_t length = vi_u16(b, at);
  const std::size_t value_length = vi_u16(b, at + 2);
  VersionNode node;
  node.type = vi_u16(b, at + 4);
  if (length < NODE_HEADER || length > limit - at)
    malformed("node at " + std::to_string(at) + " claims " + std::to_string(length) +
              " bytes where " + std::to_string(limit - at) + " remain");
  node.end = at + length;
  std::size_t key_end = at + NODE_HEADER;
  while (key_end + 1 < node.end && vi_u16(b, key_end) != 0) key_end += 2;
  if (key_end + 1 >= node.end) malformed("key at " + std::to_string(at) + " has no terminator");
  node.key = vi_text(b.substr(at + NODE_HEADER, key_end - at - NODE_HEADER));
  const std::size_t value_at = std::min(vi_align4(key_end + 2), node.end);
  const std::size_t room = node.end - value_at;
  std::size_t value_bytes = node.type == TEXT_VALUE ? value_length * 2 : value_length;
  if (value_bytes > room) {
    // Some resource compilers count a text value in bytes, not characters: a text never
    // reaches past its node, a binary value that claims to is a lie.
    if (node.type != TEXT_VALUE)
      malformed("value of '" + node.key + "' claims " + std::to_string(value_bytes) +
                " bytes where " + std::to_string(room) + " remain");
    value_bytes = room;
  }
  node.value = b.substr(value_at, value_bytes);
  node.children = std::min(vi_align4(value_at + value_bytes), node.end);
  return node;
}

// Calls `visit` for each child of `parent`. Fewer bytes than a header, or a zero length, are
// the padding some writers leave at the end.
template <typename Visit>
void each_version_child(std::string_view b, const VersionNode& parent, Visit visit) {
  std::size_t at = parent.children;
  while (at < parent.end && parent.end - at >= NODE_HEADER && vi_u16(b, at) != 0) {
    const VersionNode child = read_version_node(b, at, parent.end);
    visit(child);
    at = vi_align4(child.end);
  }
}

std::optional<FixedFileInfo> fixed_info_of(std::string_view value) {
  if (value.size() < FIXED_INFO_SIZE || vi_u32(value, 0) != FIXED_FILE_INFO_SIGNATURE)
    return std::nullopt;
  FixedFileInfo f;
  uint32_t* fields[] = {
      &f.struc_version,      &f.file_version_ms, &f.file_version_ls, &f.product_version_ms,
      &f.product_version_ls, &f.file_flags_mask, &f.file_flags,      &f.file_os,
      &f.file_type,          &f.file_subtype,    &f.file_date_ms,    &f.file_date_ls};
  std::size_t at = 4;
  for (uint32_t* field : fields) {
    *field = vi_u32(value, at);
    at += 4;
  }
  return f;
}

auto& version_log() { return vemocommon::logging::get_logger("vemo.general"); }

bool is_one_of(int code, std::initializer_list<uint32_t> codes) {
  for (const uint32_t c : codes)
    if (static_cast<int>(c) == code) return true;
  return false;
}

}  // namespace

VersionResource parse_version_resource(std::string_view block) {
  if (block.size() < NODE_HEADER) malformed("block of " + std::to_string(block.size()) + " bytes");
  const VersionNode root = read_version_node(block, 0, block.size());
  if (root.key != "VS_VERSION_INFO") malformed("root key '" + root.key + "'");
  VersionResource out;
  out.fixed = fixed_info_of(root.value);
  each_version_child(block, root, [&](const VersionNode& section) {
    if (section.key == "StringFileInfo") {
      each_version_child(block, section, [&](const VersionNode& table) {
        VersionStringTable t{table.key, {}};
        each_version_child(block, table, [&](const VersionNode& entry) {
          t.strings.emplace_back(entry.key, vi_text(entry.value));
        });
        out.string_tables.push_back(std::move(t));
      });
    } else if (section.key == "VarFileInfo") {
      each_version_child(block, section, [&](const VersionNode& var) {
        if (var.key != "Translation") return;
        for (std::size_t i = 0; i + 4 <= var.value.size(); i += 4)
          out.translations.push_back((static_cast<uint32_t>(vi_u16(var.value, i)) << 16) |
                                     vi_u16(var.value, i + 2));
      });
    }
  });
  return out;
}

vemocommon::Value empty_file_version_map() {
  vemocommon::Map m;
  for (const char* key : {"CompanyName", "SpecialBuild", "Comments", "FileDescription",
                          "FileVersion", "InternalName", "LegalCopyright", "LegalTrademarks",
                          "OriginalFilename", "PrivateBuild", "ProductName", "ProductVersion"})
    m.set(key, vemocommon::Value(""));
  return vemocommon::Value(std::move(m));
}

vemocommon::Value getFileVersionInfo(const vemocommon::Value& filename) {
  namespace api = vemocommon::system;
  const std::string name = vemocommon::types::forceFilename(filename);
  vemocommon::Value info = empty_file_version_map();
  std::string block;
  try {
    block = api::windows_api().get_file_version_info(name);
  } catch (const vemocommon::OSError& e) {
    if (is_one_of(e.error_number(), {api::ERROR_BAD_EXE_FORMAT, api::ERROR_BAD_FORMAT})) {
      version_log().warning("File %s is not a valid PE file", name);
      return info;
    }
    if (is_one_of(e.error_number(),
                  {api::ERROR_RESOURCE_DATA_NOT_FOUND, api::ERROR_RESOURCE_TYPE_NOT_FOUND,
                   api::ERROR_RESOURCE_NAME_NOT_FOUND})) {
      version_log().warning("Could not find file version info in file %s", name);
      return info;
    }
    throw;
  }
  VersionResource resource;
  try {
    resource = parse_version_resource(block);
  } catch (const vemocommon::ValueError& e) {
    // A damaged resource gives no values at all rather than some of them, read from bytes
    // that are known to lie.
    version_log().warning("Could not read file version info in file %s: %s", name, e.what());
    return info;
  }
  vemocommon::Map& map = info.as_map_mut();
  for (const auto& table : resource.string_tables)
    for (const auto& [key, value] : table.strings) map.set(key, vemocommon::Value(value));
  version_log().debug("File version info for '%s': %s", name, info);
  return info;
}

}  // namespace VEMO::System::Windows
