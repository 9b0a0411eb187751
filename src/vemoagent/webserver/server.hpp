// The HTTP/1.1 server of one worker: its own libuv loop on a duplicate of the one listening
// socket, keep-alive and pipelining, request limits, files by sendfile. libuv and the request
// parser stay inside the .cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "vemoagent/webserver/http.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemoagent::webserver {

class WebApplication;

struct ServerLimits {
  // Request line and headers together; more is a 431.
  std::size_t max_header_bytes = 64 * 1024;
  // A larger body (announced or received) is a 413.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // A request must be complete within this time once it began to arrive.
  double request_timeout = 30.0;
  // An idle keep-alive connection is closed after this time.
  double keep_alive_timeout = 75.0;
};

struct ServerConfig {
  std::string host;
  int port = 0;
  int workers = 1;
  // Sent with every response, after the application's own headers.
  Headers default_headers;
  ServerLimits limits;
};

// A TCP socket bound to host:port with address reuse, listening; OSError on failure.
vemocommon::utils::UniqueFd bind_listening_socket(const std::string& host, int port);
// The port a bound socket got (for port 0).
int socket_port(int fd);

class HttpServer {
 public:
  HttpServer(ServerConfig config, WebApplication& app);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves connections of the listening socket (closed when it ends) until stop().
  void run(vemocommon::utils::UniqueFd listen_fd);
  // From any thread, also before run() began: run() returns soon after.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vemoagent::webserver
