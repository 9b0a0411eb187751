#include "vemosystem/windows_driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/objects/serialization.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/random.hpp"
#include "vemocommon/utils/unique_fd.hpp"
#include "vemosystem/inf_file.hpp"

namespace vemosystem {

namespace fs = std::filesystem;

namespace {

vemocommon::logging::VEMOLogger& driver_log() {
  return vemocommon::logging::get_logger("vemosystem.windows_driver");
}

// The registry file: created exclusively, readable by its owner only, removed with the object.
class DriverRegFile {
 public:
  explicit DriverRegFile(const std::string& content) {
    const std::string dir = vemocommon::utils::get_env_or("TMPDIR", "/tmp");
    static const char* digits = "0123456789abcdef";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "vemo-drivers-";
      for (unsigned char c : vemocommon::utils::random_bytes(8)) {
        name += digits[c >> 4];
        name += digits[c & 15];
      }
      path_ = (fs::path(dir) / (name + ".reg")).string();
      vemocommon::utils::UniqueFd fd(
          ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (fd.get() < 0) {
        if (errno == EEXIST) continue;
        vemocommon::OSError::raise_from_errno(errno, path_);
      }
      created_ = true;
      std::size_t done = 0;
      while (done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          vemocommon::OSError::raise_from_errno(errno, path_);
        }
        done += static_cast<std::size_t>(n);
      }
      return;
    }
    vemocommon::OSError::raise_from_errno(EEXIST, path_);
  }
  ~DriverRegFile() {
    if (created_) ::unlink(path_.c_str());
  }
  DriverRegFile(const DriverRegFile&) = delete;
  DriverRegFile& operator=(const DriverRegFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool created_ = false;
};

// Output of a program as UTF-8, malformed bytes replaced.
std::string driver_utf8(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t before = i;
    if (auto cp = vemocommon::utf8::decode(bytes, i)) {
      out.append(bytes, before, i - before);
    } else {
      out += "\xef\xbf\xbd";
      i = before + 1;
    }
  }
  return out;
}

bool driver_is_sys(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".sys";
}

}  // namespace

void add_drivers_to_driver_store(const std::vector<std::string>& inf_files,
                                 const std::string& windows_base_path, Architecture architecture,
                                 const std::optional<std::vector<std::string>>& driver_classes) {
  std::string registry_text;
  const fs::path system32 = fs::path(windows_base_path) / "System32";
  for (const auto& inf_path : inf_files) {
    driver_log().debug("Processing inf file: %s", inf_path);
    const fs::path driver_dir = fs::path(inf_path).parent_path();
    INFFile inf(inf_path);
    inf.parse();
    if (driver_classes && !driver_classes->empty() &&
        std::find(driver_classes->begin(), driver_classes->end(), inf.version->Class) ==
            driver_classes->end())
      continue;
    driver_log().info("Adding driver to driver store: %s", inf.inf_name());
    const fs::path store = system32 / "DriverStore" / "FileRepository" /
                           inf.get_driver_database_dir_name(architecture);
    driver_log().info("Copy driver '%s' into driver store '%s'", driver_dir.string(),
                      store.string());
    if (fs::exists(fs::symlink_status(store)))
      vemocommon::OSError::raise_from_errno(EEXIST, store.string());
    fs::create_directories(store.parent_path());
    fs::copy(driver_dir.empty() ? fs::path(".") : driver_dir, store, fs::copy_options::recursive);
    const fs::path drivers = system32 / "drivers";
    for (const auto& entry :
         fs::directory_iterator(driver_dir.empty() ? fs::path(".") : driver_dir)) {
      if (!entry.is_regular_file() || !driver_is_sys(entry.path())) continue;
      driver_log().info("Copy sys file '%s' into windows drivers '%s'", entry.path().string(),
                        drivers.string());
      if (!fs::is_directory(drivers))
        vemocommon::OSError::raise_from_errno(ENOENT, drivers.string());
      fs::copy_file(entry.path(), drivers / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    }
    INFTargetOSVersion target;
    target.architecture = architecture;
    try {
      registry_text += inf.get_driver_database_reg(target, std::nullopt, inf.inf_name());
      registry_text += inf.get_services_reg(target, std::nullopt, inf.inf_name());
    } catch (const std::exception& e) {
      driver_log().error("%s", e.what(), vemocommon::logging::ExcInfo{});
    }
  }
  if (registry_text.empty()) return;
  driver_log().info("Adding to registry: %s", registry_text);
  const std::string content = std::string("\xff\xfe", 2) +
                              vemocommon::codecs::utf16le_encode(
                                  "Windows Registry Editor Version 5.00\r\n\r\n" + registry_text);
  DriverRegFile reg_file(content);
  vemocommon::system::RunOptions options;
  options.input = std::string();
  const auto result =
      vemocommon::system::run({"reged", "-C", "-I", (system32 / "config" / "SYSTEM").string(),
                               "HKEY_LOCAL_MACHINE\\SYSTEM", reg_file.path()},
                              options);
  const std::string out = driver_utf8(result.out) + driver_utf8(result.err);
  driver_log().debug("Registry command exit code %d output: %s", result.returncode, out);
  if (result.returncode != 0 && result.returncode != 2)
    throw vemocommon::RuntimeError("Failed to add registry entries: " + out);
}

namespace {

// Whether `path` stays inside `base` (or is `base`) once "." and ".." are resolved, without
// touching the file system: names from the service must not lead elsewhere.
bool driver_path_inside(const fs::path& base, const fs::path& path) {
  const fs::path b = base.lexically_normal();
  const fs::path p = path.lexically_normal();
  if (b.is_absolute() != p.is_absolute()) return false;
  auto pi = p.begin();
  for (const auto& element : b) {
    if (element.empty() || element == ".") continue;
    while (pi != p.end() && (pi->empty() || *pi == ".")) ++pi;
    if (pi == p.end() || *pi != element) return false;
    ++pi;
  }
  for (; pi != p.end(); ++pi)
    if (*pi == "..") return false;
  return true;
}

// Permission bits and times of `from` (followed when a link) onto `to`.
void driver_copy_stat(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) vemocommon::OSError::raise_from_errno(errno, from.string());
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0)
    vemocommon::OSError::raise_from_errno(errno, to.string());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    vemocommon::OSError::raise_from_errno(errno, to.string());
}

// A local source tree copied with contents, permission bits and times; links are copied as
// what they point to.
void driver_copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directory(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    if (fs::is_directory(entry.status())) {
      driver_copy_tree(entry.path(), target);
    } else {
      fs::copy_file(entry.path(), target);
      driver_copy_stat(entry.path(), target);
    }
  }
  // Last, so that the copies inside neither change its times nor meet a read-only directory.
  driver_copy_stat(from, to);
}

std::string_view driver_text_field(const vemocommon::Map& record, const char* key) {
  const vemocommon::Value* v = record.find(key);
  if (!v) throw vemocommon::ValueError(std::string("Binary source lacks '") + key + "'");
  return v->as_text();
}

}  // namespace

vemocommon::Value BinarySource::as_dict() const {
  return vemocommon::Value::map({{"binary_type", binary_type},
                                 {"access_type", access_type},
                                 {"operation_type", operation_type},
                                 {"url", url},
                                 {"information", vemocommon::Value(information)}});
}

BinarySource BinarySource::from_value(const vemocommon::Value& record) {
  if (!record.is_map())
    throw vemocommon::ValueError("Binary source is not a map: " + record.display());
  const vemocommon::Map& m = record.as_map();
  for (const auto& [key, value] : m) {
    if (key != "binary_type" && key != "access_type" && key != "operation_type" && key != "url" &&
        key != "information")
      throw vemocommon::ValueError("Binary source has an unknown key '" + key + "'");
  }
  BinarySource out;
  out.binary_type = driver_text_field(m, "binary_type");
  out.access_type = driver_text_field(m, "access_type");
  out.operation_type = driver_text_field(m, "operation_type");
  out.url = driver_text_field(m, "url");
  if (const vemocommon::Value* info = m.find("information"); info && !info->is_null())
    out.information = info->as_map();
  return out;
}

void integrate_windows_drivers(vemocommon::client::ServiceClient& service,
                               const std::string& source, const std::string& destination,
                               const std::string& product_id, const std::string& client_id,
                               Architecture architecture,
                               const std::optional<std::string>& os_version,
                               vemocommon::client::ServiceClient* depot,
                               const std::optional<std::vector<std::string>>& classes,
                               const std::optional<std::string>& windows_base_path) {
  using vemocommon::Value;
  const bool stage = classes && !classes->empty();
  if (stage && !windows_base_path)
    throw vemocommon::ValueError(
        "windows_base_path must be provided if add_driver_classes_to_driver_store is specified");
  const vemocommon::objects::Node reply =
      service.call("driver_getSources", {},
                   {{"productId", Value(product_id)},
                    {"clientId", Value(client_id)},
                    {"architecture", Value(architecture_value(architecture))},
                    {"osVersion", os_version ? Value(*os_version) : Value()}});
  const Value records = vemocommon::objects::serialize(reply, true).to_value();
  std::vector<BinarySource> sources;
  vemocommon::List listed;
  if (!records.is_null()) {
    for (const Value& record : records.as_list()) {
      sources.push_back(BinarySource::from_value(record));
      listed.push_back(sources.back().as_dict());
    }
  }
  driver_log().debug("Integrating Windows drivers from sources: %r", Value(std::move(listed)));

  fs::create_directories(destination);
  int number = 0;
  std::vector<std::string> inf_files;
  for (const BinarySource& binary : sources) {
    const Value shown = binary.as_dict();
    driver_log().debug("Processing source: %r", shown);
    if (binary.binary_type != BinarySourceBinaryType::WINDOWS_DRIVER) {
      driver_log().debug("Skipping non-Windows driver source: %r", shown);
      continue;
    }
    if (binary.access_type != BinarySourceAccessType::DEPOT) {
      driver_log().error("Binary access type %r is not supported", Value(binary.access_type));
      continue;
    }
    if (binary.operation_type != BinarySourceOperationType::RECURSIVE_COPY) {
      driver_log().error("Binary operation type %r is not supported", Value(binary.operation_type));
      continue;
    }
    const std::size_t skip = binary.url.find_first_not_of('/');
    // The path that was checked is the one read: the resolved form, not the spelled one.
    const fs::path source_path =
        (fs::path(source) / (skip == std::string::npos ? std::string() : binary.url.substr(skip)))
            .lexically_normal();
    if (!driver_path_inside(source, source_path)) {
      driver_log().error("Source path of driver source %r leads outside '%s'", shown, source);
      continue;
    }
    ++number;
    const fs::path target = fs::path(destination) / std::to_string(number);
    const Value* inf = binary.information.find("inf_file");
    const std::string inf_file = inf && !inf->is_null() ? inf->text() : std::string();
    if (inf_file.empty()) {
      driver_log().error("No INF file information found for driver source: %r", shown);
    } else if (!driver_path_inside(target, target / inf_file)) {
      driver_log().error("INF file of driver source %r leads outside '%s'", shown, target.string());
    } else {
      inf_files.push_back((target / inf_file).lexically_normal().string());
    }
    if (depot) {
      if (::mkdir(target.c_str(), 0777) != 0)
        vemocommon::OSError::raise_from_errno(errno, target.string());
      depot->download(source_path.string(), target.string(), false);
    } else {
      if (fs::exists(fs::symlink_status(target)))
        vemocommon::OSError::raise_from_errno(EEXIST, target.string());
      fs::create_directories(target.parent_path());
      driver_copy_tree(source_path, target);
    }
  }
  if (stage) add_drivers_to_driver_store(inf_files, *windows_base_path, architecture, classes);
}

}  // namespace vemosystem
