// Connect and disconnect. The probe of each address answers with the server's name and version
// and may carry a new host identity and the server's time. The clock is set from that answer
// even when the connect was not verified (trust on first use, accept_all): the protocol's
// contract, kept as it is.
#include <cmath>
#include <ctime>
#include <filesystem>

#include "vemocommon/client/client_internal.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/system/system.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/timestamps.hpp"

namespace vemocommon::client {

namespace {

std::string format_time(std::time_t t, bool utc) {
  std::tm tm{};
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  std::string out = buf;
  if (utc && out.ends_with("GMT")) out.replace(out.size() - 3, 3, "UTC");
  return out;
}

bool json_true(const std::string& body) {
  const Value v = utils::json_decode(body);
  return v.is_bool() && v.as_bool();
}

}  // namespace

Verify ServiceClient::Impl::verification_for_connect() {
  const bool vemoclientd = self.service_is_vemoclientd();
  const auto ca_file = self.ca_cert_file();
  Verify setting;
  if (self.has_mode(ServiceVerificationFlags::ACCEPT_ALL) || vemoclientd)
    setting = Verify::off();
  else if (ca_file)
    setting = Verify::ca_file(*ca_file);
  else
    setting = Verify::system_store();
  {
    std::lock_guard guard(state_lock);
    session_verify = setting;
  }
  Verify verify = setting;
  if (self.has_mode(ServiceVerificationFlags::VEMO_CA)) {
    const VemoCaState state = self.get_vemo_ca_certs_state();
    if (state == VemoCaState::UNAVAILABLE) {
      client_log().info(
          "Service verification enabled, but '%s' does not contain CA certs, skipping "
          "verification",
          ca_file.value_or(""));
      verify = Verify::off();
    } else if (state == VemoCaState::EXPIRED &&
               self.has_mode(ServiceVerificationFlags::REPLACE_EXPIRED_CA)) {
      client_log().info(
          "Service verification enabled, but a certificate from CA cert file '%s' is expired, "
          "skipping verification",
          ca_file.value_or(""));
      verify = Verify::off();
    }
  }
  if (verify.kind != Verify::Off && ca_file) {
    std::error_code ec;
    if (std::filesystem::exists(*ca_file, ec)) {
      if (self.has_mode(ServiceVerificationFlags::TARSK_VEMO_CA))
        self.handle_tarsk_vemo_ca_in_cert_file("add");
      else if (self.has_mode(ServiceVerificationFlags::VEMO_CA))
        self.handle_tarsk_vemo_ca_in_cert_file("remove");
    } else if (verify.kind == Verify::File) {
      verify = Verify::system_store();
    }
  }
  if (vemoclientd) verify = Verify::off();
  return verify;
}

void ServiceClient::connect() {
  Impl& d = *impl_;
  if (addresses().empty()) throw VemoServiceConnectionError("Service address undefined");
  std::unique_lock connect_guard(d.connect_lock, std::try_to_lock);
  // Another connect is running: it does the work.
  if (!connect_guard.owns_lock()) return;
  disconnect();
  d.emit([this](ServiceConnectionListener& l) { l.connection_open(*this); });

  std::vector<std::pair<std::string, std::string>> connect_headers;
  if (auto code = totp()) connect_headers.emplace_back("x-vemo-mfa-otp", *code);

  Response probe;
  Verify verify;
  const std::size_t count = addresses().size();
  for (std::size_t index = 0; index < count; ++index) {
    set_address_index(index);
    const bool vemoclientd = service_is_vemoclientd();
    client_log().info("Connecting to service %r (vemoclientd: %r)", strip_userinfo(base_url()),
                      vemoclientd);
    verify = d.verification_for_connect();
    std::set<int> allowed{200, 405};
    if (vemoclientd) {
      if (d.sso) throw RuntimeError("SSO not supported for vemoclientd");
      client_log().notice(
          "Connecting to local vemoclientd, skipping verification and allowing error 500");
      allowed.insert(500);
      verify = Verify::off();
    }
    try {
      RequestOptions options;
      options.headers = connect_headers;
      options.connect_timeout = d.connect_timeout;
      options.read_timeout = d.connect_timeout;
      options.verify = verify;
      if (d.sso) {
        options.allow_status_codes = std::set<int>{200};
        bool logged_in = false;
        if (session_cookie()) {
          try {
            probe = _request("GET", "/auth/authenticated", options);
            logged_in = json_true(probe.content);
          } catch (const VemoServiceAuthenticationError&) {
            logged_in = false;
          }
        }
        if (!logged_in) {
          set_session_cookie(std::nullopt);
          probe = _request("GET", "/auth/session_id", options);
          const Value session_id = utils::json_decode(probe.content);
          const std::string url = base_url() + "/auth/saml/login?session_id=" + session_id.text() +
                                  "&redirect=close_window";
          try {
            std::vector<std::string> args = d.browser;
            args.push_back(strip_userinfo(url));
            system::PopenOptions popen;
            popen.args = args;
            popen.set_stdin(system::Stdio::null());
            popen.set_stdout(system::Stdio::null());
            // The browser stays open after the page is shown: it is not waited for.
            system::Popen browser(popen);
          } catch (const std::exception& e) {
            throw VemoServiceAuthenticationError("SSO failed: failed to open browser: " +
                                                 error_text(e));
          }
          RequestOptions wait;
          wait.connect_timeout = d.connect_timeout;
          wait.read_timeout = 65.0;
          wait.verify = verify;
          wait.allow_status_codes = std::set<int>{200};
          wait.data = R"({"wait_time": 60})";
          wait.headers = {{"Content-Type", "application/json"}};
          probe = _request("POST", "/auth/wait_authenticated", wait);
          if (!json_true(probe.content)) throw VemoServiceAuthenticationError("SSO failed");
        }
      } else {
        options.allow_status_codes = allowed;
        probe = _request("HEAD", rpc_path(), options);
      }
      break;
    } catch (const VemoServiceError&) {
      if (index + 1 < count) continue;
      const std::exception_ptr error = std::current_exception();
      d.emit([this, error](ServiceConnectionListener& l) { l.connection_failed(*this, error); });
      throw;
    }
  }

  // Only the last cookie the session holds is retained.
  const auto cookies = d.session.cookies();
  if (cookies.size() > 1) set_session_cookie(cookies.back().first + "=" + cookies.back().second);
  if (const auto cookie = session_cookie()) {
    const std::string value = cookie->substr(cookie->find('=') + 1);
    if (!value.empty()) logging::secret_filter().add_secrets({value});
  }

  if (const auto server = probe.headers.get("Server")) {
    std::lock_guard guard(d.state_lock);
    d.server_name = *server;
    static const types::Regex kVersion(R"(^vemo\D+([\d\.]+))");
    if (auto match = kVersion.match(*server)) {
      d.server_version = match->group(1).value_or("0");
      d.messagebus_available =
          compare_server_versions(d.server_version, MIN_VERSION_MESSAGEBUS) >= 0;
    }
  }
  if (const auto host_id = probe.headers.get("x-vemo-new-host-id")) {
    try {
      const std::string id = types::forceHostId(Value(*host_id));
      std::lock_guard guard(d.state_lock);
      d.new_host_id = id;
    } catch (const std::exception& e) {
      client_log().error("Could not get HostId from header: %s", error_text(e), logging::ExcInfo{});
    }
  }
  if (const auto host_key = probe.headers.get("x-vemo-new-host-key")) {
    try {
      const std::string key = types::forceVemoHostKey(Value(*host_key));
      std::lock_guard guard(d.state_lock);
      d.new_host_key = key;
    } catch (const std::exception& e) {
      client_log().error("Could not get VemoHostKey from header: %s", error_text(e),
                         logging::ExcInfo{});
    }
  }

  const bool vemoclientd = service_is_vemoclientd();
  if (d.max_time_diff > 0 && !vemoclientd) {
    const auto date_header = probe.headers.get("Date");
    try {
      std::optional<std::time_t> server_time;
      if (const auto unix_ts = probe.headers.get("x-date-unix-timestamp")) {
        server_time = static_cast<std::time_t>(std::stoll(*unix_ts));
      } else if (date_header) {
        const auto space = date_header->rfind(' ');
        if (space != std::string::npos && date_header->substr(space + 1) == "UTC") {
          server_time = utils::parse_http_date(date_header->substr(0, space));
          if (!server_time)
            throw ValueError("time data " + Value(*date_header).display() +
                             " does not match format");
        } else {
          client_log().debug("Not parsing non UTC date header: %s", *date_header);
        }
      }
      if (server_time) {
        const auto now = utils::clock().now();
        const double local = std::chrono::duration<double>(now.time_since_epoch()).count();
        const double diff = static_cast<double>(*server_time) - local;
        if (std::abs(diff) > d.max_time_diff) {
          client_log().warning(
              "Local time %r differs from server time (max diff: %0.3f), setting system time to "
              "%r",
              format_time(static_cast<std::time_t>(local), true), d.max_time_diff,
              format_time(*server_time, true));
          system::set_system_datetime(
              DateTime::from_epoch_microseconds(static_cast<int64_t>(*server_time) * 1000000, 0));
          client_log().notice(
              "System time is now %r",
              format_time(std::chrono::system_clock::to_time_t(utils::clock().now()), false));
        }
      }
    } catch (const std::exception& e) {
      client_log().warning("Failed to process date header %r: %r",
                           date_header ? Value(*date_header) : Value(), error_text(e),
                           logging::ExcInfo{});
    }
  }

  if (has_mode(ServiceVerificationFlags::VEMO_CA) && !vemoclientd) {
    try {
      fetch_ca_certs(verify.kind == Verify::Off);
    } catch (const std::exception& e) {
      client_log().error("Failed to fetch CA certs: %s", error_text(e), logging::ExcInfo{});
      throw VemoServiceVerificationError("Failed to fetch CA certs: " + error_text(e));
    }
  }

  d.clear_interface();
  if (d.jsonrpc_create_methods) {
    try {
      if (d.interface_reader) d.interface_reader(*this);
    } catch (const std::exception& e) {
      client_log().error("Failed to get interface description: %s", error_text(e),
                         logging::ExcInfo{});
    }
    create_jsonrpc_methods();
  }
  set_connected(true);
}

void ServiceClient::disconnect() {
  Impl& d = *impl_;
  d.messagebus->disconnect();
  if (connected()) {
    try {
      RequestOptions options;
      options.connect_timeout = 3.0;
      options.read_timeout = 3.0;
      if (compare_server_versions(server_version(), MIN_VERSION_SESSION_API) >= 0) {
        _request("POST", "/session/logout", options);
      } else {
        // Services before the session API end the session by the JSON-RPC method backend_exit.
        JsonRpcOptions rpc;
        rpc.connect_timeout = 3.0;
        rpc.read_timeout = 3.0;
        rpc.assert_connected = false;
        jsonrpc("backend_exit", objects::Node(), rpc);
      }
    } catch (const std::exception&) {
      // A failed logout changes nothing here.
    }
  }
  try {
    d.session.close_connections();
  } catch (const std::exception&) {
  }
  set_connected(false);
}

void ServiceClient::assert_connected() {
  {
    std::lock_guard guard(impl_->connect_lock);
    if (connected()) return;
  }
  connect();
}

void ServiceClient::stop() {
  disconnect();
  impl_->messagebus->stop();
  if (impl_->messagebus->is_alive()) impl_->messagebus->join(7.0);
}

}  // namespace vemocommon::client
