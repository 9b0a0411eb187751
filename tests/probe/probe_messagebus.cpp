// vemo-probe messagebus: the client's messagebus against a service that a test started.
//   messagebus listen <address> [--seconds S] [--types T,...] [--answer-trace] [--ordered]
//                     [--unthreaded]
//       Connects the client and its messagebus, then sends each stdin line as a message (a map
//       as from_dict reads it). Prints one line per listener callback:
//       {"t": <seconds since start>, "event": "open"|"established"|"closed"|"failed"|"message"|
//       "expired", "message"?: <map>, "error"?: <text>}. A failed connect prints its error line
//       and listening goes on; it ends after S seconds (default 10).
//   messagebus jsonrpc <address> <method> [params-json]
//       One JSON-RPC call over the bus; prints the result.
//   messagebus serve <address> [--destination DIR] [--seconds S]
//       The process, terminal and file-transfer handlers on the bus (as `sessions serve`).
// The client options are those of the service commands (probe_service.cpp).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>
#include <thread>

#include "probe.hpp"
#include "probe_service.hpp"
#include "vemocommon/client/messagebus.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/strings.hpp"

namespace {

namespace cl = vemocommon::client;
namespace mb = vemocommon::messagebus;
using vemocommon::Map;
using vemocommon::Value;

// Lines of the callback threads, the stdin reader and the main thread stay whole.
std::mutex& bus_output_lock() {
  static std::mutex lock;
  return lock;
}

void bus_print(const std::string& line) {
  std::lock_guard guard(bus_output_lock());
  std::cout << line << '\n';
  std::cout.flush();
}

class BusPrintingListener : public cl::MessagebusListener {
 public:
  BusPrintingListener(const std::optional<std::vector<std::string>>& types, bool answer_trace)
      : MessagebusListener(nullptr, types),
        start_(vemocommon::utils::monotonic_seconds()),
        answer_trace_(answer_trace) {}

  void messagebus_connection_open(cl::Messagebus&) override { print("open"); }
  void messagebus_connection_established(cl::Messagebus&) override { print("established"); }
  void messagebus_connection_closed(cl::Messagebus&) override { print("closed"); }
  void messagebus_connection_failed(cl::Messagebus&, const std::exception_ptr& error) override {
    Map extra;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      extra.set("error", Value(std::string(e.what())));
    }
    print("failed", std::move(extra));
  }
  void message_received(const mb::Message& message) override {
    print("message", Map{{"message", Value(message.to_dict())}});
    if (!answer_trace_) return;
    if (const auto* request = dynamic_cast<const mb::TraceRequestMessage*>(&message))
      messagebus()->send_message(mb::make_trace_response(*request));
  }
  void expired_message_received(const mb::Message& message) override {
    print("expired", Map{{"message", Value(message.to_dict())}});
  }

 private:
  void print(const std::string& event, Map extra = {}) {
    const double t = vemocommon::utils::monotonic_seconds() - start_;
    Map line{{"t", Value(std::round(t * 1000) / 1000)}, {"event", Value(event)}};
    for (const auto& [k, v] : extra) line.set(k, v);
    bus_print(probe::write_value(Value(std::move(line))));
  }
  double start_;
  bool answer_trace_;
};

// The flags of this command, taken out before the shared option parser sees the rest.
struct BusListenFlags {
  bool answer_trace = false, ordered = false, unthreaded = false;
};

probe::Args take_listen_flags(const probe::Args& args, BusListenFlags& flags) {
  probe::Args rest;
  for (const auto& a : args) {
    if (a == "--answer-trace")
      flags.answer_trace = true;
    else if (a == "--ordered")
      flags.ordered = true;
    else if (a == "--unthreaded")
      flags.unthreaded = true;
    else
      rest.push_back(a);
  }
  return rest;
}

int bus_listen(const probe::Args& args) {
  BusListenFlags flags;
  const auto p = probe_service::parse(take_listen_flags(args, flags), 1);
  if (p.positional.size() != 1)
    throw vemocommon::ValueError("usage: messagebus listen <address> [options]");
  probe_service::setup_logging(p);
  const double seconds = probe_service::to_double(p.one("seconds").value_or("10"));
  std::optional<std::vector<std::string>> types;
  if (auto t = p.one("types")) types = vemocommon::utils::split(*t, ',');

  cl::ServiceClient client(Value(p.positional[0]), probe_service::client_options(p));
  auto listener = std::make_shared<BusPrintingListener>(types, flags.answer_trace);
  listener->set_ordered_dispatch(flags.ordered);
  cl::Messagebus& bus = client.messagebus();
  bus.threaded_callbacks = !flags.unthreaded;
  const auto registration = listener->register_(bus);
  try {
    client.connect(true);
  } catch (const std::exception& e) {
    bus_print(probe::error_line(e));
  }

  // Until its end or the deadline, whichever comes first; the reader may stay blocked in a
  // read, so it is left behind when the time is up.
  auto stdin_done = std::make_shared<std::atomic<bool>>(false);
  std::thread([&bus, stdin_done] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      try {
        const Value value = probe::read_value(line);
        if (!value.is_map()) throw vemocommon::ValueError("expected a JSON object");
        bus.send_message(*mb::Message::from_dict(value.as_map()));
      } catch (const std::exception& e) {
        bus_print(probe::error_line(e));
      }
    }
    *stdin_done = true;
  }).detach();

  vemocommon::utils::clock().sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::max(0.0, seconds))));
  client.stop();
  cl::CallbackThread::wait_all(10);
  std::cout.flush();
  // A reader still blocked on stdin would hold the process at its exit.
  if (!*stdin_done) ::_exit(0);
  return 0;
}

int bus_jsonrpc(const probe::Args& args) {
  const auto p = probe_service::parse(args, 1);
  if (p.positional.size() < 2 || p.positional.size() > 3)
    throw vemocommon::ValueError("usage: messagebus jsonrpc <address> <method> [params-json]");
  probe_service::setup_logging(p);
  cl::ServiceClient client(Value(p.positional[0]), probe_service::client_options(p));
  client.connect(true);
  const Value params = p.positional.size() == 3 ? probe::read_value(p.positional[2]) : Value();
  try {
    std::cout << probe::write_value(client.messagebus().jsonrpc(p.positional[1], params)) << '\n';
  } catch (...) {
    client.stop();
    throw;
  }
  client.stop();
  return 0;
}

int messagebus_cmd(const probe::Args& args) {
  try {
    if (args.empty()) throw vemocommon::ValueError("usage: messagebus <listen|jsonrpc|serve> ...");
    if (args[0] == "listen") return bus_listen(args);
    if (args[0] == "jsonrpc") return bus_jsonrpc(args);
    if (args[0] == "serve") return probe::sessions_serve(args);
    throw vemocommon::ValueError("unknown messagebus command: " + args[0]);
  } catch (const std::exception& e) {
    std::cout.flush();
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar messagebus_registrar{"messagebus", "listen|jsonrpc|serve: the client's messagebus",
                                      messagebus_cmd};

}  // namespace
