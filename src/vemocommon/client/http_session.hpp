// An HTTP session over libcurl for every caller that sends its own requests (the service
// client, the remote repositories): libcurl bound on first call, one share handle for DNS, TLS
// sessions and connections, easy handles pooled per request so that several threads send at
// once, and the session's own cookies. libcurl never reads the environment here: proxies, CA
// files, credentials and the address family are all explicit options of each request. Only the
// .cpp sees curl.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vemocommon/client/service_client.hpp"

namespace vemocommon::client {

struct HttpRequest {
  std::string method;
  std::string url;  // without user information
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> username, password;  // basic authentication when either is set
  std::optional<std::string> data;
  std::function<std::size_t(char*, std::size_t)> upload;
  std::optional<int64_t> upload_size;
  double connect_timeout = 10.0;  // connect, TLS handshake and sending
  double read_timeout = 60.0;     // each wait for data
  // When the whole request must have ended, connect included (the process clock's monotonic
  // time); none: no bound.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  Verify verify;
  std::optional<std::string> client_cert_file, client_key_file, client_key_password;
  std::string proxy, no_proxy;
  // The address families that name resolution may answer for this request alone.
  enum class IpResolve { any, v4, v6 };
  IpResolve ip_resolve = IpResolve::any;
  // libcurl's receive buffer, the largest piece on_body gets at once (0: libcurl's 16 KiB).
  std::size_t receive_buffer = 0;
  // Whether the body of a response with this status goes to on_body (else it is kept).
  std::function<bool(int)> stream_status;
  std::function<void(std::string_view)> on_body;
  // Called once the final response's status and headers are in, before its first body byte
  // (not at all for a response without body).
  std::function<void(int status, const Headers& headers)> on_head;
  // The most bytes of a body kept in the response (one not handed to on_body); 0: no bound. A
  // body announced or received beyond it ends the request with ReplyTooLarge before more is held.
  std::size_t max_held_body = 0;
};

// A kept body beyond the request's max_held_body.
class ReplyTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure below HTTP, with curl's own report of it.
class TransportError : public std::runtime_error {
 public:
  enum Kind { Tls, Timeout, Other };
  TransportError(Kind kind, std::string text, bool tls_eof)
      : std::runtime_error(std::move(text)), kind(kind), tls_eof(tls_eof) {}
  Kind kind;
  bool tls_eof;  // the peer ended the TLS handshake
};

class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  // Raises TransportError.
  Response perform(const HttpRequest& request);
  // Drops every pooled connection (the next request connects anew).
  void close_connections();

  // Cookies: (name, value) in the order they were set; the service's cookies are added.
  std::vector<std::pair<std::string, std::string>> cookies() const;
  void set_cookies(std::vector<std::pair<std::string, std::string>> cookies);
  std::string cookie_header() const;

  struct Shared;
  struct Handle;

 private:
  void take_cookies(const Headers& headers);
  std::shared_ptr<Handle> acquire();
  void release(std::shared_ptr<Handle> handle);

  mutable std::mutex lock_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<Handle>> idle_;
  std::vector<std::pair<std::string, std::string>> cookies_;
};

}  // namespace vemocommon::client
