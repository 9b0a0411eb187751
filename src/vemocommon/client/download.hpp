// A plain streamed download of a URL into a file, outside any service connection: no
// credentials, no cookies; the proxies of the environment as the HTTP library's options, and the
// server certificate of an HTTPS URL checked against the system's trusted authorities.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vemocommon::client {

struct DownloadOptions {
  double connect_timeout = 600.0;  // seconds
  double read_timeout = 600.0;     // seconds of each wait for data
  // The authorities (a PEM bundle) an HTTPS server's certificate is checked against instead of
  // the system's; empty: the system's.
  std::string ca_file = {};
};

// Returns the number of bytes written. A status of 400 or more raises OSError
// "<status> Client Error: <reason> for url: <url>" ("Server Error" from 500); a time-out
// TimeoutError; any other failure to connect or read OSError with the library's report.
int64_t download_file(const std::string& url, const std::filesystem::path& file,
                      const DownloadOptions& options = {});

}  // namespace vemocommon::client
