#include "vemoscript/file/placeholders.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemoscript/file/text_codecs.hpp"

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
  decode_native(NativeCodec::utf_8, out, storage);
  return out;
}

PatchParams get_params_from_file(const std::string& params_file) {
  std::ifstream in(params_file, std::ios::binary);
  if (!in) OSError::raise_from_errno(errno, params_file);
  std::ostringstream raw;
  raw << in.rdbuf();
  const std::string text = decode_utf8_replacing(raw.str());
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

bool may_hold_placeholder(std::string_view line) {
  return line.find("{{") != std::string_view::npos || line.find("#@") != std::string_view::npos;
}

bool patch_line(std::string& line, const PatchParams& params, const std::string& path) {
  static const types::Regex current(PLACEHOLDER_REGEX_NEW);
  static const types::Regex older(PLACEHOLDER_REGEX);
  // Each syntax needs its opening marker in the line; most lines have none, and looking for it
  // costs far less than a search that fails.
  const std::pair<const types::Regex*, std::string_view> syntaxes[] = {{&current, "{{"},
                                                                       {&older, "#@"}};
  std::optional<std::string> before;  // taken at the first replacement only
  for (const auto& [syntax, marker] : syntaxes) {
    if (line.find(marker) == std::string::npos) continue;
    int replaced = 0;
    while (auto m = syntax->search(line)) {
      const std::string key = m->group(2).value_or("");
      const std::string* value = params.find(key);
      if (!value) {
        placeholders_log().warning("Cannot patch placeholder '%s' in file '%s': param not defined",
                                   key, path);
        break;
      }
      if (replaced++ == MAX_REPLACEMENTS_PER_LINE) {
        placeholders_log().warning(
            "Stopped patching placeholder '%s' in file '%s' after %d replacements in one line: "
            "its value brings placeholders back",
            key, path, MAX_REPLACEMENTS_PER_LINE);
        break;
      }
      placeholders_log().notice("Patching placeholder '%s' in file '%s'", key, path);
      if (!before) before = line;
      line = m->group(1).value_or("") + *value + m->group(3).value_or("");
    }
  }
  return before && *before != line;
}

}  // namespace vemoscript::file
