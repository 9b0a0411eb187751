#include "vemosystem/windows_driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/random.hpp"
#include "vemocommon/utils/unique_fd.hpp"
#include "vemosystem/inf_file.hpp"
#include "vemosystem/utf16.hpp"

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
  const std::string content =
      std::string("\xff\xfe", 2) +
      utf16le_encode("Windows Registry Editor Version 5.00\r\n\r\n" + registry_text);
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

}  // namespace vemosystem
