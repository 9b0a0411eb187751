// The three platform modules of the facade. They share the date formatting and the failure text
// of the clock setting, so they live together.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/darwin.hpp"
#include "vemocommon/system/linux.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/system/windows.hpp"
#include "vemocommon/system/windows_api.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::system {

namespace {

std::string format_utc(const DateTime& t, const char* suffix = "") {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d%s", t.year, t.month, t.day, t.hour,
                t.minute, t.second, suffix);
  return buf;
}

void run_date(const std::vector<std::string>& args) {
  RunOptions o;
  auto r = run_command(args, o);
  if (r.returncode != 0)
    throw RuntimeError("Failed to set system time as uid " + std::to_string(::geteuid()) + ": " +
                       std::to_string(r.returncode) + " - " + utf8::replace_malformed(r.err));
}

}  // namespace

namespace linux_os {

std::string get_system_uuid(const std::string& product_uuid_file) {
  // A file that exists is the answer; one that cannot be read fails rather than falling back.
  if (::access(product_uuid_file.c_str(), F_OK) == 0) {
    const int fd = ::open(product_uuid_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) OSError::raise_from_errno(errno, product_uuid_file);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        OSError::raise_from_errno(err, product_uuid_file);
      }
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return utils::lower_ascii(utils::trim(text));
  }
  logging::get_logger("vemocommon.general")
      .debug("'%s' not available, trying dmidecode", product_uuid_file);
  RunOptions o;
  o.timeout = 10.0;
  o.check = true;
  auto r = run_command({"dmidecode", "-s", "system-uuid"}, o);
  std::string uuid = utils::trim(r.out);
  if (uuid.empty()) throw RuntimeError("Failed to get system uuid from dmidecode");
  return utils::lower_ascii(uuid);
}

void set_system_datetime(const DateTime& utc) {
  run_date({"date", "--utc", "--set", format_utc(utc)});
}

std::map<std::string, std::string> parse_kernel_params(const std::string& cmdline) {
  std::map<std::string, std::string> out;
  std::istringstream words(cmdline);
  std::string option;
  while (words >> option) {
    auto eq = option.find('=');
    std::string key = utils::lower_ascii(utils::trim(option.substr(0, eq)));
    out[key] = eq == std::string::npos ? std::string() : utils::trim(option.substr(eq + 1));
  }
  return out;
}

std::map<std::string, std::string> get_kernel_params(const std::string& path) {
  logging::get_logger("vemocommon.general").debug("Reading %s", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) OSError::raise_from_errno(errno, path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse_kernel_params(ss.str());
}

}  // namespace linux_os

namespace darwin {

std::string get_system_uuid() {
  RunOptions o;
  o.check = true;
  auto r = run_command({"ioreg", "-d", "2", "-c", "IOPlatformExpertDevice"}, o);
  // "IOPlatformUUID"\s*=\s*"([a-zA-Z0-9\-]+)"
  const std::string key = "\"IOPlatformUUID\"";
  std::istringstream lines(r.out);
  std::string line;
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (std::getline(lines, line)) {
    for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
      size_t i = at + key.size();
      while (i < line.size() && is_space(line[i])) ++i;
      if (i >= line.size() || line[i] != '=') continue;
      ++i;
      while (i < line.size() && is_space(line[i])) ++i;
      if (i >= line.size() || line[i] != '"') continue;
      size_t start = ++i;
      while (i < line.size() &&
             (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '-'))
        ++i;
      if (i > start && i < line.size() && line[i] == '"')
        return utils::lower_ascii(line.substr(start, i - start));
    }
  }
  throw RuntimeError("Failed to find IOPlatformUUID in ioreg output: " + r.out);
}

void set_system_datetime(const DateTime& utc) {
  run_date({"date", "-f", "%Y-%m-%d %H:%M:%S %Z", "-u", format_utc(utc, " UTC")});
}

}  // namespace darwin

namespace windows {

std::string get_system_uuid() {
  auto uuids = windows_api().computer_system_product_uuids();
  if (uuids.empty()) throw RuntimeError("Failed to find UUID in Win32_ComputerSystemProduct");
  return utils::lower_ascii(uuids.front());
}

void set_system_datetime(const DateTime& utc) {
  SystemTime t;
  t.year = utc.year;
  t.month = utc.month;
  t.day = utc.day;
  t.hour = utc.hour;
  t.minute = utc.minute;
  t.second = utc.second;
  t.milliseconds = 0;
  windows_api().set_system_time(t);
}

}  // namespace windows

}  // namespace vemocommon::system
