#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/utils/strings.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vemocommon/config/toml_editor.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/network.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/backend_config.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/singleton.hpp"

namespace vemocommon::config {

namespace fs = std::filesystem;

namespace {

logging::VEMOLogger& config_log() { return logging::get_logger("vemocommon.config"); }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Reads a whole file as UTF-8 text; nullopt when it does not exist.
std::optional<std::string> read_text(const std::string& path, struct stat* st = nullptr) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    OSError::raise_from_errno(errno, path);
  }
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      OSError::raise_from_errno(err, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (st) ::fstat(fd, st);
  ::close(fd);
  if (!utf8::is_valid(out))
    throw ValueError("'utf-8' codec can't decode the file " + Value(path).display());
  return out;
}

int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The mode a file that holds the host key may have: never more than owner read and write, and
// group read and write where the group is the administrators' (as the upgrade creates it).
mode_t secret_mode(mode_t mode, gid_t group) {
  const struct group* admins = ::getgrnam(DEFAULT_ADMIN_GROUP);
  const mode_t allowed = admins && admins->gr_gid == group ? 0660 : 0600;
  return mode & allowed;
}

// A text that holds the host key narrows the mode of the file it replaces, never widens it.
void replace_file(const std::string& path, const std::string& text, mode_t new_mode, bool secret) {
  utils::ReplaceFileOptions options{.new_mode = new_mode};
  if (secret) options.existing_mode = secret_mode;
  utils::replace_file(path, text, options);
}

Value from_toml(const toml::node& n) {
  if (auto s = n.as_string()) return Value(s->get());
  if (auto b = n.as_boolean()) return Value(b->get());
  if (auto i = n.as_integer()) return Value(static_cast<int64_t>(i->get()));
  if (auto f = n.as_floating_point()) return Value(f->get());
  if (auto a = n.as_array()) {
    List l;
    for (const auto& item : *a) l.push_back(from_toml(item));
    return Value(std::move(l));
  }
  if (auto t = n.as_table()) {
    Map m;
    for (auto&& [k, v] : *t) m.set(std::string(k.str()), from_toml(v));
    return Value(std::move(m));
  }
  std::ostringstream ss;
  n.visit([&](auto&& x) { ss << x; });
  return Value(ss.str());
}

std::string to_toml(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case Value::Kind::Int:
    case Value::Kind::Float:
      return v.text();
    case Value::Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v.as_list()) {
        out += (first ? "" : ", ") + to_toml(item);
        first = false;
      }
      return out + "]";
    }
    case Value::Kind::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, item] : v.as_map()) {
        out += std::string(first ? " " : ", ") + toml_quote(k) + " = " + to_toml(item);
        first = false;
      }
      return out + (first ? "}" : " }");
    }
    case Value::Kind::Text:
      return toml_quote(v.as_text());
    default:
      return toml_quote(v.text());
  }
}

const char* kind_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Text:
      return "str";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Float:
      return "float";
    case Value::Kind::List:
      return "list";
    case Value::Kind::Map:
      return "dict";
    case Value::Kind::Bytes:
      return "bytes";
    case Value::Kind::DateTime:
      return "datetime";
    default:
      return "NoneType";
  }
}

// Merges `from` into `into`: keys that `into` holds; tables into tables, other values replace.
void merge(Map& into, const Map& from) {
  for (const auto& [k, v] : from) {
    Value* cur = into.find(k);
    if (!cur) continue;
    if (cur->is_map() && v.is_map()) {
      Map inner = cur->as_map();
      merge(inner, v.as_map());
      *cur = Value(std::move(inner));
    } else {
      *cur = v;
    }
  }
}

std::string option_text(const Map& m, const char* key) {
  const Value* v = m.find(key);
  if (!v || v->is_null()) return {};
  return v->text();
}

std::string fqdn_of(const ConfigSources& s) { return s.fqdn ? s.fqdn() : system::get_fqdn(); }

}  // namespace

InvalidConfigError::InvalidConfigError(std::string config_, std::string category_)
    : ValueError("Invalid config '" + config_ + "' for category '" + category_ + "'"),
      config(std::move(config_)),
      category(std::move(category_)) {}

const Map& default_config() {
  static const Map m = [] {
    Map d;
    d.set("host", Value::map({{"id", ""}, {"key", ""}, {"server-role", ""}}));
    d.set("service", Value::map({{"url", ""}}));
    d.set("groups", Value::map({{"fileadmingroup", DEFAULT_FILEADMIN_GROUP},
                                {"admingroup", DEFAULT_ADMIN_GROUP},
                                {"readonly", DEFAULT_READONLY_GROUP}}));
    d.set("depot_user",
          Value::map({{"username", DEFAULT_DEPOT_USER}, {"home", DEFAULT_DEPOT_USER_HOME}}));
    d.set("packages", Value::map({{"use_pigz", true}}));
    d.set("ldap_auth", Value::map({{"ldap_url", ""},
                                   {"bind_user", ""},
                                   {"group_filter", ""},
                                   {"use_member_of_rdn", false}}));
    return d;
  }();
  return m;
}

// ---------------------------------------------------------------------------------------------
// Derivations of the upgrade

std::string get_role(const ConfigSources& s) {
  auto text = read_text(s.dispatch_conf);
  if (!text) return "configserver";
  for (auto& raw : split_lines(*text)) {
    std::string line = utils::trim(raw);
    if (line.empty() || line[0] == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (line.substr(colon + 1).find("jsonrpc") != std::string::npos) return "depotserver";
  }
  return "configserver";
}

std::string get_host_id(const std::string& role, const ConfigSources& s) {
  if (role == "depotserver") {
    std::string id = option_text(utils::read_backend_config_file(s.jsonrpc_conf), "username");
    if (!id.empty()) return id;
  } else {
    try {
      if (auto text = read_text(s.global_conf)) {
        for (auto& raw : split_lines(*text)) {
          std::string line = utils::trim(raw);
          // ^hostname\s*=\s*(\S+)
          if (line.rfind("hostname", 0) != 0) continue;
          size_t i = 8;
          while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
          if (i >= line.size() || line[i] != '=') continue;
          ++i;
          while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
          size_t end = i;
          while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
          if (end == i) continue;
          return types::forceFqdn(Value(line.substr(i, end - i)));
        }
      }
    } catch (const std::exception& e) {
      config_log().debug("Host id from %s not usable: %s", s.global_conf, error_text(e));
    }
    std::string env = utils::get_env_or("VEMO_HOST_ID", "");
    if (env.empty()) env = utils::get_env_or("VEMO_HOSTNAME", "");
    if (!env.empty()) {
      try {
        return types::forceFqdn(Value(env));
      } catch (const std::exception& e) {
        config_log().debug("Host id from the environment not usable: %s", error_text(e));
      }
    }
  }
  try {
    return fqdn_of(s);
  } catch (const std::exception& e) {
    config_log().debug("Failed to get FQDN: %s", error_text(e));
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return std::string(host) + "." + INTERNAL_PSEUDO_DOMAIN;
}

std::string get_host_key(const std::string& role, const ConfigSources& s) {
  if (role == "depotserver")
    return option_text(utils::read_backend_config_file(s.jsonrpc_conf), "password");
  Map mysql = utils::read_backend_config_file(s.mysql_conf);
  if (mysql.empty()) return {};
  for (const char* key : {"address", "database", "username", "password"})
    if (!mysql.contains(key)) return {};
  std::string address = option_text(mysql, "address");
  std::string host = address;
  if (auto sep = address.find("://"); sep != std::string::npos) {
    std::string authority = address.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string::npos)
      authority = authority.substr(at + 1);
    if (!authority.empty() && authority[0] == '[')
      host = authority.substr(1, authority.find(']') - 1);
    else
      host = authority.substr(0, authority.find(':'));
    host = utils::lower_ascii(host);
  }
  system::RunOptions o;
  o.input = "[client]\nuser=" + option_text(mysql, "username") +
            "\npassword=" + option_text(mysql, "password") + "\n";
  o.timeout = 5.0;
  try {
    auto r = system::run_command({"mysql", "--defaults-file=/dev/stdin", "--skip-column-names",
                                  "-h", host, "-D", option_text(mysql, "database"), "-e",
                                  "SELECT vemoHostKey FROM HOST WHERE type='VemoConfigserver';"},
                                 o);
    if (r.returncode != 0 || !utf8::is_valid(r.out)) return {};
    return utils::trim(r.out);
  } catch (const std::exception& e) {
    config_log().debug("Failed to get the host key from the database: %s", error_text(e));
    return {};
  }
}

std::string get_service_url(const std::string& role, const ConfigSources& s) {
  if (role != "depotserver") return "https://localhost:4447";
  std::string address = option_text(utils::read_backend_config_file(s.jsonrpc_conf), "address");
  if (address.empty()) return {};
  if (address.find("://") == std::string::npos) address = "https://" + address;
  auto sep = address.find("://");
  std::string scheme = utils::lower_ascii(address.substr(0, sep));
  std::string authority = address.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host, port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    host = authority.substr(0, close == std::string::npos ? std::string::npos : close + 1);
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (!port.empty()) {
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
        std::stoi(port) > 65535)
      throw ValueError("Port could not be cast to integer value as " + Value(port).display());
    port = std::to_string(std::stoi(port));
  } else {
    port = "4447";
  }
  return scheme + "://" + utils::lower_ascii(host) + ":" + port;
}

// ---------------------------------------------------------------------------------------------
// Legacy conversion

namespace {

// Bytes of the character that starts at s[i] (the text is UTF-8; a stray byte counts one).
size_t char_len(const std::string& s, size_t i) {
  size_t j = i;
  return utf8::decode(s, j) ? j - i : 1;
}

std::string double_backslashes(const std::string& line) {
  // ([^\\])\\([^\\]) -> \1\\\\\2, left to right, without overlap, character by character
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    const size_t first = char_len(line, i);
    const size_t slash = i + first;
    if (line[i] != '\\' && slash + 1 < line.size() && line[slash] == '\\' &&
        line[slash + 1] != '\\') {
      const size_t second = char_len(line, slash + 1);
      out.append(line, i, first);
      out += "\\\\";
      out.append(line, slash + 1, second);
      i = slash + 1 + second;
    } else {
      out.append(line, i, first);
      i += first;
    }
  }
  return out;
}

// Bytes of the white-space character at s[i] (Unicode white space, as a regular expression's
// \s sees it), or 0.
size_t space_len(const std::string& s, size_t i) {
  size_t j = i;
  auto cp = utf8::decode(s, j);
  return cp && types::is_unicode_space(*cp) ? j - i : 0;
}

}  // namespace

std::string convert_legacy_config_text(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    std::string doubled = double_backslashes(line);
    // ([^=]+)=(\s*)(.+), searched: the key run starts at the first character that is no "="
    std::string converted = line;
    size_t start = doubled.find_first_not_of('=');
    if (start != std::string::npos) {
      size_t eq = doubled.find('=', start);
      if (eq != std::string::npos && eq + 1 < doubled.size()) {
        std::string key = doubled.substr(start, eq - start);
        size_t v = eq + 1;
        size_t last = v;
        while (v < doubled.size()) {
          const size_t n = space_len(doubled, v);
          if (!n) break;
          last = v;
          v += n;
        }
        if (v == doubled.size()) v = last;  // .+ needs one character: \s* gives one back
        std::string blanks = doubled.substr(eq + 1, v - eq - 1);
        std::string value = doubled.substr(v);
        std::string trimmed = types::unicode_strip(value);
        std::string low = utils::lower_ascii(trimmed);
        if (low == "true" || low == "false")
          converted = key + "=" + blanks + low;
        else if (trimmed.empty() || trimmed[0] != '"')
          converted = key + "=" + blanks + "\"" + value + "\"";
        else
          converted = doubled;
      }
    }
    out += converted;
    if (nl == std::string::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// VemoConfig

std::shared_ptr<VemoConfig> VemoConfig::instance(bool upgrade_config) {
  return utils::Singleton<VemoConfig>::instance(upgrade_config);
}

VemoConfig::VemoConfig(bool upgrade_config, ConfigSources sources)
    : sources_(std::move(sources)),
      config_(std::make_shared<const Map>(default_config())),
      upgrade_config_(upgrade_config) {}

std::mutex& VemoConfig::file_lock() {
  static std::mutex m;
  return m;
}

void VemoConfig::ensure_current() {
  struct stat st {};
  const bool exists = ::stat(sources_.config_file.c_str(), &st) == 0;
  if (!exists) {
    upgrade_done_ = false;
    config_file_read_ = false;
  }
  if (!config_file_read_ || (exists && mtime_ns(st) != config_file_mtime_ns_)) read_config_file();
}

Value VemoConfig::get(const std::string& category, const std::optional<std::string>& config) {
  ensure_current();
  auto snap = snapshot();
  const Value* cat = snap->find(category);
  if (!cat) throw ValueError("Invalid category '" + category + "'");
  if (!config) return cat->is_map() ? Value(Map(cat->as_map())) : *cat;
  const Value* v = cat->is_map() ? cat->as_map().find(*config) : nullptr;
  if (!v) throw InvalidConfigError(*config, category);
  return *v;
}

void VemoConfig::set(const std::string& category, const std::string& config, Value value,
                     bool persistent) {
  ensure_current();
  {
    std::lock_guard lock(set_mutex_);
    auto snap = snapshot();
    const Value* cat = snap->find(category);
    if (!cat) throw ValueError("Invalid category '" + category + "'");
    const Value* cur = cat->is_map() ? cat->as_map().find(config) : nullptr;
    if (!cur) throw InvalidConfigError(config, category);
    if (value.is_null()) value = Value("");
    if (value.kind() != cur->kind())
      throw ValueError(std::string("Wrong type '") + kind_name(value) + "' for config '" + config +
                       "' (" + kind_name(*cur) + ") in category '" + category + "'");
    Map next = *snap;
    Map inner = cat->as_map();
    inner.set(config, std::move(value));
    next.set(category, Value(std::move(inner)));
    publish(std::make_shared<const Map>(std::move(next)));
  }
  if (persistent) write_config_file();
}

void VemoConfig::read_config_file() {
  std::lock_guard lock(file_lock());
  read_locked();
}

void VemoConfig::publish(std::shared_ptr<const Map> next) {
  std::lock_guard lock(snapshot_mutex_);
  config_ = std::move(next);
}

void VemoConfig::read_locked() {
  config_file_read_ = false;
  upgrade_locked();
  struct stat st {};
  auto text = read_text(sources_.config_file, &st);
  if (!text) return;
  Map parsed;
  try {
    parsed = from_toml(toml::parse(*text, sources_.config_file)).as_map();
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    ValueError toml_error(std::string(e.description()) + " (at line " + std::to_string(where.line) +
                          ", column " + std::to_string(where.column) + ")");
    if (!sources_.older_form) throw toml_error;
    try {
      parsed = sources_.older_form(*text);
    } catch (const std::exception&) {
      throw toml_error;
    }
  }
  if (Value* groups = parsed.find("groups"); groups && groups->is_map()) {
    Map lowered;
    for (const auto& [k, v] : groups->as_map()) {
      std::string key = types::forceStringLower(Value(k));
      std::string val = types::forceStringLower(Value(v.text()));
      if (val.find(' ') != std::string::npos)
        throw ValueError(
            "Group names do not allow spaces. Please remove spaces from group names in the "
            "config file.");
      lowered.set(key, Value(val));
    }
    *groups = Value(std::move(lowered));
  }
  {
    std::lock_guard set_lock(set_mutex_);
    Map next = *snapshot();
    for (const auto& [category, v] : parsed) {
      Value* cur = next.find(category);
      if (!cur || !cur->is_map() || !v.is_map()) continue;  // categories must be tables
      Map inner = cur->as_map();
      merge(inner, v.as_map());
      *cur = Value(std::move(inner));
    }
    publish(std::make_shared<const Map>(std::move(next)));
  }
  config_file_mtime_ns_ = mtime_ns(st);
  config_file_read_ = true;
}

void VemoConfig::write_config_file() {
  std::lock_guard lock(file_lock());
  write_locked();
}

void VemoConfig::write_locked() {
  auto snap = snapshot();
  std::string out;
  for (const auto& [category, def] : default_config()) {
    if (!out.empty()) out += "\n";
    out += "[" + category + "]\n";
    const Value* cat = snap->find(category);
    for (const auto& [key, dv] : def.as_map()) {
      const Value* v = cat && cat->is_map() ? cat->as_map().find(key) : nullptr;
      out += key + " = " + to_toml(v ? *v : dv) + "\n";
    }
  }
  const Value* host = snap->find("host");
  const Value* key = host && host->is_map() ? host->as_map().find("key") : nullptr;
  replace_file(sources_.config_file, out, 0600, key && key->truthy());
  struct stat st {};
  if (::stat(sources_.config_file.c_str(), &st) == 0) config_file_mtime_ns_ = mtime_ns(st);
}

void VemoConfig::upgrade_config_file() {
  std::lock_guard lock(file_lock());
  upgrade_locked();
}

void VemoConfig::upgrade_locked() {
  if (upgrade_done_ || !upgrade_config_) return;
  const std::string& path = sources_.config_file;
  if (::access(path.c_str(), F_OK) != 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) OSError::raise_from_errno(errno, path);
    if (fd >= 0) {
      // Group readable for the administrators, never world readable: it holds the host key.
      ::fchmod(fd, 0660);
      if (group* g = ::getgrnam(DEFAULT_ADMIN_GROUP))
        (void)::fchown(fd, static_cast<uid_t>(-1), g->gr_gid);
      if (passwd* pw = ::getpwnam(get_vemoconfd_user().c_str()))
        (void)::fchown(fd, pw->pw_uid, static_cast<gid_t>(-1));
      ::close(fd);
    }
  }
  const std::string original = read_text(path).value_or("");
  TomlLineEditor doc(convert_legacy_config_text(original));
  if (!doc.table_has_entries("host")) doc.ensure_table("host");
  auto absent_or_empty = [&](const char* table, const char* key) {
    if (!doc.has_key(table, key)) return true;
    auto text = doc.text_value(table, key);
    return text && text->empty();  // a value of another kind is kept
  };
  if (absent_or_empty("host", "server-role"))
    doc.set_text("host", "server-role", get_role(sources_));
  const std::string role = doc.get_text("host", "server-role");
  if (absent_or_empty("host", "id")) doc.set_text("host", "id", get_host_id(role, sources_));
  if (absent_or_empty("host", "key")) doc.set_text("host", "key", get_host_key(role, sources_));
  if (!doc.table_has_entries("service")) doc.ensure_table("service");
  if (absent_or_empty("service", "url"))
    doc.set_text("service", "url", get_service_url(role, sources_));
  const std::string result = doc.text();
  if (result != original) replace_file(path, result, 0600, !doc.get_text("host", "key").empty());
  upgrade_done_ = true;
}

std::string VemoConfig::get_vemoconfd_user() {
  std::call_once(vemoconfd_once_, [this] {
    std::string user = DEFAULT_VEMOCONFD_USER;
    if (auto text = read_text(sources_.vemoconfd_conf)) {
      for (auto& raw : split_lines(*text)) {
        std::string line = utils::trim(raw);
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (utils::trim(line.substr(0, eq)) == "run-as-user") {
          user = utils::trim(line.substr(eq + 1));
          break;
        }
      }
    }
    vemoconfd_user_ = user;
  });
  return vemoconfd_user_;
}

}  // namespace vemocommon::config
