// What the messagebus tests against the fake service share: a listener that records every
// callback, one that answers trace requests, and the fixture that starts the service with its
// certificates and reads what it received.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netdb.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "../client/service_peers.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/ports.hpp"
#include "vemocommon/client/messagebus.hpp"
#include "vemocommon/client/messagebus_async.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/messagebus/websocket.hpp"
#include "vemocommon/system/compression.hpp"
#include "vemocommon/utils/asio_loop.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include "vemocommon/utils/base64.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/msgpack.hpp"

namespace messagebus_peers {

using namespace vemocommon;
using namespace service_peers;
using client::Messagebus;
using client::MessagebusListener;
using client::ServiceClient;
using messagebus::Message;
using testing::HasSubstr;

// Records every callback; waits for events by predicate.
class Recorder : public MessagebusListener {
 public:
  using MessagebusListener::MessagebusListener;
  struct Event {
    std::string kind;
    std::shared_ptr<Message> message;
    std::string error;
    double at = 0;  // monotonic seconds of the installed clock
    Map context;
  };
  void messagebus_connection_open(Messagebus&) override { add(event("open")); }
  void messagebus_connection_established(Messagebus&) override { add(event("established")); }
  void messagebus_connection_closed(Messagebus&) override { add(event("closed")); }
  void messagebus_connection_failed(Messagebus&, const std::exception_ptr& e) override {
    Event ev = event("failed");
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      ev.error = x.what();
    }
    add(std::move(ev));
  }
  void message_received(const Message& m) override { add(event("message", m)); }
  void expired_message_received(const Message& m) override { add(event("expired", m)); }

  // Waits for the n-th event (1-based) of this kind and returns it.
  Event wait(const std::string& kind, int n = 1, double timeout = 20) {
    std::unique_lock guard(lock_);
    Event found;
    const bool ok = cv_.wait_for(guard, std::chrono::duration<double>(timeout), [&] {
      int seen = 0;
      for (const auto& e : events_)
        if (e.kind == kind && ++seen == n) {
          found = e;
          return true;
        }
      return false;
    });
    EXPECT_TRUE(ok) << "no " << kind << " #" << n;
    return found;
  }
  int count(const std::string& kind) {
    std::lock_guard guard(lock_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                          [&](const Event& e) { return e.kind == kind; }));
  }
  std::vector<Event> events() {
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  static Event event(const std::string& kind, const Message* m = nullptr) {
    Event e;
    e.kind = kind;
    if (m) e.message = Message::from_dict(m->to_dict());
    return e;
  }
  static Event event(const std::string& kind, const Message& m) { return event(kind, &m); }
  void add(Event e) {
    e.at = utils::monotonic_seconds();
    e.context = logging::current_context();
    std::lock_guard guard(lock_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Answers trace requests as the agent does.
class TraceAnswerer : public MessagebusListener {
 public:
  TraceAnswerer() : MessagebusListener(nullptr, std::vector<std::string>{"trace_request"}) {}
  void message_received(const Message& m) override {
    messagebus()->send_message(
        messagebus::make_trace_response(dynamic_cast<const messagebus::TraceRequestMessage&>(m)));
  }
};

// A name that resolves only inside the proxy's own mount namespace.
inline constexpr const char* PROXY_ONLY_HOST = "bus.vemo.test";

class MessagebusPeers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::TempDir("bus_certs");
    ca_ = make_ca(dir_->path(), "Bus CA");
    server_ = make_cert(dir_->path(), ca_, "localhost", "", {PROXY_ONLY_HOST});
  }
  static void TearDownTestSuite() { delete dir_; }

  void start_service(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--user", "adm", "--password", "pw 1"});
    service_ = std::make_unique<FakeService>(tmp_.path(), server_, extra);
  }
  std::unique_ptr<ServiceClient> make_client(client::ServiceClientOptions o = {},
                                             const std::string& host = "127.0.0.1",
                                             double connect_timeout = 5) {
    o.ca_cert_file = ca_.cert;
    o.connect_timeout = connect_timeout;
    if (!o.username) o.username = "adm";
    if (!o.password) o.password = "pw 1";
    return std::make_unique<ServiceClient>(Value(service_->url(host)), o);
  }
  void control(ServiceClient& c, const std::string& action, const Value& body) {
    client::RequestOptions o;
    o.data = utils::json_encode(body);
    // Not through a connect: a connect would give up the messagebus connection.
    c.post("/test/bus/" + action, o, false);
  }
  void send_from_service(ServiceClient& c, const List& messages, int repeat = 1) {
    control(c, "send", Value(Map{{"messages", Value(messages)}, {"repeat", Value(repeat)}}));
  }
  // What the service received over the bus, in order.
  // The records the service has written whole: a last line without its line feed is still
  // being written.
  std::vector<Map> bus_records() {
    std::vector<Map> out;
    const std::string text = support::read_file(tmp_.path() / "service.record.bus");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      if (end > start) out.push_back(utils::json_decode(text.substr(start, end - start)).as_map());
    return out;
  }
  std::vector<Map> wait_bus_records(const std::function<bool(const std::vector<Map>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<Map> records;
    while (std::chrono::steady_clock::now() < deadline) {
      records = bus_records();
      if (done(records)) return records;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the service did not receive what was expected: "
                  << support::read_file(tmp_.path() / "service.record.bus");
    return records;
  }
  std::vector<Value> upgrades() {
    std::vector<Value> out;
    for (const auto& r : service_->records())
      if (r.as_map().at("path").as_text().rfind("/messagebus/", 0) == 0) out.push_back(r);
    return out;
  }

  inline static support::TempDir* dir_ = nullptr;
  inline static KeyPair ca_, server_;
  support::TempDir tmp_{"bus"};
  std::unique_ptr<FakeService> service_;
};

inline Value trace_request(const std::string& payload) {
  return Value(Map{{"type", Value("trace_request")},
                   {"sender", Value("service:worker:1")},
                   {"channel", Value("host:x")},
                   {"back_channel", Value("user:admin")},
                   {"trace", Value(Map{{"broker_ws_receive", Value(int64_t{123})}})},
                   {"payload", Value(Map{{"$bytes", Value(utils::base64_encode(payload))}})}});
}

inline std::string raw_frame(const Value& v, bool compress = true) {
  const std::string packed = utils::msgpack_encode(v);
  return utils::base64_encode(compress ? system::compress_data(packed, "lz4") : packed);
}

// Events named "0", "1", ... for checks of order.
inline List numbered_events(int count) {
  List messages;
  for (int i = 0; i < count; ++i)
    messages.push_back(Value(Map{{"type", Value("event")},
                                 {"sender", Value("s")},
                                 {"channel", Value("c")},
                                 {"event", Value(std::to_string(i))},
                                 {"data", Value(Map{})}}));
  return messages;
}

}  // namespace messagebus_peers
