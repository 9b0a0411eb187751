// The client of the management service: addresses in failover order, credentials, TLS
// verification with the per-service CA file, connect/disconnect and the request layer on which
// JSON-RPC, WebDAV and the messagebus build. libcurl and OpenSSL stay behind the Impl.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemocommon/client/verification_flags.hpp"
#include "vemocommon/ssl/certs.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::config {
class VemoConfig;
}
namespace vemocommon::objects {
struct Node;
}

namespace vemocommon::client {

// The one process-wide view of the system-wide configuration file, made on the first call
// without upgrading the file.
std::shared_ptr<config::VemoConfig> get_vemo_config();

// The common library's version as the service sees it (headers and user agent).
inline constexpr const char* VEMOCOMMON_VERSION = "4.3.55.0";
inline constexpr int DEFAULT_HTTPS_PORT = 4447;
inline constexpr int VEMOCLIENTD_PORT = 4441;

inline constexpr const char* MIN_VERSION_MESSAGEBUS = "4.2.0.287";
inline constexpr const char* MIN_VERSION_MSGPACK = "4.2.0.171";
inline constexpr const char* MIN_VERSION_LZ4 = "4.2.0.171";
inline constexpr const char* MIN_VERSION_GZIP = "4.2.0.0";
inline constexpr const char* MIN_VERSION_SESSION_API = "4.2.0.285";
inline constexpr const char* MIN_VERSION_CA_CERTS = "4.3.18.15";

// Release-number-wise comparison (missing numbers count as 0): <0, 0, >0.
int compare_server_versions(std::string_view a, std::string_view b);

// The maker's CA certificate (RSA 4096, 2021-02-26 to 2048-07-14); only this PEM ships.
const std::string& maker_ca_pem();

// Header names compared without regard to case; repeated headers keep every value.
class Headers {
 public:
  void add(std::string name, std::string value);
  // The first value, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  // Repeated names joined with ", " (cookies included), in first-seen order.
  Map to_map() const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Response {
  int status_code = 0;
  std::string reason;
  Headers headers;
  std::string content;  // empty when the body went to a streaming sink
};

// How the server certificate of a request is verified.
struct Verify {
  enum Kind { Off, SystemStore, File };
  Kind kind = SystemStore;
  std::string file;
  static Verify off() { return {Off, {}}; }
  static Verify system_store() { return {SystemStore, {}}; }
  static Verify ca_file(std::string path) { return {File, std::move(path)}; }
  bool operator==(const Verify&) const = default;
  // "False", "True" or the file (the form the log lines show).
  std::string describe() const;
};

// An empty set lets every status through.
inline const std::set<int> ANY_STATUS{};
inline const std::set<int> DEFAULT_ALLOWED_STATUS{200, 201, 202, 203, 204, 206, 207, 208};

struct RequestOptions {
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<double> connect_timeout{};
  std::optional<double> write_timeout{};
  std::optional<double> read_timeout{};
  std::optional<std::string> data{};
  // A body read while sending (uploads): fills the buffer, returns the bytes written (0: end).
  std::function<std::size_t(char* buffer, std::size_t size)> upload{};
  std::optional<int64_t> upload_size{};
  std::optional<Verify> verify{};  // nullopt: the session's setting
  std::optional<std::set<int>> allow_status_codes{};
  // Streams the body of a response that is returned (not refused) instead of keeping it.
  std::function<void(std::string_view chunk)> on_body{};
};

// What the messagebus (and anything else that opens its own connection) takes from the client.
struct ConnectionSettings {
  std::string base_url{};                                      // without user information
  std::vector<std::pair<std::string, std::string>> headers{};  // defaults, authorization, cookie
  Verify verify{};
  std::optional<std::string> client_cert_file{}, client_key_file{}, client_key_password{};
  std::string proxy{};     // the proxy for https ("" none)
  std::string no_proxy{};  // comma-separated
  double connect_timeout = 10.0;
};

// One JSON-RPC call's settings beside the method and its parameters.
struct JsonRpcOptions {
  std::optional<double> connect_timeout{};
  std::optional<double> read_timeout{};  // nullopt or 0: the method's time-out of the table
  bool return_result_only = true;        // false: the whole decoded reply, errors included
  std::optional<bool> create_objects{};  // nullopt: the client's setting and the method's name
  bool assert_connected = true;
};

// The progress of a transfer: bytes so far and the total.
using ProgressCallback = std::function<void(int64_t done, int64_t total)>;

// One entry of a WebDAV listing.
struct DAVFileInfo {
  std::string path;  // percent-decoded, without a trailing "/"
  std::string type;  // "file" or "dir"
  int64_t size = 0;
  std::string name() const;
  std::string relative_path(std::string_view start) const;
  bool operator==(const DAVFileInfo&) const = default;
};

// A PROPFIND reply to its entries in document order. ValueError "No valid davxml given" for a
// multistatus that holds something other than responses; malformed XML raises ValueError with
// the parser's description.
std::vector<DAVFileInfo> get_file_infos_from_dav_xml(std::string_view dav_xml);

class RemoteMethods;

enum class VemoCaState { UNAVAILABLE, AVAILABLE, EXPIRED };
std::string_view to_string(VemoCaState state);

class ServiceClient;
class Messagebus;

// While one lives, every request this thread makes ends by its deadline, however slowly the
// peer answers (the read time-out only bounds each silence: a byte every few seconds holds a
// caller forever). Nested scopes keep the earlier deadline.
class RequestDeadline {
 public:
  explicit RequestDeadline(double seconds);
  ~RequestDeadline();
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;
  // This thread's deadline on the process clock's monotonic time, or none without a scope.
  static std::optional<std::chrono::steady_clock::time_point> current();

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

// Listener of connection events; each callback does nothing unless overridden.
class ServiceConnectionListener : public std::enable_shared_from_this<ServiceConnectionListener> {
 public:
  virtual ~ServiceConnectionListener() = default;
  virtual void connection_open(ServiceClient&) {}
  virtual void connection_established(ServiceClient&) {}
  virtual void connection_closed(ServiceClient&) {}
  virtual void connection_failed(ServiceClient&, const std::exception_ptr&) {}
  virtual void address_changed(ServiceClient&, const std::string&) {}

  // Registered for the life of the returned scope (`register` of the listener).
  class Registration {
   public:
    Registration(ServiceClient& client, std::shared_ptr<ServiceConnectionListener> listener);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    ServiceClient& client_;
    std::shared_ptr<ServiceConnectionListener> listener_;
  };
  [[nodiscard]] Registration register_(ServiceClient& client) {
    return Registration(client, shared_from_this());
  }
};

// Runs one listener callback on a bounded pool of threads named "vemoservice-CallbackThread",
// with the logging context of the code that started it; an error of the callback is logged and
// stops there. Callbacks started one after another may run at the same time and in any order.
class CallbackThread {
 public:
  static constexpr const char* NAME = "vemoservice-CallbackThread";
  static void start(std::function<void()> callback);
  // Callbacks handed over together, such as those of the messages of one read: call(i) for
  // every i below size(), each as start() would run a callback of its own (so one that blocks
  // holds up none of the others), for the price of one hand-over. The run is shared by the
  // threads that call it until its last call has ended.
  struct Run {
    virtual ~Run() = default;
    virtual std::size_t size() const = 0;
    virtual void call(std::size_t i) = 0;
  };
  static void start_run(std::shared_ptr<Run> run);
  // Callbacks this thread starts from here on wait until release_wakeups() and then go to the
  // pool together: a thread that hands over a run of callbacks at once, such as the messages of
  // one read, wakes the pool once for the run instead of once per callback. The thread must let
  // go soon (its end lets go too).
  static void hold_wakeups();
  // Ends hold_wakeups() on this thread: queues what it held and calls a thread for it, unless
  // one is free to take it.
  static void release_wakeups();
  // The most threads the pool runs at once.
  static int pool_size();
  // Waits until no callback thread runs (for orderly ends); false when the time-out passed.
  static bool wait_all(double timeout);
};

struct ServiceClientOptions {
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  std::optional<std::string> totp{};
  bool sso = false;
  std::optional<std::string> client_cert_file{};
  std::optional<std::string> client_key_file{};
  std::optional<std::string> client_key_password{};
  std::optional<std::string> ca_cert_file{};
  Value verify = Value("strict_check");  // one mode or a list of modes
  std::optional<std::string> session_cookie{};
  int session_lifetime = 150;
  std::optional<std::string> proxy_url = "system";
  std::optional<std::string> user_agent{};
  double connect_timeout = 10.0;
  double max_time_diff = 0.0;
  bool jsonrpc_create_objects = false;
  bool jsonrpc_create_methods = false;
  // The program that opens the single sign-on page; the URL is appended as its last argument.
  std::vector<std::string> browser = {"xdg-open"};
  // The maker's CA certificate as PEM; nullopt: the one built in.
  std::optional<std::string> maker_ca_pem{};
  // The server's own CA file, which the client never rewrites unless forced.
  std::string server_ca_cert_file = "/etc/vemo/vemo-ca-cert.pem";
  // Whether a local address at the daemon's port counts as the local vemoclientd, which is
  // reached without verification. Callers that send a secret to a daemon turn it off.
  bool trust_local_vemoclientd = true;
};

class ServiceClient {
 public:
  // `address`: null, one text or a list of texts.
  explicit ServiceClient(const Value& address = Value(), ServiceClientOptions options = {});
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  static inline const std::vector<std::string> no_proxy_addresses = {
      "localhost", "127.0.0.1", "ip6-localhost", "ip6-loopback", "::1"};

  // Addresses.
  static std::pair<std::string, std::string> normalize_service_address(std::string_view address);
  void set_addresses(const Value& address);
  std::vector<std::string> addresses() const;
  std::size_t address_index() const;
  void set_address_index(std::size_t index);
  std::string base_url() const;
  std::string rpc_path() const;
  bool service_is_vemoclientd() const;
  static bool is_local_address(const std::string& address);

  // Credentials and settings.
  std::optional<std::string> username() const;
  void set_username(const std::optional<std::string>& username);
  std::optional<std::string> password() const;
  void set_password(const std::optional<std::string>& password);
  std::optional<std::string> totp() const;
  void set_totp(const std::optional<std::string>& totp);
  std::optional<std::string> session_cookie() const;
  void set_session_cookie(const std::optional<std::string>& cookie);
  std::optional<std::string> proxy_url() const;
  std::optional<std::string> client_cert_file() const;
  std::optional<std::string> client_key_file() const;
  std::optional<std::string> client_key_password() const;
  const std::vector<ServiceVerificationFlags>& verify() const;
  bool has_mode(ServiceVerificationFlags mode) const;
  std::vector<std::pair<std::string, std::string>> default_headers() const;
  double connect_timeout() const;
  ConnectionSettings connection_settings() const;

  // State set by a connect.
  bool connected() const;
  void set_connected(bool connected);
  std::string server_name() const;
  std::string server_version() const;
  // Connects when not connected, then tells whether the service has a messagebus.
  bool messagebus_available();
  std::optional<std::string> new_host_id() const;
  std::optional<std::string> new_host_key() const;

  // Listeners.
  void register_connection_listener(std::shared_ptr<ServiceConnectionListener> listener);
  void unregister_connection_listener(const std::shared_ptr<ServiceConnectionListener>& listener);

  // CA file.
  std::optional<std::string> ca_cert_file() const;
  static std::string get_ca_cert_file_path(const std::string& address);
  static std::vector<ssl::Certificate> certs_from_pem(const std::string& pem_data);
  std::vector<ssl::Certificate> read_ca_cert_file(bool with_lock = true);
  void write_ca_cert_file(const std::vector<ssl::Certificate>& certs, bool force = false,
                          bool with_lock = true);
  std::vector<ssl::Certificate> get_vemo_ca_certs(bool with_lock = true);
  VemoCaState get_vemo_ca_certs_state();
  void fetch_ca_certs(bool skip_verify = false, bool force_write_ca_cert_file = false);
  void handle_tarsk_vemo_ca_in_cert_file(std::string_view action);
  const ssl::Certificate& maker_ca_cert() const;

  // Connect and disconnect.
  void connect();
  void disconnect();
  void assert_connected();
  void stop();
  class ConnectionScope {
   public:
    explicit ConnectionScope(ServiceClient& client) : client_(client) { client_.connect(); }
    ~ConnectionScope() { client_.stop(); }
    ConnectionScope(const ConnectionScope&) = delete;
    ConnectionScope& operator=(const ConnectionScope&) = delete;

   private:
    ServiceClient& client_;
  };
  [[nodiscard]] ConnectionScope connection() { return ConnectionScope(*this); }

  // Reads the service's remote interface during a connect when jsonrpc_create_methods is set
  // (installed by the JSON-RPC layer); its errors are logged and the connect goes on.
  void set_interface_reader(std::function<void(ServiceClient&)> reader);
  bool jsonrpc_create_methods() const;
  bool jsonrpc_create_objects() const;

  // JSON-RPC. `params`: null, a list, or a map of parameter names placed by the interface.
  objects::Node jsonrpc(std::string_view method);
  objects::Node jsonrpc(std::string_view method, const objects::Node& params,
                        const JsonRpcOptions& options = {});
  List jsonrpc_interface() const;
  // ValueError "Method '<name>' not found in JSON-RPC interface".
  Value get_jsonrpc_method(std::string_view method) const;
  // Calls backend_getInterface (without the connected check) and stores the interface and the
  // parameter defaults; the connect's interface reader.
  void read_jsonrpc_interface();
  // One callable per remote method, installed on `instance` or on the client's own table.
  void create_jsonrpc_methods(RemoteMethods* instance = nullptr);
  RemoteMethods& methods();
  // Calls a method installed on the client.
  objects::Node call(std::string_view name, const std::vector<objects::Node>& args,
                     const std::vector<std::pair<std::string, objects::Node>>& kwargs);

  // WebDAV.
  std::vector<DAVFileInfo> webdav_content(std::string_view path, bool include_base_path = false);
  void download(std::string_view source, const std::string& destination,
                bool preserve_source_dir = true, const ProgressCallback& progress = {});
  void upload(const std::string& source, std::string_view path,
              const ProgressCallback& progress = {});
  void delete_(std::string_view path);

  // Request layer.
  std::string _get_url(std::string_view path) const;
  Response _request(std::string_view method, std::string_view path,
                    const RequestOptions& options = {});
  Response request(std::string_view method, std::string_view path,
                   const RequestOptions& options = {}, bool assert_connected = true);
  Response get(std::string_view path, const RequestOptions& options = {},
               bool assert_connected = true);
  Response post(std::string_view path, const RequestOptions& options = {},
                bool assert_connected = true);

  // Messagebus.
  Messagebus& messagebus();
  void connect(bool connect_messagebus);
  // Connects the messagebus (and the client when needed) and returns it.
  Messagebus& connect_messagebus();
  void assert_messagebus_connected();
  void disconnect_messagebus();
  bool messagebus_connected() const;

  struct Impl;

 private:
  // The messagebus sets the connected state directly, without events.
  friend class Messagebus;
  std::unique_ptr<Impl> impl_;
};

// A URL or an error text without the user information of the URLs in it.
std::string strip_userinfo(std::string_view text);

}  // namespace vemocommon::client
