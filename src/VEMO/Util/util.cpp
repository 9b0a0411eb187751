#include "VEMO/Util/util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <unordered_map>

#include "VEMO/System/Posix/execute.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/objects/serialization.hpp"
#include "vemocommon/package/side_files.hpp"
#include "vemocommon/system/network.hpp"
#include "vemocommon/system/utilities.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/random.hpp"
#include "vemocommon/utils/timestamps.hpp"

namespace VEMO::Util {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
namespace fs = std::filesystem;
namespace types = vemocommon::types;

namespace {

auto& util_log() { return vemocommon::logging::get_logger("vemo.general"); }

Value plain(const vemocommon::objects::Node& obj) {
  return vemocommon::objects::serialize(obj, true).to_value();
}

}  // namespace

// --- digests, random names, time stamps ---------------------------------------------------------

std::string md5sum(const fs::path& filename) { return vemocommon::package::md5sum(filename); }

std::string randomString(int64_t length, std::string_view characters) {
  if (length <= 0) return {};
  if (characters.empty()) throw vemocommon::IndexError("Cannot choose from an empty sequence");
  if (characters.size() > 256)
    throw vemocommon::ValueError("At most 256 characters to choose from");
  // Bytes at or above the largest multiple of the set's size are drawn again, so that every
  // character is equally likely.
  const unsigned n = static_cast<unsigned>(characters.size());
  const unsigned limit = 256 - 256 % n;
  std::string out;
  out.reserve(static_cast<std::size_t>(length));
  while (out.size() < static_cast<std::size_t>(length)) {
    const std::string pool =
        vemocommon::utils::random_bytes(static_cast<std::size_t>(length) - out.size() + 8);
    for (const unsigned char b : pool) {
      if (b >= limit) continue;
      out += characters[b % n];
      if (out.size() == static_cast<std::size_t>(length)) break;
    }
  }
  return out;
}

fs::path makeRandomDirectory(const fs::path& parent, std::string_view prefix, int64_t length,
                             unsigned mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = parent / (std::string(prefix) + randomString(length));
    if (::mkdir(candidate.c_str(), mode) == 0) return candidate;
    if (errno != EEXIST) vemocommon::OSError::raise_from_errno(errno, candidate.string());
  }
  throw vemocommon::FileExistsError("No unused directory name found below " + parent.string(),
                                    EEXIST);
}

std::string timestamp(double secs, bool dateOnly) {
  return vemocommon::utils::timestamp(secs, dateOnly);
}

// --- renderings ---------------------------------------------------------------------------------

namespace {

// Every character outside ASCII as \uXXXX (a surrogate pair above U+FFFF). Outside strings JSON
// text is ASCII already, so the whole text can be rewritten.
std::string ascii_only_json(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  static const char digits[] = "0123456789abcdef";
  const auto escape = [&](unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
  };
  for (std::size_t i = 0; i < json.size();) {
    if (static_cast<unsigned char>(json[i]) < 0x80) {
      out += json[i++];
      continue;
    }
    const auto cp = vemocommon::utf8::decode(json, i);
    if (!cp) throw vemocommon::ValueError("Text that is not UTF-8 cannot be written as JSON");
    if (*cp >= 0x10000) {
      const unsigned v = static_cast<unsigned>(*cp) - 0x10000;
      escape(0xD800 + (v >> 10));
      escape(0xDC00 + (v & 0x3FF));
    } else {
      escape(static_cast<unsigned>(*cp));
    }
  }
  return out;
}

}  // namespace

// The booleans of JSON text as Python's literals; only words outside texts are touched.
static std::string python_booleans(const std::string& json) {
  std::string out;
  out.reserve(json.size() + 16);
  bool in_text = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_text) {
      out += c;
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
      out += c;
    } else if (json.compare(i, 4, "true") == 0) {
      out += "True";
      i += 3;
    } else if (json.compare(i, 5, "false") == 0) {
      out += "False";
      i += 4;
    } else {
      out += c;
    }
  }
  return out;
}

std::string objectToBeautifiedText(const Value& obj, bool pythonBooleans) {
  std::string text = ascii_only_json(vemocommon::utils::json_encode_indented(obj, 4));
  return pythonBooleans ? python_booleans(text) : text;
}
std::string objectToBeautifiedText(const vemocommon::objects::Node& obj) {
  return objectToBeautifiedText(plain(obj));
}

namespace {

// Text that a shell reads back unchanged between double quotes.
std::string bash_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A key is written as it stands when it is a plain word; any other key (one from outside could
// hold "$(...)") is quoted like a value, which bash reads back as the same word.
std::string bash_key(std::string_view key) {
  const bool plain_word = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
  return plain_word ? std::string(key) : bash_quoted(key);
}

bool is_container(const Value& v) { return v.is_list() || v.is_map(); }

// Each nested list or map gets a number of its own, in the order the walk meets them, so no two
// renderings ever share a variable (numbering from the parent's level, as it once was, let a
// later sibling land in a deeper member's variable). Where nothing collides the numbers are the
// same as that scheme's.
class BashWriter {
 public:
  void render(const Value& v, const std::string& var) {
    if (v.is_list()) {
      text_of(var) += "(\n";
      for (const auto& member : v.as_list()) render_member(member, var, false);
      text_of(var) += ")";
    } else if (v.is_map()) {
      text_of(var) += "(\n";
      for (const auto& [key, value] : v.as_map()) {
        text_of(var) += bash_key(key) + "=";
        render_member(value, var, true);
      }
      text_of(var) += ")";
    } else if (v.is_null()) {
      text_of(var) += "\"\"";
    } else {
      text_of(var) += bash_quoted(v.text());
    }
  }

 private:
  // One line of a list or map: a nested list or map goes into a variable of its own and is
  // referred to (a list member as "RESULTn=${RESULTn[*]}", a map value as "${RESULTn[*]}").
  void render_member(const Value& member, const std::string& var, bool map_value) {
    if (is_container(member)) {
      const std::string name = "RESULT" + std::to_string(++last_);
      render(member, name);
      text_of(var) += (map_value ? "" : name + "=") + "${" + name + "[*]}";
    } else {
      render(member, var);
    }
    text_of(var) += "\n";
  }

  // Pieces are gathered per variable and become Values at the end (references into the map
  // would not survive its growth).
  std::string& text_of(const std::string& var) {
    const auto [it, added] = index_.try_emplace(var, pieces_.size());
    if (added) pieces_.emplace_back(var, std::string());
    return pieces_[it->second].second;
  }
  std::vector<std::pair<std::string, std::string>> pieces_;
  std::unordered_map<std::string, std::size_t> index_;
  int last_ = 0;

 public:
  // A variable only refers to variables of higher numbers, which were created after it: in
  // reverse order of creation, each one is defined before anything uses it, so the definitions
  // can be evaluated in map order.
  Map finish() {
    Map out;
    for (auto it = pieces_.rbegin(); it != pieces_.rend(); ++it)
      out[it->first] = Value(std::move(it->second));
    return out;
  }
};

}  // namespace

Map objectToBash(const Value& obj) {
  BashWriter writer;
  writer.render(obj, "RESULT");
  return writer.finish();
}
Map objectToBash(const vemocommon::objects::Node& obj) { return objectToBash(plain(obj)); }

std::string replaceSpecialHTMLCharacters(const Value& text) {
  const std::string in = types::forceUnicode(text);
  std::string out;
  out.reserve(in.size());
  // One pass gives what the ordered replacements give: no replacement's output holds a character
  // that a later one replaces, except the blanks of the tab and of the line break's tag, and the
  // order makes the tab's blanks non-breaking while the tag is written last, unescaped.
  for (const char c : in) {
    switch (c) {
      case '\r':
        break;
      case '\t':
        out += "&nbsp;&nbsp;&nbsp;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case ' ':
        out += "&nbsp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\n':
        out += "<br />\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

void html_to(std::string& out, const Value& v) {
  static constexpr std::string_view open = "<div style=\"padding-left: 3em;\">";
  static constexpr std::string_view sep = ",<br />\n";
  if (v.is_list()) {
    out += "[";
    if (!v.as_list().empty()) {
      out += open;
      bool first = true;
      for (const auto& member : v.as_list()) {
        if (!first) out += sep;
        first = false;
        html_to(out, member);
      }
      out += "</div>";
    }
    out += "]";
  } else if (v.is_map()) {
    out += "{";
    if (!v.as_map().empty()) {
      out += open;
      bool first = true;
      for (const auto& [key, value] : v.as_map()) {
        if (!first) out += sep;
        first = false;
        out += "<font class=\"json_key\">";
        html_to(out, Value(std::string(key)));
        out += "</font>: ";
        html_to(out, value);
      }
      out += "</div>";
    }
    out += "}";
  } else if (v.is_bool()) {
    out += v.as_bool() ? "true" : "false";
  } else if (v.is_null()) {
    out += "null";
  } else if (v.is_text()) {
    out += "\"" + replaceSpecialHTMLCharacters(v) + "\"";
  } else {
    out += replaceSpecialHTMLCharacters(Value(v.text()));
  }
}

}  // namespace

std::string objectToHtml(const Value& obj) {
  std::string out;
  html_to(out, obj);
  return out;
}
std::string objectToHtml(const vemocommon::objects::Node& obj) { return objectToHtml(plain(obj)); }

// --- units --------------------------------------------------------------------------------------

namespace {

bool ends_with_ci(const std::string& s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i])
      return false;
  return true;
}

// n * m^power as an integer when it fits, else as a float.
Value scaled_int(int64_t n, int64_t m, int power) {
  int64_t out = n;
  for (int i = 0; i < power; ++i) {
    if (__builtin_mul_overflow(out, m, &out))
      return Value(static_cast<double>(n) * std::pow(static_cast<double>(m), power));
  }
  return Value(out);
}

}  // namespace

Value removeUnit(const Value& value) {
  static const types::Regex unit_regex(UNIT_REGEX, {.compile_on_first_use = true});
  const std::string text = value.is_text() ? std::string(value.as_text()) : value.text();
  const auto m = unit_regex.match(text);
  if (!m) return Value(text);
  const std::string number = *m->group(1);
  std::string unit = m->group(2).value_or("");
  // \d takes Unicode digits as well; only ASCII ones make a number here.
  for (const char c : number)
    if (c != '.' && (c < '0' || c > '9')) return Value(text);
  const bool fractional = number.find('.') != std::string::npos;
  double f = 0;
  int64_t i = 0;
  bool int_fits = true;
  if (fractional) {
    if (number.find("..") != std::string::npos)
      throw vemocommon::ValueError("could not convert string to float: '" + number + "'");
    f = std::stod(number);
  } else {
    for (const char c : number)
      if (__builtin_mul_overflow(i, 10, &i) || __builtin_add_overflow(i, c - '0', &i))
        int_fits = false;
    if (!int_fits) f = std::stod(number);
  }
  const bool as_int = !fractional && int_fits;
  int64_t multiplier = 1000;
  if (ends_with_ci(unit, "hz")) {
    unit.resize(unit.size() - 2);
  } else if (ends_with_ci(unit, "bits")) {
    multiplier = 1024;
    unit.resize(unit.size() - 4);
  } else if (ends_with_ci(unit, "b")) {
    multiplier = 1024;
    unit.pop_back();
  } else if (ends_with_ci(unit, "s") || ends_with_ci(unit, "v")) {
    unit.pop_back();
  }
  const char last = unit.empty() ? '\0' : unit.back();
  const double fm = static_cast<double>(multiplier);
  const double base = as_int ? static_cast<double>(i) : f;
  switch (last) {
    case 'n':
      return Value(base / (fm * fm));
    case 'm':
      return Value(base / fm);
    case 'k':
    case 'K':
      return as_int ? scaled_int(i, multiplier, 1) : Value(base * fm);
    case 'M':
      return as_int ? scaled_int(i, multiplier, 2) : Value(base * fm * fm);
    case 'G':
      return as_int ? scaled_int(i, multiplier, 3) : Value(base * fm * fm * fm);
    default:
      return as_int ? Value(i) : Value(base);
  }
}

// --- the address test, the host's name, removal -------------------------------------------------

bool ipAddressInNetwork(const std::string& ipAddress, const std::string& networkAddress) {
  return vemocommon::system::ip_address_in_network(ipAddress, networkAddress);
}

std::string getfqdn(const std::string& name) {
  if (!name.empty()) return types::forceFqdn(Value(vemocommon::system::system_fqdn(name)));
  std::string passed_over;  // the variable whose value was no valid name
  for (const char* variable : {"VEMO_HOST_ID", "VEMO_HOSTNAME"}) {
    const auto given = vemocommon::utils::get_env(variable);
    if (!given || given->empty()) continue;
    try {
      return types::forceFqdn(Value(*given));
    } catch (const vemocommon::ValueError&) {
      passed_over = variable;
    }
    break;  // the first non-empty one decides
  }
  const std::string resolved = vemocommon::system::system_fqdn();
  try {
    return types::forceFqdn(Value(resolved));
  } catch (const vemocommon::ValueError& e) {
    // This is the server's own name, which every manager and task needs: the plain "Bad fqdn"
    // leaves an administrator guessing where the name came from and what to change.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string origin =
        resolved == host ? "this host's name '" + std::string(host) +
                               "' (the resolver knows no fully qualified name for it)"
                         : "the resolver (the name of the address that this host's name '" +
                               std::string(host) + "' resolves to)";
    const std::string why = passed_over.empty()
                                ? "neither VEMO_HOST_ID nor VEMO_HOSTNAME is set"
                                : passed_over + " holds no valid fully qualified name";
    throw vemocommon::ValueError(std::string(e.what()) + ": the server's name was taken from " +
                                 origin + ", as " + why +
                                 ". Set VEMO_HOST_ID to the server's fully qualified name (such "
                                 "as server.example.org).");
  }
}

void removeDirectory(const fs::path& directory) {
  util_log().debug("Removing directory: %s", directory.string());
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0)
    vemocommon::OSError::raise_from_errno(errno, directory.string());
  // Removing through a link would remove what it points at.
  if (S_ISLNK(st.st_mode))
    throw vemocommon::OSError("Cannot call rmtree on a symbolic link", ENOTDIR);
  // File names are bytes here, so no name can fail to decode and the fallback through `rm -rf`
  // that a decoding failure once needed has nothing left to catch.
  std::error_code ec;
  fs::remove_all(directory, ec);
  if (ec) vemocommon::OSError::raise_from_errno(ec.value(), directory.string());
}

}  // namespace VEMO::Util
