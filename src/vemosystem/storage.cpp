#include "vemosystem/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/unique_fd.hpp"
#include "vemosystem/partition_table.hpp"

namespace vemosystem {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

namespace {

vemocommon::logging::VEMOLogger& storage_log() {
  return vemocommon::logging::get_logger("vemosystem.storage");
}

Value storage_command_value(const std::vector<std::string>& command) {
  List items;
  for (const auto& a : command) items.emplace_back(a);
  return Value(std::move(items));
}

}  // namespace

std::string command_text(const std::vector<std::string>& command) {
  return storage_command_value(command).display();
}

std::string run_storage_command(const std::vector<std::string>& command,
                                const std::optional<std::string>& input,
                                const std::vector<int>& accepted) {
  storage_log().info("Running command %r with input %r", storage_command_value(command),
                     input ? Value(*input) : Value());
  auto env = vemocommon::utils::environment_snapshot();
  if (auto orig = env.find("LD_LIBRARY_PATH_ORIG"); orig != env.end())
    env["LD_LIBRARY_PATH"] = orig->second;
  else
    env.erase("LD_LIBRARY_PATH");
  env["LC_ALL"] = "C";
  vemocommon::system::RunOptions options;
  options.input = input;
  options.env = std::move(env);
  const auto result = vemocommon::system::run_command(command, options);
  const std::string output = result.err + result.out;
  storage_log().debug("Command returncode=%r, output=%r", result.returncode, output);
  bool ok = false;
  for (int code : accepted) ok = ok || code == result.returncode;
  if (!ok)
    throw vemocommon::RuntimeError("Command " + command_text(command) + " failed: returncode=" +
                                   std::to_string(result.returncode) + " output=" + output);
  return output;
}

List get_block_devices() {
  const Value parsed = vemocommon::utils::json_decode(
      run_storage_command({"lsblk", "--json", "--paths", "--bytes", "--output-all"}));
  if (!parsed.is_map()) throw vemocommon::ValueError("Unexpected output of lsblk");
  const Value* devices = parsed.as_map().find("blockdevices");
  if (!devices) return {};
  if (!devices->is_list()) throw vemocommon::ValueError("Unexpected output of lsblk");
  return devices->as_list();
}

std::vector<std::unique_ptr<StorageDevice>> get_disks() {
  std::vector<std::unique_ptr<StorageDevice>> out;
  for (const Value& entry : get_block_devices()) {
    if (!entry.is_map()) continue;
    const Map& m = entry.as_map();
    if (m.get("type", nullptr) == Value("disk") && m.get("name", nullptr).is_text())
      out.push_back(std::make_unique<StorageDevice>(std::string(m.at("name").as_text())));
  }
  return out;
}

StorageDevice::StorageDevice(std::string path_) : path(std::move(path_)) { gather(); }

StorageDevice::~StorageDevice() = default;

void StorageDevice::gather() {
  try {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      size = static_cast<uint64_t>(st.st_size);
    } else {
      for (const Value& entry : get_block_devices()) {
        if (!entry.is_map()) continue;
        const Map& m = entry.as_map();
        if (m.get("name", nullptr) != Value(path)) continue;
        if (const Value* s = m.find("size"); s && s->is_int()) size = s->as_uint();
        if (const Value* v = m.find("model"); v && !v->is_null()) model = v->text();
        if (const Value* v = m.find("serial"); v && !v->is_null()) serial = v->text();
        break;
      }
    }
    read_partition_table();
  } catch (const vemocommon::RuntimeError&) {
    // A failing tool or a table we do not handle: the device is what we learnt so far.
  }
}

std::string StorageDevice::str() const {
  return std::string(class_name()) + "(path=" + dev() + ", size=" + std::to_string(size) +
         ", model='" + model.value_or("None") + "', serial='" + serial.value_or("None") + "')";
}

void StorageDevice::set_windows_drive(const std::string& drive) {
  if (drive.empty()) throw vemocommon::ValueError("Invalid drive ''");
  windows_drive =
      std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(drive[0])))) + ":\\";
}

void StorageDevice::mount(const std::optional<std::string>& directory) {
  if (directory) mount_point = *directory;
  if (!mount_point) throw vemocommon::RuntimeError("mount_point not defined");
  std::filesystem::create_directories(*mount_point);
  storage_log().info("Mounting device %r to '%s'", dev(), *mount_point);
  run_storage_command({"mount", dev(), *mount_point});
}

void StorageDevice::umount() {
  if (!mount_point) throw vemocommon::RuntimeError("Not mounted");
  storage_log().info("Umounting '%s'", *mount_point);
  run_storage_command({"umount", *mount_point});
}

std::string StorageDevice::abs_path(const std::optional<std::string>& path_in) const {
  if (!mount_point) throw vemocommon::ValueError("mount_point not set");
  if (!path_in || path_in->empty()) return *mount_point;
  std::filesystem::path p(*path_in);
  if (p.is_absolute()) p = p.relative_path();
  return (std::filesystem::path(*mount_point) / p).string();
}

std::string StorageDevice::win_path(const std::optional<std::string>& path_in) const {
  if (!windows_drive) throw vemocommon::ValueError("windows_drive not set");
  if (!mount_point) throw vemocommon::ValueError("mount_point not set");
  if (!path_in || path_in->empty()) return *windows_drive;
  std::filesystem::path p(*path_in);
  const std::filesystem::path base(*mount_point);
  auto rel = p.lexically_relative(base);
  if (p.is_absolute() && !rel.empty() && *rel.begin() != "..") p = rel;
  std::string text;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == "/" || s == ".") continue;
    if (!text.empty()) text += "\\";
    text += s;
  }
  return *windows_drive + text;
}

void StorageDevice::wipe_metadata() {
  vemocommon::utils::UniqueFd fd(::open(dev().c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, dev());
  const std::string zeros(1024, '\0');
  std::size_t done = 0;
  while (done < zeros.size()) {
    const ssize_t n =
        ::pwrite(fd.get(), zeros.data() + done, zeros.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      vemocommon::OSError::raise_from_errno(errno, dev());
    }
    done += static_cast<std::size_t>(n);
  }
}

std::shared_ptr<PartitionTable> StorageDevice::create_partition_table(const std::string& type,
                                                                      const Value& id) {
  if (type != "GPT" && type != "MBR")
    throw vemocommon::ValueError("Invalid partition table type " + type +
                                 ", valid types are GPT and MBR");
  std::shared_ptr<PartitionTable> table;
  if (type == "MBR")
    table = std::make_shared<MBRPartitionTable>(*this, id);
  else
    table = std::make_shared<GPTPartitionTable>(*this, id);
  table->create();
  table->read();
  partition_table = table;
  return table;
}

std::shared_ptr<PartitionTable> StorageDevice::read_partition_table() {
  partition_table = PartitionTable::from_device(*this);
  return partition_table;
}

void StorageDevice::create_filesystem(const std::string& type_in,
                                      const std::optional<std::string>& label) {
  std::string type = vemocommon::utils::lower_ascii(type_in);
  bool ok = !type.empty();
  for (char c : type) ok = ok && std::isalnum(static_cast<unsigned char>(c));
  if (!ok) throw vemocommon::ValueError("Invalid filesystem type '" + type_in + "'");
  std::vector<std::string> options;
  if (type == "fat32" || type == "vfat") {
    type = "vfat";
    options = {"-F", "32"};
  } else if (type == "ntfs") {
    options = {"--fast", "--force"};
  }
  if (label) {
    options.push_back(type == "vfat" ? "-n" : "-L");
    options.push_back(*label);
  }
  std::vector<std::string> command = {"mkfs." + type};
  command.insert(command.end(), options.begin(), options.end());
  command.push_back(dev());
  run_storage_command(command);
}

}  // namespace vemosystem
