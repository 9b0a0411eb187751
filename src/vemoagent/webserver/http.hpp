// What the web server's handlers see of HTTP: a parsed request and the answer they give. Header
// names travel in lower case (as the wire carries them to firmware clients unless the headers
// middleware title-cases them); kept light so that plugins' bindings include it cheaply.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemoagent::webserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  // Percent-decoded path, and the path as it came on the wire.
  std::string path;
  std::string raw_path;
  std::string query;
  // Names in lower case, values as sent, in the order sent.
  Headers headers;
  std::string body;
  // The peer's address and port.
  std::string client_host;
  int client_port = 0;
  // Filled by the router for routes with {name} parts.
  std::map<std::string, std::string> path_params;
  // The part of the path below a mount point ("" for routes).
  std::string mount_path;

  // The first value of a header (name in any case), empty text when absent.
  std::string header(std::string_view name) const;
  // Query parameters in order, percent- and plus-decoded.
  std::vector<std::pair<std::string, std::string>> query_params() const;
};

// A file streamed by the server from a descriptor (sendfile), `length` bytes from `offset`.
struct FileBody {
  std::shared_ptr<const int> fd;  // closes the descriptor when the last user lets go
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;

  // Replaces every header of the name (lower case) by one.
  void set_header(std::string_view name, std::string value);
  // The first value of a header, empty text when absent.
  std::string header(std::string_view name) const;
  static Response text(int status, std::string body,
                       std::string media_type = "text/plain; charset=utf-8");
  static Response html(std::string body, int status = 200);
};

// "content-length" -> "Content-Length": each run of ASCII letters starts upper case, the rest
// lower case; other characters stay.
std::string title_case_header(std::string_view name);
// "Not Found" for 404; "" for an unknown status.
std::string_view reason_phrase(int status);
// RFC 7231 date ("Sun, 06 Nov 1994 08:49:37 GMT") of Unix seconds.
std::string http_date(std::int64_t unix_seconds);
// Percent-decoding; nullopt for a malformed escape. With `plus`, "+" stands for a blank.
std::optional<std::string> percent_decode(std::string_view text, bool plus = false);

}  // namespace vemoagent::webserver
