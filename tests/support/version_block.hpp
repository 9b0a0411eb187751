// Builds version resource blocks for tests, node by node, with each length and value length
// open to a lie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vemotest {

struct VersionNodeSpec {
  std::string key;
  uint16_t type = 0;  // 1: text value
  std::string value;  // raw value bytes
  std::vector<VersionNodeSpec> children;
  std::optional<uint16_t> length, value_length;  // written instead of the true ones
};

inline std::string version_utf16(const std::string& ascii, bool terminated = true) {
  std::string out;
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  if (terminated) out.append(2, '\0');
  return out;
}

inline void version_put16(std::string& b, std::size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

inline void version_pad(std::string& b) {
  while (b.size() % 4) b += '\0';
}

// Appends the node to `b`, whose size is the node's offset from the block start.
inline void append_version_node(std::string& b, const VersionNodeSpec& n) {
  const std::size_t at = b.size();
  b.append(6, '\0');
  b += version_utf16(n.key);
  version_pad(b);
  b += n.value;
  for (const auto& child : n.children) {
    version_pad(b);
    append_version_node(b, child);
  }
  const std::size_t true_value_length = n.type == 1 ? n.value.size() / 2 : n.value.size();
  version_put16(b, at, n.length.value_or(static_cast<uint16_t>(b.size() - at)));
  version_put16(b, at + 2, n.value_length.value_or(static_cast<uint16_t>(true_value_length)));
  version_put16(b, at + 4, n.type);
}

inline std::string version_block(const VersionNodeSpec& root) {
  std::string b;
  append_version_node(b, root);
  return b;
}

inline VersionNodeSpec version_string(const std::string& key, const std::string& text) {
  return {key, 1, version_utf16(text), {}, {}, {}};
}

// VS_FIXEDFILEINFO with the given signature and file version words.
inline std::string version_fixed(uint32_t signature, uint32_t version_ms, uint32_t version_ls) {
  std::string f(52, '\0');
  auto put32 = [&](std::size_t at, uint32_t v) {
    version_put16(f, at, static_cast<uint16_t>(v & 0xFFFF));
    version_put16(f, at + 2, static_cast<uint16_t>(v >> 16));
  };
  put32(0, signature);
  put32(4, 0x00010000);
  put32(8, version_ms);
  put32(12, version_ls);
  return f;
}

inline VersionNodeSpec version_root(std::string fixed, std::vector<VersionNodeSpec> tables,
                                    std::vector<uint32_t> translations = {}) {
  VersionNodeSpec root{"VS_VERSION_INFO", 0, std::move(fixed), {}, {}, {}};
  root.children.push_back({"StringFileInfo", 1, "", std::move(tables), {}, {}});
  if (!translations.empty()) {
    std::string words;
    for (const uint32_t t : translations)
      for (const uint16_t w : {static_cast<uint16_t>(t >> 16), static_cast<uint16_t>(t & 0xFFFF)}) {
        words += static_cast<char>(w & 0xFF);
        words += static_cast<char>(w >> 8);
      }
    root.children.push_back(
        {"VarFileInfo", 1, "", {VersionNodeSpec{"Translation", 0, words, {}, {}, {}}}, {}, {}});
  }
  return root;
}

inline VersionNodeSpec version_table(const std::string& key, std::vector<VersionNodeSpec> strings) {
  return {key, 1, "", std::move(strings), {}, {}};
}

}  // namespace vemotest
