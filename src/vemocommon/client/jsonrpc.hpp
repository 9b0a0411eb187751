// JSON-RPC 2.0 as the management service speaks it, in pieces that take and give bytes and
// Values, so that the HTTP client and the messagebus share one request builder and one reply
// decoder. The reply path is hot: bytes are undone once, decoded once into a Value, and the
// Value is turned into data objects once.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemocommon/objects/serialization.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::client {

// Read time-outs of methods known to run long, in seconds.
inline const std::vector<std::pair<std::string, double>> RPC_TIMEOUTS = {
    {"depot_installPackage", 14400},  {"depot_librsyncPatchFile", 86400}, {"depot_getMD5Sum", 3600},
    {"depot_createMd5SumFile", 3600}, {"depot_createZsyncFile", 3600},
};
// Patterns matched at the start of the method name, after the exact names.
inline const std::vector<std::pair<std::string, double>> RPC_TIMEOUTS_REGEX = {
    {"^hostControl", 60},
};
inline constexpr double RPC_TIMEOUTS_DEFAULT = 300;

double get_rpc_timeout(std::string_view method);

// A fresh random UUID (version 4) as text.
std::string new_request_id();

// {"jsonrpc": "2.0", "id", "method", "params"}.
Value make_jsonrpc_request(std::string_view method, List params, std::string id);

// The body of a request as the server version allows it.
struct EncodedRequest {
  std::string body;
  std::string content_type;      // "application/msgpack" or "application/json"
  std::string content_encoding;  // "lz4", "gzip" or "" (none)
};
EncodedRequest encode_jsonrpc_request(const Value& request, std::string_view server_version);

// Undoes the content encoding ("lz4", "gzip", "deflate"; anything else is taken as none) in
// place, so that at most the compressed and the plain body live at once.
void undo_content_encoding(std::string& body, std::string_view content_encoding);
// MessagePack only for exactly "application/msgpack", JSON otherwise.
Value decode_jsonrpc_body(std::string_view body, std::string_view content_type);

// The service's message for a reply with a non-empty "error", else nullopt.
std::optional<std::string> jsonrpc_error_message(const Value& reply);

// Whether the result of `method` becomes data objects.
bool jsonrpc_creates_objects(std::string_view method, bool client_setting,
                             std::optional<bool> create_objects);
// The "result" of a reply (null without one), as data objects or unchanged.
objects::Node jsonrpc_result(const Value& reply, bool create_objects);

// Parameter name to default, in the method's parameter order.
using ParameterDefaults = std::vector<std::pair<std::string, Value>>;
// A parameter map placed by the stored defaults: positions up to the highest given, given
// values in their places, the stored defaults elsewhere. ValueError for an unknown method
// (`defaults` null) or parameter.
objects::Node::NodeList place_jsonrpc_params(std::string_view method,
                                             const objects::Node::NodeMap& params,
                                             const ParameterDefaults* defaults);
// Parameters as sent: data objects become their serialised forms (not deep).
List serialize_jsonrpc_params(const objects::Node::NodeList& params);

// The callables installed for remote methods: called by name with positional and named
// arguments, as the remote method's description allows.
using RemoteArgs = objects::Node::NodeList;
using RemoteKwargs = objects::Node::NodeMap;
using RemoteMethod = std::function<objects::Node(const RemoteArgs&, const RemoteKwargs&)>;

class RemoteMethods {
 public:
  void set(const std::string& name, RemoteMethod method);
  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;
  // AttributeError-like LookupError when no method of that name is installed.
  objects::Node call(std::string_view name, const RemoteArgs& args = {},
                     const RemoteKwargs& kwargs = {}) const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::map<std::string, RemoteMethod, std::less<>> methods_;
};

}  // namespace vemocommon::client
