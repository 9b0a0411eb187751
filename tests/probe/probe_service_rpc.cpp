// vemo-probe: JSON-RPC and WebDAV of the service client, and the PROPFIND reply parser.
//   service jsonrpc <address> <method> [params-json] [--interface] [--create-objects]
//                   [--objects true|false] [--whole-reply] [--read-timeout S]
//   service call <address> <method> [args-json [kwargs-json]]
//   service webdav <address> ls <path> [--include-base]
//   service webdav <address> get <source> <destination> [--no-preserve] [--progress]
//   service webdav <address> put <file> <path> [--progress]
//   service webdav <address> rm <path>
//   webdav-parse          (stdin: a PROPFIND reply)
// Data objects print as {"$object": <serialised form>}; progress as [done, total] lines;
// success of a transfer as {"ok": true}. The client options are those of the other service
// commands (probe_service.cpp).
#include <iostream>

#include "probe.hpp"
#include "probe_service.hpp"
#include "vemocommon/client/jsonrpc.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace probe_service {

namespace {

namespace cl = vemocommon::client;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::Node;

Value node_out(const Node& node) {
  if (node.is_value()) return node.value();
  if (node.is_object()) return Value::map({{"$object", Value(node.object()->serialize())}});
  if (node.is_list()) {
    List out;
    for (const Node& item : node.items()) out.push_back(node_out(item));
    return Value(std::move(out));
  }
  Map out;
  for (const auto& [k, v] : node.entries()) out.set(k, node_out(v));
  return Value(std::move(out));
}

Value info_out(const cl::DAVFileInfo& info) {
  return Value::map(
      {{"path", info.path}, {"type", info.type}, {"size", info.size}, {"name", info.name()}});
}

cl::ProgressCallback progress_printer(const Parsed& p) {
  if (!p.flags.count("progress")) return {};
  return [](int64_t done, int64_t total) {
    std::cout << probe::write_value(Value::list({Value(done), Value(total)})) << '\n';
  };
}

void ok() { std::cout << probe::write_value(Value::map({{"ok", true}})) << '\n'; }

}  // namespace

int jsonrpc(const Parsed& p) {
  if (p.positional.size() < 2 || p.positional.size() > 3)
    throw vemocommon::ValueError("usage: service jsonrpc <address> <method> [params-json]");
  auto options = client_options(p);
  options.jsonrpc_create_methods = p.flags.count("interface") > 0;
  options.jsonrpc_create_objects = p.flags.count("create-objects") > 0;
  cl::ServiceClient client(Value(p.positional[0]), options);
  // Named parameters are placed by the interface description, which connecting fetches.
  if (options.jsonrpc_create_methods) client.connect();
  cl::JsonRpcOptions rpc;
  if (auto objects = p.one("objects")) rpc.create_objects = *objects == "true";
  if (auto t = p.one("read-timeout")) rpc.read_timeout = to_double(*t);
  rpc.return_result_only = p.flags.count("whole-reply") == 0;
  const Node params = p.positional.size() == 3 ? Node(probe::read_value(p.positional[2])) : Node();
  const Node result = client.jsonrpc(p.positional[1], params, rpc);
  std::cout << probe::write_value(node_out(result)) << '\n';
  client.stop();
  return 0;
}

int call(const Parsed& p) {
  if (p.positional.size() < 2 || p.positional.size() > 4)
    throw vemocommon::ValueError("usage: service call <address> <method> [args [kwargs]]");
  auto options = client_options(p);
  options.jsonrpc_create_methods = true;
  cl::ServiceClient client(Value(p.positional[0]), options);
  client.connect();
  cl::RemoteArgs args;
  cl::RemoteKwargs kwargs;
  if (p.positional.size() >= 3) {
    const Value a = probe::read_value(p.positional[2]);
    if (!a.is_list()) throw vemocommon::ValueError("args must be a JSON list");
    for (const Value& v : a.as_list()) args.emplace_back(v);
  }
  if (p.positional.size() == 4) {
    const Value k = probe::read_value(p.positional[3]);
    if (!k.is_map()) throw vemocommon::ValueError("kwargs must be a JSON object");
    for (const auto& [name, v] : k.as_map()) kwargs.emplace_back(name, Node(v));
  }
  const Node result = client.call(p.positional[1], args, kwargs);
  std::cout << probe::write_value(node_out(result)) << '\n';
  client.stop();
  return 0;
}

int webdav(const Parsed& p) {
  if (p.positional.size() < 3)
    throw vemocommon::ValueError("usage: service webdav <address> ls|get|put|rm ...");
  cl::ServiceClient client(Value(p.positional[0]), client_options(p));
  const std::string& verb = p.positional[1];
  const auto need = [&p, &verb](std::size_t n) {
    if (p.positional.size() != n + 2)
      throw vemocommon::ValueError("service webdav " + verb + ": wrong number of arguments");
  };
  if (verb == "ls") {
    need(1);
    for (const auto& info : client.webdav_content(p.positional[2], p.flags.count("include-base")))
      std::cout << probe::write_value(info_out(info)) << '\n';
  } else if (verb == "get") {
    need(2);
    client.download(p.positional[2], p.positional[3], p.flags.count("no-preserve") == 0,
                    progress_printer(p));
    ok();
  } else if (verb == "put") {
    need(2);
    client.upload(p.positional[2], p.positional[3], progress_printer(p));
    ok();
  } else if (verb == "rm") {
    need(1);
    client.delete_(p.positional[2]);
    ok();
  } else {
    throw vemocommon::ValueError("unknown webdav command: " + verb);
  }
  client.stop();
  return 0;
}

namespace {

int webdav_parse(const probe::Args&) {
  try {
    const std::string xml(std::istreambuf_iterator<char>(std::cin), {});
    for (const auto& info : cl::get_file_infos_from_dav_xml(xml))
      std::cout << probe::write_value(info_out(info)) << '\n';
    return 0;
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar webdav_parse_cmd{"webdav-parse", "a PROPFIND reply on stdin to its entries",
                                  webdav_parse};

}  // namespace

}  // namespace probe_service
