// The websocket's options from the service client's settings: address, headers and
// credentials, TLS, the proxy and the timings.
#include "vemocommon/client/messagebus_internal.hpp"

#include <cctype>

#include "vemocommon/client/client_internal.hpp"
#include "vemocommon/utils/base64.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::client {

namespace mb = vemocommon::messagebus;

namespace {

std::string percent_encode_cookie_value(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : value) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

mb::WebsocketOptions Messagebus::Impl::websocket_options() {
  mb::WebsocketOptions o;
  const ConnectionSettings settings = client.connection_settings();
  std::string base = settings.base_url;
  if (base.rfind("https://", 0) == 0) base = "wss://" + base.substr(8);
  o.url = base + PATH;
  if (!self.compression.empty()) o.url += "?compression=" + self.compression;
  for (auto [name, value] : client.default_headers()) {
    if (utils::lower_ascii(name) == "user-agent") value += "/messagebus";
    o.headers.emplace_back(name, value);
  }
  const auto user = client.username(), password = client.password();
  if (user || password)
    o.headers.emplace_back(
        "Authorization",
        "Basic " + utils::base64_encode(user.value_or("") + ":" + password.value_or("")));
  if (const auto cookie = client.session_cookie()) {
    const auto eq = cookie->find('=');
    if (eq != std::string::npos)
      o.cookie = cookie->substr(0, eq) + "=" + percent_encode_cookie_value(cookie->substr(eq + 1));
    else
      o.cookie = *cookie;
  }
  o.tls.verify = !client.has_mode(ServiceVerificationFlags::ACCEPT_ALL);
  o.tls.ca_file = client.ca_cert_file();
  o.tls.cert_file = client.client_cert_file();
  o.tls.key_file = client.client_key_file();
  o.tls.key_password = client.client_key_password();

  const auto host = split_base_address(settings.base_url).bare_host();
  const auto proxy_url = client.proxy_url();
  std::string proxy;
  if (proxy_url && utils::lower_ascii(*proxy_url) == "system") {
    proxy = utils::get_env_or("https_proxy", "");
    if (!proxy.empty() && host_in_no_proxy(host, utils::get_env_or("no_proxy", ""))) proxy.clear();
  } else if (proxy_url) {
    proxy = *proxy_url;
  }
  if (!proxy.empty()) {
    const AddressParts parts =
        split_base_address(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
    o.proxy.host = parts.bare_host();
    if (proxy.find(':', proxy.find("://") == std::string::npos ? 0 : proxy.find("://") + 3) !=
        std::string::npos)
      o.proxy.port = parts.port;
    o.proxy.username = parts.username;
    o.proxy.password = parts.password;
  }
  o.connect_timeout = connect_timeout;
  o.ping_interval = self.ping_interval;
  o.ping_timeout = self.ping_timeout;
  return o;
}

bool Messagebus::Impl::host_in_no_proxy(const std::string& host, const std::string& no_proxy) {
  for (auto entry : utils::split(no_proxy, ',')) {
    entry = utils::lower_ascii(utils::trim(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (!entry.empty() && entry[0] == '.') entry = entry.substr(1);
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with("." + entry)) return true;
  }
  return false;
}

}  // namespace vemocommon::client
