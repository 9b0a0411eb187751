// The request side of HTTP/1.1 for one connection: bytes in, parsed requests out (pipelined
// ones one after another), with the header and body limits applied. The parser library stays
// inside the .cpp; nothing here touches the event loop, so the parser also runs on its own
// (the fuzzing target feeds it arbitrary bytes).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "vemoagent/webserver/http.hpp"

namespace vemoagent::webserver {

struct ParserLimits {
  // Request line and headers together; more is a 431.
  std::size_t max_header_bytes = 64 * 1024;
  // A larger body (announced or received) is a 413, unless the body_limit hook says otherwise.
  std::size_t max_body_bytes = 1024 * 1024;
};

struct ParsedRequest {
  Request request;
  int error = 0;           // a status to answer instead of routing
  std::string error_text;  // what was wrong, for the log
  bool keep_alive = true;
  bool head = false;
};

class RequestParser {
 public:
  struct Hooks {
    // A request began to arrive.
    std::function<void()> on_begin;
    // A request's headers are complete (its body may follow).
    std::function<void(const Request&)> on_headers;
    // The body limit of this request (the route's own); max_body_bytes when absent.
    std::function<std::size_t(Request&)> body_limit;
  };

  RequestParser(ParserLimits limits, std::string client_host, int client_port, Hooks hooks = {});
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Appends the requests completed by these bytes to `ready`. A malformed request adds one
  // entry with `error` set and no keep-alive. Returns false once nothing after it is to be
  // read: after that error, a request that closes the connection or an upgrade.
  bool feed(const char* data, std::size_t size, std::deque<ParsedRequest>& ready);
  // Whether a request has begun and is not complete yet.
  bool in_message() const;
  // The peer sent no more: a request cut off half way is dropped.
  void end_of_input();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vemoagent::webserver
