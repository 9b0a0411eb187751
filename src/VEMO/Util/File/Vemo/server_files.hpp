// The small files of a management server: host keys, the backend access control and dispatch
// rules, the content list of a product on a depot, the older key = value form of the main
// configuration file, and the split of a package file name. Each parses on first use of a getter.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VEMO/Util/File/ini_file.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Util::File::Vemo {

struct FileInfo {
  std::string productId;
  std::string version;
  bool operator==(const FileInfo&) const = default;
};

// "<product id>_<version>.vemo" split at its last "_"; none when either part is empty.
std::optional<FileInfo> parseFilename(const std::string& filename);

class HostKeyFile : public ConfigFile {
 public:
  using Keys = std::vector<std::pair<std::string, std::string>>;  // host id, key; in order
  explicit HostKeyFile(const vemocommon::Value& filename, int64_t lockFailTimeout = 2000);

  const Keys& parse(const std::vector<std::string>& lines = {});
  // Written sorted by key; a new file is created readable by its owner only.
  void generate();
  std::optional<std::string> getVemoHostKey(const vemocommon::Value& hostId);
  void setVemoHostKey(const vemocommon::Value& hostId, const vemocommon::Value& vemoHostKey);
  void deleteVemoHostKey(const vemocommon::Value& hostId);

 private:
  void ensureParsed();
  void store(const std::string& hostId, const std::string& key);
  Keys keys_;
  // Host id to its place in keys_: a server's key file holds a line per client.
  std::unordered_map<std::string, std::size_t> index_;
};

struct AclEntry {
  std::string type;
  std::vector<std::string> allowAttributes;
  std::vector<std::string> denyAttributes;
  std::vector<std::string> ids;
  bool operator==(const AclEntry&) const = default;
};
using AclRule = std::pair<std::string, std::vector<AclEntry>>;

class BackendACLFile : public ConfigFile {
 public:
  explicit BackendACLFile(const vemocommon::Value& filename, int64_t lockFailTimeout = 2000);
  // ValueError naming the first bad line or entry; `adminGroup` and `fileAdminGroup` stand for
  // "{admingroup}" and "{fileadmingroup}" (the legacy constants when not given).
  std::vector<AclRule> parse(const std::vector<std::string>& lines = {});
  std::vector<AclRule> parse(const std::vector<std::string>& lines, const std::string& adminGroup,
                             const std::string& fileAdminGroup);
};

using DispatchRule = std::pair<std::string, std::vector<std::string>>;

class BackendDispatchConfigFile : public ConfigFile {
 public:
  explicit BackendDispatchConfigFile(const vemocommon::Value& filename,
                                     int64_t lockFailTimeout = 2000);
  std::vector<DispatchRule> parse(const std::vector<std::string>& lines = {});
  std::set<std::string> getUsedBackends(const std::vector<std::string>& lines = {});
};

struct ContentEntry {
  std::string type;  // "d", "f" or "l"
  int64_t size = 0;
  std::string md5sum;
  std::string target;
  bool operator==(const ContentEntry&) const = default;
};

class PackageContentFile : public TextFile {
 public:
  explicit PackageContentFile(const vemocommon::Value& filename, int64_t lockFailTimeout = 2000);

  const std::vector<std::string>& getClientDataFiles() const { return clientDataFiles_; }
  void setClientDataFiles(std::vector<std::string> files) { clientDataFiles_ = std::move(files); }
  const std::vector<std::string>& getServerDataFiles() const { return serverDataFiles_; }
  void setServerDataFiles(std::vector<std::string> files) { serverDataFiles_ = std::move(files); }
  void setProductClientDataDir(std::string dir) { productClientDataDir_ = std::move(dir); }
  // Path relative to the client-data directory -> entry; ValueError for a malformed line.
  std::map<std::string, ContentEntry> parse(const std::vector<std::string>& lines = {});
  void generate();
  bool isParsed() const { return parsed_; }

 private:
  std::string productClientDataDir_ = "/";
  std::vector<std::string> clientDataFiles_;
  std::vector<std::string> serverDataFiles_;
  bool parsed_ = false;
};

class VemoConfFile : public IniFile {
 public:
  explicit VemoConfFile(const vemocommon::Value& filename = "/etc/vemo/vemo.conf",
                        int64_t lockFailTimeout = 2000);
  // {"groups": ..., "packages": ..., "ldap_auth": ...}, each present once a line of it was read.
  const vemocommon::Map& parse(const std::vector<std::string>& lines = {});
  std::string getVemoFileAdminGroup();
  std::string getVemoAdminGroup();
  vemocommon::Value getVemoGroups(const std::string& groupType);
  bool isPigzEnabled();
  vemocommon::Value get_ldap_auth_config();

 private:
  void ensureParsed();
  vemocommon::Map config_;
};

// A main configuration file in the older form, read by VemoConfFile, in the categories and keys
// of the TOML form: group lists become comma-joined texts. ValueError when the reader refuses it.
vemocommon::Map olderFormConfigValues(const std::string& text);

}  // namespace VEMO::Util::File::Vemo
