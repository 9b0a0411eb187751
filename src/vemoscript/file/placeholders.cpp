#include "vemoscript/file/placeholders.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/system/linux.hpp"
#include "vemocommon/types/icu_api.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemoscript/exceptions.hpp"

namespace vemoscript::file {

using namespace vemocommon;

namespace {

logging::VEMOLogger& placeholders_log() { return logging::get_logger(); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lines end at LF, CR LF or a lone CR.
std::vector<std::string_view> params_file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(begin, i - begin));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    begin = i + 1;
  }
  if (begin < text.size()) lines.push_back(text.substr(begin));
  return lines;
}

}  // namespace

void PatchParams::set(const std::string& key, const std::string& value) {
  longest_value_ = std::max(longest_value_, value.size());
  const auto found = index_.find(key);
  if (found != index_.end()) {
    items_[found->second].second = value;
    return;
  }
  index_.emplace(key, items_.size());
  items_.emplace_back(key, value);
}

void PatchParams::merge(const PatchParams& other) {
  for (const auto& [key, value] : other.items_) set(key, value);
}

const std::string* PatchParams::find(const std::string& key) const {
  const auto found = index_.find(key);
  return found == index_.end() ? nullptr : &items_[found->second].second;
}

std::string c_unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= value.size()) throw ValueError("Trailing \\ in string");
    const std::size_t at = i;
    const char e = value[++i];
    // The escapes of one character: the letter and what it stands for.
    static constexpr std::string_view kSimple = "\\\\''\"\"a\ab\bf\fn\nr\rt\tv\v";
    std::size_t simple = std::string_view::npos;
    for (std::size_t k = 0; k < kSimple.size(); k += 2)
      if (kSimple[k] == e) simple = k + 1;
    if (simple != std::string_view::npos) {
      out += kSimple[simple];
      continue;
    }
    switch (e) {
      case '\n':
        break;  // an escaped line break joins the lines
      case 'x': {
        const int hi = i + 1 < value.size() ? hex_digit(value[i + 1]) : -1;
        const int lo = i + 2 < value.size() ? hex_digit(value[i + 2]) : -1;
        if (hi < 0 || lo < 0)
          throw ValueError("invalid \\x escape at position " + std::to_string(at));
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int code = e - '0';
          for (int k = 0;
               k < 2 && i + 1 < value.size() && value[i + 1] >= '0' && value[i + 1] <= '7'; ++k)
            code = code * 8 + (value[++i] - '0');
          out += static_cast<char>(code & 0xFF);  // "\777" wraps to one byte, as in Python
        } else {
          out += '\\';
          out += e;
        }
    }
  }
  std::string storage;
  codecs::decode_native(codecs::NativeCodec::utf_8, out, storage);
  return out;
}

PatchParams get_params_from_file(const std::string& params_file) {
  std::ifstream in(params_file, std::ios::binary);
  if (!in) OSError::raise_from_errno(errno, params_file);
  std::ostringstream raw;
  raw << in.rdbuf();
  const std::string text = codecs::decode_utf8_replacing(raw.str());
  PatchParams params;
  for (const auto raw_line : params_file_lines(text)) {
    const std::string line = types::unicode_strip(raw_line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      params.set(line, "");
      continue;
    }
    const std::string key = types::unicode_strip(std::string_view(line).substr(0, eq));
    std::string value = line.substr(eq + 1);
    try {
      value = c_unescape(value);
    } catch (const ValueError& e) {
      placeholders_log().warning("Failed to escape decode '%s': %s", value, std::string(e.what()));
    }
    params.set(key, types::unicode_strip(value));
  }
  return params;
}

PatchParams collect_patch_params(const PatchOptions& options) {
  auto& log = placeholders_log();
  PatchParams params;
  if (options.kernel_params) {
    if (!system::is_linux())
      throw OperatingSystemUnsupportedError(
          "Kernel parameters can only be retrieved on Linux systems");
    log.notice("Getting params from kernel commandline");
    for (const auto& [key, value] : system::linux_os::get_kernel_params()) params.set(key, value);
  }
  if (options.params_file && !options.params_file->empty()) {
    log.notice("Reading params from file '%s'", *options.params_file);
    params.merge(get_params_from_file(*options.params_file));
  }
  if (options.params && !options.params->empty()) {
    log.notice("Using params from function arguments");
    params.merge(*options.params);
  }
  return params;
}

void log_patch_start(const PatchParams& params, const std::string& path) {
  auto& log = placeholders_log();
  if (log.is_enabled_for(logging::INFO)) {
    std::string text = "Params:";
    for (const auto& [key, value] : params.items()) text += "\n   " + key + " = " + value;
    log.info("%s", text + "\n");
  }
  log.notice("Patching file '%s'", path);
}

bool may_hold_placeholder(std::string_view line) {
  return line.find("{{") != std::string_view::npos || line.find("#@") != std::string_view::npos;
}

namespace {

// One UTF-8 character at `at`: its code point and length (a stray byte stands for itself).
std::pair<char32_t, std::size_t> placeholder_char_at(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (at + n > s.size()) n = 1;
  if (n == 1) return {b, 1};
  char32_t c = b & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    const auto t = static_cast<unsigned char>(s[at + i]);
    if ((t & 0xC0) != 0x80) return {b, 1};
    c = (c << 6) | (t & 0x3F);
  }
  return {c, n};
}

// The start of the character that ends just before `end`.
std::size_t placeholder_char_before(std::string_view s, std::size_t end) {
  std::size_t at = end - 1;
  for (int k = 0; k < 3 && at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80; ++k) --at;
  return placeholder_char_at(s, at).second == end - at ? at : end - 1;
}

// The white space of the patterns' "\s" (as Unicode has it, the ASCII separators included).
bool placeholder_space(char32_t c) { return types::is_unicode_space(c); }

// The patterns' "\w": letters and numbers of any alphabet, and the underscore.
bool placeholder_word(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) || c == '_';
  return (U_MASK(types::icu_char_type(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// A placeholder found on a line: [begin, end) is replaced by the key's value.
struct PlaceholderAt {
  std::size_t begin, end;
  std::string key;
};

// What PLACEHOLDER_REGEX_NEW finds, without backtracking: the last "{{" that some "}}" follows,
// the key up to the first "}}" after it, blanks at both ends of the key left out.
std::optional<PlaceholderAt> find_current_placeholder(std::string_view line) {
  const auto last_close = line.rfind("}}");
  if (last_close == std::string_view::npos || last_close < 2) return std::nullopt;
  const auto open = line.rfind("{{", last_close - 2);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t key_begin = open + 2;
  while (key_begin < line.size()) {
    const auto [c, n] = placeholder_char_at(line, key_begin);
    if (!placeholder_space(c)) break;
    key_begin += n;
  }
  const auto close = line.find("}}", key_begin);
  std::size_t key_end = close;
  while (key_end > key_begin) {
    const auto before = placeholder_char_before(line, key_end);
    if (!placeholder_space(placeholder_char_at(line, before).first)) break;
    key_end = before;
  }
  return PlaceholderAt{open, close + 2, std::string(line.substr(key_begin, key_end - key_begin))};
}

// What PLACEHOLDER_REGEX finds: the last "#@" followed by word characters, any "*" and at least
// one "#" (all of the "#" run belongs to the placeholder).
std::optional<PlaceholderAt> find_older_placeholder(std::string_view line) {
  for (auto open = line.rfind("#@"); open != std::string_view::npos;
       open = open == 0 ? std::string_view::npos : line.rfind("#@", open - 1)) {
    std::size_t at = open + 2;
    while (at < line.size()) {
      const auto [c, n] = placeholder_char_at(line, at);
      if (!placeholder_word(c)) break;
      at += n;
    }
    if (at == open + 2) continue;
    const std::size_t key_end = at;
    while (at < line.size() && line[at] == '*') ++at;
    if (at >= line.size() || line[at] != '#') continue;
    while (at < line.size() && line[at] == '#') ++at;
    return PlaceholderAt{open, at, std::string(line.substr(open + 2, key_end - open - 2))};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::size_t, std::string>> find_placeholder(std::string_view line,
                                                                    bool older_syntax) {
  const auto found = older_syntax ? find_older_placeholder(line) : find_current_placeholder(line);
  if (!found) return std::nullopt;
  return std::make_pair(found->begin, found->key);
}

bool patch_line(std::string& line, const PatchParams& params, const std::string& path) {
  // A value that brings placeholders back could grow the line without end; the growth is
  // bounded as well as the count, so that the time a line takes stays bounded too. The bound
  // leaves room for any honest use: several of the longest values on a long line.
  const std::size_t max_size = MAX_PATCHED_LINE_BASE + 8 * (line.size() + params.longest_value());
  std::optional<std::string> before;  // taken at the first replacement only
  for (const bool older : {false, true}) {
    // Each syntax needs its opening marker in the line; most lines have none.
    if (line.find(older ? "#@" : "{{") == std::string::npos) continue;
    int replaced = 0;
    while (auto m = older ? find_older_placeholder(line) : find_current_placeholder(line)) {
      const std::string* value = params.find(m->key);
      if (!value) {
        placeholders_log().warning("Cannot patch placeholder '%s' in file '%s': param not defined",
                                   m->key, path);
        break;
      }
      if (replaced++ == MAX_REPLACEMENTS_PER_LINE ||
          line.size() - (m->end - m->begin) + value->size() > max_size) {
        placeholders_log().warning(
            "Stopped patching placeholder '%s' in file '%s' after %d replacements in one line: "
            "its value brings placeholders back",
            m->key, path, replaced - 1);
        break;
      }
      placeholders_log().notice("Patching placeholder '%s' in file '%s'", m->key, path);
      if (!before) before = line;
      line.replace(m->begin, m->end - m->begin, *value);
    }
  }
  return before && *before != line;
}

}  // namespace vemoscript::file
