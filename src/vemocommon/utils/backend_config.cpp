#include "vemocommon/utils/backend_config.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/literal_reader.hpp"

namespace vemocommon::utils {

namespace {

LiteralSyntax backend_syntax() {
  LiteralSyntax syntax;
  syntax.message = [](std::size_t line, const std::string& why) {
    return "Invalid backend config: " + why + " (line " + std::to_string(line) + ")";
  };
  return syntax;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

BackendConfig parse_backend_config(std::string_view text, bool keep_non_map) {
  BackendConfig out;
  size_t pos = 0, line_no = 0;
  while (pos < text.size()) {
    ++line_no;
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') {
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
      continue;
    }
    auto eq = t.find('=');
    std::string name = eq == std::string::npos ? t : trim(t.substr(0, eq));
    if (name == "config" && eq != std::string::npos) {
      size_t start = pos + (line.find('=') + 1);
      LiteralReader r(text, start, backend_syntax());
      Value map = r.value();
      if (!r.at_end()) r.fail("unexpected text after the option map");
      if (!map.is_map() && keep_non_map) {
        out.config_not_map = std::move(map);
        return out;
      }
      if (!map.is_map())
        throw ValueError("Invalid backend config: the option map is no map (line " +
                         std::to_string(line_no) + ")");
      out.config = map.as_map();
      return out;
    }
    if (name == "module" && eq != std::string::npos) {
      std::string v = trim(t.substr(eq + 1));
      // The quoted name, optionally followed by a comment.
      const size_t close = v.size() >= 2 ? v.find(v[0], 1) : std::string::npos;
      const std::string rest =
          close == std::string::npos ? std::string() : trim(v.substr(close + 1));
      if ((v[0] == '"' || v[0] == '\'') && close != std::string::npos &&
          (rest.empty() || rest[0] == '#')) {
        out.module = v.substr(1, close - 1);
      } else {
        throw ValueError("Invalid backend config: bad module line (line " +
                         std::to_string(line_no) + ")");
      }
    } else {
      throw ValueError("Invalid backend config: unexpected line " + std::to_string(line_no));
    }
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}

Map read_backend_config_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return {};
    OSError::raise_from_errno(errno, path);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!utf8::is_valid(text)) throw ValueError("Invalid backend config: not UTF-8 text: " + path);
  return parse_backend_config(text).config;
}

}  // namespace vemocommon::utils
