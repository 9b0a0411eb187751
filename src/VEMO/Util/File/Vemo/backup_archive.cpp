// The backup archive's shared helpers (checksums, backend options, names), the record of the
// system, the backends of this host, and what a read or written archive holds: its checks
// against the stored checksums and the parts it has.
#include "VEMO/Util/File/Vemo/backup_archive.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <set>

#include "VEMO/System/Posix/distribution.hpp"
#include "VEMO/Util/File/Vemo/backup_archive_internal.hpp"
#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "VEMO/version.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/utils/backend_config.hpp"
#include "vemocommon/utils/hashing.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::File::Vemo {

using namespace backup_detail;

namespace backup_detail {

BackupSha1::BackupSha1() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1)
    throw vemocommon::RuntimeError("SHA-1 digest failed");
}

void BackupSha1::update(const char* data, std::size_t n) {
  if (n && EVP_DigestUpdate(ctx_.get(), data, n) != 1)
    throw vemocommon::RuntimeError("SHA-1 digest failed");
}

std::string BackupSha1::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1)
    throw vemocommon::RuntimeError("SHA-1 digest failed");
  return vemocommon::utils::hex_text(out, len);
}

// bzip2 archives are written and read by every CPU we may use, up to eight (each one holds some
// ten MiB of blocks in flight), through our own decoder even on one CPU: it hands the decoded
// tar on (see keepDecompressed).
constexpr unsigned MAX_BZIP2_THREADS = 8;
unsigned bk_bzip2_threads() {
  return std::min(vemocommon::system::usable_cpus(), MAX_BZIP2_THREADS);
}

std::string bk_trim(const std::string& s) { return vemocommon::utils::trim(s); }

std::string bk_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

namespace {

// Option names of the data backends are compared lower-cased and without "_".
std::string bk_option_key(const std::string& s) {
  std::string out;
  for (char c : bk_lower(s))
    if (c != '_') out += c;
  return out;
}

}  // namespace

const Value* bk_find_option(const Map& config, const std::string& name) {
  if (const Value* v = config.find(name)) return v;
  const std::string key = bk_option_key(name);
  for (const auto& [k, v] : config)
    if (bk_option_key(k.str()) == key) return &v;
  return nullptr;
}

std::string bk_required_option(const BackupBackend& backend, const std::string& option) {
  const Value* v = bk_find_option(backend.config, option);
  if (!v || v->is_null() || v->text().empty())
    throw VemoBackupFileError("Backend " + backend.name + " lacks the option '" + option + "'");
  return v->text();
}

std::string bk_random_suffix() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  static const char* chars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s += chars[rng() % 36];
  return s;
}

void bk_parse_checksums(const std::string& text, std::map<std::string, std::string>& checksums,
                        std::vector<std::pair<std::string, std::string>>* files) {
  for (const auto& line : vemocommon::utils::split(text, '\n')) {
    if (line.empty()) continue;
    const auto blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string sum = line.substr(0, blank);
    const std::string member = bk_trim(line.substr(blank + 1));
    if (files && !checksums.count(member)) files->emplace_back(member, sum);
    checksums[member] = sum;
  }
}

bool bk_takes_part(const BackupBackend& b, bool auto_) { return !auto_ || b.dispatch; }

void bk_warn_not_in_use(const BackupBackend& b) {
  if (!b.dispatch)
    backup_log().warning("Backing up backend %s although it's currently not in use.", b.name);
}

}  // namespace backup_detail

namespace {

std::string bk_tuple_text(const std::vector<int64_t>& parts) {
  std::string out = "(";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(parts[i]);
  }
  if (parts.size() == 1) out += ",";
  return out + ")";
}

}  // namespace

Map VemoBackupArchive::getSysInfo() {
  VEMO::System::Posix::SysInfo info;
  Map m;
  m.set("hostname", Value(info.hostname()));
  m.set("fqdn", Value(bk_lower(info.fqdn())));
  m.set("domainname", Value(info.domainname()));
  m.set("distribution", Value(info.distribution()));
  m.set("sysVersion", Value(bk_tuple_text(info.sysVersion())));
  m.set("distributionId", Value(info.distributionId()));
  m.set("vemoVersion", Value(std::string(VEMO::VERSION)));
  return m;
}

const std::vector<BackupBackend>& VemoBackupArchive::backends() {
  if (impl_->backends && !impl_->backends->empty()) return *impl_->backends;
  std::set<std::string> dispatched;
  if (fs::exists(impl_->confDir) && fs::exists(impl_->dispatchConf())) {
    try {
      BackendDispatchConfigFile rules{Value(impl_->dispatchConf())};
      dispatched = rules.getUsedBackends();
    } catch (const std::exception& e) {
      backup_log().warning("Could not read dispatch configuration: %s", std::string(e.what()));
    }
  }
  const std::string dir = impl_->backendDir();
  if (!fs::is_directory(dir))
    throw VemoBackupFileError("Could not read backend configuration: Missing directory \"" + dir +
                              "\"");
  std::vector<BackupBackend> list;
  std::set<std::string> seen;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(".conf")) continue;
    const std::string name = bk_lower(file.substr(0, file.find('.')));
    if (!seen.insert(name).second)
      throw VemoBackupFileError("Multiple backends with the same name are not supported.");
    try {
      std::ifstream in(entry.path(), std::ios::binary);
      if (!in) vemocommon::OSError::raise_from_errno(errno, entry.path().string());
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      auto parsed = vemocommon::utils::parse_backend_config(text);
      list.push_back(BackupBackend{name, parsed.config, parsed.module, dispatched.count(name) > 0});
    } catch (const std::exception& e) {
      backup_log().warning("Failed to read backend config \"%s\": %s", file, std::string(e.what()));
    }
  }
  impl_->backends = std::move(list);
  return *impl_->backends;
}

bool VemoBackupArchive::verify() {
  if (mode_.starts_with('w') && !impl_->closed)
    throw VemoBackupFileError("Backup archive is not finalized.");
  if (mode_.starts_with('w')) {
    // Written by this object: its members were read back from the tar stream as it was written,
    // and closing proved the file holds that stream.
    if (!impl_->written_error.empty())
      throw VemoBackupFileError("Backup Archive is not valid: " + impl_->written_error);
    if (!impl_->written_sums || !impl_->written_info)
      throw VemoBackupFileError("Backup Archive is not valid: " + std::string(CONTROL_DIR) +
                                (impl_->written_sums ? "/sysinfo" : "/checksums") + " is missing");
  }
  for (const auto& read : impl_->read_sums) {
    auto it = impl_->checksums.find(read.member);
    if (it == impl_->checksums.end() || it->second != read.sum) {
      backup_log().trace("Read %s bytes from file %s, resulting in checksum %s", read.size,
                         read.member, read.sum);
      throw VemoBackupFileError("Backup Archive is not valid: File " + read.member +
                                " is corrupted");
    }
  }
  return true;
}

namespace {

bool bk_has_prefix(const std::vector<std::string>& members, const std::string& prefix,
                   const std::optional<std::string>& name) {
  const std::string wanted = name ? prefix + "/" + *name : prefix;
  for (const auto& m : members)
    if (m.starts_with(wanted)) return true;
  return false;
}

}  // namespace

bool VemoBackupArchive::hasConfiguration() {
  return bk_has_prefix(impl_->members, std::string(CONTENT_DIR) + "/CONF", std::nullopt);
}
bool VemoBackupArchive::hasFileBackend(const std::optional<std::string>& name) {
  return bk_has_prefix(impl_->members, std::string(CONTENT_DIR) + "/BACKENDS/FILE", name);
}
bool VemoBackupArchive::hasDHCPBackend(const std::optional<std::string>& name) {
  return bk_has_prefix(impl_->members, std::string(CONTENT_DIR) + "/BACKENDS/DHCP", name);
}
bool VemoBackupArchive::hasMySQLBackend(const std::optional<std::string>& name) {
  return bk_has_prefix(impl_->members, std::string(CONTENT_DIR) + "/BACKENDS/MYSQL", name);
}

}  // namespace VEMO::Util::File::Vemo
