// vemo-probe commands of the messagebus session handlers (processes, terminals, file transfers):
//   sessions [--destination DIR] [--seconds S] [--log-level N]
//       each stdin line is a message map, handed to the handler of its family on one loop
//       (sender "@", no back channel) once the previous one's handling returned; prints
//       {"t": <seconds since start>, "handed": <type>} for each and {"t", "message": <map>} for
//       every message the handlers send. Ends when stdin ended and no session is left, or after
//       S seconds (default 30).
//   sessions serve <address> [client options as for `service`] [--destination DIR] [--seconds S]
//   (also as `messagebus serve ...`)
//       the three handlers wired to a connected messagebus through an ordered listener,
//       answering through async_send_message; prints {"t", "handed": <type>} for each message.
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "probe.hpp"
#include "probe_service.hpp"
#include "vemocommon/client/messagebus.hpp"
#include "vemocommon/client/messagebus_async.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/sessions/file_transfer.hpp"
#include "vemocommon/sessions/process.hpp"
#include "vemocommon/sessions/terminal.hpp"

namespace {

namespace asio = boost::asio;
namespace mb = vemocommon::sessions;  // the session handlers and the messages they speak
using vemocommon::Map;
using vemocommon::Value;

const auto probe_started = std::chrono::steady_clock::now();

double probe_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - probe_started).count();
}

void print_line(Map fields) {
  Map line{{"t", Value(probe_seconds())}};
  for (auto& [k, v] : fields) line.set(k, v);
  std::cout << probe::write_value(Value(std::move(line))) << std::endl;
}

// The handler of the message's family.
asio::awaitable<void> hand_to_family(mb::MessageRef message, mb::SendMessage send,
                                     std::optional<std::string> back_channel = std::nullopt) {
  const std::string_view type = message->type();
  if (type.rfind("process_", 0) == 0)
    co_await mb::process::process_messagebus_message(message, send, "@", back_channel);
  else if (type.rfind("terminal_", 0) == 0)
    co_await mb::terminal::process_messagebus_message(message, send, "@", back_channel);
  else if (type.rfind("file_", 0) == 0)
    co_await mb::file_transfer::process_messagebus_message(message, send, "@", back_channel);
  else
    throw vemocommon::ValueError("no session handler for " + std::string(type));
}

bool sessions_left() {
  return !mb::process::get_processes().empty() || !mb::terminal::get_terminals().empty() ||
         !mb::file_transfer::get_file_transfers().empty();
}

asio::awaitable<void> stop_all_sessions() {
  co_await mb::process::stop_running_processes();
  co_await mb::terminal::stop_running_terminals();
  co_await mb::file_transfer::stop_running_file_transfers();
}

// Runs the loop until `finished` says so (checked every 50 ms) or the time is up; then stops
// what still runs.
void run_until(asio::io_context& io, double seconds, const std::function<bool()>& finished) {
  auto work = asio::make_work_guard(io);
  const auto deadline = probe_started + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline && !finished())
    io.run_for(std::chrono::milliseconds(50));
  bool stopped = false;
  vemocommon::utils::spawn(io, stop_all_sessions(), [&](std::exception_ptr) { stopped = true; });
  while (!stopped) io.run_for(std::chrono::milliseconds(50));
  // Let the last events (stop events, close events) go out.
  for (int i = 0; i < 60 && sessions_left(); ++i) io.run_for(std::chrono::milliseconds(50));
}

int sessions_cmd(const probe::Args& args) {
  if (!args.empty() && args[0] == "serve") return probe::sessions_serve(args);
  const auto p = probe_service::parse(args, 0);
  if (auto level = p.one("log-level")) {
    vemocommon::logging::LoggingConfig config;
    config.stderr_level = static_cast<int>(probe_service::to_double(*level));
    config.stderr_format = "[%(levelname)s] %(message)s";
    vemocommon::logging::logging_config(config);
  }
  if (auto d = p.one("destination")) mb::file_transfer::FileUpload::default_destination = *d;
  const double seconds = probe_service::to_double(p.one("seconds").value_or("30"));

  asio::io_context io;
  mb::SendMessage send = [](mb::MessageRef m) -> asio::awaitable<void> {
    print_line(Map{{"message", Value(m->to_dict())}});
    co_return;
  };
  std::atomic<bool> input_ended{false};
  // stdin is read on a thread of its own; each message waits for the previous one's handling.
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      std::promise<void> handled;
      auto done = handled.get_future();
      mb::post_job(io, [&, line] {
        mb::MessageRef message;
        try {
          message = mb::Message::from_dict(probe::read_value(line).as_map());
        } catch (const std::exception& e) {
          probe::print_error(e);
          handled.set_value();
          return;
        }
        print_line(Map{{"handed", Value(message->type())}});
        vemocommon::utils::spawn(io, hand_to_family(message, send),
                                 [&handled](std::exception_ptr e) {
                                   if (e) {
                                     try {
                                       std::rethrow_exception(e);
                                     } catch (const std::exception& x) {
                                       probe::print_error(x);
                                     }
                                   }
                                   handled.set_value();
                                 });
      });
      done.wait();
    }
    input_ended = true;
  });
  run_until(io, seconds, [&] { return input_ended && !sessions_left(); });
  if (input_ended) {
    reader.join();
  } else {
    reader.detach();  // still blocked reading; the program ends without it
    std::cout.flush();
    std::_Exit(0);
  }
  return 0;
}

// Hands every message of the three families to its handler on the probe's loop, in arrival order.
class SessionsListener : public vemocommon::client::MessagebusListener {
 public:
  SessionsListener(asio::io_context& io, vemocommon::client::Messagebus& bus)
      : MessagebusListener(nullptr, std::nullopt), io_(io), bus_(bus) {
    set_ordered_dispatch(true);
  }
  void message_received(const mb::Message& m) override {
    const std::string_view type = m.type();
    if (type.rfind("process_", 0) && type.rfind("terminal_", 0) && type.rfind("file_", 0)) return;
    mb::MessageRef message = mb::Message::from_dict(m.to_dict());
    std::promise<void> handled;
    auto done = handled.get_future();
    auto& bus = bus_;
    mb::SendMessage send = [&bus](mb::MessageRef out) -> asio::awaitable<void> {
      co_await vemocommon::client::async_send_message(bus, std::move(out));
    };
    mb::post_job(io_, [&, message, send] {
      print_line(Map{{"handed", Value(message->type())}});
      vemocommon::utils::spawn(io_, hand_to_family(message, send),
                               [&handled](std::exception_ptr) { handled.set_value(); });
    });
    // Ordered dispatch: the next message waits until this one's handling returned.
    done.wait();
  }

 private:
  asio::io_context& io_;
  vemocommon::client::Messagebus& bus_;
};

}  // namespace

int probe::sessions_serve(const probe::Args& args) {
  const auto p = probe_service::parse(args, 1);
  if (p.positional.empty()) throw vemocommon::ValueError("usage: sessions serve <address> ...");
  if (auto level = p.one("log-level")) {
    vemocommon::logging::LoggingConfig config;
    config.stderr_level = static_cast<int>(probe_service::to_double(*level));
    config.stderr_format = "[%(levelname)s] %(message)s";
    vemocommon::logging::logging_config(config);
  }
  if (auto d = p.one("destination")) mb::file_transfer::FileUpload::default_destination = *d;
  const double seconds = probe_service::to_double(p.one("seconds").value_or("30"));
  vemocommon::client::ServiceClient client(Value(p.positional[0]),
                                           probe_service::client_options(p));
  asio::io_context io;
  auto listener = std::make_shared<SessionsListener>(io, client.messagebus());
  const auto registration = listener->register_(client.messagebus());
  client.connect();
  client.messagebus().connect(true);
  print_line(Map{{"connected", Value(true)}});
  run_until(io, seconds, [] { return false; });
  client.messagebus().stop();
  return 0;
}

namespace {

probe::Registrar sessions_bus_cmd{"sessions",
                                  "[serve <address>] the process, terminal and file-transfer "
                                  "session handlers",
                                  sessions_cmd};

}  // namespace
