// The version resource of a Windows program image, decoded from the raw block the system hands
// over. The block is outside input (any file's resource section), so every length in it is
// checked against the bytes that hold it before it is used; the decoder is plain C++ and runs on
// every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::System::Windows {

// The fixed part of the resource (VS_FIXEDFILEINFO), kept only when its signature is right.
struct FixedFileInfo {
  uint32_t struc_version = 0;
  uint32_t file_version_ms = 0, file_version_ls = 0;
  uint32_t product_version_ms = 0, product_version_ls = 0;
  uint32_t file_flags_mask = 0, file_flags = 0, file_os = 0, file_type = 0, file_subtype = 0;
  uint32_t file_date_ms = 0, file_date_ls = 0;
  bool operator==(const FixedFileInfo&) const = default;
};
inline constexpr uint32_t FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD;

// One string table: its key (language and code page as eight hex digits) and its strings in
// the order of the block.
struct VersionStringTable {
  std::string key;
  std::vector<std::pair<std::string, std::string>> strings;
};

struct VersionResource {
  std::optional<FixedFileInfo> fixed;
  std::vector<VersionStringTable> string_tables;
  // The Translation entries: language in the high word, code page in the low word.
  std::vector<uint32_t> translations;
};

// Decodes a VS_VERSIONINFO block. Texts are UTF-16 turned into UTF-8; a lone surrogate is
// written as a backslash escape (\udxxx) rather than failing the whole resource. A node that
// claims more bytes than its parent holds, a key without its terminator, a binary value longer
// than its node or a root that is not VS_VERSION_INFO raise ValueError. Bytes after the root
// node (the system's buffer is larger than the resource) are ignored.
VersionResource parse_version_resource(std::string_view block);

// The twelve keys every file version map starts with, each mapped to the empty text.
vemocommon::Value empty_file_version_map();

}  // namespace VEMO::System::Windows
