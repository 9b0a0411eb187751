#include "vemoagent/plugins.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "vemoagent/cli.hpp"
#include "vemoagent/utils.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"

namespace vemoagent {

namespace fs = std::filesystem;
using namespace vemocommon;

namespace {

constexpr std::string_view DIGITS =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool has_entry_file(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "python" / "__init__.py", ec);
}

}  // namespace

std::string encode_plugin_path(const std::string& path) {
  // Long division of the byte string by 62, most significant byte first.
  std::vector<unsigned> number(path.begin(), path.end());
  for (auto& b : number) b &= 0xff;
  std::string out;
  while (!number.empty()) {
    unsigned remainder = 0;
    std::vector<unsigned> quotient;
    for (unsigned b : number) {
      const unsigned acc = remainder * 256 + b;
      if (!quotient.empty() || acc / 62) quotient.push_back(acc / 62);
      remainder = acc % 62;
    }
    out.push_back(DIGITS[remainder]);
    number = std::move(quotient);
  }
  if (out.empty()) return "0";
  std::reverse(out.begin(), out.end());
  return out;
}

std::string decode_plugin_path(const std::string& text) {
  // Little-endian base-256 digits, multiplied by 62 and added to per input digit.
  std::vector<unsigned> bytes;
  for (char c : text) {
    const auto d = DIGITS.find(c);
    if (d == std::string_view::npos)
      throw ValueError("Invalid base-62 digit '" + std::string(1, c) + "' in '" + text + "'");
    unsigned carry = static_cast<unsigned>(d);
    for (auto& b : bytes) {
      const unsigned acc = b * 62 + carry;
      b = acc & 0xff;
      carry = acc >> 8;
    }
    while (carry) {
      bytes.push_back(carry & 0xff);
      carry >>= 8;
    }
  }
  return std::string(bytes.rbegin(), bytes.rend());
}

std::string plugin_module_name(const std::string& path) {
  return "vemoagent.plugin_" + encode_plugin_path(path);
}

logging::VEMOLogger& plugin_manager_logger() {
  static auto& l = []() -> logging::VEMOLogger& {
    logging::set_context_name(PLUGIN_MANAGER_LOGGER, "plugin_manager");
    return logging::get_logger(PLUGIN_MANAGER_LOGGER);
  }();
  return l;
}

std::optional<std::vector<std::string>> plugin_directories(
    const Config& config, const std::function<bool(const std::string&)>& loaded) {
  auto& log = plugin_manager_logger();
  const Value& setting = config.get("general.plugin_dir");
  if (setting.is_null() || setting.as_text().empty()) {
    log.info("Plugin dir not set");
    return std::nullopt;
  }
  std::error_code ec;
  const fs::path dir = fs::absolute(setting.as_text(), ec);
  if (ec || !fs::is_directory(dir, ec)) {
    log.warning("Plugin dir '%s' not found", setting.as_text());
    return std::nullopt;
  }
  log.info("Loading plugins from '%s'", dir.string());
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string path = entry.path().string();
    if (loaded(path)) {
      log.info("Plugin '%s' already loaded", path);
      continue;
    }
    if (!has_entry_file(entry.path())) {
      log.debug("Plugin init file '%s' not found",
                (entry.path() / "python" / "__init__.py").string());
      continue;
    }
    found.push_back(path);
  }
  return found;
}

namespace {

struct ServiceFaces {
  std::mutex lock;
  std::map<const VemoAgent*, VemoServiceFace*> faces;
};
ServiceFaces& service_faces() {
  static ServiceFaces f;
  return f;
}

}  // namespace

void set_vemo_service_face(const VemoAgent& agent, VemoServiceFace* face) {
  auto& f = service_faces();
  std::lock_guard guard(f.lock);
  if (face)
    f.faces[&agent] = face;
  else
    f.faces.erase(&agent);
}

VemoServiceFace* vemo_service_face(const VemoAgent& agent) {
  auto& f = service_faces();
  std::lock_guard guard(f.lock);
  auto it = f.faces.find(&agent);
  return it == f.faces.end() ? nullptr : it->second;
}

namespace {

// Without a plugin the host logs the discovery and stays without Python; the first pass that
// finds one loads the module, which takes over for the life of the process (it is never
// unloaded: the interpreter cannot be restarted).
class PythonPluginHost : public PluginHost {
 public:
  explicit PythonPluginHost(VemoAgent& agent) : agent_(agent) {
    agent_.register_config_changed_callback(
        "plugin_manager",
        [this](const Config&, const std::set<std::string>&) {
          if (!has_python()) {
            plugin_manager_logger().info("Plugin config changed");
            load_plugins(false);
          }
        },
        std::vector<std::string>{"plugin.*"});
  }

  // The Python host is called outside our lock: it takes the GIL first, then its own lock.
  void load_plugins(bool config_only) override {
    if (auto* python = python_host(true)) return python->load_plugins(config_only);
    std::lock_guard lock(mutex_);
    plugin_manager_logger().notice("Loading plugins");
    if (auto* group = agent_.cli().group("plugin")) agent_.cli().clear_group(group);
    plugin_directories(agent_.config(), [](const std::string&) { return false; });
  }

  void stop() override {
    if (auto* python = python_host(false)) python->stop();
  }

  ~PythonPluginHost() override {
    std::lock_guard lock(mutex_);
    if (!python_) return;
    python_.release();  // (see ClosePluginHost)
    if (auto close = reinterpret_cast<ClosePluginHost>(::dlsym(handle_, CLOSE_PLUGIN_HOST_SYMBOL)))
      close();
  }

 private:
  bool has_python() { return python_host(false) != nullptr; }

  // The Python host, loaded first when `load` is given and the plugin directory holds a plugin.
  PluginHost* python_host(bool load) {
    std::lock_guard lock(mutex_);
    if (!python_ && load && holds_plugin()) load_python();
    return python_.get();
  }

  bool holds_plugin() const {
    const Config config = agent_.config();
    const Value& setting = config.get("general.plugin_dir");
    if (!setting.is_text() || setting.as_text().empty()) return false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::absolute(setting.as_text(), ec), ec))
      if (has_entry_file(entry.path())) return true;
    return false;
  }

  void load_python() {
    const std::string file = (fs::path(executable_dir()) / "vemo_python.so").string();
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw RuntimeError(std::string("Failed to load the Python face: ") + ::dlerror());
    auto create = reinterpret_cast<CreatePluginHost>(::dlsym(handle, CREATE_PLUGIN_HOST_SYMBOL));
    if (!create) throw RuntimeError(std::string("Failed to load the Python face: ") + ::dlerror());
    handle_ = handle;
    python_.reset(create(agent_, (fs::path(Config::dist_data_dir()) / "python").string()));
  }

  VemoAgent& agent_;
  std::mutex mutex_;
  std::unique_ptr<PluginHost> python_;
  void* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<PluginHost> make_plugin_host(VemoAgent& agent) {
  return std::make_unique<PythonPluginHost>(agent);
}

}  // namespace vemoagent
