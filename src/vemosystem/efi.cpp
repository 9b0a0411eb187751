#include "vemosystem/efi.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/utils/unique_fd.hpp"
#include "vemosystem/guid.hpp"

namespace vemosystem {

namespace {

vemocommon::logging::VEMOLogger& efi_log() {
  return vemocommon::logging::get_logger("vemosystem.efi");
}

void efi_check_store(const std::string& store) {
  struct stat st {};
  if (::stat(store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw vemocommon::FileNotFoundError("EFI variables filesystem not found at " + store, ENOENT);
}

std::string efi_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) vemocommon::OSError::raise_from_errno(errno ? errno : EIO, path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The variable's attributes and data in a single write, as efivarfs needs them.
void efi_write_file(const std::string& path, const std::string& content) {
  vemocommon::utils::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, path);
  const ssize_t n = ::write(fd.get(), content.data(), content.size());
  if (n < 0) vemocommon::OSError::raise_from_errno(errno, path);
  if (static_cast<std::size_t>(n) != content.size())
    vemocommon::OSError::raise_from_errno(EIO, path);
}

uint32_t efi_u32(std::string_view d, std::size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(d[off + i]);
  return v;
}
uint16_t efi_u16(std::string_view d, std::size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(d[off]) | static_cast<uint8_t>(d[off + 1])
                                                                  << 8);
}
std::string efi_le16(unsigned v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
}

// UTF-16 text from `pos` up to a two-byte zero (consumed) or the end of `data`.
std::string efi_read_text(std::string_view data, std::size_t& pos) {
  std::size_t end = pos;
  while (end + 1 < data.size() && !(data[end] == 0 && data[end + 1] == 0)) end += 2;
  if (end + 1 < data.size()) {
    const std::string text = vemocommon::codecs::utf16_decode_bom(data.substr(pos, end - pos));
    pos = end + 2;
    return text;
  }
  // No terminator: the text runs to the end (an odd byte left over is no UTF-16).
  const std::string text = vemocommon::codecs::utf16_decode_bom(data.substr(pos));
  pos = data.size();
  return text;
}

constexpr uint8_t EFI_MEDIA = 4;
constexpr uint8_t EFI_MEDIA_HARD_DRIVE = 1;
constexpr uint8_t EFI_MEDIA_FILE_PATH = 4;
// Type and sub-type bytes, the length of the node (header included), then the node's own data.
constexpr std::size_t EFI_NODE_HEADER = 4;
// Hard-drive node: partition number (4), start (8) and size (8), then the 16-byte signature.
constexpr std::size_t EFI_HARD_DRIVE_SIGNATURE = 24;

// The device path list walked node by node, each by its own length, whatever the nodes are
// (PCI, MAC, IPv4, BBS, firmware files ...). A hard-drive node gives its partition's GUID and,
// when a file-path node follows it, that path as the loader; that file-path node belongs to
// the hard-drive record. Nothing else is read into a loader or a partition.
std::vector<EFIFilePath> efi_read_path_list(std::string_view list) {
  std::vector<EFIFilePath> out;
  std::size_t p = 0;
  // One node at p: its whole bytes, checked to lie in the list.
  auto node_at = [&](std::size_t at) {
    if (at + EFI_NODE_HEADER > list.size())
      throw vemocommon::ValueError("EFI device path list cut short in a node header");
    const uint16_t length = efi_u16(list, at + 2);
    if (length < EFI_NODE_HEADER)
      throw vemocommon::ValueError("EFI device path node of length " + std::to_string(length));
    if (at + length > list.size())
      throw vemocommon::ValueError("EFI device path list cut short in a node");
    return list.substr(at, length);
  };
  while (p < list.size()) {
    const std::string_view node = node_at(p);
    p += node.size();
    EFIFilePath record;
    record.type = static_cast<uint8_t>(node[0]);
    record.sub_type = static_cast<uint8_t>(node[1]);
    if (node.size() >= 8) {
      record.device_type = efi_u16(node, 4);
      record.status_flag = efi_u16(node, 6);
    }
    if (record.type == EFI_MEDIA && record.sub_type == EFI_MEDIA_HARD_DRIVE) {
      if (node.size() < EFI_HARD_DRIVE_SIGNATURE + 16)
        throw vemocommon::ValueError("EFI hard drive node too short for a partition GUID");
      record.part_id = guid_text(guid_from_mixed_endian(node.substr(EFI_HARD_DRIVE_SIGNATURE, 16)));
      if (p + 2 <= list.size() && static_cast<uint8_t>(list[p]) == EFI_MEDIA &&
          static_cast<uint8_t>(list[p + 1]) == EFI_MEDIA_FILE_PATH) {
        const std::string_view file = node_at(p);
        p += file.size();
        std::size_t text_pos = 0;
        record.loader = efi_read_text(file.substr(EFI_NODE_HEADER), text_pos);
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

bool efi_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `n` hexadecimal digits at `at`.
bool efi_hex_run(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!efi_hex_digit(s[at + i])) return false;
  return true;
}

struct EfiVarName {
  int number = -1;
  std::string guid;
};

// The start of a variable file name: the prefix (letters in either case), for a boot option
// four hexadecimal digits and "-", then a GUID in its 8-4-4-4-12 form; the rest is not looked at.
std::optional<EfiVarName> efi_match_name(std::string_view name, std::string_view prefix,
                                         bool numbered) {
  if (name.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return std::nullopt;
  EfiVarName out;
  std::size_t at = prefix.size();
  if (numbered) {
    if (!efi_hex_run(name, at, 4) || at + 4 >= name.size() || name[at + 4] != '-')
      return std::nullopt;
    out.number = std::stoi(std::string(name.substr(at, 4)), nullptr, 16);
    at += 5;
  }
  const std::size_t start = at;
  for (std::size_t group : {8, 4, 4, 4, 12}) {
    if (at != start) {
      if (at >= name.size() || name[at] != '-') return std::nullopt;
      ++at;
    }
    if (!efi_hex_run(name, at, group)) return std::nullopt;
    at += group;
  }
  out.guid = std::string(name.substr(start, at - start));
  return out;
}

std::optional<EfiVarName> efi_match_variable(EFIBootManager::Variable kind, std::string_view name) {
  switch (kind) {
    case EFIBootManager::Variable::BOOT:
      return efi_match_name(name, "Boot", true);
    case EFIBootManager::Variable::BOOT_ORDER:
      return efi_match_name(name, "BootOrder-", false);
    case EFIBootManager::Variable::BOOT_CURRENT:
      return efi_match_name(name, "BootCurrent-", false);
    case EFIBootManager::Variable::BOOT_NEXT:
      return efi_match_name(name, "BootNext-", false);
  }
  return std::nullopt;
}

}  // namespace

std::string EFIBootEntry::str() const {
  return "<EFIBootEntry bootnum=" + std::to_string(bootnum) + " label='" + label + "'>";
}

EFIBootEntry EFIBootEntry::from_file(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const auto matched = efi_match_variable(EFIBootManager::Variable::BOOT, name);
  if (!matched) throw vemocommon::ValueError("Invalid filename: '" + path + "'");
  EFIBootEntry entry;
  entry.bootnum = matched->number;
  entry.guid = matched->guid;
  const std::string data = efi_read_file(path);
  if (data.size() < 10) throw vemocommon::ValueError("EFI load option too short in '" + path + "'");
  entry.attributes = efi_u32(data, 4);
  const uint16_t list_length = efi_u16(data, 8);
  std::size_t pos = 10;
  entry.label = efi_read_text(data, pos);
  if (pos + list_length > data.size())
    throw vemocommon::ValueError("EFI device path list cut short in '" + path + "'");
  entry.file_path_list = efi_read_path_list(std::string_view(data).substr(pos, list_length));
  entry.optional_data = data.substr(pos + list_length);
  return entry;
}

void cleanup_efi_nvram(const std::string& store) {
  efi_check_store(store);
  for (const auto& e : std::filesystem::directory_iterator(store)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("dump-", 0) != 0) continue;
    efi_log().info("Removing EFI variable: %s", e.path().string());
    std::filesystem::remove(e.path());
  }
}

EFINVRAMStats get_efi_nvram_stats(const std::string& store) {
  efi_check_store(store);
  struct statvfs st {};
  if (::statvfs(store.c_str(), &st) != 0) vemocommon::OSError::raise_from_errno(errno, store);
  EFINVRAMStats s;
  s.block_size = st.f_bsize;
  s.blocks_total = st.f_blocks;
  s.blocks_free = st.f_bfree;
  s.blocks_available = st.f_bavail;
  return s;
}

EFIBootManager::EFIBootManager(std::string store) : store_(std::move(store)) {
  efi_check_store(store_);
  for (const Variable kind : {Variable::BOOT_CURRENT, Variable::BOOT_ORDER}) {
    const auto files = variable_files(kind);
    if (files.empty()) continue;
    guid_ =
        efi_match_variable(kind, std::filesystem::path(files.front()).filename().string())->guid;
    return;
  }
  throw vemocommon::RuntimeError("Failed to get BootCurrent and BootOrder var");
}

std::vector<std::string> EFIBootManager::variable_files(Variable kind) const {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(store_.c_str()), ::closedir);
  if (!dir) vemocommon::OSError::raise_from_errno(errno, store_);
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    const std::string full = store_ + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto matched = efi_match_variable(kind, name);
    if (!matched) continue;
    if (!guid_.empty() && matched->guid != guid_) continue;
    out.push_back(full);
  }
  return out;
}

std::vector<EFIBootEntry> EFIBootManager::get_boot_entries() const {
  std::vector<EFIBootEntry> out;
  for (const auto& f : variable_files(Variable::BOOT)) out.push_back(EFIBootEntry::from_file(f));
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.bootnum < b.bootnum; });
  return out;
}

std::vector<int> EFIBootManager::get_boot_order() const {
  const auto files = variable_files(Variable::BOOT_ORDER);
  if (files.empty()) return {};
  const std::string data = efi_read_file(files.front());
  if (data.size() < 4 || data.size() % 2)
    throw vemocommon::ValueError("Invalid BootOrder variable of " + std::to_string(data.size()) +
                                 " bytes");
  std::vector<int> order;
  for (std::size_t i = 4; i < data.size(); i += 2) order.push_back(efi_u16(data, i));
  return order;
}

void EFIBootManager::set_boot_order(const std::vector<EFIBootOrderItem>& order) {
  const auto files = variable_files(Variable::BOOT_ORDER);
  if (files.empty()) throw vemocommon::RuntimeError("Failed to get BootOrder var");
  std::optional<std::map<std::string, int>> labels;
  std::string content;
  for (const auto& item : order) {
    int number = 0;
    if (const auto* n = std::get_if<int64_t>(&item)) {
      if (*n < 0 || *n > 0xffff)
        throw vemocommon::ValueError("Invalid boot entry number " + std::to_string(*n));
      number = static_cast<int>(*n);
    } else {
      if (!labels) {
        labels.emplace();
        // Entries come sorted by number: of two with one label the higher number stays.
        for (const auto& e : get_boot_entries()) (*labels)[e.label] = e.bootnum;
      }
      const auto& label = std::get<std::string>(item);
      auto it = labels->find(label);
      if (it == labels->end())
        throw vemocommon::ValueError("Boot entry with label '" + label + "' not found");
      number = it->second;
    }
    content += efi_le16(static_cast<unsigned>(number));
  }
  const std::string old = efi_read_file(files.front());
  if (old.size() < 4)
    throw vemocommon::ValueError("Invalid BootOrder variable of " + std::to_string(old.size()) +
                                 " bytes");
  efi_write_file(files.front(), old.substr(0, 4) + content);
}

int EFIBootManager::get_boot_current() const {
  const auto files = variable_files(Variable::BOOT_CURRENT);
  if (files.empty()) throw vemocommon::RuntimeError("Failed to get BootCurrent var");
  const std::string data = efi_read_file(files.front());
  if (data.size() < 6) throw vemocommon::ValueError("Invalid BootCurrent variable");
  return efi_u16(data, 4);
}

std::optional<int> EFIBootManager::get_boot_next() const {
  const auto files = variable_files(Variable::BOOT_NEXT);
  if (files.empty()) return std::nullopt;
  const std::string data = efi_read_file(files.front());
  if (data.size() < 6) throw vemocommon::ValueError("Invalid BootNext variable");
  return efi_u16(data, 4);
}

void EFIBootManager::set_boot_next(std::optional<int> bootnum) {
  if (!bootnum) return unset_boot_next();
  if (*bootnum < 0 || *bootnum > 0xffff)
    throw vemocommon::ValueError("Invalid boot entry number " + std::to_string(*bootnum));
  const std::string content = std::string{7, 0, 0, 0} + efi_le16(static_cast<unsigned>(*bootnum));
  efi_write_file(store_ + "/BootNext-" + guid_, content);
}

void EFIBootManager::unset_boot_next() {
  const auto files = variable_files(Variable::BOOT_NEXT);
  if (files.empty()) return;
  if (::unlink(files.front().c_str()) != 0)
    vemocommon::OSError::raise_from_errno(errno, files.front());
}

}  // namespace vemosystem
