// vemo-probe service: the service client against a service that a test started.
//   service connect <address>[,<address>...] [--events]
//   service request <address>      (stdin: {"method","path","headers"?,"data"?,"allow"?,
//                                   "read_timeout"?} per line)
// Options of every service command, anywhere on the line: --user --password --totp --sso
// --browser PROG --verify MODE... --ca-file --client-cert --client-key --client-key-password
// --session-cookie --proxy --connect-timeout --max-time-diff --log-level N (log on stderr).
// The system clock is never set here: the command that would set it is printed to stderr as
// "set_system_datetime: <arguments>" instead.
#include <iostream>
#include <map>
#include <mutex>

#include "probe.hpp"
#include "probe_options.hpp"
#include "probe_service.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/json.hpp"

namespace probe_service {

namespace cl = vemocommon::client;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

const std::set<std::string> kFlags{"sso",         "events",       "interface",   "create-objects",
                                   "whole-reply", "include-base", "no-preserve", "progress"};

Parsed parse(const probe::Args& args, std::size_t from) {
  Parsed p;
  for (std::size_t i = from; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) != 0) {
      p.positional.push_back(args[i]);
      continue;
    }
    const std::string name = args[i].substr(2);
    if (kFlags.count(name)) {
      p.flags.insert(name);
      continue;
    }
    if (i + 1 >= args.size()) throw vemocommon::ValueError("option " + args[i] + " needs a value");
    p.options[name].push_back(args[++i]);
  }
  return p;
}

double to_double(const std::string& text) {
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty()) throw vemocommon::ValueError("not a number: " + text);
  return v;
}

cl::ServiceClientOptions client_options(const Parsed& p) {
  cl::ServiceClientOptions o;
  o.username = p.one("user");
  o.password = p.one("password");
  o.totp = p.one("totp");
  o.sso = p.flags.count("sso") > 0;
  if (auto browser = p.one("browser")) o.browser = {*browser};
  if (auto it = p.options.find("verify"); it != p.options.end()) {
    List modes;
    for (const auto& m : it->second) modes.emplace_back(m);
    o.verify = Value(std::move(modes));
  }
  o.ca_cert_file = p.one("ca-file");
  o.client_cert_file = p.one("client-cert");
  o.client_key_file = p.one("client-key");
  o.client_key_password = p.one("client-key-password");
  o.session_cookie = p.one("session-cookie");
  if (auto proxy = p.one("proxy")) o.proxy_url = *proxy;
  if (auto t = p.one("connect-timeout")) o.connect_timeout = to_double(*t);
  if (auto t = p.one("max-time-diff")) o.max_time_diff = to_double(*t);
  return o;
}

void setup_logging(const Parsed& p) {
  if (auto level = p.one("log-level")) {
    vemocommon::logging::LoggingConfig config;
    config.stderr_level = static_cast<int>(to_double(*level));
    config.stderr_format = "[%(levelname)s] %(message)s";
    vemocommon::logging::logging_config(config);
  }
}

}  // namespace probe_service

namespace {

using namespace probe_service;

// Records instead of setting the clock; every other outside command runs as usual.
vemocommon::system::CommandRunner recording_runner() {
  return [](const std::vector<std::string>& args, const vemocommon::system::RunOptions& options) {
    if (!args.empty() && args[0] == "date") {
      std::string line = "set_system_datetime:";
      for (const auto& a : args) line += " " + a;
      std::cerr << line << std::endl;
      return vemocommon::system::CompletedProcess{args, 0, "", ""};
    }
    return vemocommon::system::run(args, options);
  };
}

class RecordingListener : public cl::ServiceConnectionListener {
 public:
  void connection_open(cl::ServiceClient&) override { add("connection_open"); }
  void connection_established(cl::ServiceClient&) override { add("connection_established"); }
  void connection_closed(cl::ServiceClient&) override { add("connection_closed"); }
  void connection_failed(cl::ServiceClient&, const std::exception_ptr&) override {
    add("connection_failed");
  }
  void address_changed(cl::ServiceClient&, const std::string& address) override {
    add("address_changed", cl::strip_userinfo(address));
  }
  std::vector<Value> take() {
    std::lock_guard guard(lock_);
    return std::move(events_);
  }

 private:
  void add(const std::string& event, std::optional<std::string> address = std::nullopt) {
    Map m{{"event", Value(event)}};
    if (address) m.set("address", Value(*address));
    std::lock_guard guard(lock_);
    events_.emplace_back(std::move(m));
  }
  std::mutex lock_;
  std::vector<Value> events_;
};

Value optional_text(const std::optional<std::string>& t) { return t ? Value(*t) : Value(); }

Value addresses_of(const std::string& text) {
  List out;
  std::size_t pos = 0;
  while (true) {
    const auto comma = text.find(',', pos);
    out.emplace_back(text.substr(pos, comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return Value(std::move(out));
}

int connect(const Parsed& p) {
  if (p.positional.size() != 1)
    throw vemocommon::ValueError("usage: service connect <address>[,<address>...] [options]");
  cl::ServiceClient client(addresses_of(p.positional[0]), client_options(p));
  auto listener = std::make_shared<RecordingListener>();
  const bool events = p.flags.count("events") > 0;
  if (events) client.register_connection_listener(listener);
  std::exception_ptr error;
  try {
    client.connect();
  } catch (...) {
    error = std::current_exception();
  }
  cl::CallbackThread::wait_all(30);
  if (events)
    for (const auto& e : listener->take()) std::cout << probe::write_value(e) << '\n';
  if (error) {
    client.unregister_connection_listener(listener);
    std::rethrow_exception(error);
  }
  List modes;
  for (const auto& m : client.verify()) modes.emplace_back(std::string(m.value()));
  Map out{{"connected", client.connected()},
          {"address", cl::strip_userinfo(client.base_url())},
          {"server_name", client.server_name()},
          {"server_version", client.server_version()},
          {"messagebus_available", client.messagebus_available()},
          {"new_host_id", optional_text(client.new_host_id())},
          {"new_host_key", optional_text(client.new_host_key())},
          {"ca_cert_file", optional_text(client.ca_cert_file())},
          {"verify", Value(std::move(modes))}};
  std::cout << probe::write_value(Value(std::move(out))) << '\n';
  std::cout.flush();
  client.unregister_connection_listener(listener);
  client.stop();
  cl::CallbackThread::wait_all(30);
  return 0;
}

int request(const Parsed& p) {
  if (p.positional.size() != 1)
    throw vemocommon::ValueError("usage: service request <address> [options]");
  cl::ServiceClient client(Value(p.positional[0]), client_options(p));
  probe::for_each_line([&client](const std::string& line) {
    const Value in = probe::read_value(line);
    if (!in.is_map()) throw vemocommon::ValueError("expected a JSON object");
    const Map& m = in.as_map();
    cl::RequestOptions options;
    if (const Value* headers = m.find("headers"); headers && headers->is_map())
      for (const auto& [k, v] : headers->as_map()) options.headers.emplace_back(k, v.text());
    if (const Value* data = m.find("data"); data && !data->is_null())
      options.data = data->is_bytes() ? data->as_bytes().data : data->text();
    if (const Value* allow = m.find("allow"); allow && !allow->is_null()) {
      std::set<int> codes;
      if (allow->is_list())
        for (const auto& c : allow->as_list()) codes.insert(static_cast<int>(c.as_int()));
      options.allow_status_codes = codes;  // "any": the empty set
    }
    if (const Value* t = m.find("read_timeout"); t && !t->is_null())
      options.read_timeout = t->is_int() ? static_cast<double>(t->as_int()) : t->as_float();
    const cl::Response r = client.request(m.get("method", Value("GET")).text(),
                                          m.get("path", Value("/")).text(), options);
    const Value out = Value::map({{"status_code", r.status_code},
                                  {"reason", r.reason},
                                  {"headers", Value(r.headers.to_map())},
                                  {"content", r.content}});
    std::cout << probe::write_value(out) << '\n';
  });
  client.stop();
  cl::CallbackThread::wait_all(30);
  return 0;
}

int service(const probe::Args& args) {
  try {
    if (args.empty())
      throw vemocommon::ValueError(
          "usage: service <connect|request|jsonrpc|call|webdav|factory> ...");
    if (args[0] == "factory") return probe::service_factory(args);
    const Parsed p = parse(args, 1);
    setup_logging(p);
    vemocommon::system::ScopedCommandRunner runner(recording_runner());
    if (args[0] == "connect") return connect(p);
    if (args[0] == "request") return request(p);
    if (args[0] == "jsonrpc") return probe_service::jsonrpc(p);
    if (args[0] == "call") return probe_service::call(p);
    if (args[0] == "webdav") return probe_service::webdav(p);
    throw vemocommon::ValueError("unknown service command: " + args[0]);
  } catch (const std::exception& e) {
    std::cout.flush();
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar service_cmd{
    "service", "connect|request|jsonrpc|call|webdav|factory: the service client", service};

}  // namespace
