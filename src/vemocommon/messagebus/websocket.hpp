// A websocket client over TLS for the messagebus: custom headers, TLS verification choices and a
// client certificate, an HTTP proxy tunnel with credentials, a connect time-out covering every
// opening stage, its own pings, and handlers for open, error, close, message, ping and pong.
// Boost.Beast, Asio and OpenSSL stay in the implementation.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vemocommon::messagebus {

struct WebsocketTls {
  bool verify = true;                  // false: no check of the server certificate at all
  std::optional<std::string> ca_file;  // nullopt: the system's trust store
  std::optional<std::string> cert_file, key_file, key_password;
};

struct WebsocketProxy {
  std::string host;  // empty: no proxy
  std::optional<int> port;
  std::optional<std::string> username, password;
};

// What a failed attempt or connection hands the error handler.
struct WebsocketError {
  std::string message;
  int status = 0;  // HTTP status of a refused upgrade or tunnel, else 0
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                     // the body of a refused upgrade
  std::optional<std::string> raw_data;  // a response that was no HTTP at all
};

struct WebsocketOptions {
  std::string url;  // wss://host:port/path?query
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> cookie;  // the Cookie header's value, already encoded
  WebsocketTls tls;
  WebsocketProxy proxy;
  double connect_timeout = 10.0;
  double ping_interval = 15.0;
  double ping_timeout = 10.0;
};

struct WebsocketHandlers {
  std::function<void()> on_open;
  std::function<void(const WebsocketError&)> on_error;
  // Code and reason of the close frame, both nullopt when the connection ended without one.
  std::function<void(std::optional<int>, std::optional<std::string>)> on_close;
  std::function<void(std::string&& data, bool binary)> on_message;
  // After the messages that arrived together have gone to on_message, before the connection's
  // thread turns to other work or waits for more (a receiver may hand a run of messages on at
  // once).
  std::function<void()> on_pause;
  std::function<void(const std::string&)> on_ping, on_pong;
  // Protocol exchange for the trace log: enabled() is asked before anything is built.
  std::function<bool()> trace_enabled;
  std::function<void(const std::string& title, const std::string& text)> dump;
};

class WebsocketClient {
 public:
  WebsocketClient(WebsocketOptions options, WebsocketHandlers handlers);
  ~WebsocketClient();
  WebsocketClient(const WebsocketClient&) = delete;
  WebsocketClient& operator=(const WebsocketClient&) = delete;

  // Connects and serves the connection on the calling thread until it ends; the close handler
  // has run when this returns (also after every error).
  void run();
  // From any thread: writes one binary frame and returns once it is written (from the running
  // thread itself the frame is queued). Fails when the connection is not open.
  void send_binary(std::string data);
  // From any thread, without waiting: queues one binary frame behind those queued before it;
  // `written` runs on the connection's thread once the frame is written, or has failed (then
  // with the error), also when the connection ends first. Fails at once when it is not open.
  void send_binary_async(std::string data, std::function<void(std::exception_ptr)> written);
  // From any thread: starts the closing handshake (or ends an attempt that is still opening).
  void close(int code = 1000, std::string reason = {});
  bool is_open() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vemocommon::messagebus
