// The Windows port: network drives and local accounts through WNet and NetApi
// (windows_api_win32.hpp).
#ifdef _WIN32

#include "vemocommon/system/windows_api_win32.hpp"

namespace vemocommon::system::win32 {

namespace {

// The list of a NetApi call, freed on every path.
struct NetBuffer {
  BYTE* p = nullptr;
  ~NetBuffer() {
    if (p) NetApiBufferFree(p);
  }
};

const wchar_t* server_name(const std::string& server, std::wstring& keep) {
  if (server.empty()) return nullptr;
  keep = wide(server);
  return keep.c_str();
}

}  // namespace

void Win32Api::wnet_add_connection2(const NetResource& r,
                                    const std::optional<std::string>& password,
                                    const std::optional<std::string>& username, uint32_t flags) {
  std::wstring local = wide(r.local_name), remote = wide(r.remote_name), provider, pw, user;
  NETRESOURCEW nr{};
  nr.dwType = r.type;
  nr.lpLocalName = local.empty() ? nullptr : local.data();
  nr.lpRemoteName = remote.data();
  if (r.provider) {
    provider = wide(*r.provider);
    nr.lpProvider = provider.data();
  }
  check_status(
      WNetAddConnection2W(&nr, optional_wide(password, pw), optional_wide(username, user), flags),
      "WNetAddConnection2");
}

void Win32Api::wnet_cancel_connection2(const std::string& name, uint32_t flags, bool force) {
  check_status(WNetCancelConnection2W(wide(name).c_str(), flags, force), "WNetCancelConnection2");
}

void Win32Api::net_user_add(const std::string& server, const UserInfo1& info) {
  std::wstring srv, name = wide(info.name), password = wide(info.password), home, comment, script;
  USER_INFO_1 ui{};
  ui.usri1_name = name.data();
  ui.usri1_password = password.data();
  ui.usri1_priv = info.priv;
  ui.usri1_home_dir = const_cast<wchar_t*>(optional_wide(info.home_dir, home));
  ui.usri1_comment = const_cast<wchar_t*>(optional_wide(info.comment, comment));
  ui.usri1_script_path = const_cast<wchar_t*>(optional_wide(info.script_path, script));
  ui.usri1_flags = info.flags;
  DWORD bad_field = 0;
  check_status(NetUserAdd(server_name(server, srv), 1, reinterpret_cast<BYTE*>(&ui), &bad_field),
               "NetUserAdd");
  SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
}

void Win32Api::net_user_del(const std::string& server, const std::string& username) {
  std::wstring srv;
  check_status(NetUserDel(server_name(server, srv), wide(username).c_str()), "NetUserDel");
}

std::vector<std::string> Win32Api::net_user_enum(const std::string& server) {
  std::wstring srv;
  std::vector<std::string> out;
  DWORD resume = 0;
  for (;;) {
    NetBuffer buf;
    DWORD read = 0, total = 0;
    const NET_API_STATUS status = NetUserEnum(server_name(server, srv), 0, FILTER_NORMAL_ACCOUNT,
                                              &buf.p, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (status != NERR_Success && status != ERROR_MORE_DATA) raise_winerror(status, "NetUserEnum");
    const auto* users = reinterpret_cast<const USER_INFO_0*>(buf.p);
    for (DWORD i = 0; i < read; ++i) out.push_back(narrow(users[i].usri0_name));
    if (status == NERR_Success) return out;
  }
}

void Win32Api::net_local_group_add_members(const std::string& server, const std::string& group,
                                           const std::vector<std::string>& members) {
  std::wstring srv;
  std::vector<std::wstring> names;
  for (const auto& m : members) names.push_back(wide(m));
  std::vector<LOCALGROUP_MEMBERS_INFO_3> info(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) info[i].lgrmi3_domainandname = names[i].data();
  check_status(NetLocalGroupAddMembers(server_name(server, srv), wide(group).c_str(), 3,
                                       reinterpret_cast<BYTE*>(info.data()),
                                       static_cast<DWORD>(info.size())),
               "NetLocalGroupAddMembers");
}

std::string Win32Api::lookup_account_name_sid(const std::string& account) {
  const std::wstring name = wide(account);
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use;
  LookupAccountNameW(nullptr, name.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  if (sid_size == 0) last_error("LookupAccountName");
  std::vector<BYTE> sid(sid_size);
  std::vector<wchar_t> domain(domain_size + 1);
  check(LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(),
                           &domain_size, &use),
        "LookupAccountName");
  return sid_text(sid.data());
}

void Win32Api::delete_profile(const std::string& sid) {
  check(DeleteProfileW(wide(sid).c_str(), nullptr, nullptr), "DeleteProfile");
}

}  // namespace vemocommon::system::win32

#endif  // _WIN32
