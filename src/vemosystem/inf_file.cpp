#include "vemosystem/inf_file.hpp"

#include <errno.h>
#include <iconv.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_set>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemosystem {

using vemocommon::RuntimeError;
namespace utils = vemocommon::utils;

namespace {

std::string inf_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
// name "=" value, both trimmed; nullopt without "=".
std::optional<std::pair<std::string, std::string>> inf_key_value(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(utils::trim(line.substr(0, eq))),
                        std::string(utils::trim(line.substr(eq + 1))));
}

// The whole input converted to UTF-8, or nullopt when it does not convert without error.
std::optional<std::string> inf_iconv(const std::string& bytes, const char* from) {
  iconv_t cd = ::iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  std::size_t r = ::iconv(cd, &in, &in_left, &dst, &out_left);
  if (r != static_cast<std::size_t>(-1)) r = ::iconv(cd, nullptr, nullptr, &dst, &out_left);
  ::iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

// The text of a line with its comment removed: quoted texts (with a partner quote) are kept
// whole, the first ";" outside them starts the comment.
std::string inf_strip_comment(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"' || c == '\'') {
      const auto partner = line.find(c, i + 1);
      if (partner != std::string_view::npos) i = partner;
    } else if (c == ';') {
      return std::string(line.substr(0, i));
    }
  }
  return std::string(line);
}

// The placeholders of a line, non-overlapping %name% from the left: `found(open, close)` with
// the positions of the two percent signs; it returns false to stop.
template <typename Found>
void inf_scan_placeholders(std::string_view line, Found&& found) {
  std::size_t i = 0;
  while (true) {
    const auto open = line.find('%', i);
    if (open == std::string_view::npos) return;
    const auto close = line.find('%', open + 1);
    if (close == std::string_view::npos) return;
    if (close == open + 1) {
      i = open + 1;
      continue;
    }
    if (!found(open, close)) return;
    i = close + 1;
  }
}

std::vector<std::string> inf_placeholders(std::string_view line) {
  std::vector<std::string> out;
  inf_scan_placeholders(line, [&](std::size_t open, std::size_t close) {
    out.emplace_back(line.substr(open + 1, close - open - 1));
    return true;
  });
  return out;
}

// A comma, optional blanks and a backslash (what a continued directive line leaves behind)
// become a comma and a blank, so the joined name is not taken as "\\name".
std::string inf_unbreak_commas(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    out += line[i];
    if (line[i] != ',') continue;
    std::size_t j = i + 1;
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    if (j < line.size() && line[j] == '\\') {
      out += ' ';
      i = j;
    }
  }
  return out;
}

// A line split at every comma except those listed (ascending positions).
std::vector<std::string_view> inf_fields(std::string_view line,
                                         const std::vector<std::size_t>* kept) {
  std::vector<std::string_view> out;
  std::size_t start = 0, next_kept = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != ',') continue;
    if (kept) {
      while (next_kept < kept->size() && (*kept)[next_kept] < i) ++next_kept;
      if (next_kept < kept->size() && (*kept)[next_kept] == i) continue;
    }
    out.push_back(line.substr(start, i - start));
    start = i + 1;
  }
  out.push_back(line.substr(start));
  return out;
}

struct InfSubstitution {
  std::string text;
  // Where the commas of substituted values ended up in `text`.
  std::vector<std::size_t> value_commas;
};

// Placeholders are replaced in one pass over the line as read, and a value put in is never
// scanned again: a string that names itself (or another that names it back) cannot make the
// line grow from one substitution to the next. `budget` bounds what the whole file may grow
// to; a line that would pass it fails before it is built.
std::optional<InfSubstitution> inf_substitute_line(
    std::string_view line, const std::unordered_map<std::string, std::string>& table,
    std::size_t& budget) {
  std::string joined;
  std::vector<char> from_value;
  auto append = [&](std::string_view piece, bool value) {
    if (piece.size() > budget) return false;
    budget -= piece.size();
    joined.append(piece);
    from_value.insert(from_value.end(), piece.size(), value ? 1 : 0);
    return true;
  };
  std::size_t copied = 0;
  bool fits = true;
  std::string name;
  inf_scan_placeholders(line, [&](std::size_t open, std::size_t close) {
    name.assign(line.substr(open + 1, close - open - 1));
    const auto it = table.find(name);
    if (it == table.end()) return true;
    fits = append(line.substr(copied, open - copied), false) && append(it->second, true);
    copied = close + 1;
    return fits;
  });
  if (!fits || !append(line.substr(copied), false)) return std::nullopt;
  // Every "%%" of the result, values included, becomes "%".
  InfSubstitution out;
  out.text.reserve(joined.size());
  for (std::size_t k = 0; k < joined.size(); ++k) {
    if (joined[k] == ',' && from_value[k]) out.value_commas.push_back(out.text.size());
    out.text += joined[k];
    if (joined[k] == '%' && k + 1 < joined.size() && joined[k + 1] == '%') ++k;
  }
  return out;
}

std::string inf_quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

INFFile::INFFile(const std::string& path, const std::optional<std::string>& inf_name) {
  path_ = std::filesystem::absolute(path).lexically_normal().string();
  if (!std::filesystem::exists(path_))
    throw vemocommon::FileNotFoundError("INF file not found: '" + path_ + "'", ENOENT);
  inf_name_ =
      inf_name ? *inf_name : utils::lower_ascii(std::filesystem::path(path_).filename().string());
}

void INFFile::fail(const std::string& what) const {
  throw RuntimeError(what + " in INF file '" + path_ + "'");
}

std::shared_ptr<INFSection> INFFile::section(const std::string& lower_name) const {
  const auto it = section_index_.find(lower_name);
  return it == section_index_.end() ? nullptr : sections_[it->second];
}

const std::string* INFFile::string_value(const std::string& name) const {
  const auto it = string_index_.find(name);
  return it == string_index_.end() ? nullptr : &strings_[it->second].second;
}

std::string read_inf_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) vemocommon::OSError::raise_from_errno(errno ? errno : EIO, path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  // UTF-16 only with its byte-order mark, which picks the byte order and is dropped.
  if (bytes.size() >= 2 &&
      ((bytes[0] == '\xff' && bytes[1] == '\xfe') || (bytes[0] == '\xfe' && bytes[1] == '\xff'))) {
    if (auto text = inf_iconv(bytes, "UTF-16")) return *text;
  }
  for (const char* encoding : {"UTF-8", "WINDOWS-1258", "ISO-8859-1"})
    if (auto text = inf_iconv(bytes, encoding)) return *text;
  throw RuntimeError("Failed to parse inf file '" + path + "'");
}

std::vector<INFTextLine> inf_text_lines(std::string_view text) {
  std::vector<INFTextLine> out;
  bool join = false;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(i, end - i);
    i = end + 1;
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
      ++i;
    if (end == text.size() && raw.empty()) break;

    const std::string as_read = utils::trim(raw);
    const bool continues = !as_read.empty() && as_read.back() == '\\';
    std::string line(utils::trim(inf_strip_comment(raw)));
    const bool joined = join;
    join = continues;
    if (line.empty()) {
      // The continuation ends at an empty line.
      if (joined) join = false;
      continue;
    }
    out.push_back({std::move(line), joined});
  }
  return out;
}

std::string INFFile::read_text() const { return read_inf_text(path_); }

void INFFile::read_sections(const std::string& text) {
  sections_.clear();
  section_index_.clear();
  value_commas_.clear();
  std::shared_ptr<INFSection> current;
  for (auto& [line, joined] : inf_text_lines(text)) {
    if (const auto open = line.find('['); open != std::string::npos) {
      const auto close = line.find(']', open + 1);
      if (close != std::string::npos && close > open + 1) {
        auto section = std::make_shared<INFSection>(line.substr(open + 1, close - open - 1));
        const auto [at, added] = section_index_.emplace(section->name, sections_.size());
        if (added)
          sections_.push_back(section);
        else
          sections_[at->second] = section;
        current = section;
        continue;
      }
    }
    if (!current) continue;
    if (joined && !current->lines.empty())
      current->lines.back() += line;
    else
      current->lines.push_back(std::move(line));
  }
}

void INFFile::read_strings() {
  strings_.clear();
  string_index_.clear();
  std::shared_ptr<INFSection> strings = section("strings");
  if (!strings) {
    std::unordered_set<std::string> used;
    for (const auto& s : sections_)
      for (const auto& l : s->lines)
        for (auto& name : inf_placeholders(l)) used.insert(std::move(name));
    auto is_used = [&](const std::string& name) { return used.count(name) != 0; };
    for (const auto& s : sections_) {
      std::size_t counted = 0;
      for (const auto& l : s->lines) {
        const auto eq = l.find('=');
        if (eq == std::string::npos) break;
        if (is_used(std::string(utils::trim(std::string_view(l).substr(0, eq))))) ++counted;
      }
      if (counted > 1 && counted == s->lines.size()) {
        strings = s;
        break;
      }
    }
    if (!strings) throw RuntimeError("INF file '" + path_ + "' has no strings section");
  }
  strings->type = INFSectionType::STRINGS;
  for (const auto& l : strings->lines) {
    auto kv = inf_key_value(l);
    if (!kv) continue;
    std::string value = utils::trim(kv->second, "\"");
    const auto [at, added] = string_index_.emplace(kv->first, strings_.size());
    if (added)
      strings_.emplace_back(kv->first, std::move(value));
    else
      strings_[at->second].second = std::move(value);
  }
}

void INFFile::substitute(std::size_t text_size) {
  std::unordered_map<std::string, std::string> table(strings_.begin(), strings_.end());
  table["11"] = "system32";
  table["12"] = "system32\\drivers";
  // Real files grow by a few descriptions; a file that would grow past this is refused rather
  // than allowed to fill the memory (many uses of one long value multiply).
  std::size_t budget = text_size * 16 + (std::size_t{1} << 20);
  for (auto& s : sections_) {
    for (std::size_t n = 0; n < s->lines.size(); ++n) {
      auto done = inf_substitute_line(s->lines[n], table, budget);
      if (!done)
        throw RuntimeError("INF file '" + path_ + "' grows too large by string substitution");
      s->lines[n] = std::move(done->text);
      if (done->value_commas.empty()) continue;
      auto& commas = value_commas_[s.get()];
      commas.resize(s->lines.size());
      commas[n] = std::move(done->value_commas);
    }
  }
}

void INFFile::read_version() {
  version.reset();
  const auto v = section("version");
  if (!v) throw RuntimeError("INF file '" + path_ + "' has no version section");
  std::map<std::string, std::string> fields;
  for (const auto& l : v->lines) {
    auto kv = inf_key_value(l);
    if (!kv) continue;
    const std::string key = utils::lower_ascii(kv->first);
    if (key == "class" || key == "classguid" || key == "provider" || key == "driverver")
      fields[key] = kv->second;
  }
  for (const char* key : {"class", "classguid", "provider", "driverver"})
    if (!fields.count(key)) fail(std::string("Missing ") + key + " in the version section");
  INFVersion out;
  out.Class = fields["class"];
  out.ClassGUID = inf_upper(utils::trim(fields["classguid"], "{}"));
  out.Provider = fields["provider"];
  const std::string& dv = fields["driverver"];
  const auto comma = dv.find(',');
  if (comma == std::string::npos) fail("Invalid DriverVer '" + dv + "'");
  try {
    const auto date = utils::split(utils::trim(std::string_view(dv).substr(0, comma)), '/');
    if (date.size() != 3) fail("Invalid DriverVer '" + dv + "'");
    const int64_t month = inf_to_int(date[0], 10), day = inf_to_int(date[1], 10),
                  year = inf_to_int(date[2], 10);
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1 || year > 9999)
      fail("Invalid DriverVer '" + dv + "'");
    out.DriverVer.date.year = static_cast<int32_t>(year);
    out.DriverVer.date.month = static_cast<uint8_t>(month);
    out.DriverVer.date.day = static_cast<uint8_t>(day);
    out.DriverVer.date.utc_offset_seconds = 0;
    const std::string version_text(utils::trim(std::string_view(dv).substr(comma + 1)));
    auto parts = utils::split(version_text, '.');
    if (parts.size() > 4) {
      for (std::size_t k = 4; k < parts.size(); ++k) parts[3] += "." + parts[k];
      parts.resize(4);
    }
    for (std::size_t k = 0; k < parts.size(); ++k)
      out.DriverVer.version[k] = inf_to_int(parts[k], 10);
  } catch (const vemocommon::ValueError&) {
    fail("Invalid DriverVer '" + dv + "'");
  }
  version = out;
}

void INFFile::read_manufacturers() {
  manufacturers_.clear();
  if (const auto m = section("manufacturer")) {
    for (const auto& l : m->lines) {
      auto kv = inf_key_value(l);
      if (!kv) fail("Invalid manufacturer line '" + l + "'");
      std::vector<std::string> pieces;
      for (const auto& p : utils::split(kv->second, ',')) {
        std::string piece(utils::trim(p));
        if (piece != "NT") pieces.push_back(piece);
      }
      if (pieces.empty()) fail("Invalid manufacturer line '" + l + "'");
      INFManufacturer mf{kv->first, pieces[0], {}};
      for (std::size_t k = 1; k < pieces.size(); ++k)
        if (!pieces[k].empty())
          mf.target_os_version.push_back(INFTargetOSVersion::from_string(pieces[k]));
      manufacturers_.push_back(std::move(mf));
    }
    return;
  }
  INFManufacturer mf{version->Provider, "", {}};
  bool any = false;
  for (const auto& s : sections_) {
    if (s->name.rfind("defaultinstall.", 0) != 0 ||
        std::count(s->name.begin(), s->name.end(), '.') != 1)
      continue;
    any = true;
    mf.target_os_version.push_back(
        INFTargetOSVersion::from_string(s->name.substr(s->name.rfind('.') + 1)));
  }
  if (!any)
    throw RuntimeError("INF file '" + path_ +
                       "' has no manufacturer section and no defaultinstall section");
  manufacturers_.push_back(std::move(mf));
}

std::vector<std::shared_ptr<INFAddRegDirective>> INFFile::add_reg(
    const std::string& data, const std::shared_ptr<INFSection>& referrer) {
  std::vector<std::shared_ptr<INFAddRegDirective>> out;
  for (const auto& piece : utils::split(data, ',')) {
    const std::string name = utils::lower_ascii(utils::trim(piece));
    if (name.empty()) continue;
    const auto target = section(name);
    if (!target) {
      std::string names;
      for (const auto& s : sections_) names += (names.empty() ? "" : ", ") + inf_quoted(s->name);
      throw RuntimeError("AddReg section " + inf_quoted(name) + " not found in INF file '" + path_ +
                         "' (sections=[" + names + "])");
    }
    target->type = INFSectionType::ADD_REGISTRY_SECTION;
    target->ref_section = referrer;
    const auto commas = value_commas_.find(target.get());
    for (std::size_t n = 0; n < target->lines.size(); ++n) {
      const std::string& l = target->lines[n];
      auto directive = std::make_shared<INFAddRegDirective>();
      directive->section = target;
      const auto fields =
          inf_fields(l, commas == value_commas_.end() ? nullptr : &commas->second[n]);
      directive->reg_root = std::string(utils::trim(fields[0]));
      if (fields.size() > 1) directive->subkey = utils::trim(utils::trim(fields[1]), "\"");
      if (fields.size() > 2)
        directive->value_entry_name = utils::trim(utils::trim(fields[2]), "\"");
      if (fields.size() > 3) {
        std::string flags = utils::trim(utils::trim(fields[3]), "\"");
        if (const std::string* s = string_value(flags)) flags = *s;
        flags = utils::trim(flags, "\\");
        directive->flags = flags.empty() ? 0 : inf_to_int(flags, 16);
      }
      for (std::size_t k = 4; k < fields.size(); ++k)
        directive->values.emplace_back(utils::trim(fields[k]));
      out.push_back(std::move(directive));
    }
  }
  return out;
}

std::shared_ptr<INFServiceInstallDirective> INFFile::add_service(
    const std::string& data, const std::shared_ptr<INFSection>& install) {
  auto directive = std::make_shared<INFServiceInstallDirective>();
  directive->section = install;
  std::vector<std::string> fields;
  for (const auto& f : utils::split(data, ',')) fields.emplace_back(utils::trim(f));
  directive->ServiceName = fields[0];
  if (fields.size() > 1 && !fields[1].empty()) directive->flags = inf_to_int(fields[1]);
  if (fields.size() < 3 || fields[2].empty()) return directive;
  const auto service = section(utils::lower_ascii(fields[2]));
  if (!service) return directive;
  service->type = INFSectionType::SERVICE_INSTALL;
  service->ref_section = install;
  for (const auto& l : service->lines) {
    auto kv = inf_key_value(l);
    if (!kv) fail("Invalid service install line '" + l + "'");
    const auto& [name, value] = *kv;
    auto& d = *directive;
    if (name == "AddReg") {
      auto more = add_reg(value, service);
      d.AddReg.insert(d.AddReg.end(), more.begin(), more.end());
    } else if (name == "DelReg") {
      d.DelReg.clear();
    } else if (name == "BitReg") {
      d.BitReg.clear();
    } else if (name == "ServiceType") {
      d.ServiceType = inf_to_int(value);
    } else if (name == "StartType") {
      d.StartType = inf_to_int(value);
    } else if (name == "ErrorControl") {
      d.ErrorControl = inf_to_int(value);
    } else if (name == "DelayedAutoStart") {
      d.DelayedAutoStart = inf_to_int(value);
    } else if (name == "BootFlags") {
      d.BootFlags = inf_to_int(value);
    } else if (name == "DisplayName") {
      d.DisplayName = value;
    } else if (name == "Description") {
      d.Description = value;
    } else if (name == "ServiceBinary") {
      d.ServiceBinary = value;
    } else if (name == "StartName") {
      d.StartName = value;
    } else if (name == "LoadOrderGroup") {
      d.LoadOrderGroup = value;
    } else if (name == "Dependencies") {
      d.Dependencies = value;
    } else if (name == "Security") {
      d.Security = value;
    } else if (name == "RequiredPrivileges") {
      d.RequiredPrivileges = value;
    } else if (name == "ServiceSidType") {
      d.ServiceSidType = value;
    }
  }
  return directive;
}

std::vector<std::shared_ptr<INFInstallDirective>> INFFile::install_directives(
    const std::string& name) {
  std::vector<std::shared_ptr<INFInstallDirective>> out;
  const auto install = section(utils::lower_ascii(name));
  if (!install) return out;
  for (const std::string& as_read : install->lines) {
    const std::string line = inf_unbreak_commas(as_read);
    const auto eq = line.find('=');
    const std::string directive(utils::trim(std::string_view(line).substr(0, eq)));
    const std::string data = eq == std::string::npos
                                 ? ""
                                 : std::string(utils::trim(std::string_view(line).substr(eq + 1)));
    if (directive == "AddService") {
      if (data.empty()) fail("AddService without data");
      out.push_back(add_service(data, install));
    } else if (directive == "AddReg") {
      if (data.empty()) fail("AddReg without data");
      for (auto& d : add_reg(data, install)) out.push_back(std::move(d));
    } else if (directive == "Reboot") {
      auto reboot = std::make_shared<INFRebootDirective>();
      reboot->section = install;
      out.push_back(std::move(reboot));
    }
  }
  return out;
}

void INFFile::read_devices() {
  devices_.clear();
  for (const auto& mf : manufacturers_) {
    std::vector<std::pair<std::string, std::optional<INFTargetOSVersion>>> models = {
        {utils::lower_ascii(mf.models_section_name), std::nullopt}};
    for (const auto& deco : mf.target_os_version)
      models.emplace_back(utils::lower_ascii(mf.models_section_name + "." + deco.to_string()),
                          deco);
    for (const auto& [models_name, deco] : models) {
      const auto models_section = section(models_name);
      if (!models_section) continue;
      for (const auto& l : models_section->lines) {
        auto kv = inf_key_value(l);
        if (!kv) fail("Invalid models line '" + l + "'");
        std::vector<std::string> pieces;
        for (const auto& p : utils::split(kv->second, ',')) pieces.emplace_back(utils::trim(p));
        const std::string install = utils::lower_ascii(pieces[0]);
        std::optional<INFHardwareID> hardware_id;
        if (pieces.size() > 1) hardware_id = INFHardwareID::from_string(pieces[1]);
        std::vector<INFHardwareID> compatible;
        for (std::size_t k = 2; k < pieces.size(); ++k)
          compatible.push_back(INFHardwareID::from_string(pieces[k]));
        std::vector<std::string> candidates;
        if (deco)
          candidates.push_back(install + ".nt" + architecture_inf_value(deco->architecture));
        candidates.push_back(install + ".nt");
        candidates.push_back(install);
        bool found = false;
        for (const auto& candidate : candidates) {
          const auto s = section(candidate);
          if (!s) continue;
          found = true;
          s->type = INFSectionType::DD_INSTALL;
          INFDevice device{kv->first, mf.name, candidate, hardware_id, compatible, deco, {}};
          for (const std::string& name : {candidate, candidate + ".services", candidate + ".hw"}) {
            auto more = install_directives(name);
            device.install_directives.insert(device.install_directives.end(), more.begin(),
                                             more.end());
          }
          devices_.push_back(std::move(device));
        }
        if (!found)
          throw RuntimeError("Install section '" + install + "' not found in INF file '" + path_ +
                             "'");
      }
    }
  }
}

void INFFile::parse() {
  parsed_ = false;
  const std::string text = read_text();
  if (text.empty()) throw RuntimeError("Failed to parse inf file '" + path_ + "'");
  strings_.clear();
  manufacturers_.clear();
  devices_.clear();
  version.reset();
  read_sections(text);
  read_strings();
  substitute(text.size());
  read_version();
  read_manufacturers();
  read_devices();
  parsed_ = true;
}

namespace {

bool inf_id_matches(const INFHardwareID& mine, const INFHardwareID& wanted) {
  if (!wanted.device_type.empty() && mine.device_type != wanted.device_type) return false;
  auto same = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b || a->empty() || b->empty()) return true;
    return *a == *b;
  };
  return same(mine.device_id, wanted.device_id) && same(mine.vendor_id, wanted.vendor_id) &&
         same(mine.subsystem_id(), wanted.subsystem_id()) && same(mine.revision, wanted.revision);
}

}  // namespace

std::vector<INFDevice> INFFile::get_devices(const INFTargetOSVersion& target,
                                            const std::optional<std::string>& manufacturer,
                                            const std::optional<INFHardwareID>& hardware_id) {
  if (!parsed_) parse();
  std::vector<std::string> keys;
  std::map<std::string, const INFDevice*> taken;
  for (const auto& device : devices_) {
    if (manufacturer &&
        utils::lower_ascii(device.manufacturer) != utils::lower_ascii(*manufacturer))
      continue;
    if (hardware_id) {
      const auto ids = device.hardware_ids();
      bool any = false;
      for (const auto& id : ids) any = any || inf_id_matches(id, *hardware_id);
      if (!any) continue;
    }
    if (const auto& deco = device.target_os_version) {
      if (!deco->matches_platform(target)) continue;
      if (deco->OSMajorVersion && target.OSMajorVersion) {
        if (*deco->OSMajorVersion > *target.OSMajorVersion) continue;
        if (*deco->OSMajorVersion == *target.OSMajorVersion && deco->OSMinorVersion &&
            target.OSMinorVersion) {
          if (*deco->OSMinorVersion > *target.OSMinorVersion) continue;
          if (*deco->OSMinorVersion == *target.OSMinorVersion && deco->BuildNumber &&
              target.BuildNumber && *deco->BuildNumber > *target.BuildNumber)
            continue;
        }
      }
    }
    const std::string key = device.hardware_id ? device.hardware_id->to_string() : "";
    auto it = taken.find(key);
    if (it == taken.end()) {
      taken[key] = &device;
      keys.push_back(key);
    } else if (device.target_os_version &&
               (!it->second->target_os_version ||
                it->second->target_os_version->compare_version(*device.target_os_version) < 0)) {
      it->second = &device;
    }
  }
  std::vector<INFDevice> out;
  for (const auto& k : keys) out.push_back(*taken[k]);
  return out;
}

bool INFFile::is_compatible(const INFTargetOSVersion& target,
                            const std::optional<INFHardwareID>& hardware_id) {
  return !get_devices(target, std::nullopt, hardware_id).empty();
}

}  // namespace vemosystem
