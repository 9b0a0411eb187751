#include "VEMO/Util/File/Vemo/vemorc.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/utf8_check.hpp"

namespace VEMO::Util::File::Vemo::Vemorc {

using vemocommon::Map;
using vemocommon::Value;
using vemocommon::types::unicode_strip;

namespace {

std::string home_directory() {
  if (auto home = vemocommon::utils::get_env("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
  return "~";
}

std::string read_utf8_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) vemocommon::OSError::raise_from_errno(errno ? errno : ENOENT, path);
  std::ostringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  if (!vemocommon::utils::is_valid_utf8(content))
    throw vemocommon::ValueError("'utf-8' codec can't decode file '" + path + "'");
  return content;
}

}  // namespace

std::string getVemorcPath() { return home_directory() + "/.vemo-data/vemorc"; }

Map readVemorc(const std::optional<std::string>& given) {
  auto& log = vemocommon::logging::get_logger("vemo.general");
  const std::string path = given ? *given : getVemorcPath();
  Map out;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    log.debug(".vemorc file %s does not exist.", path);
    return out;
  }
  const std::string content = read_utf8_file(path);
  const auto lines = vemocommon::types::split_unicode_lines(content, false);
  for (const auto& raw : lines) {
    const std::string line = unicode_strip(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      log.trace("Unable to split line %s", line);
      continue;
    }
    const std::string key = unicode_strip(line.substr(0, eq));
    const std::string value = unicode_strip(line.substr(eq + 1));
    if (value.empty()) {
      log.warning("There is no value for %s in vemorc file %s, skipping.", key, path);
      continue;
    }
    if (key == "address") {
      out.set("address", Value(vemocommon::types::forceUrl(Value(value))));
    } else if (key == "username") {
      out.set("username", Value(value));
    } else if (key == "password") {
      vemocommon::logging::secret_filter().add_secrets({value});
      out.set("password", Value(value));
    } else if (key == "password file") {
      std::string file = value;
      if (file == "~" || file.starts_with("~/")) file = home_directory() + file.substr(1);
      const std::string password = unicode_strip(read_utf8_file(file));
      vemocommon::logging::secret_filter().add_secrets({password});
      out.set("password", Value(password));
    } else {
      log.debug("Ignoring unknown key %s", key);
    }
  }
  std::string keys;
  for (const auto& [key, value] : out) keys += (keys.empty() ? "" : ", ") + std::string(key);
  log.debug("Found the following usable keys in %s: %s", path, keys);
  return out;
}

}  // namespace VEMO::Util::File::Vemo::Vemorc
