#include "VEMO/Util/File/Vemo/server_files.hpp"

#include <algorithm>
#include <filesystem>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/package/side_files.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::File::Vemo {

namespace fs = std::filesystem;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::ValueError;
using vemocommon::types::unicode_lower;
using vemocommon::types::unicode_strip;
using vemocommon::utils::replace_all;

namespace {

auto& server_log() { return vemocommon::logging::get_logger("vemo.general"); }

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string strip_left(std::string_view text) {
  return vemocommon::types::unicode_strip_sides(text, true, false);
}

// A rule line "<pattern> : <rest>": the text in front of the first colon (not empty) and, behind
// it and any blanks, a rest that starts with something other than a blank.
std::optional<std::pair<std::string, std::string>> split_rule_line(const std::string& line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string rest = strip_left(std::string_view(line).substr(colon + 1));
  if (rest.empty()) return std::nullopt;
  return std::make_pair(unicode_strip(line.substr(0, colon)), std::move(rest));
}

}  // namespace

std::optional<FileInfo> parseFilename(const std::string& filename) {
  std::string name = fs::path(filename).filename().string();
  if (const std::size_t at = name.rfind(".vemo"); at != std::string::npos) name.resize(at);
  const std::size_t last = name.rfind('_');
  if (last == std::string::npos) return std::nullopt;
  FileInfo info{name.substr(0, last), name.substr(last + 1)};
  if (info.productId.empty() || info.version.empty()) return std::nullopt;
  return info;
}

// ---- host keys

HostKeyFile::HostKeyFile(const Value& filename, int64_t lockFailTimeout)
    : ConfigFile(filename, lockFailTimeout, {";", "/", "#"}) {}

void HostKeyFile::store(const std::string& hostId, const std::string& key) {
  const auto [at, fresh] = index_.try_emplace(hostId, keys_.size());
  if (fresh)
    keys_.emplace_back(hostId, key);
  else
    keys_[at->second].second = key;
}

const HostKeyFile::Keys& HostKeyFile::parse(const std::vector<std::string>& lines) {
  keys_.clear();
  index_.clear();
  const auto meaningful = ConfigFile::parse(lines);
  parsed_ = false;
  // A server's key file holds a line per client.
  keys_.reserve(meaningful.size());
  index_.reserve(meaningful.size());
  for (const auto& line : meaningful) {
    const std::size_t colon = line.find(':');
    const std::string_view text = line;
    const std::string host = colon == std::string::npos ? "" : unicode_strip(text.substr(0, colon));
    std::string key = colon == std::string::npos ? "" : unicode_strip(text.substr(colon + 1));
    if (host.empty() || key.size() != 32 || !std::all_of(key.begin(), key.end(), is_hex_digit)) {
      server_log().error("Found bad formatted line '%s' in pckey file '%s'", line, filename_);
      continue;
    }
    // 32 hex digits in lower case are what forcing them to a host key gives.
    key = vemocommon::utils::lower_ascii(std::move(key));
    std::string hostId;
    const std::string& hostKey = key;
    try {
      hostId = vemocommon::types::forceHostId(Value(host));
    } catch (const std::exception& e) {
      server_log().error("Found bad formatted line '%s' in pckey file '%s': %s", line, filename_,
                         std::string(e.what()));
      continue;
    }
    if (index_.count(hostId))
      server_log().error("Found duplicate host '%s' in pckey file '%s'", hostId, filename_);
    store(hostId, hostKey);
  }
  parsed_ = true;
  return keys_;
}

void HostKeyFile::ensureParsed() {
  if (!parsed_) parse();
}

void HostKeyFile::generate() {
  Keys sorted = keys_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::string> out;
  for (const auto& [host, key] : sorted) out.push_back(host + ":" + key);
  // The keys are secrets: a file made here is the owner's alone from its first byte on.
  LockableFile::open("w", std::string("utf-8"), "replace", 0600);
  try {
    // No keys left: the file stays empty (writelines would write the lines read before).
    if (!out.empty()) writelines(out);
  } catch (...) {
    abandon();
    throw;
  }
  close();
}

std::optional<std::string> HostKeyFile::getVemoHostKey(const Value& hostId) {
  ensureParsed();
  const auto at = index_.find(vemocommon::types::forceHostId(hostId));
  if (at == index_.end()) return std::nullopt;
  return keys_[at->second].second;
}

void HostKeyFile::setVemoHostKey(const Value& hostId, const Value& vemoHostKey) {
  // Setting a key is how a key file begins: a missing file is an empty one here.
  if (!parsed_ && !exists()) {
    keys_.clear();
    index_.clear();
    parsed_ = true;
  }
  ensureParsed();
  store(vemocommon::types::forceHostId(hostId), vemocommon::types::forceVemoHostKey(vemoHostKey));
}

void HostKeyFile::deleteVemoHostKey(const Value& hostId) {
  ensureParsed();
  const std::string id = vemocommon::types::forceHostId(hostId);
  if (!index_.count(id)) return;
  std::erase_if(keys_, [&](const auto& e) { return e.first == id; });
  index_.clear();
  for (std::size_t i = 0; i < keys_.size(); ++i) index_.emplace(keys_[i].first, i);
}

// ---- access control

BackendACLFile::BackendACLFile(const Value& filename, int64_t lockFailTimeout)
    : ConfigFile(filename, lockFailTimeout, {"#"}) {}

std::vector<AclRule> BackendACLFile::parse(const std::vector<std::string>& lines,
                                           const std::string& adminGroup,
                                           const std::string& fileAdminGroup) {
  const auto meaningful = ConfigFile::parse(lines);
  parsed_ = false;
  std::vector<AclRule> rules;
  for (const auto& line : meaningful) {
    const auto split = split_rule_line(line);
    if (!split)
      throw ValueError("Found bad formatted line '" + line + "' in acl file '" + filename_ + "'");
    AclRule& rule = rules.emplace_back(split->first, std::vector<AclEntry>{});
    std::size_t begin = 0;
    const std::string& rest = split->second;
    for (;;) {
      const std::size_t end = rest.find(';', begin);
      const std::string entry = unicode_strip(rest.substr(begin, end - begin));
      std::string type = entry, params;
      bool has_params = false;
      if (const std::size_t open = entry.find('('); open != std::string::npos) {
        type = unicode_strip(entry.substr(0, open));
        params = entry.substr(open + 1);
        if (params.empty() || params.back() != ')')
          throw ValueError("Bad formatted acl entry '" + entry + "': trailing ')' missing");
        params.pop_back();
        has_params = true;
      }
      static const std::vector<std::string> known = {"all",         "self",      "vemo_depotserver",
                                                     "vemo_client", "sys_group", "sys_user"};
      if (std::find(known.begin(), known.end(), type) == known.end())
        throw ValueError("Unhandled acl type: '" + type + "'");
      AclEntry acl{type, {}, {}, {}};
      if (!has_params && (type == "sys_group" || type == "sys_user"))
        throw ValueError("Bad formatted acl type '" + type + "': no params given");
      if (has_params) {
        const auto bad = [&] {
          return ValueError("Bad formatted acl type params '" + params + "'");
        };
        std::string name;
        std::vector<std::string> values{""};
        bool inside = false;
        for (std::size_t i = 0; i < params.size(); ++i) {
          const char c = params[i];
          const bool last = i + 1 == params.size();
          if (c == '(') {
            if (inside) throw bad();
            inside = true;
          } else if (c == ')') {
            if (!inside || name.empty()) throw bad();
            inside = false;
          } else if (c != ',' || last) {
            (inside ? values.back() : name) += c;
          }
          if (c != ',' && !last) continue;
          if (inside) {
            if (last) throw bad();
            values.emplace_back();
            continue;
          }
          name = unicode_strip(name);
          std::vector<std::string> kept;
          for (const auto& v : values)
            if (auto t = unicode_strip(v); !t.empty()) kept.push_back(std::move(t));
          if (name == "attributes") {
            for (const auto& v : kept) {
              if (v[0] == '!')
                acl.denyAttributes.push_back(unicode_strip(v.substr(1)));
              else
                acl.allowAttributes.push_back(v);
            }
          } else if (type == "sys_group" || type == "sys_user" || type == "vemo_depotserver" ||
                     type == "vemo_client") {
            if (type == "sys_group")
              name = replace_all(replace_all(name, "{admingroup}", adminGroup), "{fileadmingroup}",
                                 fileAdminGroup);
            acl.ids.push_back(name);
          } else {
            throw ValueError("Unhandled acl type param '" + name + "' for acl type '" + type + "'");
          }
          name.clear();
          values.assign(1, "");
        }
      }
      rule.second.push_back(std::move(acl));
      if (end == std::string::npos) break;
      begin = end + 1;
    }
  }
  parsed_ = true;
  return rules;
}

// ---- dispatch rules

BackendDispatchConfigFile::BackendDispatchConfigFile(const Value& filename, int64_t lockFailTimeout)
    : ConfigFile(filename, lockFailTimeout) {}

std::vector<DispatchRule> BackendDispatchConfigFile::parse(const std::vector<std::string>& lines) {
  const auto meaningful = ConfigFile::parse(lines);
  parsed_ = false;
  std::vector<DispatchRule> rules;
  std::vector<std::string> all;
  for (const auto& line : meaningful) {
    const auto split = split_rule_line(line);
    if (!split) {
      server_log().error("Found bad formatted line '%s' in dispatch config file '%s'", line,
                         filename_);
      continue;
    }
    std::string_view rest = split->second;
    while (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ',') rest.remove_suffix(1);
    std::vector<std::string> backends;
    std::size_t begin = 0;
    for (;;) {
      const std::size_t end = rest.find(',', begin);
      std::string name = unicode_strip(rest.substr(begin, end - begin));
      if (!name.empty()) {
        if (std::find(all.begin(), all.end(), name) == all.end()) all.push_back(name);
        backends.push_back(std::move(name));
      }
      if (end == std::string_view::npos) break;
      begin = end + 1;
    }
    rules.emplace_back(split->first, std::move(backends));
  }
  for (auto& [pattern, backends] : rules) {
    if (!pattern.starts_with("backend_")) continue;
    std::vector<std::string> missing;
    for (const auto& name : all) {
      if (std::find(backends.begin(), backends.end(), name) != backends.end()) continue;
      server_log().warning("Adding missing backend '%s' in dispatch entry '%s'", name, pattern);
      missing.push_back(name);
    }
    backends.insert(backends.begin(), missing.begin(), missing.end());
  }
  parsed_ = true;
  return rules;
}

std::set<std::string> BackendDispatchConfigFile::getUsedBackends(
    const std::vector<std::string>& lines) {
  std::set<std::string> used;
  for (const auto& [pattern, backends] : parse(lines))
    used.insert(backends.begin(), backends.end());
  return used;
}

// ---- package content

PackageContentFile::PackageContentFile(const Value& filename, int64_t lockFailTimeout)
    : TextFile(filename, lockFailTimeout) {}

std::map<std::string, ContentEntry> PackageContentFile::parse(
    const std::vector<std::string>& lines) {
  parsed_ = false;
  if (!lines.empty())
    lines_ = lines;
  else
    readlines();
  std::map<std::string, ContentEntry> entries;
  for (const auto& raw : lines_) {
    const std::string line = unicode_strip(raw);
    const std::size_t gap = line.find_first_of(" \t");
    if (line.empty() || gap == std::string::npos)
      throw ValueError("Bad formatted line in package content file '" + filename_ + "': '" + line +
                       "'");
    ContentEntry entry;
    entry.type = line.substr(0, gap);
    const std::string rest = line.substr(line.find_first_not_of(" \t", gap));
    std::size_t end = 0;
    const std::string path = vemocommon::package::unquote_content_path(rest, end);
    // The closing quote was consumed; the blank behind it goes too.
    std::string remainder = end < rest.size() ? rest.substr(end + 1) : "";
    std::string size = "0";
    if (const std::size_t blank = remainder.find(' '); blank != std::string::npos) {
      const std::size_t gap_end = remainder.find_first_not_of(" \t", blank);
      size = remainder.substr(0, remainder.find_first_of(" \t"));
      remainder = gap_end == std::string::npos ? "" : remainder.substr(gap_end);
    }
    if (entry.type == "f") {
      entry.md5sum = remainder;
    } else if (entry.type == "l") {
      const std::string target =
          remainder.size() >= 2 ? remainder.substr(1, remainder.size() - 2) : std::string();
      entry.target = replace_all(target, "\\'", "'");
    }
    const bool numeric = !size.empty() && std::all_of(size.begin(), size.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
    if (!numeric || size.size() > 18)
      throw ValueError("invalid literal for int() with base 10: '" + size + "'");
    entry.size = std::stoll(size);
    entries[path] = std::move(entry);
  }
  parsed_ = true;
  return entries;
}

void PackageContentFile::generate() {
  std::vector<std::string> out;
  for (const auto& relative : clientDataFiles_) {
    const fs::path full = fs::path(productClientDataDir_) / relative;
    try {
      const std::string quoted = vemocommon::package::quote_content_path(relative);
      if (fs::is_directory(full)) {
        server_log().trace("Processing '%s' as directory", full.string());
        out.push_back("d " + quoted + " 0 ");
      } else {
        server_log().trace("Processing '%s' as file", full.string());
        const auto size = fs::file_size(full);
        out.push_back("f " + quoted + " " + std::to_string(size) + " " +
                      vemocommon::package::md5sum(full));
      }
    } catch (const std::exception&) {
      server_log().exception("Failed to process '%s'", full.string());
    }
  }
  open("w");
  try {
    writelines(out);
  } catch (...) {
    abandon();
    throw;
  }
  close();
}

// ---- main configuration, older form

VemoConfFile::VemoConfFile(const Value& filename, int64_t lockFailTimeout)
    : IniFile(filename, lockFailTimeout) {}

const Map& VemoConfFile::parse(const std::vector<std::string>& lines) {
  parsed_ = false;
  if (!lines.empty())
    lines_ = lines;
  else
    readlines();
  Map config;
  std::string section;
  std::size_t number = 0;
  for (const auto& raw : lines_) {
    ++number;
    std::string line = unicode_strip(raw);
    if (line.starts_with(";") || line.starts_with("#")) continue;
    std::erase(line, '\r');
    const auto where = [&] { return "Parse error in line " + std::to_string(number) + ": "; };
    if (line.size() >= 3 && line.front() == '[' && line.back() == ']' &&
        line.find(']') == line.size() - 1) {
      section = unicode_lower(unicode_strip(line.substr(1, line.size() - 2)));
      if (section != "groups" && section != "packages" && section != "ldap_auth")
        throw ValueError(where() + "unknown section '" + section + "'");
      if (!config.contains(section)) config.set(section, Value(Map{}));
      continue;
    }
    if (line.empty()) continue;
    if (section.empty()) throw ValueError(where() + "not in a section");
    // The key runs up to the last "=" in front of any ":".
    const std::size_t colon = line.find(':');
    const std::size_t eq = line.rfind('=', colon == std::string::npos ? std::string::npos : colon);
    if (eq == std::string::npos || eq == 0 || (colon != std::string::npos && eq > colon)) continue;
    const std::string key = unicode_lower(unicode_strip(line.substr(0, eq)));
    const std::string value = unicode_strip(line.substr(eq + 1));
    Map& target = config[section].as_map_mut();
    if (section == "groups") {
      if (key.empty() || value.empty()) continue;
      if (key == "admingroup" || key == "fileadmingroup") {
        target.set(key, Value(unicode_lower(value)));
      } else {
        List parts;
        std::size_t begin = 0;
        for (;;) {
          const std::size_t comma = value.find(',', begin);
          parts.emplace_back(unicode_lower(unicode_strip(value.substr(begin, comma - begin))));
          if (comma == std::string::npos) break;
          begin = comma + 1;
        }
        target.set(key, Value(std::move(parts)));
      }
    } else if (section == "packages") {
      if (key == "use_pigz") target.set(key, Value(vemocommon::types::forceBool(Value(value))));
    } else if (key == "ldap_url" || key == "bind_user" || key == "group_filter") {
      if (!value.empty()) target.set(key, Value(value));
    }
  }
  config_ = std::move(config);
  parsed_ = true;
  return config_;
}

void VemoConfFile::ensureParsed() {
  if (!parsed_) parse();
}

namespace {
std::string group_or(const Map& config, const char* key, const char* fallback) {
  const Value* groups = config.find("groups");
  if (!groups) return fallback;
  const Value* value = groups->as_map().find(key);
  if (!value || !value->is_text() || value->as_text().empty()) return fallback;
  return std::string(value->as_text());
}
}  // namespace

std::string VemoConfFile::getVemoFileAdminGroup() {
  ensureParsed();
  return group_or(config_, "fileadmingroup", "wardmin");
}

std::string VemoConfFile::getVemoAdminGroup() {
  ensureParsed();
  return group_or(config_, "admingroup", "vemoadmin");
}

Value VemoConfFile::getVemoGroups(const std::string& groupType) {
  ensureParsed();
  const Value* groups = config_.find("groups");
  if (!groups) return Value();
  const Value* value = groups->as_map().find(groupType);
  if (!value || (value->is_text() && value->as_text().empty()) ||
      (value->is_list() && value->as_list().empty()))
    return Value();
  return *value;
}

bool VemoConfFile::isPigzEnabled() {
  ensureParsed();
  const Value* packages = config_.find("packages");
  if (!packages) return true;
  const Value* value = packages->as_map().find("use_pigz");
  return value ? value->as_bool() : true;
}

Value VemoConfFile::get_ldap_auth_config() {
  ensureParsed();
  const Value* ldap = config_.find("ldap_auth");
  if (!ldap) return Value();
  const Value* url = ldap->as_map().find("ldap_url");
  if (!url || !url->is_text() || url->as_text().empty()) return Value();
  return *ldap;
}

Map olderFormConfigValues(const std::string& text) {
  const std::vector<std::string> lines = vemocommon::utils::split(text, '\n');
  Map values;
  if (lines.empty()) return values;  // no lines would make the reader read its own file
  VemoConfFile reader;
  for (const auto& [section, entries] : reader.parse(lines)) {
    Map category;
    for (const auto& [key, value] : entries.as_map()) {
      if (!value.is_list()) {
        category.set(key, value);
        continue;
      }
      std::string joined;
      for (const auto& part : value.as_list()) {
        if (!joined.empty()) joined += ',';
        joined += part.as_text();
      }
      category.set(key, Value(joined));
    }
    values.set(section, Value(std::move(category)));
  }
  return values;
}

}  // namespace VEMO::Util::File::Vemo
