// Where an HTTP or WebDAV repository points: its URL taken apart the way the repositories use
// it, with base_url (scheme, host, port and path, the port always written, an IPv6 host in
// brackets) and the user information kept apart so that it never reaches a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace VEMO::Util::Repository {

struct HttpLocation {
  std::string scheme;  // "http" or "https" (webdav and webdavs map to them)
  std::string host;    // lower case; an IPv6 address in brackets
  int port = 0;        // 80 or 443 when the URL has none
  std::string path;    // the URL's path as written ("" when none)
  std::optional<std::string> username, password;
  // 0 for a host name, 4 or 6 for a literal address.
  int literal_ip_version = 0;

  // scheme "://" host ":" port and the path without trailing "/".
  std::string base_url() const;
  // The host without brackets.
  std::string hostname() const;
};

// ValueError "Protocol <scheme> not supported" for a scheme other than http, https, webdav and
// webdavs (any case); "Invalid url '<url>', hostname missing" (the URL without its user
// information) when no host is named; "Port could not be cast to integer value as '<p>'" and
// "Port out of range 0-65535" for a bad port.
HttpLocation parseHttpLocation(const std::string& url);

}  // namespace VEMO::Util::Repository
