// /etc/vemo/vemo.conf: the host's role and identity towards the management service, its URL,
// the administrative groups, the depot user, the pigz switch and the LDAP settings of the server
// daemon. VemoConfig keeps the values in memory, re-reads the file when its modification time
// changes and, on servers, upgrades the older key = value form to TOML once per process.
//
// The file holds the host key: it is created 0600 (0660 with the administrators' group by the
// upgrade) and every write replaces it atomically (temporary file in the same directory, synced,
// renamed over the old one, owner, group and mode kept).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::config {

inline constexpr const char* VEMO_CONF = "/etc/vemo/vemo.conf";
inline constexpr const char* VEMO_CA_CERT_FILE = "/etc/vemo/ssl/vemo-ca-cert.pem";
inline constexpr const char* GLOBAL_CONF = "/etc/vemo/global.conf";
inline constexpr const char* DISPATCH_CONF = "/etc/vemo/backendManager/dispatch.conf";
inline constexpr const char* JSONRPC_CONF = "/etc/vemo/backends/jsonrpc.conf";
inline constexpr const char* MYSQL_CONF = "/etc/vemo/backends/mysql.conf";
inline constexpr const char* VEMOCONFD_CONF = "/etc/vemo/vemoconfd.conf";
inline constexpr const char* DEFAULT_ADMIN_GROUP = "vemoadmin";
inline constexpr const char* DEFAULT_FILEADMIN_GROUP = "vemofileadmins";
inline constexpr const char* DEFAULT_READONLY_GROUP = "";
inline constexpr const char* DEFAULT_DEPOT_USER = "wardmin";
inline constexpr const char* DEFAULT_DEPOT_USER_HOME = "/var/lib/vemo";
inline constexpr const char* DEFAULT_VEMOCONFD_USER = "vemoconfd";
// Domain of the last-resort host id (host name + "." + this).
inline constexpr const char* INTERNAL_PSEUDO_DOMAIN = "vemo.internal";

// Where the configuration and the older server files live, and where the host's FQDN comes
// from; tests point these at a temporary directory.
struct ConfigSources {
  std::string config_file = VEMO_CONF;
  std::string global_conf = GLOBAL_CONF;
  std::string dispatch_conf = DISPATCH_CONF;
  std::string jsonrpc_conf = JSONRPC_CONF;
  std::string mysql_conf = MYSQL_CONF;
  std::string vemoconfd_conf = VEMOCONFD_CONF;
  std::function<std::string()> fqdn;  // empty: get_fqdn of the network module
  // Reads a file that is no TOML as the older key = value form, in memory, into the categories
  // and keys of default_config(); for readers that must not upgrade the file. Empty: such a
  // file fails with the TOML reader's error, as it also does when this reader refuses it.
  std::function<Map(const std::string& text)> older_form;
};

// The built-in defaults, categories and keys in their fixed order.
const Map& default_config();

// "Invalid config 'x' for category 'y'", also carrying both names.
class InvalidConfigError : public ValueError {
 public:
  InvalidConfigError(std::string config, std::string category);
  const char* class_name() const noexcept override { return "ValueError"; }
  std::string config, category;
};

std::string get_role(const ConfigSources& sources = {});
std::string get_host_id(const std::string& server_role, const ConfigSources& sources = {});
std::string get_host_key(const std::string& server_role, const ConfigSources& sources = {});
std::string get_service_url(const std::string& server_role, const ConfigSources& sources = {});

class VemoConfig {
 public:
  // The process-wide instance; the first call fixes the upgrade flag (later ones ignore it).
  static std::shared_ptr<VemoConfig> instance(bool upgrade_config = true);

  explicit VemoConfig(bool upgrade_config = true, ConfigSources sources = {});

  const std::string& config_file() const { return sources_.config_file; }
  bool upgrade_config() const { return upgrade_config_.load(); }
  void set_upgrade_config(bool on) { upgrade_config_.store(on); }

  // One key's value, or (without a key) a new map of the whole category.
  Value get(const std::string& category, const std::optional<std::string>& config = std::nullopt);
  void set(const std::string& category, const std::string& config, Value value,
           bool persistent = false);
  void read_config_file();
  void write_config_file();
  void upgrade_config_file();
  std::string get_vemoconfd_user();

  // The values as they are now: an immutable snapshot, safe to hold while another thread reads
  // the file again.
  std::shared_ptr<const Map> snapshot() const {
    std::lock_guard lock(snapshot_mutex_);
    return config_;
  }

 private:
  void ensure_current();
  void read_locked();
  void publish(std::shared_ptr<const Map> next);
  void write_locked();
  void upgrade_locked();

  ConfigSources sources_;
  // Serialises reading (with the upgrade) and writing of the file among the threads of this
  // process.
  static std::mutex& file_lock();
  std::atomic<int64_t> config_file_mtime_ns_{0};
  // A plain lock around the pointer: cheap, and visible to thread checkers (the library's
  // atomic shared_ptr locks with bits of the pointer, which they cannot see).
  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const Map> config_;
  std::mutex set_mutex_;  // one set() at a time builds the next snapshot
  std::atomic<bool> config_file_read_{false};
  std::atomic<bool> upgrade_config_;
  std::atomic<bool> upgrade_done_{false};
  std::once_flag vemoconfd_once_;
  std::string vemoconfd_user_;
};

// The legacy key = value line conversion of the upgrade, exposed for tests.
std::string convert_legacy_config_text(const std::string& text);

}  // namespace vemocommon::config
