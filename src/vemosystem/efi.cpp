#include "vemosystem/efi.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/unique_fd.hpp"
#include "vemosystem/guid.hpp"
#include "vemosystem/utf16.hpp"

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
    const std::string text = utf16_decode_bom(data.substr(pos, end - pos));
    pos = end + 2;
    return text;
  }
  // No terminator: the text runs to the end (an odd byte left over is no UTF-16).
  const std::string text = utf16_decode_bom(data.substr(pos));
  pos = data.size();
  return text;
}

std::vector<EFIFilePath> efi_read_path_list(std::string_view list) {
  std::vector<EFIFilePath> out;
  std::size_t p = 0;
  auto need = [&](std::size_t end, const char* what) {
    if (end > list.size())
      throw vemocommon::ValueError(std::string("EFI device path list cut short in ") + what);
  };
  while (p < list.size()) {
    need(p + 4, "a node header");
    EFIFilePath record;
    record.type = static_cast<uint8_t>(list[p]);
    record.sub_type = static_cast<uint8_t>(list[p + 1]);
    const uint16_t length = efi_u16(list, p + 2);
    const std::size_t node = p;
    p += 4;
    if (length > 4) {
      need(node + 8, "a node");
      record.device_type = efi_u16(list, node + 4);
      record.status_flag = efi_u16(list, node + 6);
      const std::size_t data_start = node + 8;
      const std::size_t data_end = std::min(list.size(), data_start + (length - 4));
      const std::string_view data = list.substr(data_start, data_end - data_start);
      std::size_t text_pos = std::min(list.size(), node + 4 + length);
      const std::string text = efi_read_text(list, text_pos);
      p = text_pos;
      if (record.type == 4 && record.sub_type == 1 && record.device_type == 1) {
        if (data.size() < 32)
          throw vemocommon::ValueError("EFI hard drive node too short for a partition GUID");
        record.loader = text;
        record.part_id = guid_text(guid_from_mixed_endian(data.substr(16, 16)));
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace

std::string EFIBootEntry::str() const {
  return "<EFIBootEntry bootnum=" + std::to_string(bootnum) + " label='" + label + "'>";
}

EFIBootEntry EFIBootEntry::from_file(const std::string& path) {
  static const std::regex pattern(BOOT_VAR_RE, std::regex::ECMAScript | std::regex::icase);
  const std::string name = std::filesystem::path(path).filename().string();
  std::smatch m;
  if (!std::regex_search(name, m, pattern))
    throw vemocommon::ValueError("Invalid filename: '" + path + "'");
  EFIBootEntry entry;
  entry.bootnum = std::stoi(m[1].str(), nullptr, 16);
  entry.guid = m[2].str();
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
  for (const char* pattern : {BOOT_CURRENT_VAR_RE, BOOT_ORDER_VAR_RE}) {
    const auto files = variable_files(pattern);
    if (files.empty()) continue;
    std::smatch m;
    const std::regex re(pattern, std::regex::ECMAScript | std::regex::icase);
    const std::string name = std::filesystem::path(files.front()).filename().string();
    std::regex_search(name, m, re);
    guid_ = m[1].str();
    return;
  }
  throw vemocommon::RuntimeError("Failed to get BootCurrent and BootOrder var");
}

std::vector<std::string> EFIBootManager::variable_files(const char* pattern) const {
  const std::regex re(pattern, std::regex::ECMAScript | std::regex::icase);
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(store_.c_str()), ::closedir);
  if (!dir) vemocommon::OSError::raise_from_errno(errno, store_);
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    const std::string full = store_ + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::smatch m;
    if (!std::regex_search(name, m, re)) continue;
    if (!guid_.empty() && m[m.size() - 1].str() != guid_) continue;
    out.push_back(full);
  }
  return out;
}

std::vector<EFIBootEntry> EFIBootManager::get_boot_entries() const {
  std::vector<EFIBootEntry> out;
  for (const auto& f : variable_files(BOOT_VAR_RE)) out.push_back(EFIBootEntry::from_file(f));
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.bootnum < b.bootnum; });
  return out;
}

std::vector<int> EFIBootManager::get_boot_order() const {
  const auto files = variable_files(BOOT_ORDER_VAR_RE);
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
  const auto files = variable_files(BOOT_ORDER_VAR_RE);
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
  const auto files = variable_files(BOOT_CURRENT_VAR_RE);
  if (files.empty()) throw vemocommon::RuntimeError("Failed to get BootCurrent var");
  const std::string data = efi_read_file(files.front());
  if (data.size() < 6) throw vemocommon::ValueError("Invalid BootCurrent variable");
  return efi_u16(data, 4);
}

std::optional<int> EFIBootManager::get_boot_next() const {
  const auto files = variable_files(BOOT_NEXT_VAR_RE);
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
  const auto files = variable_files(BOOT_NEXT_VAR_RE);
  if (files.empty()) return;
  if (::unlink(files.front().c_str()) != 0)
    vemocommon::OSError::raise_from_errno(errno, files.front());
}

}  // namespace vemosystem
