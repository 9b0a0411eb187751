// One HTTP GET on a connection of its own, read by the caller in pieces (libcurl stays in the
// .cpp). No proxy, whatever the environment says; TLS with the platform's trust store and
// host-name check; nothing added to the request beyond the caller's headers and Host; the body
// as it came (no content decoding).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "zsyncer/case_insensitive_dict.hpp"

namespace zsyncer {

struct HttpTarget {
  bool tls = false;
  std::string netloc;  // host and optional port
  std::string path;    // "/" at least, no query
};

class HttpStream {
 public:
  // Connects, sends the request and waits for the status and the headers. `timeout` bounds
  // the connection and every later wait for data (seconds). Connection failures raise OSError,
  // time-outs TimeoutError.
  HttpStream(const HttpTarget& target, const CaseInsensitiveDict& headers, double timeout);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  int status() const;
  const std::string& reason() const;
  // Of a header sent twice, the last.
  const CaseInsensitiveDict& headers() const;
  // Up to `size` bytes of the body; fewer only at its end (empty once it is read).
  std::string read(std::size_t size);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zsyncer
