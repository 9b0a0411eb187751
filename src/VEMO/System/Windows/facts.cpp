// Host facts, the registry, privileges, shutdown and the system clock of the Windows layer.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "VEMO/System/Windows/windows.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/windows/owned_handle.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::System::Windows {

namespace api = vemocommon::system;
using vemocommon::Value;

namespace {

auto& facts_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string system_name(uint32_t major, uint32_t minor, const std::string& arch) {
  const bool x64 = arch == "x64";
  if (major == 6 && minor == 0) return "vista-win2008";
  if (major == 6 && minor == 1) return x64 ? "win7-win2008r2" : "win7";
  if (major == 6 && minor == 2) return x64 ? "win8-win2012" : "win8";
  if (major == 6 && minor == 3) return x64 ? "win81-win2012r2" : "win81";
  if (major == 10) return x64 ? "win10-win2016" : "win10";
  if (major == 11) return "win11";
  return "unknown";
}

uint32_t le_word(const std::string& data, std::size_t bytes) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < bytes && i < data.size(); ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  return static_cast<uint32_t>(v);
}

// UTF-16LE registry text up to its first terminator.
std::string registry_text(std::string_view data) {
  std::size_t end = 0;
  while (end + 1 < data.size() && (data[end] || data[end + 1])) end += 2;
  return vemocommon::codecs::utf16le_decode(data.substr(0, end));
}

}  // namespace

std::string getArchitecture() {
  try {
    api::WindowsApi& w = api::windows_api();
    if (w.is_64bit_program() || w.is_wow64_process()) return "x64";
    return "x86";
  } catch (const std::exception& e) {
    facts_log().error("Error determining OS-Architecture: '%s'; returning default: 'x86'",
                      e.what());
    return "x86";
  }
}

std::string getVemoHotfixName(const Value&) {
  const std::string arch = getArchitecture();
  const auto [major, minor] = api::windows_api().get_version();
  return "patchkit-" + system_name(major, minor, arch) + "-" + arch + "-glb";
}

std::string getHostname() {
  return vemocommon::utils::lower_ascii(api::windows_api().get_computer_name());
}

std::string fqdn_from(const std::string& computer_name, const std::string& resolver_name) {
  const std::string host = vemocommon::utils::lower_ascii(computer_name);
  const std::string name = vemocommon::utils::lower_ascii(resolver_name);
  if (std::count(name.begin(), name.end(), '.') < 2) return host;
  return host + "." + name.substr(name.find('.') + 1);
}

std::string getFQDN() { return fqdn_from(getHostname(), api::windows_api().resolver_fqdn()); }

std::string getProgramFilesDir() {
  return std::string(getRegistryValue(HKEY_LOCAL_MACHINE,
                                      "Software\\Microsoft\\Windows\\CurrentVersion",
                                      "ProgramFilesDir")
                         .as_text());
}

std::string getSystemDrive() { return vemocommon::utils::get_env("SystemDrive").value_or("c:"); }

Value getSystemProxySetting() { return Value(); }

// --- registry ------------------------------------------------------------------------------------

uint32_t registry_view_flag(const std::string& view) {
  std::string v = view;
  if (v == "sysnative") v = api::windows_api().is_64bit_program() ? "64bit" : "32bit";
  if (v == "32bit") return api::KEY_WOW64_32KEY;
  if (v == "64bit") return api::KEY_WOW64_64KEY;
  return 0;
}

Value registry_data_value(const api::RegistryData& d) {
  switch (d.type) {
    case api::REG_SZ:
    case api::REG_EXPAND_SZ:
      return Value(registry_text(d.data));
    case api::REG_DWORD:
      return Value(static_cast<int64_t>(le_word(d.data, 4)));
    case api::REG_QWORD: {
      uint64_t v = 0;
      for (std::size_t i = 0; i < 8 && i < d.data.size(); ++i)
        v |= static_cast<uint64_t>(static_cast<unsigned char>(d.data[i])) << (8 * i);
      return v > static_cast<uint64_t>(INT64_MAX) ? Value(v) : Value(static_cast<int64_t>(v));
    }
    case api::REG_MULTI_SZ: {
      vemocommon::List items;
      std::string_view rest = d.data;
      while (rest.size() >= 2) {
        std::size_t end = 0;
        while (end + 1 < rest.size() && (rest[end] || rest[end + 1])) end += 2;
        if (end == 0) break;  // the empty entry closes the list
        items.emplace_back(vemocommon::codecs::utf16le_decode(rest.substr(0, end)));
        rest.remove_prefix(std::min(rest.size(), end + 2));
      }
      return Value(std::move(items));
    }
    default:
      return Value(vemocommon::Bytes(d.data));
  }
}

Value getRegistryValue(WinHandle key, const std::string& subKey, const std::string& valueName,
                       const std::string& view) {
  api::WindowsApi& w = api::windows_api();
  api::OwnedWinHandle handle(
      w.reg_open_key_ex(key, subKey, 0, api::KEY_READ | registry_view_flag(view)),
      &api::WindowsApi::reg_close_key);
  return registry_data_value(w.reg_query_value_ex(handle.get(), valueName));
}

void setRegistryValue(WinHandle key, const std::string& subKey, const std::string& valueName,
                      const Value& value, const std::string& view) {
  uint32_t type = api::REG_SZ;
  std::string data;
  if (value.is_int() && !value.is_bool()) {
    if (!value.is_unsigned_int() && value.as_int() < 0)
      throw vemocommon::ValueError("Registry integer value out of range: " +
                                   std::to_string(value.as_int()));
    const uint64_t v = value.as_uint();
    const int width = v > 0xFFFFFFFFull ? 8 : 4;
    type = width == 8 ? api::REG_QWORD : api::REG_DWORD;
    for (int i = 0; i < width; ++i) data += static_cast<char>((v >> (8 * i)) & 0xFF);
  } else {
    const std::string text = vemocommon::types::forceUnicode(value);
    data = vemocommon::codecs::utf16le_encode(text);
    data.append(2, '\0');
  }
  api::WindowsApi& w = api::windows_api();
  api::OwnedWinHandle handle(
      w.reg_create_key_ex(key, subKey, 0, api::KEY_WRITE | registry_view_flag(view)),
      &api::WindowsApi::reg_close_key);
  w.reg_set_value_ex(handle.get(), valueName, type, data);
}

void createRegistryKey(WinHandle key, const std::string& subKey) {
  api::OwnedWinHandle handle(api::windows_api().reg_create_key(key, subKey),
                             &api::WindowsApi::reg_close_key);
}

// --- privileges, shutdown, clock ----------------------------------------------------------------

void adjustPrivilege(const std::string& priv, bool enable) {
  api::WindowsApi& w = api::windows_api();
  api::OwnedWinHandle token(w.open_process_token(w.get_current_process(),
                                                 api::TOKEN_ADJUST_PRIVILEGES | api::TOKEN_QUERY));
  const uint64_t luid = w.lookup_privilege_value(priv);
  w.adjust_token_privileges(token.get(), false, luid, enable ? api::SE_PRIVILEGE_ENABLED : 0);
}

namespace {

void shut_down(const Value& wait, const char* log_line, const char* message, bool restart) {
  facts_log().notice(log_line, wait);
  const int64_t seconds = vemocommon::types::forceInt(wait);
  adjustPrivilege("SeShutdownPrivilege");
  api::windows_api().initiate_system_shutdown(message, static_cast<uint32_t>(seconds), true,
                                              restart);
}

}  // namespace

void reboot(const Value& wait) { shut_down(wait, "Rebooting in %s seconds", "Vemo reboot", true); }

void shutdown(const Value& wait) {
  shut_down(wait, "Shutting down in %s seconds", "Vemo shutdown", false);
}

void abortShutdown() {
  facts_log().notice("Aborting system shutdown");
  adjustPrivilege("SeShutdownPrivilege");
  api::windows_api().abort_system_shutdown();
}

void setLocalSystemTime(const std::string& timestring) {
  if (timestring.empty())
    throw vemocommon::ValueError(
        "Invalid timestring given. It should be in format like: '2014-07-15 13:20:24.085661'");
  try {
    int y, mo, d, h, mi, s, used = 0;
    char frac[8] = {0};
    // The fraction is required: one to six digits after the point, nothing after them.
    if (std::sscanf(timestring.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%6[0-9]%n", &y, &mo, &d, &h, &mi,
                    &s, frac, &used) != 7 ||
        used != static_cast<int>(timestring.size()) || mo < 1 || mo > 12 || d < 1 || d > 31 ||
        h > 23 || mi > 59 || s > 61)
      throw vemocommon::ValueError("time data '" + timestring +
                                   "' does not match format '%Y-%m-%d %H:%M:%S.%f'");
    // The text is local time and SetSystemTime takes UTC: converting first keeps the clock
    // from ending off by the zone offset.
    std::tm local{};
    local.tm_year = y - 1900;
    local.tm_mon = mo - 1;
    local.tm_mday = d;
    local.tm_hour = h;
    local.tm_min = mi;
    local.tm_sec = s;
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    std::tm utc{};
#ifdef _WIN32
    const bool converted = t != static_cast<std::time_t>(-1) && gmtime_s(&utc, &t) == 0;
#else
    const bool converted = t != static_cast<std::time_t>(-1) && gmtime_r(&t, &utc) != nullptr;
#endif
    if (!converted) throw vemocommon::ValueError("time data '" + timestring + "' is out of range");
    facts_log().info("Setting Systemtime Time to %s", timestring);
    api::SystemTime st;
    st.year = utc.tm_year + 1900;
    st.month = utc.tm_mon + 1;
    st.day_of_week = 0;
    st.day = utc.tm_mday;
    st.hour = utc.tm_hour;
    st.minute = utc.tm_min;
    st.second = utc.tm_sec;
    st.milliseconds = 0;
    api::windows_api().set_system_time(st);
  } catch (const std::exception& e) {
    facts_log().error("Failed to set System Time: '%s'", e.what());
    throw;
  }
}

}  // namespace VEMO::System::Windows
