// The state of a ServiceClient, shared by the files that implement it (never included by users
// of the client).
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/client/http_session_internal.hpp"
#include "vemocommon/client/jsonrpc.hpp"
#include "vemocommon/client/messagebus.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/proxy.hpp"

namespace vemocommon::client {

logging::VEMOLogger& client_log();

// A normalised base address taken apart.
struct AddressParts {
  std::string scheme;
  std::optional<std::string> username, password;  // from "user:password@"
  std::string host;                               // as in the URL (IPv6 in brackets)
  int port = DEFAULT_HTTPS_PORT;
  // The host without brackets, lower case.
  std::string bare_host() const;
};
AddressParts split_base_address(const std::string& base_address);

struct ServiceClient::Impl {
  explicit Impl(ServiceClient& s) : self(s) {}
  ServiceClient& self;

  // Addresses and what a connect learnt; guarded by state_lock.
  mutable std::mutex state_lock;
  std::vector<std::string> addresses;
  std::size_t address_index = 0;
  std::string rpc_path = "/rpc";
  std::string server_name;
  std::string server_version = "0";
  bool messagebus_available = false;
  std::optional<std::string> new_host_id, new_host_key;
  std::optional<std::string> username, password, totp;
  Verify session_verify;
  system::ProxyOptions proxy;
  std::shared_ptr<system::ProxySession> proxy_session;

  std::atomic<bool> connected{false};

  std::mutex connect_lock;
  std::mutex messagebus_connect_lock;
  std::mutex listener_lock;
  std::recursive_mutex ca_file_lock;
  std::vector<std::shared_ptr<ServiceConnectionListener>> listeners;
  std::mutex callbacks_lock;
  std::condition_variable callbacks_done;
  int callbacks_running = 0;

  // The service-unavailable memo: the very error object is raised again until `until`.
  std::mutex memo_lock;
  std::exception_ptr memo;
  double memo_until = 0;

  bool sso = false;
  std::optional<ssl::Certificate> maker_ca;
  std::string maker_ca_common_name;
  detail::HttpSession session;
  std::optional<std::string> client_cert_file, client_key_file, client_key_password;
  std::optional<std::string> ca_cert_file_arg;
  std::vector<ServiceVerificationFlags> verify;
  int session_lifetime = 150;
  std::optional<std::string> proxy_url;
  std::string user_agent;
  double connect_timeout = 10.0;
  double read_timeout = 60.0;
  std::vector<std::pair<std::string, std::string>> default_headers;
  double max_time_diff = 0;
  bool jsonrpc_create_objects = false, jsonrpc_create_methods = false;
  std::vector<std::string> browser;
  std::string server_ca_cert_file;
  bool trust_local_vemoclientd = true;
  std::function<void(ServiceClient&)> interface_reader;
  std::unique_ptr<Messagebus> messagebus;

  // The remote interface read at connect and the methods installed from it.
  mutable std::mutex interface_lock;
  List interface;
  std::map<std::string, ParameterDefaults> parameter_defaults;
  RemoteMethods methods;
  void clear_interface();

  // Listener events in callback threads, to a snapshot of the list.
  void emit(const std::function<void(ServiceConnectionListener&)>& event);
  std::vector<std::shared_ptr<ServiceConnectionListener>> listener_snapshot();

  // The request as the HTTP session takes it, with the session's defaults.
  detail::HttpRequest make_request(std::string_view method, const std::string& url,
                                   const RequestOptions& options) const;
  // The verification of the connect requests of the selected address; sets the session's.
  Verify verification_for_connect();
};

}  // namespace vemocommon::client
