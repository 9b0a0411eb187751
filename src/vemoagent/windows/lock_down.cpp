#include "vemoagent/windows/lock_down.hpp"

#include <filesystem>
#include <mutex>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/info.hpp"

namespace vemoagent::windows {

namespace {

std::mutex g_mutex;
FileSecuritySetter& setter() {
  static FileSecuritySetter s = [](const std::string&, const SecurityDescriptor&) {
    throw vemocommon::NotImplementedError("Setting file security needs the Windows API");
  };
  return s;
}

}  // namespace

SecurityDescriptor lock_down_descriptor() {
  return SecurityDescriptor{
      .owner_sid = SID_BUILTIN_ADMINISTRATORS,
      .owner_defaulted = false,
      .dacl_present = true,
      .dacl_defaulted = false,
      .dacl = {{SID_LOCAL_SYSTEM, FILE_ALL_ACCESS}, {SID_BUILTIN_ADMINISTRATORS, FILE_ALL_ACCESS}}};
}

FileSecuritySetter set_file_security_setter(FileSecuritySetter s) {
  std::lock_guard lock(g_mutex);
  std::swap(setter(), s);
  return s;
}

void lock_down_file(const std::string& file) {
  if (!vemocommon::system::is_windows())
    throw vemocommon::NotImplementedError("This function is only implemented on Windows");
  std::error_code ec;
  if (!std::filesystem::exists(file, ec))
    throw vemocommon::FileNotFoundError("File '" + file + "' does not exist");
  FileSecuritySetter apply;
  {
    std::lock_guard lock(g_mutex);
    apply = setter();
  }
  apply(file, lock_down_descriptor());
}

}  // namespace vemoagent::windows
