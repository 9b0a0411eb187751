// Test helpers of the web server: a free loopback port, a raw client for what curl will not send
// (pipelining, garbage, half-sent requests), the parts of an HTTP answer, and curl itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/ports.hpp"
#include "vemocommon/system/subprocess.hpp"

namespace webtest {

using support::free_port;

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  // The value of the first header of this exact name, or "<none>".
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "<none>";
  }
};

// Splits one answer off the front of `data`; false while it is incomplete. `head`: no body.
inline bool take_answer(std::string& data, Answer& out, bool head = false) {
  const auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  Answer a;
  std::size_t pos = data.find("\r\n");
  const std::string status_line = data.substr(0, pos);
  a.status = std::stoi(status_line.substr(9, 3));
  std::size_t length = 0;
  while (pos < end) {
    const std::size_t next = data.find("\r\n", pos + 2);
    const std::string line = data.substr(pos + 2, next - pos - 2);
    const auto colon = line.find(':');
    a.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    if (line.substr(0, colon) == "content-length" || line.substr(0, colon) == "Content-Length")
      length = std::stoul(line.substr(colon + 2));
    pos = next;
  }
  if (head || a.status == 100) length = 0;
  if (data.size() < end + 4 + length) return false;
  a.body = data.substr(end + 4, length);
  data.erase(0, end + 4 + length);
  out = std::move(a);
  return true;
}

class RawClient {
 public:
  // Connected from `source` (a loopback address), or only made when `port` is 0 (connect later).
  explicit RawClient(int port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
      throw std::runtime_error("bind failed");
    if (port) connect(port);
  }
  void connect(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect failed");
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close early (an error answer); reading tells
      off += static_cast<std::size_t>(n);
    }
  }
  // Reads until `count` answers are complete, the peer closes, or the generous bound passes.
  std::vector<Answer> answers(std::size_t count, bool head = false, int limit_ms = 10000) {
    std::vector<Answer> out;
    for (;;) {
      Answer a;
      while (out.size() < count && take_answer(buffer_, a, head)) {
        if (a.status != 100) out.push_back(std::move(a));
      }
      if (out.size() >= count || !read_some(limit_ms)) return out;
    }
  }
  // True when the server closes the connection within the bound (what was sent meanwhile is
  // kept in the buffer).
  bool closed_by_server(int limit_ms = 10000) {
    while (read_some(limit_ms)) {
    }
    return eof_;
  }
  const std::string& buffer() const { return buffer_; }
  int fd() const { return fd_; }

 private:
  bool read_some(int limit_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// curl with the given arguments; its output as text.
inline vemocommon::system::CompletedProcess curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-s", "--max-time", "30"});
  vemocommon::system::RunOptions options;
  options.input = "";
  options.timeout = 60;
  return vemocommon::system::run(args, options);
}

}  // namespace webtest
