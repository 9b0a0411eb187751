// JSON-RPC: the reusable request and reply pieces, and the client's calls, remote interface and
// installed remote methods.
#include "vemocommon/client/jsonrpc.hpp"

#include <zlib.h>

#include <cstdio>

#include "vemocommon/client/client_internal.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/method_description.hpp"
#include "vemocommon/system/compression.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/msgpack.hpp"
#include "vemocommon/utils/random.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::client {

using objects::Node;

namespace {

// One gzip member at level 9 (the shared compressor keeps zlib's default level).
std::string gzip_best(std::string_view data) {
  z_stream s{};
  if (deflateInit2(&s, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw RuntimeError("gzip: cannot start the compressor");
  std::string out;
  out.resize(deflateBound(&s, data.size()) + 32);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&s, Z_FINISH);
  const std::size_t written = out.size() - s.avail_out;
  deflateEnd(&s);
  if (rc != Z_STREAM_END) throw RuntimeError("gzip: compression did not finish");
  out.resize(written);
  return out;
}

std::string single_quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

Value whole_number_or_float(double seconds) {
  if (seconds == static_cast<double>(static_cast<int64_t>(seconds)))
    return Value(static_cast<int64_t>(seconds));
  return Value(seconds);
}

}  // namespace

double get_rpc_timeout(std::string_view method) {
  for (const auto& [name, seconds] : RPC_TIMEOUTS)
    if (name == method) return seconds;
  static const std::vector<std::pair<std::unique_ptr<types::Regex>, double>> patterns = [] {
    std::vector<std::pair<std::unique_ptr<types::Regex>, double>> out;
    for (const auto& [pattern, seconds] : RPC_TIMEOUTS_REGEX)
      out.emplace_back(std::make_unique<types::Regex>(pattern), seconds);
    return out;
  }();
  for (const auto& [pattern, seconds] : patterns)
    if (pattern->match(method)) return seconds;
  return RPC_TIMEOUTS_DEFAULT;
}

std::string new_request_id() {
  std::string b = utils::random_bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto c = static_cast<unsigned char>(b[i]);
    out += hex[c >> 4];
    out += hex[c & 0x0f];
  }
  return out;
}

Value make_jsonrpc_request(std::string_view method, List params, std::string id) {
  Map request;
  request.reserve(4);
  request.set("jsonrpc", Value("2.0"));
  request.set("id", Value(std::move(id)));
  request.set("method", Value(method));
  request.set("params", Value(std::move(params)));
  return Value(std::move(request));
}

EncodedRequest encode_jsonrpc_request(const Value& request, std::string_view server_version) {
  EncodedRequest out;
  const bool msgpack = compare_server_versions(server_version, MIN_VERSION_MSGPACK) >= 0;
  if (msgpack) {
    out.body = utils::msgpack_encode(request);
    out.content_type = "application/msgpack";
  } else {
    out.body = utils::json_encode(request);
    out.content_type = "application/json";
  }
  if (compare_server_versions(server_version, MIN_VERSION_LZ4) >= 0) {
    client_log().trace("Compressing data with lz4");
    out.body = system::compress_data(out.body, "lz4", 0, true);
    out.content_encoding = "lz4";
  } else if (compare_server_versions(server_version, MIN_VERSION_GZIP) >= 0) {
    client_log().trace("Compressing data with gzip");
    out.body = gzip_best(out.body);
    out.content_encoding = "gzip";
  }
  return out;
}

void undo_content_encoding(std::string& body, std::string_view content_encoding) {
  const std::string encoding = utils::lower_ascii(std::string(content_encoding));
  const char* format = nullptr;
  if (encoding.find("lz4") != std::string::npos) {
    client_log().trace("Decompressing data with lz4");
    format = "lz4";
  } else if (encoding.find("gzip") != std::string::npos) {
    format = "gzip";
  } else if (encoding.find("deflate") != std::string::npos) {
    format = "deflate";
  }
  if (!format) return;
  std::string plain = system::decompress_data(body, format);
  // The compressed body goes before the caller decodes the plain one.
  body = std::move(plain);
}

Value decode_jsonrpc_body(std::string_view body, std::string_view content_type) {
  if (content_type == "application/msgpack") return utils::msgpack_decode(body);
  return utils::json_decode(body);
}

std::optional<std::string> jsonrpc_error_message(const Value& reply) {
  if (!reply.is_map()) return std::nullopt;
  const Value* error = reply.as_map().find("error");
  if (!error || !error->truthy()) return std::nullopt;
  if (error->is_map()) {
    const Value* message = error->as_map().find("message");
    if (message && message->truthy()) return message->text();
  }
  return error->text();
}

bool jsonrpc_creates_objects(std::string_view method, bool client_setting,
                             std::optional<bool> create_objects) {
  if (create_objects) return *create_objects;
  return client_setting && !method.ends_with("_hash") && !method.ends_with("_listOfHashes") &&
         !method.ends_with("_getHashes");
}

Node jsonrpc_result(const Value& reply, bool create_objects) {
  const Value* result = reply.is_map() ? reply.as_map().find("result") : nullptr;
  if (!result) return Node();
  if (create_objects) return objects::deserialize(*result);
  return Node(*result);
}

Node::NodeList place_jsonrpc_params(std::string_view method, const Node::NodeMap& params,
                                    const ParameterDefaults* defaults) {
  if (!defaults)
    throw ValueError("Method " + single_quoted(method) + " not found in interface description");
  std::vector<const Node*> given(defaults->size(), nullptr);
  std::size_t count = 0;
  for (const auto& [name, value] : params) {
    std::size_t position = 0;
    while (position < defaults->size() && (*defaults)[position].first != name) ++position;
    if (position == defaults->size())
      throw ValueError("Invalid param " + single_quoted(name) + " for method " +
                       single_quoted(method));
    given[position] = &value;
    count = std::max(count, position + 1);
  }
  Node::NodeList out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(given[i] ? *given[i] : Node((*defaults)[i].second));
  return out;
}

List serialize_jsonrpc_params(const Node::NodeList& params) {
  List out;
  out.reserve(params.size());
  for (const Node& param : params) out.push_back(objects::serialize(param).to_value());
  return out;
}

void RemoteMethods::set(const std::string& name, RemoteMethod method) {
  std::lock_guard guard(lock_);
  methods_[name] = std::move(method);
}

bool RemoteMethods::contains(std::string_view name) const {
  std::lock_guard guard(lock_);
  return methods_.find(name) != methods_.end();
}

std::vector<std::string> RemoteMethods::names() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  for (const auto& [name, method] : methods_) out.push_back(name);
  return out;
}

Node RemoteMethods::call(std::string_view name, const RemoteArgs& args,
                         const RemoteKwargs& kwargs) const {
  RemoteMethod method;
  {
    std::lock_guard guard(lock_);
    const auto it = methods_.find(name);
    if (it == methods_.end()) throw LookupError("No remote method " + single_quoted(name));
    method = it->second;
  }
  return method(args, kwargs);
}

void RemoteMethods::clear() {
  std::lock_guard guard(lock_);
  methods_.clear();
}

// ---- the client's side ----

namespace {

// The arguments of one call bound by the one binder of method calls (Python's rules), then
// sent as the remote method takes them: each collector as one element.
Node::NodeList bind_arguments(const objects::MethodSignature& signature, const RemoteArgs& args,
                              const RemoteKwargs& kwargs) {
  const objects::BoundCall bound(signature, args, kwargs);
  const objects::MethodDescription& d = signature.description();
  Node::NodeList params;
  params.reserve(bound.size() + 2);
  for (std::size_t i = 0; i < bound.size(); ++i) params.push_back(bound[i]);
  if (d.varargs) params.push_back(Node::list(bound.varargs_list()));
  if (d.keywords) params.push_back(Node::map(bound.extra_kwargs()));
  return params;
}

}  // namespace

Node ServiceClient::jsonrpc(std::string_view method) { return jsonrpc(method, Node(), {}); }

Node ServiceClient::jsonrpc(std::string_view method, const Node& params,
                            const JsonRpcOptions& options) {
  Impl& d = *impl_;
  List sent;
  if (params.is_map() || (params.is_value() && params.value().is_map())) {
    Node::NodeMap given;
    if (params.is_map()) {
      given = params.entries();
    } else {
      for (const auto& [k, v] : params.value().as_map()) given.emplace_back(k, Node(v));
    }
    if (!given.empty()) {
      std::lock_guard guard(d.interface_lock);
      const auto it = d.parameter_defaults.find(std::string(method));
      sent = serialize_jsonrpc_params(place_jsonrpc_params(
          method, given, it == d.parameter_defaults.end() ? nullptr : &it->second));
    }
  } else if (params.is_list()) {
    sent = serialize_jsonrpc_params(params.items());
  } else if (params.is_value() && params.value().is_list()) {
    sent = params.value().as_list();
  } else if (!(params.is_value() && params.value().is_null())) {
    throw TypeError("JSON-RPC parameters must be a list or a map");
  }

  // The server version decides the body's form, so the connect comes first.
  if (options.assert_connected) assert_connected();
  const std::string id = new_request_id();
  Value request = make_jsonrpc_request(method, std::move(sent), id);
  if (client_log().is_enabled_for(logging::TRACE)) client_log().trace("RPC: %s", request);
  EncodedRequest encoded = encode_jsonrpc_request(request, server_version());
  request = Value();

  RequestOptions ro;
  ro.headers.emplace_back("Content-Type", encoded.content_type);
  ro.headers.emplace_back("Accept", encoded.content_type);
  if (encoded.content_encoding.empty()) {
    ro.headers.emplace_back("Accept-Encoding", "deflate, gzip, lz4");
  } else {
    ro.headers.emplace_back("Content-Encoding", encoded.content_encoding);
    ro.headers.emplace_back("Accept-Encoding", encoded.content_encoding);
  }
  const double read_timeout = (options.read_timeout && *options.read_timeout != 0)
                                  ? *options.read_timeout
                                  : get_rpc_timeout(method);
  ro.read_timeout = read_timeout;
  ro.connect_timeout = options.connect_timeout.value_or(connect_timeout());
  ro.allow_status_codes = options.return_result_only ? std::set<int>{200, 500} : ANY_STATUS;
  ro.data = std::move(encoded.body);

  client_log().info(
      "JSON-RPC request to %s: id=%r, method=%s, Content-Type=%s, Content-Encoding=%s, "
      "timeout=%r",
      base_url(), id, std::string(method), encoded.content_type,
      encoded.content_encoding.empty() ? Value() : Value(encoded.content_encoding),
      whole_number_or_float(read_timeout));
  const double start = utils::monotonic_seconds();
  Response response = post(rpc_path(), ro, false);
  ro.data.reset();
  const std::string content_type = response.headers.get("Content-Type").value_or("");
  const std::optional<std::string> content_encoding = response.headers.get("Content-Encoding");
  client_log().info(
      "Got response status=%s, id=%r, method=%s, Content-Type=%s, Content-Encoding=%s, "
      "duration=%0.3fs",
      response.status_code, id, std::string(method), content_type,
      content_encoding ? Value(*content_encoding) : Value(), utils::monotonic_seconds() - start);

  std::optional<VemoRpcError> pending;
  if (response.status_code != 200)
    pending.emplace(std::to_string(response.status_code) + " - " + response.reason);

  Value reply;
  try {
    undo_content_encoding(response.content, content_encoding.value_or(""));
    reply = decode_jsonrpc_body(response.content, content_type);
  } catch (const std::exception&) {
    if (pending) throw *pending;
    throw;
  }
  std::string().swap(response.content);
  if (!options.return_result_only) return Node(std::move(reply));

  if (auto message = jsonrpc_error_message(reply)) {
    client_log().debug("JSONRPC-response contains error");
    pending.emplace(*message, reply.as_map().at("error"));
  }
  if (pending) throw *pending;
  return jsonrpc_result(
      reply, jsonrpc_creates_objects(method, d.jsonrpc_create_objects, options.create_objects));
}

List ServiceClient::jsonrpc_interface() const {
  std::lock_guard guard(impl_->interface_lock);
  return impl_->interface;
}

Value ServiceClient::get_jsonrpc_method(std::string_view method) const {
  std::lock_guard guard(impl_->interface_lock);
  for (const Value& description : impl_->interface) {
    const Value* name = description.is_map() ? description.as_map().find("name") : nullptr;
    if (name && name->is_text() && name->as_text() == method) return description;
  }
  throw ValueError("Method " + single_quoted(method) + " not found in JSON-RPC interface");
}

void ServiceClient::Impl::clear_interface() {
  std::lock_guard guard(interface_lock);
  interface.clear();
  parameter_defaults.clear();
}

void ServiceClient::read_jsonrpc_interface() {
  JsonRpcOptions options;
  options.assert_connected = false;
  options.create_objects = false;
  const Node answer = jsonrpc("backend_getInterface", Node(), options);
  const Value value = answer.to_value();
  List interface = value.is_list() ? value.as_list() : List{};
  std::map<std::string, ParameterDefaults> defaults;
  for (const Value& description : interface) {
    try {
      const auto d = objects::MethodDescription::from_value(description);
      defaults[d.name] = d.parameter_defaults();
    } catch (const std::exception& e) {
      // Such a method cannot take a parameter map; create_jsonrpc_methods reports it.
    }
  }
  std::lock_guard guard(impl_->interface_lock);
  impl_->interface = std::move(interface);
  impl_->parameter_defaults = std::move(defaults);
}

RemoteMethods& ServiceClient::methods() { return impl_->methods; }

Node ServiceClient::call(std::string_view name, const RemoteArgs& args,
                         const RemoteKwargs& kwargs) {
  return impl_->methods.call(name, args, kwargs);
}

void ServiceClient::create_jsonrpc_methods(RemoteMethods* instance) {
  RemoteMethods& target = instance ? *instance : impl_->methods;
  for (const Value& description : jsonrpc_interface()) {
    try {
      const Value* name_value = description.is_map() ? description.as_map().find("name") : nullptr;
      const std::string name =
          name_value && name_value->is_text() ? std::string(name_value->as_text()) : std::string();
      if (name == "backend_getInterface") {
        target.set(name, [this](const RemoteArgs&, const RemoteKwargs&) {
          return Node(Value(jsonrpc_interface()));
        });
        continue;
      }
      if (name == "backend_exit") {
        target.set(name, [this](const RemoteArgs&, const RemoteKwargs&) {
          disconnect();
          return Node();
        });
        continue;
      }
      // A remote method's messages count its arguments without the instance.
      auto d = std::make_shared<const objects::MethodSignature>(
          objects::MethodDescription::from_value(description), false);
      client_log().debug("Creating instance method: %s", d->name());
      target.set(d->name(), [this, d](const RemoteArgs& args, const RemoteKwargs& kwargs) {
        return jsonrpc(d->name(), Node::list(bind_arguments(*d, args, kwargs)), {});
      });
    } catch (const std::exception& e) {
      client_log().error("Failed to create instance method '%s': %s", description, e.what());
    }
  }
}

}  // namespace vemocommon::client
