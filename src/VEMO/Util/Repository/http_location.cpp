#include "VEMO/Util/Repository/http_location.hpp"

#include <charconv>

#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/ip_address.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::Repository {

using vemocommon::ValueError;

std::string HttpLocation::base_url() const {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return scheme + "://" + host + ":" + std::to_string(port) + p;
}

std::string HttpLocation::hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

HttpLocation parseHttpLocation(const std::string& url) {
  HttpLocation out;
  const auto sep = url.find("://");
  const std::string scheme =
      vemocommon::utils::lower_ascii(sep == std::string::npos ? std::string() : url.substr(0, sep));
  if (scheme != "http" && scheme != "https" && scheme != "webdav" && scheme != "webdavs")
    throw ValueError("Protocol " + scheme + " not supported");
  out.scheme = scheme.back() == 's' ? "https" : "http";

  const std::string rest = url.substr(sep + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, authority_end);
  if (authority_end != std::string::npos) {
    const std::string tail = rest.substr(authority_end);
    out.path = tail.substr(0, tail.find_first_of("?#"));
  }
  std::string hostport = authority;
  if (const auto at = authority.rfind('@'); at != std::string::npos) {
    const std::string userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    const auto colon = userinfo.find(':');
    out.username = userinfo.substr(0, colon);
    if (colon != std::string::npos) out.password = userinfo.substr(colon + 1);
  }
  std::string host, port_text;
  bool has_port = false;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    host = hostport.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < hostport.size() && hostport[close + 1] == ':') {
      has_port = true;
      port_text = hostport.substr(close + 2);
    }
  } else {
    const auto colon = hostport.find(':');
    host = hostport.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port_text = hostport.substr(colon + 1);
    }
  }
  host = vemocommon::utils::lower_ascii(host);
  if (host.empty())
    throw ValueError("Invalid url '" + vemocommon::client::strip_userinfo(url) +
                     "', hostname missing");
  out.port = out.scheme == "https" ? 443 : 80;
  if (has_port && !port_text.empty()) {
    int64_t port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec == std::errc::result_out_of_range) throw ValueError("Port out of range 0-65535");
    if (ec != std::errc() || end != port_text.data() + port_text.size())
      throw ValueError("Port could not be cast to integer value as '" + port_text + "'");
    if (port < 0 || port > 65535) throw ValueError("Port out of range 0-65535");
    out.port = static_cast<int>(port);
  }
  if (const auto ip = vemocommon::types::IPAddress::try_parse(host))
    out.literal_ip_version = ip->version;
  out.host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return out;
}

}  // namespace VEMO::Util::Repository
