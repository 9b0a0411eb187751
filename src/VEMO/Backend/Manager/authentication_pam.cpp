// Linux-PAM through the lazily bound library: programs that never authenticate never load it.
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "VEMO/Backend/Manager/authentication.hpp"
#include "VEMO/System/Posix/distribution.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/unicode_case.hpp"

namespace VEMO::Backend {

namespace {

auto& pam_log() { return vemocommon::logging::get_logger("vemo.general"); }

// Linux-PAM modules keep global state of their own (pam_unix's helpers, the wrapper's copied
// service directory); one transaction at a time keeps them sane.
std::mutex g_pam_mutex;

struct PamFailure {
  std::string text;
  int code;
};

// Answers every password prompt with the password; PAM frees the replies, so they are malloc'd.
int conversation(int num_msg, const struct pam_message** msg, struct pam_response** resp,
                 void* appdata) {
  if (num_msg <= 0 || num_msg > PAM_MAX_NUM_MSG || !msg) return PAM_CONV_ERR;
  // Modules that only show a text (pam_matrix's verbose messages) may pass no reply slot.
  if (!resp) {
    for (int i = 0; i < num_msg; ++i)
      if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF || msg[i]->msg_style == PAM_PROMPT_ECHO_ON)
        return PAM_CONV_ERR;
    return PAM_SUCCESS;
  }
  const auto* password = static_cast<const std::string*>(appdata);
  auto* replies = static_cast<pam_response*>(std::calloc(num_msg, sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < num_msg; ++i) {
    if (msg[i]->msg_style != PAM_PROMPT_ECHO_OFF) continue;
    replies[i].resp = ::strdup(password->c_str());
    if (!replies[i].resp) {
      for (int j = 0; j < i; ++j) std::free(replies[j].resp);
      std::free(replies);
      return PAM_BUF_ERR;
    }
  }
  *resp = replies;
  return PAM_SUCCESS;
}

}  // namespace

PAMAuthentication::PAMAuthentication(const std::optional<std::string>& pam_service)
    : service_(pam_service && !pam_service->empty() ? *pam_service
                                                    : choose_service(system_facts())) {}

std::string PAMAuthentication::choose_service(const ServiceFacts& facts) {
  if (facts.vemo_auth_file) return "vemo-auth";
  if (facts.sles || facts.opensuse) return "sshd";
  if (facts.centos || facts.rhel) return "system-auth";
  return "common-auth";
}

PAMAuthentication::ServiceFacts PAMAuthentication::system_facts() {
  std::error_code ec;
  ServiceFacts f;
  f.vemo_auth_file = std::filesystem::exists("/etc/pam.d/vemo-auth", ec);
  if (f.vemo_auth_file) return f;
  f.sles = VEMO::System::Posix::isSLES();
  f.opensuse = VEMO::System::Posix::isOpenSUSE();
  f.centos = VEMO::System::Posix::isCentOS();
  f.rhel = VEMO::System::Posix::isRHEL();
  return f;
}

std::unique_ptr<AuthenticationModule> PAMAuthentication::get_instance() const {
  std::unique_ptr<PAMAuthentication> module(new PAMAuthentication(service_, 0));
  module->main_config_file_ = main_config_file_;
  return module;
}

void PAMAuthentication::authenticate(const std::string& username, const std::string& password) {
  pam_log().trace("Attempting PAM authentication as user %s (service=%s)...", username, service_);
  std::lock_guard lock(g_pam_mutex);
  pam_handle_t* handle = nullptr;
  const struct pam_conv conv = {&conversation, const_cast<std::string*>(&password)};
  int rc = ::pam_start(service_.c_str(), username.c_str(), &conv, &handle);
  if (rc == PAM_SUCCESS) rc = ::pam_authenticate(handle, 0);
  if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, 0);
  if (rc == PAM_SUCCESS) rc = ::pam_setcred(handle, PAM_REINITIALIZE_CRED);
  std::string error;
  if (rc != PAM_SUCCESS) {
    const char* text = ::pam_strerror(handle, rc);
    error = text ? text : "unknown PAM error";
  }
  if (handle) ::pam_end(handle, rc);
  if (rc != PAM_SUCCESS) {
    pam_log().trace("PAM authentication failed: %s (code %s)", error, rc);
    throw vemocommon::BackendAuthenticationError("PAM authentication failed for user '" + username +
                                                 "': " + error);
  }
  pam_log().trace("PAM authentication successful.");
}

GroupNames PAMAuthentication::get_groupnames(const std::string& username) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(username.c_str(), &pw, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found) throw vemocommon::KeyError("getpwnam(): name not found: '" + username + "'");
  const gid_t primary = pw.pw_gid;
  int count = 32;
  std::vector<gid_t> gids(count);
  while (::getgrouplist(username.c_str(), primary, gids.data(), &count) == -1) {
    if (count > 65536) throw vemocommon::RuntimeError("Too many groups for '" + username + "'");
    gids.resize(count);
  }
  gids.resize(count);
  GroupNames names;
  std::vector<char> gbuf(16384);
  for (gid_t gid : gids) {
    struct group gr;
    struct group* g = nullptr;
    while ((rc = ::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &g)) == ERANGE &&
           gbuf.size() < (1u << 20))
      gbuf.resize(gbuf.size() * 2);
    if (!g) {
      pam_log().warning("Failed to get group name for gid %s: %s", static_cast<int64_t>(gid),
                        rc ? std::strerror(rc) : "getgrgid(): gid not found");
      continue;
    }
    names.insert(vemocommon::types::unicode_lower(gr.gr_name));
  }
  return names;
}

}  // namespace VEMO::Backend
