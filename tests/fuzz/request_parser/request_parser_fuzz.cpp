// libFuzzer target of the web server's request parser: arbitrary bytes, fed in pieces whose
// size the first byte chooses (0: all at once), under small limits. Beyond what the sanitizers
// find, it stops on a broken promise the server relies on: nothing follows an error, an error
// is a 400, 413 or 431 and closes the connection, a routed request has a path from the root,
// and no request passes the limits (the body limit being the one chosen for its path).
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "fuzz_target.hpp"
#include "vemoagent/webserver/request_parser.hpp"

using namespace vemoagent::webserver;
using vemo_fuzz::require;

namespace {

constexpr std::size_t MAX_HEADER_BYTES = 512;
constexpr std::size_t MAX_BODY_BYTES = 1024;

}  // namespace

VEMO_FUZZ_TARGET(webserver_request) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? size : data[0] % 64 + 1;
  int begun = 0, headers = 0;
  // A route of its own limit for some paths, as the server asks the route table.
  const auto body_limit = [](const Request& r) {
    return r.path.size() % 2 ? MAX_BODY_BYTES : MAX_BODY_BYTES / 2;
  };
  RequestParser parser(ParserLimits{MAX_HEADER_BYTES, MAX_BODY_BYTES}, "127.0.0.1", 1,
                       {[&] { ++begun; }, [&](const Request&) { ++headers; }, body_limit});
  std::deque<ParsedRequest> ready;
  const char* bytes = reinterpret_cast<const char*>(data);
  bool more = true;
  for (std::size_t at = 1; at < size && more; at += piece)
    more = parser.feed(bytes + at, std::min(piece, size - at), ready);
  int complete = 0;
  for (std::size_t i = 0; i < ready.size(); ++i) {
    const ParsedRequest& r = ready[i];
    if (r.error) {
      require(i + 1 == ready.size() && !more);
      require(r.error == 400 || r.error == 413 || r.error == 431);
      require(!r.keep_alive && !r.error_text.empty());
      continue;
    }
    ++complete;
    require(!r.request.path.empty() && r.request.path.front() == '/');
    require(r.request.body.size() <= body_limit(r.request));
    std::size_t header_bytes = r.request.raw_path.size();
    for (const auto& [name, value] : r.request.headers) {
      header_bytes += name.size() + value.size();
      for (char ch : name) require(!(ch >= 'A' && ch <= 'Z'));
    }
    require(header_bytes <= MAX_HEADER_BYTES);
    if (!r.keep_alive) require(i + 1 == ready.size() && !more);
    // The parts of a request that handlers read on demand.
    (void)r.request.query_params();
    (void)r.request.header("Host");
  }
  require(complete <= headers && headers <= begun);
  return 0;
}
