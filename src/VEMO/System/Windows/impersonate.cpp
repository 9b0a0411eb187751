#include "VEMO/System/Windows/impersonate.hpp"

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/system/windows/owned_handle.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::System::Windows {

namespace api = vemocommon::system;
using vemocommon::Value;

namespace {

auto& imp_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string imp_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A new access list holding the object's current entries, then `added`; the indexes of the added
// entries. The object's previous descriptor is not kept.
std::vector<std::size_t> grant_entries(WinHandle object, const AccessList& added) {
  api::WindowsApi& w = api::windows_api();
  AccessList fresh;
  if (const auto old = w.get_user_object_dacl(object)) copyACL(*old, fresh);
  std::vector<std::size_t> indexes;
  for (const auto& entry : added) {
    indexes.push_back(fresh.size());
    fresh.push_back(entry);
  }
  w.set_user_object_dacl(object, fresh);
  return indexes;
}

}  // namespace

std::size_t copyACL(const AccessList& src, AccessList& dest) {
  imp_log().trace("copyACL: ace count is %s", src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    const auto& ace = src[i];
    imp_log().trace("copyACL: processing ace #%s", i);
    imp_log().trace("copyACL: ace: %s", ace.sid);
    switch (ace.type) {
      case api::ACCESS_ALLOWED_ACE_TYPE:
      case api::ACCESS_DENIED_ACE_TYPE:
      case api::SYSTEM_AUDIT_ACE_TYPE:
        // The plain add calls take no entry flags: inheritance is not carried over.
        dest.push_back({ace.type, 0, ace.mask, ace.sid, std::nullopt, std::nullopt});
        break;
      case api::ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case api::ACCESS_DENIED_OBJECT_ACE_TYPE:
      case api::SYSTEM_AUDIT_OBJECT_ACE_TYPE:
        dest.push_back(ace);
        break;
      default:
        break;
    }
  }
  return src.size();
}

std::vector<std::size_t> addUserToDesktop(WinHandle desktop, const std::string& userSid) {
  return grant_entries(
      desktop, {{api::ACCESS_ALLOWED_ACE_TYPE, 0, api::DESKTOP_ALL_RIGHTS, userSid, {}, {}}});
}

std::vector<std::size_t> addUserToWindowStation(WinHandle winsta, const std::string& userSid) {
  return grant_entries(
      winsta, {{api::ACCESS_ALLOWED_ACE_TYPE,
                api::CONTAINER_INHERIT_ACE | api::INHERIT_ONLY_ACE | api::OBJECT_INHERIT_ACE,
                api::GENERIC_RIGHTS,
                userSid,
                {},
                {}},
               {api::ACCESS_ALLOWED_ACE_TYPE,
                api::NO_PROPAGATE_INHERIT_ACE,
                api::WINSTA_ALL_RIGHTS,
                userSid,
                {},
                {}}});
}

std::optional<std::string> getUserSidFromHandle(WinHandle userHandle) {
  for (const auto& group : api::windows_api().get_token_groups(userHandle))
    if ((group.attributes & api::SE_GROUP_LOGON_ID) == api::SE_GROUP_LOGON_ID) return group.sid;
  return std::nullopt;
}

// --- Impersonate ---------------------------------------------------------------------------------

Impersonate::Impersonate(const std::string& username, const std::string& password,
                         std::optional<WinHandle> userToken, const std::string& desktop)
    : password_(password), token_(userToken) {
  if (!password.empty()) vemocommon::logging::secret_filter().add_secrets({password});
  if (username.empty() && !userToken)
    throw vemocommon::ValueError("Neither username nor user token given");
  domain_ = getHostname();
  username_ = username;
  if (const auto first = username.find('\\'); first != std::string::npos) {
    domain_ = username.substr(0, first);
    username_ = username.substr(username.rfind('\\') + 1);
  }
  domain_ = imp_upper(domain_);
  std::string spec = desktop.empty() ? "default" : desktop;
  if (spec.find('\\') == std::string::npos) spec = "winsta0\\" + spec;
  const auto cut = spec.find('\\');
  winsta_ = vemocommon::utils::lower_ascii(spec.substr(0, cut));
  desktop_ = vemocommon::utils::lower_ascii(spec.substr(cut + 1));
}

Impersonate::~Impersonate() { end(); }

void Impersonate::grant(WinHandle station, WinHandle desktop) {
  const auto sid = getUserSidFromHandle(*token_);
  if (!sid) {
    imp_log().warning("Failed to determine sid of user '%s'", username_);
    return;
  }
  imp_log().debug("Got sid of user '%s'", username_);
  addUserToWindowStation(station, *sid);
  imp_log().debug("Added user to window station");
  addUserToDesktop(desktop, *sid);
  imp_log().debug("Added user to desktop");
}

void Impersonate::start(const std::string& logonType, bool newDesktop, bool createEnvironment) {
  uint32_t logon = 0;
  if (logonType == "NEW_CREDENTIALS")
    logon = api::LOGON32_LOGON_NEW_CREDENTIALS;
  else if (logonType == "INTERACTIVE")
    logon = api::LOGON32_LOGON_INTERACTIVE;
  else
    throw vemocommon::ValueError("Invalid logon type '" + logonType + "'");
  logon_type_ = logonType;
  api::WindowsApi& w = api::windows_api();
  try {
    if (!token_) {
      imp_log().debug("Logon user: '%s\\%s'", domain_, username_);
      token_ = w.logon_user(username_, domain_, password_, logon, api::LOGON32_PROVIDER_DEFAULT);
    }
    if (newDesktop) {
      save_window_station_ = w.get_process_window_station();
      imp_log().debug("Got current window station");
      save_desktop_ = w.get_thread_desktop(w.get_current_thread_id());
      imp_log().debug("Got current desktop");
      new_window_station_ =
          w.open_window_station(winsta_, false, api::READ_CONTROL | api::WRITE_DAC);
      w.set_process_window_station(*new_window_station_);
      imp_log().debug("Process window station set");
      if (desktop_ != "default" && desktop_ != "winlogon") {
        imp_log().info("Creating new desktop '%s'", desktop_);
        try {
          if (auto created = createDesktop(desktop_)) new_desktop_ = *created;
        } catch (const std::exception& e) {
          imp_log().warning("Failed to create desktop '%s': %s", desktop_, e.what());
        }
      }
      if (!new_desktop_)
        new_desktop_ =
            w.open_desktop(desktop_, api::DF_ALLOWOTHERACCOUNTHOOK, true,
                           api::READ_CONTROL | api::WRITE_DAC | api::DESKTOP_RIGHTS_NINE);
      w.set_thread_desktop(*new_desktop_);
      imp_log().debug("Thread desktop set");
      grant(*new_window_station_, *new_desktop_);
    } else if (logonType == "INTERACTIVE") {
      grant(w.get_process_window_station(), w.get_thread_desktop(w.get_current_thread_id()));
    }
    if (createEnvironment) {
      user_profile_ = w.load_user_profile(*token_, username_);
      imp_log().debug("User profile loaded");
      user_environment_ = w.create_environment_block(*token_, false);
      imp_log().debug("Environment block created");
    }
    w.impersonate_logged_on_user(*token_);
    impersonating_ = true;
    imp_log().debug("User impersonated");
  } catch (const std::exception& e) {
    imp_log().error("%s", e.what());
    end();
    throw;
  }
}

StartedProcess Impersonate::runCommand(
    const std::string& command, bool waitForProcessEnding, int64_t timeoutSeconds,
    const std::optional<vemocommon::utils::EnvMap>& environment) {
  if (!token_) throw vemocommon::RuntimeError("No user token: start() first");
  api::CreateProcessArgs args;
  args.command_line = command;
  args.inherit_handles = false;
  args.creation_flags = api::CREATE_NEW_CONSOLE;
  if (environment && !environment->empty())
    args.environment = environment;
  else if (user_environment_ && !user_environment_->empty())
    args.environment = user_environment_;
  args.startup_info.flags = api::STARTF_USESHOWWINDOW | api::STARTF_USESTDHANDLES;
  args.startup_info.show_window = api::SW_NORMAL;
  const std::string desktop = winsta_ + "\\" + desktop_;
  args.startup_info.desktop = desktop;
  if (logon_type_ == "INTERACTIVE")
    imp_log().notice("Running command '%s' as user '%s' on desktop '%s'", command, username_,
                     desktop);
  else
    imp_log().notice("Running command '%s' on desktop '%s', using network credentials of user '%s'",
                     command, desktop, username_);
  api::WindowsApi& w = api::windows_api();
  const api::ProcessInformation started = w.create_process_as_user(*token_, args);
  api::OwnedWinHandle process(started.process), thread(started.thread);
  imp_log().info("Process startet, pid: %s", started.process_id);
  if (!waitForProcessEnding)
    return {Value(static_cast<int64_t>(process.release())),
            Value(static_cast<int64_t>(thread.release())),
            Value(static_cast<int64_t>(started.process_id)),
            Value(static_cast<int64_t>(started.thread_id))};
  imp_log().info("Waiting for process ending: %s (timeout: %s seconds)", started.process_id,
                 timeoutSeconds);
  wait_for_process(process.get(), started.process_id, timeoutSeconds);
  imp_log().notice("Process %s ended with exit code %s", started.process_id,
                   w.get_exit_code_process(process.get()));
  process.reset();
  thread.reset();
  return {};
}

void Impersonate::end() {
  api::WindowsApi& w = api::windows_api();
  const auto step = [](std::optional<WinHandle>& held, const char* failure, auto&& release) {
    if (!held) return;
    const WinHandle h = *held;
    held.reset();  // emptied first: a failed release is not tried again
    try {
      release(h);
    } catch (const std::exception& e) {
      imp_log().debug(failure, e.what());
    }
  };
  try {
    if (impersonating_) {
      impersonating_ = false;
      try {
        w.revert_to_self();
      } catch (const std::exception&) {
      }
    }
    step(save_window_station_, "Failed to set process WindowStation: %s",
         [&](WinHandle h) { w.set_process_window_station(h); });
    step(save_desktop_, "Failed to set thread Desktop: %s",
         [&](WinHandle h) { w.set_thread_desktop(h); });
    step(new_desktop_, "Failed to close Desktop: %s", [&](WinHandle h) { w.close_desktop(h); });
    step(new_window_station_, "Failed to close WindowStation: %s",
         [&](WinHandle h) { w.close_window_station(h); });
    if (user_profile_) imp_log().debug("Unloading user profile");
    step(user_profile_, "Failed to unload user profile: %s",
         [&](WinHandle h) { w.unload_user_profile(token_.value_or(0), h); });
    user_environment_.reset();
    step(token_, "Failed to close user token: %s", [&](WinHandle h) { w.close_handle(h); });
  } catch (const std::exception& e) {
    imp_log().error("%s", e.what());
  }
}

}  // namespace VEMO::System::Windows
