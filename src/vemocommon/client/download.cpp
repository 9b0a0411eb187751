#include "vemocommon/client/download.hpp"

#include <cerrno>
#include <fstream>

#include "vemocommon/client/http_session_internal.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/proxy.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::client {

int64_t download_file(const std::string& url, const std::filesystem::path& file,
                      const DownloadOptions& options) {
  detail::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.connect_timeout = options.connect_timeout;
  request.read_timeout = options.read_timeout;
  request.verify =
      options.ca_file.empty() ? Verify::system_store() : Verify::ca_file(options.ca_file);
  const auto proxies = system::proxy_options(system::ProxySession{});
  const bool https = utils::lower_ascii(url.substr(0, 8)) == "https://";
  request.proxy = https ? proxies.https_proxy : proxies.http_proxy;
  request.no_proxy = proxies.no_proxy;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) OSError::raise_from_errno(errno ? errno : EACCES, file.string());
  int64_t size = 0;
  request.stream_status = [](int status) { return status < 400; };
  request.on_body = [&](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) throw OSError("Failed to write '" + file.string() + "'");
    size += static_cast<int64_t>(chunk.size());
  };
  Response response;
  try {
    detail::HttpSession session;
    response = session.perform(request);
  } catch (const detail::TransportError& e) {
    if (e.kind == detail::TransportError::Timeout) throw TimeoutError(e.what());
    throw OSError(e.what());
  }
  if (response.status_code >= 400)
    throw OSError(std::to_string(response.status_code) +
                  (response.status_code < 500 ? " Client Error: " : " Server Error: ") +
                  response.reason + " for url: " + url);
  out.close();
  if (!out) throw OSError("Failed to write '" + file.string() + "'");
  return size;
}

}  // namespace vemocommon::client
