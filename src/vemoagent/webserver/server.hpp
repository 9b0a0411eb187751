// The HTTP/1.1 server of one worker: its own libuv loop on a duplicate of the one listening
// socket, keep-alive and pipelining, request limits, files by sendfile. libuv and the request
// parser stay inside the .cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vemoagent/webserver/http.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemoagent::webserver {

class WebApplication;

// Connections per peer address, counted across the workers that share it.
class PeerCounter {
 public:
  explicit PeerCounter(std::size_t limit) : limit_(limit) {}
  // False (and nothing counted) when the peer already has `limit` connections.
  bool acquire(const std::string& peer);
  void release(const std::string& peer);

 private:
  std::size_t limit_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> counts_;
};

struct ServerLimits {
  // Request line and headers together; more is a 431.
  std::size_t max_header_bytes = 64 * 1024;
  // A larger body (announced or received) is a 413; a route may name a larger limit of its own.
  std::size_t max_body_bytes = 1024 * 1024;
  // A request must be complete within this time once it began to arrive.
  double request_timeout = 30.0;
  // An idle keep-alive connection is closed after this time.
  double keep_alive_timeout = 75.0;
  // A handler that has not answered within this time: the client gets a 503 and is let go.
  double handler_timeout = 300.0;
  // Connections a worker holds; past it the worker leaves new ones to the others (or the backlog).
  std::size_t max_connections = 4096;
  // Connections of one peer address; more are answered 503 and closed.
  std::size_t max_connections_per_peer = 128;
  // After running out of descriptors, accepting is tried again after this time.
  double accept_retry = 0.5;
};

struct ServerConfig {
  std::string host;
  int port = 0;
  int workers = 1;
  // Sent with every response, after the application's own headers.
  Headers default_headers;
  ServerLimits limits;
  // Shared by the workers of one server; made from the limits when absent.
  std::shared_ptr<PeerCounter> peers;
};

// A TCP socket bound to host:port with address reuse, listening; OSError naming the address
// and port on failure.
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
