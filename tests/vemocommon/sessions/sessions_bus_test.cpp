// The session handlers behind a real messagebus connection: the fake service sends a start
// request, the ordered listener hands it to the process handler on a loop, and the answers go
// back through async_send_message to the request's response channel.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "../client/service_peers.hpp"
#include "support/eventually.hpp"
#include "vemocommon/client/messagebus.hpp"
#include "vemocommon/client/messagebus_async.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/sessions/process.hpp"
#include "vemocommon/utils/asio_loop.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemocommon;
using namespace service_peers;
namespace asio = boost::asio;

// Hands every process message to the handler on one loop, one after the other.
class ProcessListener : public client::MessagebusListener {
 public:
  ProcessListener(asio::io_context& io, client::Messagebus& bus)
      : MessagebusListener(nullptr,
                           std::vector<std::string>{"process_start_request", "process_data_write",
                                                    "process_stop_request"}),
        io_(io),
        bus_(bus) {
    set_ordered_dispatch(true);
  }
  void message_received(const messagebus::Message& m) override {
    sessions::MessageRef message = messagebus::Message::from_dict(m.to_dict());
    auto& bus = bus_;
    sessions::SendMessage send = [&bus](sessions::MessageRef out) -> asio::awaitable<void> {
      co_await client::async_send_message(bus, std::move(out));
    };
    std::promise<void> handled;
    auto done = handled.get_future();
    sessions::post_job(io_, [&, message, send] {
      utils::spawn(io_, sessions::process::process_messagebus_message(message, send),
                   [&handled](std::exception_ptr) { handled.set_value(); });
    });
    done.wait();
  }

 private:
  asio::io_context& io_;
  client::Messagebus& bus_;
};

TEST(SessionsOverTheBus, AStartRequestFromTheServiceIsAnsweredOnItsResponseChannel) {
  support::TempDir certs("sessions_bus_certs"), tmp("sessions_bus");
  const auto ca = make_ca(certs.path(), "Sessions CA");
  const auto server = make_cert(certs.path(), ca, "localhost");
  FakeService service(tmp.path(), server, {"--user", "adm", "--password", "pw"});
  client::ServiceClientOptions o;
  o.ca_cert_file = ca.cert;
  o.connect_timeout = 5;
  o.username = "adm";
  o.password = "pw";
  client::ServiceClient c(Value(service.url()), o);
  c.connect();
  c.messagebus().connect(true);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  auto listener = std::make_shared<ProcessListener>(io, c.messagebus());
  {
    const auto registration = listener->register_(c.messagebus());
    const std::string id = messagebus::new_uuid4();
    Map request{{"type", Value("process_start_request")},
                {"sender", Value("user:admin")},
                {"channel", Value("host:agent")},
                {"back_channel", Value("session:abc")},
                {"process_id", Value(id)},
                {"command", Value(List{Value("echo"), Value("over the bus")})}};
    client::RequestOptions ro;
    ro.data = utils::json_encode(Value(Map{{"messages", Value(List{Value(request)})}}));
    c.post("/test/bus/send", ro, false);

    const auto record = tmp.path() / "service.record.bus";
    std::vector<Map> answers;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      answers.clear();
      for (const auto& line : support::read_lines(record))
        if (!line.empty()) {
          Map m = utils::json_decode(line).as_map();
          if (m.at("type").as_text().rfind("process_", 0) == 0) answers.push_back(m);
        }
      if (!answers.empty() && answers.back().at("type").as_text() == "process_stop_event") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(answers.size(), 3u) << support::read_file(record);
    EXPECT_EQ(answers.front().at("type").as_text(), "process_start_event");
    EXPECT_EQ(answers[1].at("type").as_text(), "process_data_read");
    EXPECT_EQ(answers[1].at("stdout").as_map().at("$bytes").as_text(), "b3ZlciB0aGUgYnVzCg==");
    EXPECT_EQ(answers.back().at("type").as_text(), "process_stop_event");
    EXPECT_EQ(answers.back().at("exit_code").as_int(), 0);
    for (const auto& a : answers) {
      EXPECT_EQ(a.at("channel").as_text(), "session:abc");
      EXPECT_EQ(a.at("process_id").as_text(), id);
    }
    EXPECT_TRUE(support::eventually([] { return sessions::process::get_processes().empty(); },
                                    std::chrono::seconds(10)));
  }
  c.messagebus().stop();
  work.reset();
  loop.join();
}

}  // namespace
