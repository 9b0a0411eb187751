// The messagebus connection against the fake service's websocket (aiohttp, LZ4 and MessagePack
// written by Python's own modules): upgrade request, subscriptions, reconnect waits on a test
// clock, refused upgrades, unanswered pings, bad frames, JSON-RPC and ordered dispatch.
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

namespace {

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
constexpr const char* PROXY_ONLY_HOST = "bus.vemo.test";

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

  static support::TempDir* dir_;
  static KeyPair ca_, server_;
  support::TempDir tmp_{"bus"};
  std::unique_ptr<FakeService> service_;
};
support::TempDir* MessagebusPeers::dir_ = nullptr;
KeyPair MessagebusPeers::ca_, MessagebusPeers::server_;

Value trace_request(const std::string& payload) {
  return Value(Map{{"type", Value("trace_request")},
                   {"sender", Value("service:worker:1")},
                   {"channel", Value("host:x")},
                   {"back_channel", Value("user:admin")},
                   {"trace", Value(Map{{"broker_ws_receive", Value(int64_t{123})}})},
                   {"payload", Value(Map{{"$bytes", Value(utils::base64_encode(payload))}})}});
}

TEST_F(MessagebusPeers, UpgradeCarriesClientSettingsAndATraceRequestIsAnswered) {
  start_service();
  auto c = make_client({.user_agent = "probe-agent/1"});
  auto answerer = std::make_shared<TraceAnswerer>();
  auto recorder = std::make_shared<Recorder>();
  const auto r1 = answerer->register_(c->messagebus());
  const auto r2 = recorder->register_(c->messagebus());
  c->connect(true);
  EXPECT_TRUE(c->messagebus_connected());
  recorder->wait("established");
  recorder->wait("message");  // the initial subscription event

  const auto ups = upgrades();
  ASSERT_EQ(ups.size(), 1u);
  const Map& up = ups[0].as_map();
  EXPECT_EQ(up.at("path").as_text(), "/messagebus/v1?compression=lz4");
  const Map& h = up.at("headers").as_map();
  EXPECT_EQ(h.at("User-Agent").as_text(), "probe-agent/1/messagebus");
  EXPECT_EQ(h.at("X-vemo-version").as_text(), client::VEMOCOMMON_VERSION);
  EXPECT_EQ(h.at("Authorization").as_text(), "Basic " + utils::base64_encode("adm:pw 1"));
  const auto cookie = c->session_cookie();
  ASSERT_TRUE(cookie.has_value());
  EXPECT_EQ(h.at("Cookie").as_text(), *cookie);

  const int64_t before = messagebus::timestamp();
  send_from_service(*c, {trace_request("ping \x01\xff")});
  const auto records = wait_bus_records([](const std::vector<Map>& r) { return !r.empty(); });
  ASSERT_EQ(records.size(), 1u);
  const Map& resp = records[0];
  EXPECT_EQ(resp.at("type").as_text(), "trace_response");
  EXPECT_EQ(resp.at("sender").as_text(), "@");
  EXPECT_EQ(resp.at("channel").as_text(), "user:admin");
  EXPECT_EQ(resp.at("payload").as_map().at("$bytes").as_text(),
            utils::base64_encode("ping \x01\xff"));
  EXPECT_EQ(resp.at("req_trace").as_map().at("broker_ws_receive").as_int(), 123);
  const int64_t sent = resp.at("trace").as_map().at("sender_ws_send").as_int();
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, messagebus::timestamp());
  // ref_id is the id of the request the recorder saw.
  const auto seen = recorder->wait("message", 2);
  ASSERT_TRUE(seen.message);
  EXPECT_EQ(resp.at("ref_id").as_text(), seen.message->id());
  c->stop();
  EXPECT_FALSE(c->messagebus().is_alive());
}

TEST_F(MessagebusPeers, CookieValueIsPercentEncodedAndNoCredentialsMeansNoAuthorization) {
  start_service();
  ServiceClient c(Value(service_->url()), {.ca_cert_file = ca_.cert,
                                           .session_cookie = "vemo-session=a b;c/d~e_f.g-h%",
                                           .connect_timeout = 5});
  auto recorder = std::make_shared<Recorder>();
  const auto reg = recorder->register_(c.messagebus());
  // Without a login the service refuses: the upgrade is still sent and tells what it carried.
  EXPECT_THROW(c.messagebus().connect(), VemoServiceAuthenticationError);
  const auto ups = upgrades();
  ASSERT_GE(ups.size(), 1u);
  const Map& h = ups[0].as_map().at("headers").as_map();
  EXPECT_EQ(h.at("Cookie").as_text(), "vemo-session=a%20b%3Bc/d~e_f.g-h%25");
  EXPECT_FALSE(h.contains("Authorization"));
  EXPECT_THAT(recorder->wait("failed").error, HasSubstr("401"));
  recorder->wait("closed");
  c.stop();
}

// A manual clock whose sleeps only move it. The bus waits out a reconnect delay in steps of
// 100 ms; the manual clock's yield after each step costs a time slice of every other runnable
// task on a loaded machine, which held the 72,000 steps of a two-hour delay past the recorder's
// bound.
class UnyieldingClock : public utils::ManualClock {
 public:
  void sleep_for(std::chrono::nanoseconds d) const override { advance(d); }
};

// Close codes and refusals, with the waits measured on a test clock.
TEST_F(MessagebusPeers, ReconnectWaitsFollowCloseCodesAndHintsAndRestoreSubscriptions) {
  start_service();
  auto c = make_client();
  auto recorder = std::make_shared<Recorder>();
  const auto reg = recorder->register_(c->messagebus());
  c->messagebus().threaded_callbacks = false;  // callbacks on the bus thread: exact clock reads
  c->connect(true);
  Messagebus& bus = c->messagebus();
  recorder->wait("message");
  bus.send_message(messagebus::ChannelSubscriptionRequestMessage(
      Map{{"sender", Value("@")},
          {"channel", Value("service:messagebus")},
          {"channels", Value(List{Value("event:test"), Value("session:abc")})},
          {"operation", Value("add")}}));
  recorder->wait("message", 2);  // the answer lists the new channels

  auto clock = std::make_shared<UnyieldingClock>();
  utils::ScopedClock scoped(clock);
  struct Case {
    std::string reason;
    double wait;  // from the close to the next attempt, tick included
  };
  const std::vector<Case> cases = {{"retry-after: 3", 9},
                                   {"Retry-After:   99999 please", 7206},
                                   {"busy", 66},
                                   {"retry-after: 0", 7}};
  int round = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reason);
    control(*c, "close", Value(Map{{"code", Value(1013)}, {"reason", Value(k.reason)}}));
    const auto closed = recorder->wait("closed", round);
    const auto open = recorder->wait("open", round + 1);
    recorder->wait("established", round + 1);
    EXPECT_NEAR(open.at - closed.at, k.wait, 0.15);
    // The restoring request reached the service before the next close.
    wait_bus_records([&](const std::vector<Map>& r) { return r.size() >= std::size_t(round) + 1; });
    ++round;
  }
  // After each reconnect: one "add" of exactly the lost channel that the service forgot.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto records = bus_records();
  ASSERT_EQ(records.size(), 5u);
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i].at("type").as_text(), "channel_subscription_request");
    EXPECT_EQ(records[i].at("operation").as_text(), "add");
    EXPECT_EQ(records[i].at("sender").as_text(), "@");
    EXPECT_EQ(records[i].at("channel").as_text(), "service:messagebus");
    EXPECT_EQ(utils::json_encode(records[i].at("channels")), R"(["event:test"])");
  }
  // A close without a code: the plain five seconds.
  control(*c, "close", Value(Map{{"code", Value(1000)}}));
  const auto closed = recorder->wait("closed", round);
  const auto open = recorder->wait("open", round + 1);
  EXPECT_NEAR(open.at - closed.at, 6, 0.15);
  c->stop();
}

TEST_F(MessagebusPeers, RefusedUpgradeRaisesUnavailableAndWaitsForItsRetryAfter) {
  start_service();
  auto c = make_client();
  c->connect();
  auto recorder = std::make_shared<Recorder>();
  const auto reg = recorder->register_(c->messagebus());
  c->messagebus().threaded_callbacks = false;
  control(*c, "refuse",
          Value(Map{{"count", Value(1)}, {"status", Value(503)}, {"retry_after", Value("3")}}));
  auto clock = std::make_shared<utils::ManualClock>();
  {
    utils::ScopedClock scoped(clock);
    try {
      c->messagebus().connect();
      ADD_FAILURE() << "connect succeeded";
    } catch (const VemoServiceUnavailableError& e) {
      EXPECT_THAT(e.what(), HasSubstr("503"));
    }
    const auto failed = recorder->wait("failed");
    const auto open2 = recorder->wait("open", 2);
    EXPECT_NEAR(open2.at - failed.at, 9, 0.15);
    recorder->wait("established");
    // A Retry-After that is no number: the plain wait.
    control(
        *c, "refuse",
        Value(Map{{"count", Value(1)}, {"status", Value(503)}, {"retry_after", Value("soon")}}));
    control(*c, "close", Value(Map{{"code", Value(1000)}}));
    const auto failed2 = recorder->wait("failed", 2);
    const auto open4 = recorder->wait("open", 4);
    EXPECT_NEAR(open4.at - failed2.at, 6, 0.15);
    recorder->wait("established", 2);
  }
  EXPECT_EQ(upgrades().size(), 4u);
  c->stop();
}

TEST_F(MessagebusPeers, UnansweredPingsFailTheConnection) {
  start_service();
  auto c = make_client();
  c->connect();
  control(*c, "pings", Value(Map{{"answer", Value(false)}}));
  auto recorder = std::make_shared<Recorder>();
  const auto reg = recorder->register_(c->messagebus());
  c->messagebus().ping_interval = 0.2;
  c->messagebus().ping_timeout = 0.3;
  c->connect_messagebus();
  EXPECT_EQ(recorder->wait("failed").error, "ping/pong timed out");
  recorder->wait("closed");
  EXPECT_FALSE(c->messagebus().connected());
  // The client counts as disconnected until the bus is back, without events.
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(c->server_version(), "4.3.20.0");
  c->stop();
}

std::string raw_frame(const Value& v, bool compress = true) {
  const std::string packed = utils::msgpack_encode(v);
  return utils::base64_encode(compress ? system::compress_data(packed, "lz4") : packed);
}

TEST_F(MessagebusPeers, BadFramesAreDroppedAndTheConnectionStays) {
  start_service();
  auto c = make_client();
  auto all = std::make_shared<Recorder>();
  auto traces = std::make_shared<Recorder>(nullptr, std::vector<std::string>{"trace_request"});
  const auto r1 = all->register_(c->messagebus());
  const auto r2 = traces->register_(c->messagebus());
  c->messagebus().threaded_callbacks = false;  // arrival order is the order checked
  c->connect(true);
  all->wait("message");
  const Value good_event(Map{{"type", Value("event")},
                             {"sender", Value("s")},
                             {"channel", Value("event:test")},
                             {"id", Value("00000000-0000-4000-8000-000000000001")},
                             {"created", Value(messagebus::timestamp())},
                             {"expires", Value(messagebus::timestamp(60))},
                             {"event", Value("host_connected")},
                             {"data", Value(Map{})}});
  const Value no_map(List{Value(1)});
  const Value invalid(Map{{"type", Value("event")}, {"sender", Value("s")}});  // no channel
  for (const std::string& raw : {utils::base64_encode("no lz4 at all"), raw_frame(no_map),
                                 raw_frame(invalid), raw_frame(good_event, false)})
    control(*c, "raw", Value(Map{{"raw", Value(raw)}}));
  send_from_service(
      *c,
      {Value(Map{{"type", Value("no_such_type")}, {"sender", Value("s")}, {"channel", Value("c")}}),
       Value(Map{{"type", Value("event")},
                 {"sender", Value("s")},
                 {"channel", Value("c")},
                 {"event", Value("e")},
                 {"data", Value(Map{})},
                 {"created", Value(int64_t{1000})},
                 {"expires", Value(int64_t{2000})}}),
       Value(Map{{"type", Value("event")},
                 {"sender", Value("s")},
                 {"channel", Value("c")},
                 {"event", Value("never expires")},
                 {"data", Value(Map{})},
                 {"expires", Value(int64_t{0})}}),
       trace_request("x")});
  const auto unknown = all->wait("message", 2);
  ASSERT_TRUE(unknown.message);
  EXPECT_EQ(unknown.message->type(), "no_such_type");
  EXPECT_EQ(typeid(*unknown.message), typeid(Message));
  const auto expired = all->wait("expired");
  EXPECT_EQ(expired.message->text("event"), "e");
  EXPECT_EQ(all->wait("message", 3).message->text("event"), "never expires");
  EXPECT_EQ(all->wait("message", 4).message->type(), "trace_request");
  traces->wait("message");
  EXPECT_EQ(traces->count("message"), 1);
  EXPECT_EQ(all->count("message"), 4);
  EXPECT_EQ(all->count("closed"), 0);
  EXPECT_TRUE(c->messagebus().connected());
  c->stop();
}

TEST_F(MessagebusPeers, JsonrpcOverTheBus) {
  start_service();
  auto c = make_client();
  c->connect(true);
  Messagebus& bus = c->messagebus();
  EXPECT_EQ(utils::json_encode(bus.jsonrpc("echo", Value(List{Value(1), Value("two")}))),
            R"([1,"two"])");
  EXPECT_EQ(utils::json_encode(bus.jsonrpc("echo")), "[]");
  const Value whole = bus.jsonrpc("echo", Value(List{Value(3)}), false);
  EXPECT_EQ(whole.as_map().at("jsonrpc").as_text(), "2.0");
  EXPECT_EQ(utils::json_encode(whole.as_map().at("result")), "[3]");
  EXPECT_TRUE(whole.as_map().at("error").is_null());
  try {
    bus.jsonrpc("denied");
    ADD_FAILURE() << "no error";
  } catch (const VemoServicePermissionError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Permission denied"));
  }
  try {
    bus.jsonrpc("fail");
    ADD_FAILURE() << "no error";
  } catch (const VemoServicePermissionError&) {
    ADD_FAILURE() << "a plain RPC error was taken for a permission error";
  } catch (const VemoRpcError& e) {
    EXPECT_THAT(e.what(), HasSubstr("It failed"));
  }
  // An expired response goes to the expired callback, which the reply listener leaves alone.
  const messagebus::JSONRPCRequestMessage late(Map{{"sender", Value("*")},
                                                   {"channel", Value("service:config:jsonrpc")},
                                                   {"method", Value("late")},
                                                   {"params", Value(List{})}});
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bus.send_message(late);
  });
  try {
    bus.wait_for_jsonrpc_response_message(late.rpc_id(), 2.0);
    ADD_FAILURE() << "no time-out";
  } catch (const VemoServiceTimeoutError& e) {
    EXPECT_THAT(e.what(),
                testing::EndsWith(": Timed out waiting for JSONRPCResponseMessage with rpc_id=" +
                                  late.rpc_id().text()));
  }
  sender.join();
  c->stop();
}

TEST_F(MessagebusPeers, SendWhileNotConnectedFailsAndNothingIsQueued) {
  start_service();
  auto c = make_client();
  Messagebus& bus = c->messagebus();
  const messagebus::EventMessage event(Map{{"sender", Value("@")},
                                           {"channel", Value("event:test")},
                                           {"event", Value("x")},
                                           {"data", Value(Map{})}});
  try {
    bus.send_message(event);
    ADD_FAILURE() << "sent";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Messagebus not connected (id=" + bus.id() + ")");
  }
  c->connect(true);
  bus.disconnect();
  EXPECT_THROW(bus.send_message(event), RuntimeError);
  EXPECT_EQ(bus.repr(), "Messagebus(id=" + bus.id() + ", connected=False)");
  // Nothing sent before or after the connection reached the service.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(bus_records().empty());
  c->stop();
  EXPECT_THROW(bus.connect(), RuntimeError);
}

int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

std::shared_ptr<const Message> event_message(const std::string& event) {
  return std::make_shared<messagebus::EventMessage>(Map{{"sender", Value("@")},
                                                        {"channel", Value("event:test")},
                                                        {"event", Value(event)},
                                                        {"data", Value(Map{})}});
}

// Messages are built outside the co_await expressions: g++ 12 fails on braced temporaries there.
boost::asio::awaitable<void> send_two(Messagebus& bus, std::string* failure) {
  const auto first = event_message("from a task"), second = event_message("x");
  co_await client::async_send_message(bus, first);
  bus.disconnect();
  try {
    co_await client::async_send_message(bus, second);
  } catch (const RuntimeError& e) {
    *failure = e.what();
  }
}

TEST_F(MessagebusPeers, AsyncSendFromACoroutineCompletesAndRaisesOnTheLoop) {
  start_service();
  auto c = make_client();
  c->connect(true);
  boost::asio::io_context io;
  std::string failure;
  utils::spawn(io, send_two(c->messagebus(), &failure), boost::asio::detached);
  io.run();
  const auto records = wait_bus_records([](const std::vector<Map>& r) { return !r.empty(); });
  EXPECT_EQ(records.at(0).at("event").as_text(), "from a task");
  EXPECT_THAT(failure, HasSubstr("Messagebus not connected (id="));
  c->stop();
}

// Sends that do not block their caller go through the connection's own loop: no thread per
// message, completions on the messagebus thread, frames in the order they were handed over.
TEST_F(MessagebusPeers, AsyncSendsGoThroughTheLoopInOrderWithoutAThreadEach) {
  start_service();
  auto c = make_client();
  c->connect(true);
  const int before = thread_count();
  constexpr int count = 300;
  std::mutex lock;
  std::condition_variable cv;
  int done = 0, failed = 0;
  std::set<std::string> completing_threads;
  for (int i = 0; i < count; ++i)
    c->messagebus().send_message_async(event_message(std::to_string(i)), [&](std::exception_ptr e) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard guard(lock);
      completing_threads.insert(name);
      failed += e ? 1 : 0;
      ++done;
      cv.notify_all();
    });
  EXPECT_LE(thread_count(), before + 1) << "threads started for the sends";
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(30), [&] { return done == count; }));
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(completing_threads,
              std::set<std::string>{std::string(Messagebus::THREAD_NAME).substr(0, 15)});
  }
  const auto records =
      wait_bus_records([&](const std::vector<Map>& r) { return r.size() >= count; });
  ASSERT_EQ(records.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(records[i].at("event").as_text(), std::to_string(i));
  c->stop();
}

// Each failed send hands its error back to the awaiting task; the message it took must be let go
// exactly once per send (a reference dropped twice would free it while the caller holds it).
boost::asio::awaitable<void> send_failing(Messagebus& bus, std::shared_ptr<const Message> message,
                                          int* failures) {
  for (int i = 0; i < 20; ++i) {
    try {
      co_await client::async_send_message(bus, message);
    } catch (const RuntimeError&) {
      ++*failures;
    }
  }
}

TEST(MessagebusAlone, AsyncSendKeepsTheCallersMessageAlive) {
  ServiceClient c;
  const auto message = event_message("kept");
  boost::asio::io_context io;
  int failures = 0;
  for (int task = 0; task < 5; ++task)
    utils::spawn(io, send_failing(c.messagebus(), message, &failures), boost::asio::detached);
  io.run();
  EXPECT_EQ(failures, 100);
  // The workers drop their copies just after they complete.
  EXPECT_TRUE(support::eventually([&] { return message.use_count() <= 1; }));
  EXPECT_EQ(message.use_count(), 1);
  EXPECT_EQ(message->text("event"), "kept");
}

TEST(MessagebusAlone, ConnectWithoutAddressAndListenerTypes) {
  ServiceClient c;
  try {
    c.messagebus().connect();
    ADD_FAILURE() << "connected";
  } catch (const VemoServiceConnectionError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Service address undefined"));
  }
  EXPECT_THROW(MessagebusListener(nullptr, std::vector<std::string>{"no_type"}), ValueError);
  MessagebusListener all(nullptr, std::vector<std::string>{});
  EXPECT_TRUE(all.accepts("whatever"));
  MessagebusListener traces(nullptr, std::vector<std::string>{"trace_request"});
  EXPECT_TRUE(traces.accepts("trace_request"));
  EXPECT_FALSE(traces.accepts("trace_response"));
  EXPECT_FALSE(traces.accepts("whatever"));
}

// Counts failed attempts; called on the messagebus thread itself (no callback threads).
class FailureCounter : public MessagebusListener {
 public:
  void messagebus_connection_failed(Messagebus&, const std::exception_ptr&) override {
    std::lock_guard guard(lock_);
    ++failures_;
    cv_.notify_all();
  }
  bool wait_failures(int n) {
    std::unique_lock guard(lock_);
    return cv_.wait_for(guard, std::chrono::seconds(60), [&] { return failures_ >= n; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  int failures_ = 0;
};

// While the service is unreachable the messagebus keeps trying; an attempt that was refused
// must leave no thread behind (each one used to keep its resolver's worker for good).
TEST(MessagebusAlone, RefusedAttemptsLeaveNoThreadBehind) {
  auto clock = std::make_shared<utils::ManualClock>();  // the reconnect waits pass at once
  utils::ScopedClock scoped(clock);
  const int before = thread_count();
  {
    client::ServiceClientOptions o;
    o.connect_timeout = 5;
    ServiceClient c(Value("https://127.0.0.1:" + std::to_string(support::free_port())), o);
    auto counter = std::make_shared<FailureCounter>();
    const auto registration = counter->register_(c.messagebus());
    c.messagebus().threaded_callbacks = false;
    c.messagebus().connect(false);
    ASSERT_TRUE(counter->wait_failures(12));
    c.messagebus().stop();
    ASSERT_TRUE(c.messagebus().join(20));
  }
  EXPECT_TRUE(support::eventually([&] { return thread_count() <= before; }))
      << thread_count() << " threads, " << before << " before the attempts";
}

TEST(MessagebusAlone, StoppingReleasesCallersWaitingForAnAnswer) {
  ServiceClient c;
  auto outcome = std::make_shared<std::promise<std::string>>();
  std::thread waiter([&c, outcome] {
    try {
      c.messagebus().wait_for_jsonrpc_response_message(Value("never answered"));
      outcome->set_value("answered");
    } catch (const VemoServiceConnectionError& e) {
      outcome->set_value(e.what());
    }
  });
  c.messagebus().stop();
  auto result = outcome->get_future();
  const bool released = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!released) {
    waiter.detach();
    FAIL() << "the caller still waits";
  }
  waiter.join();
  EXPECT_THAT(result.get(), HasSubstr("Messagebus stopped while waiting for"));
}

// Events named "0", "1", ... for checks of order.
List numbered_events(int count) {
  List messages;
  for (int i = 0; i < count; ++i)
    messages.push_back(Value(Map{{"type", Value("event")},
                                 {"sender", Value("s")},
                                 {"channel", Value("c")},
                                 {"event", Value(std::to_string(i))},
                                 {"data", Value(Map{})}}));
  return messages;
}

// Terminal input of one session must keep its order: a slow first callback must not be overtaken.
class SlowOrdered : public Recorder {
 public:
  using Recorder::Recorder;
  void message_received(const Message& m) override {
    if (m.text("event") == "0") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Recorder::message_received(m);
  }
};

TEST_F(MessagebusPeers, OrderedListenerGetsMessagesInArrivalOrderWithTheBusContext) {
  start_service();
  std::unique_ptr<ServiceClient> c;
  {
    logging::log_context ctx(Value(Map{{"instance", Value("bus-test")}}));
    c = make_client();  // the messagebus copies this context
  }
  auto ordered = std::make_shared<SlowOrdered>(nullptr, std::vector<std::string>{"event"});
  ordered->set_ordered_dispatch(true);
  const auto reg = ordered->register_(c->messagebus());
  c->connect(true);
  const List messages = numbered_events(200);
  send_from_service(*c, messages);
  ordered->wait("message", 200);
  const auto events = ordered->events();
  int i = 0;
  for (const auto& e : events) {
    if (e.kind != "message") continue;
    EXPECT_EQ(e.message->text("event"), std::to_string(i)) << "out of order";
    EXPECT_EQ(e.context.get("instance", Value()).display(), "'bus-test'");
    ++i;
  }
  EXPECT_EQ(i, 200);
  c->stop();
}

// A listener whose callback blocks until the test lets it go (as one blocked in a JSON-RPC call
// or waiting for the Python interpreter would).
class BlockedListener : public MessagebusListener {
 public:
  BlockedListener() : MessagebusListener(nullptr, std::vector<std::string>{"event"}) {}
  void message_received(const Message&) override {
    std::unique_lock guard(lock_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(guard, [&] { return released_; });
  }
  bool wait_entered() {
    std::unique_lock guard(lock_);
    return cv_.wait_for(guard, std::chrono::seconds(20), [&] { return entered_; });
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

TEST_F(MessagebusPeers, DestroyingTheMessagebusDoesNotWaitForEverOnABlockedCallback) {
  start_service();
  auto c = make_client();
  auto blocked = std::make_shared<BlockedListener>();
  c->messagebus().register_messagebus_listener(blocked);
  c->connect(true);
  send_from_service(*c, numbered_events(1));
  ASSERT_TRUE(blocked->wait_entered());
  support::IsolatedLogger log("vemocommon.general", logging::WARNING);
  auto clock = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(clock);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    c.reset();
    destroyed = true;
  });
  // The destructor's bound passes on the test clock alone.
  const bool ended = support::eventually(
      [&] {
        clock->advance(std::chrono::seconds(1));
        return destroyed.load();
      },
      std::chrono::seconds(60));
  blocked->release();
  destroyer.join();
  EXPECT_TRUE(ended) << "the destructor waited for the blocked callback";
  bool named = false;
  for (const auto& line : log.capture->lines)
    named = named || (line.find("message_received") != std::string::npos &&
                      line.find("BlockedListener") != std::string::npos);
  EXPECT_TRUE(named) << "the log does not say what still runs";
}

// Holds every callback until opened; counts how many are held at once.
class GatedListener : public MessagebusListener {
 public:
  GatedListener() : MessagebusListener(nullptr, std::vector<std::string>{"event"}) {}
  void message_received(const Message&) override {
    std::unique_lock guard(lock_);
    most_inside_ = std::max(most_inside_, ++inside_);
    cv_.notify_all();
    cv_.wait(guard, [&] { return open_; });
    --inside_;
    ++done_;
    cv_.notify_all();
  }
  bool wait(const std::function<bool(int inside, int done)>& until) {
    std::unique_lock guard(lock_);
    return cv_.wait_for(guard, std::chrono::seconds(30), [&] { return until(inside_, done_); });
  }
  void open() {
    std::lock_guard guard(lock_);
    open_ = true;
    cv_.notify_all();
  }
  int most_inside() {
    std::lock_guard guard(lock_);
    return most_inside_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  int inside_ = 0, most_inside_ = 0, done_ = 0;
  bool open_ = false;
};

// Callbacks of one listener run at the same time, on a bounded number of threads: a burst of
// slow callbacks queues instead of starting a thread each.
TEST_F(MessagebusPeers, CallbacksRunConcurrentlyOnABoundedPool) {
  start_service();
  auto c = make_client();
  auto gated = std::make_shared<GatedListener>();
  const auto registration = gated->register_(c->messagebus());
  c->connect(true);
  const int before = thread_count();
  const int pool = client::CallbackThread::pool_size();
  constexpr int count = 200;
  ASSERT_LT(pool, count);
  send_from_service(*c, numbered_events(count));
  // Held callbacks fill the pool (threads made before this test count too).
  EXPECT_TRUE(gated->wait([&](int inside, int) { return inside >= 2; }));
  const bool filled = gated->wait(
      [&](int inside, int) { return inside >= pool || thread_count() > before + pool; });
  EXPECT_TRUE(filled);
  EXPECT_LE(thread_count(), before + pool) << "more callback threads than the pool holds";
  gated->open();
  EXPECT_TRUE(gated->wait([&](int, int done) { return done == count; }));
  EXPECT_LE(gated->most_inside(), pool);
  c->stop();
}

// The callbacks of messages that came in one read go to the pool together: a first callback
// that blocks until the rest of the run has been delivered must not hold them up, and every
// message is delivered once.
class FirstOfARunBlocks : public MessagebusListener {
 public:
  explicit FirstOfARunBlocks(int total)
      : MessagebusListener(nullptr, std::vector<std::string>{"event"}), total_(total) {}
  void message_received(const Message&) override {
    std::unique_lock guard(lock_);
    if (++started_ == 1)
      first_released_ =
          cv_.wait_for(guard, std::chrono::seconds(30), [&] { return done_ == total_ - 1; });
    ++done_;
    cv_.notify_all();
  }
  bool wait_all_done() {
    std::unique_lock guard(lock_);
    return cv_.wait_for(guard, std::chrono::seconds(60), [&] { return done_ >= total_; });
  }
  int started() {
    std::lock_guard guard(lock_);
    return started_;
  }
  bool first_released() {
    std::lock_guard guard(lock_);
    return first_released_;
  }

 private:
  const int total_;
  std::mutex lock_;
  std::condition_variable cv_;
  int started_ = 0, done_ = 0;
  bool first_released_ = false;
};

TEST_F(MessagebusPeers, ARunOfMessagesIsDeliveredOnceAndNotHeldUpByItsFirstCallback) {
  start_service();
  auto c = make_client();
  constexpr int count = 500;
  auto listener = std::make_shared<FirstOfARunBlocks>(count);
  const auto registration = listener->register_(c->messagebus());
  c->connect(true);
  const Value event(Map{{"type", Value("event")},
                        {"sender", Value("s")},
                        {"channel", Value("c")},
                        {"event", Value("burst")},
                        {"data", Value(Map{})}});
  // Every frame in one write: they arrive together.
  control(*c, "blast", Value(Map{{"raw", Value(raw_frame(event))}, {"count", Value(count)}}));
  EXPECT_TRUE(listener->wait_all_done());
  EXPECT_TRUE(listener->first_released()) << "the run waited for its first callback";
  c->stop();
  ASSERT_TRUE(client::CallbackThread::wait_all(30));
  EXPECT_EQ(listener->started(), count);
}

// The websocket hands frames that are already buffered to its message handler one after
// another without a turn of its loop each, and tells the handler when such a run is over: the
// frames keep their order and each comes once, also in runs longer than one turn; a pause
// follows the last message of each run and never comes without a message before it; frames
// written at once make runs, not a pause per frame.
TEST_F(MessagebusPeers, WebsocketHandsOnRunsOfFramesInOrderAndPausesAfterEach) {
  start_service();
  auto control_client = make_client();
  struct Seen {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> events;  // event names of the messages, "pause" for a pause
    int messages = 0;
  };
  const auto seen = std::make_shared<Seen>();
  messagebus::WebsocketOptions o;
  o.url = "wss://" + service_->url().substr(std::string("https://").size()) + Messagebus::PATH +
          "?compression=lz4";
  o.headers.emplace_back("Authorization", "Basic " + utils::base64_encode("adm:pw 1"));
  o.tls.ca_file = ca_.cert;
  messagebus::WebsocketHandlers h;
  h.on_open = [seen] {
    std::lock_guard guard(seen->lock);
    seen->open = true;
    seen->cv.notify_all();
  };
  h.on_message = [seen](std::string&& data, bool) {
    const auto m = Message::from_msgpack(system::decompress_data(data, "lz4"));
    std::lock_guard guard(seen->lock);
    if (m->type() != "event") return;
    std::string name(m->text("event"));
    if (name == "large") name += " " + std::string(m->get("data").as_map().at("blob").as_text());
    seen->events.push_back(std::move(name));
    ++seen->messages;
    seen->cv.notify_all();
  };
  h.on_pause = [seen] {
    std::lock_guard guard(seen->lock);
    seen->events.push_back("pause");
    seen->cv.notify_all();
  };
  messagebus::WebsocketClient ws(o, h);
  std::thread loop([&] { ws.run(); });
  const auto wait_for = [&](int messages) {
    std::unique_lock guard(seen->lock);
    return seen->cv.wait_for(guard, std::chrono::seconds(30), [&] {
      return seen->open && seen->messages == messages && !seen->events.empty() &&
             seen->events.back() == "pause";
    });
  };
  EXPECT_TRUE(wait_for(0));
  constexpr int ordered = 300;
  send_from_service(*control_client, numbered_events(ordered));
  EXPECT_TRUE(wait_for(ordered));
  constexpr int blasted = 1000;
  const Value event(Map{{"type", Value("event")},
                        {"sender", Value("s")},
                        {"channel", Value("c")},
                        {"event", Value("blast")},
                        {"data", Value(Map{})}});
  control(*control_client, "blast",
          Value(Map{{"raw", Value(raw_frame(event))}, {"count", Value(blasted)}}));
  EXPECT_TRUE(wait_for(ordered + blasted));
  // A frame larger than what the link reads at a time, between two small ones.
  std::string blob(200000, 'x');
  for (std::size_t i = 0; i < blob.size(); i += 997) blob[i] = static_cast<char>('a' + i % 26);
  List last = numbered_events(1);
  last.push_back(Value(Map{{"type", Value("event")},
                           {"sender", Value("s")},
                           {"channel", Value("c")},
                           {"event", Value("large")},
                           {"data", Value(Map{{"blob", Value(blob)}})}}));
  last.push_back(last.front());
  send_from_service(*control_client, last);
  EXPECT_TRUE(wait_for(ordered + blasted + 3));
  ws.close();
  loop.join();
  std::lock_guard guard(seen->lock);
  std::vector<std::string> names;
  int pauses_in_blast = 0;
  bool after_message = true;  // the subscription event came before the first count
  for (const auto& e : seen->events) {
    if (e == "pause") {
      EXPECT_TRUE(after_message) << "a pause without a message before it";
      after_message = false;
      if (names.size() > ordered) ++pauses_in_blast;
      continue;
    }
    after_message = true;
    names.push_back(e);
  }
  ASSERT_EQ(names.size(), static_cast<std::size_t>(ordered + blasted + 3));
  for (int i = 0; i < ordered; ++i) EXPECT_EQ(names[i], std::to_string(i)) << "message " << i;
  EXPECT_EQ(names[ordered + blasted], "0");
  EXPECT_TRUE(names[ordered + blasted + 1] == "large " + blob) << "the large frame changed";
  EXPECT_EQ(names[ordered + blasted + 2], "0");
  EXPECT_LE(pauses_in_blast, blasted / 4) << "frames written at once were handed on one by one";
}

// What a listener saw once its messagebus was gone, and when the last owner let it go.
struct AfterLifeState {
  std::mutex lock;
  std::condition_variable cv;
  bool bus_gone = false;
  bool released = false;
  std::vector<std::string> late;
};

class AfterLifeListener : public MessagebusListener {
 public:
  explicit AfterLifeListener(std::shared_ptr<AfterLifeState> state) : state_(std::move(state)) {}
  ~AfterLifeListener() override {
    std::lock_guard guard(state_->lock);
    state_->released = true;
    state_->cv.notify_all();
  }
  void messagebus_connection_open(Messagebus&) override { seen("open"); }
  void messagebus_connection_established(Messagebus&) override { seen("established"); }
  void messagebus_connection_closed(Messagebus&) override { seen("closed"); }
  void messagebus_connection_failed(Messagebus&, const std::exception_ptr&) override {
    seen("failed");
  }
  void message_received(const Message&) override { seen("message"); }
  bool wait_established() {
    std::unique_lock guard(state_->lock);
    return state_->cv.wait_for(guard, std::chrono::seconds(20), [&] { return established_; });
  }

 private:
  void seen(const std::string& kind) {
    std::lock_guard guard(state_->lock);
    if (kind == "established") established_ = true;
    if (state_->bus_gone) state_->late.push_back(kind);
    state_->cv.notify_all();
  }
  std::shared_ptr<AfterLifeState> state_;
  bool established_ = false;
};

// Holds the messagebus thread at the first record with this message template, once armed, until
// released.
class HoldBusThread : public logging::Filter {
 public:
  explicit HoldBusThread(std::string msg) : msg_(std::move(msg)) {}
  bool filter(logging::LogRecord& record) override {
    if (record.msg != msg_) return true;
    char thread[16] = {};
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    if (std::string(Messagebus::THREAD_NAME).substr(0, 15) != thread) return true;
    std::unique_lock guard(lock_);
    if (!armed_) return true;
    armed_ = false;
    reached_ = true;
    cv_.notify_all();
    cv_.wait(guard, [&] { return released_; });
    return true;
  }
  void arm() {
    std::lock_guard guard(lock_);
    armed_ = true;
  }
  bool wait_reached() {
    std::unique_lock guard(lock_);
    return cv_.wait_for(guard, std::chrono::seconds(20), [&] { return reached_; });
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string msg_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool armed_ = false, reached_ = false, released_ = false;
};

struct HoldPoint {
  const char* name;
  const char* msg;  // the template of the record the thread is held at
  int level;        // the logger level that lets the record through
  double connect_timeout;
};

void PrintTo(const HoldPoint& point, std::ostream* out) { *out << point.name; }

class MessagebusAfterLife : public MessagebusPeers,
                            public testing::WithParamInterface<HoldPoint> {};

// The thread of a messagebus may outlive it (its join gives up after a while); what that
// thread does afterwards must not reach the messagebus, its client or its listeners. Held at
// the start of a reconnect attempt, the thread next reads the client's settings; held inside
// the upgrade (at the dump of its request header) past the connect time-out, the attempt fails
// and closes; within it, the connection opens.
TEST_P(MessagebusAfterLife, AThreadThatOutlivesItsMessagebusNoLongerReachesIt) {
  start_service();
  auto c = make_client({}, "127.0.0.1", GetParam().connect_timeout);
  auto state = std::make_shared<AfterLifeState>();
  {
    auto listener = std::make_shared<AfterLifeListener>(state);
    // Registered for good: only the messagebus's own state keeps the listener from here on.
    c->messagebus().register_messagebus_listener(listener);
    c->messagebus().threaded_callbacks = false;
    c->connect(true);
    ASSERT_TRUE(listener->wait_established());
  }
  auto clock = std::make_shared<utils::ManualClock>();  // the reconnect wait passes at once
  utils::ScopedClock scoped(clock);
  auto hold = std::make_shared<HoldBusThread>(GetParam().msg);
  // The record passes the filter only on a logger that lets it through; the process's handlers
  // stay quiet meanwhile.
  struct HoldOnLog {
    logging::VEMOLogger& log = logging::get_logger("vemocommon.general");
    std::shared_ptr<HoldBusThread> hold;
    int level = log.level();
    bool propagate = log.propagate();
    HoldOnLog(std::shared_ptr<HoldBusThread> h, int new_level) : hold(std::move(h)) {
      log.set_level(new_level);
      log.set_propagate(false);
      log.add_filter(hold);
    }
    ~HoldOnLog() {
      hold->release();
      log.remove_filter(hold);
      log.set_propagate(propagate);
      log.set_level(level);
    }
  } hold_on_log(hold, GetParam().level);
  hold->arm();
  control(*c, "close", Value(Map{{"code", Value(1000)}}));
  ASSERT_TRUE(hold->wait_reached());
  // The bus thread is held inside its next attempt: the destructor's join gives up on it.
  c.reset();
  {
    std::lock_guard guard(state->lock);
    state->bus_gone = true;
  }
  hold->release();
  std::unique_lock guard(state->lock);
  // The thread ends on its own and its state, the listener included, goes with it.
  EXPECT_TRUE(state->cv.wait_for(guard, std::chrono::seconds(30),
                                 [&] { return state->released || !state->late.empty(); }));
  EXPECT_THAT(state->late, testing::IsEmpty()) << "callbacks after the messagebus was destroyed";
  EXPECT_TRUE(state->cv.wait_for(guard, std::chrono::seconds(30), [&] { return state->released; }))
      << "the messagebus thread did not end";
}

INSTANTIATE_TEST_SUITE_P(
    HoldPoints, MessagebusAfterLife,
    // The destructor's join gives up after 7 s: the upgrade's time-out is shorter or longer.
    testing::Values(HoldPoint{"AttemptStart", "Connecting to VEMO messagebus", logging::NOTICE, 5},
                    HoldPoint{"UpgradeThatTimesOut", "--- %s ---\n%s\n%s", logging::TRACE, 5},
                    HoldPoint{"UpgradeThatOpens", "--- %s ---\n%s\n%s", logging::TRACE, 30}),
    [](const testing::TestParamInfo<HoldPoint>& info) { return std::string(info.param.name); });

TEST_F(MessagebusPeers, ThroughTinyproxyWithCredentials) {
  start_service({"--host", "127.0.0.2"});
  Tinyproxy proxy(tmp_.path(), "puser", "ppass99");
  auto c = make_client({.proxy_url = proxy.url("puser", "ppass99")}, "127.0.0.2");
  auto answerer = std::make_shared<TraceAnswerer>();
  const auto reg = answerer->register_(c->messagebus());
  c->connect();
  c->connect_messagebus();
  send_from_service(*c, {trace_request("via proxy")});
  const auto records = wait_bus_records([](const std::vector<Map>& r) { return !r.empty(); });
  EXPECT_EQ(records.at(0).at("type").as_text(), "trace_response");
  EXPECT_THAT(support::read_file(tmp_.path() / "tinyproxy.log"), HasSubstr("CONNECT"));
  c->stop();

  // Wrong proxy credentials: the tunnel is refused, the bus reports it and keeps trying.
  auto wrong = make_client({.proxy_url = proxy.url("puser", "wrong")}, "127.0.0.2");
  auto recorder = std::make_shared<Recorder>();
  const auto reg2 = recorder->register_(wrong->messagebus());
  EXPECT_THROW(wrong->messagebus().connect(), VemoServiceConnectionError);
  // tinyproxy answers bad credentials with 401 (sic), not 407.
  EXPECT_THAT(recorder->wait("failed").error, HasSubstr("Proxy refused the tunnel: 401"));
  wrong->stop();
}

// The length of the whole lines at the start of output that may still be being written.
std::size_t complete_length(const std::string& text) {
  const auto end = text.rfind('\n');
  return end == std::string::npos ? 0 : end + 1;
}

TEST(ListenProbeOutput, AHalfWrittenLastLineWaitsForItsEnd) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0}, {"{\"event\"", 0}, {"{}\n", 3}, {"{}\n{\"ev", 3}, {"{}\n{}\n", 6}};
  for (const auto& [text, length] : cases) EXPECT_EQ(complete_length(text), length) << text;
}

// vemo-probe messagebus listen, running while the test drives the service; its lines are read
// from its output file as they come.
class ListenProbe {
 public:
  ListenProbe(const fs::path& dir, const std::vector<std::string>& args,
              const std::string& input = "")
      : child_(with_probe(args), dir, input) {}
  // The callback lines so far; an error line becomes {"error_line": <text>}.
  std::vector<Map> lines() const {
    std::vector<Map> out;
    // The probe may be writing a line while it is read: a last line without its end is not
    // whole yet (decoding it failed the test now and then while a burst was being printed).
    std::string text = child_.out();
    text.erase(complete_length(text));
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      if (line[0] == '!')
        out.push_back(Map{{"error_line", Value(line)}});
      else
        out.push_back(utils::json_decode(line).as_map());
    }
    return out;
  }
  // The n-th line (1-based) of this event.
  Map wait(const std::string& event, int n = 1, int seconds = 30) {
    std::optional<Map> found;
    support::eventually(
        [&] {
          int seen = 0;
          for (const auto& l : lines())
            if (l.get("event", Value()) == Value(event) && ++seen == n) {
              found = l;
              return true;
            }
          return false;
        },
        std::chrono::seconds(seconds));
    if (!found) {
      ADD_FAILURE() << "no " << event << " #" << n << " in:\n" << child_.out() << child_.err();
      return {};
    }
    return *found;
  }
  std::vector<Map> messages() const {
    std::vector<Map> out;
    for (const auto& l : lines())
      if (l.get("event", Value()) == Value("message")) out.push_back(l.at("message").as_map());
    return out;
  }
  int finish() { return child_.wait(); }
  std::string out() const { return child_.out() + child_.err(); }

 private:
  static std::vector<std::string> with_probe(const std::vector<std::string>& args) {
    std::vector<std::string> full{support::probe(), "messagebus"};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }
  support::Child child_;
};

class MessagebusProbe : public MessagebusPeers {
 protected:
  std::vector<std::string> listen_args(const std::string& url, std::vector<std::string> extra) {
    std::vector<std::string> args{
        "listen",     url,    "--ca-file",         ca_.cert, "--user", "adm",
        "--password", "pw 1", "--connect-timeout", "5"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

TEST_F(MessagebusProbe, ListenAnswersATraceRequestOfTheServiceOnItsBackChannel) {
  start_service();
  ListenProbe probe(tmp_.path(),
                    listen_args(service_->url(), {"--answer-trace", "--seconds", "20"}));
  // Each callback runs on a thread of its own, in no set order: the request goes out only once
  // the subscription event is printed, so that the order of the two lines is the bus's.
  const Map first = probe.wait("message");
  ASSERT_TRUE(first.contains("message")) << probe.out();
  EXPECT_EQ(first.at("message").as_map().at("type").as_text(), "channel_subscription_event");
  auto control_client = make_client();
  send_from_service(*control_client, {trace_request("probe \x02")});
  const auto records = wait_bus_records([](const std::vector<Map>& r) { return !r.empty(); });
  const Map& resp = records.at(0);
  EXPECT_EQ(resp.at("type").as_text(), "trace_response");
  EXPECT_EQ(resp.at("sender").as_text(), "@");
  EXPECT_EQ(resp.at("channel").as_text(), "user:admin");
  EXPECT_EQ(resp.at("payload").as_map().at("$bytes").as_text(), utils::base64_encode("probe \x02"));
  EXPECT_EQ(utils::json_encode(resp.at("req_trace")), R"({"broker_ws_receive":123})");
  EXPECT_TRUE(resp.at("trace").as_map().at("sender_ws_send").is_int());
  // The probe saw the subscription event first, then the request it answered.
  probe.wait("message", 2);
  const auto messages = probe.messages();
  EXPECT_EQ(messages.at(0).at("type").as_text(), "channel_subscription_event");
  EXPECT_EQ(messages.at(1).at("type").as_text(), "trace_request");
  EXPECT_EQ(resp.at("ref_id"), messages.at(1).at("id"));
  const auto up = upgrades().at(0).as_map();
  EXPECT_EQ(up.at("path").as_text(), "/messagebus/v1?compression=lz4");
  EXPECT_THAT(up.at("headers").as_map().at("User-Agent").as_text(),
              testing::EndsWith("/messagebus"));
  EXPECT_TRUE(up.at("headers").as_map().contains("X-vemo-version"));
  EXPECT_THAT(up.at("headers").as_map().at("Cookie").as_text(), HasSubstr("vemo-session="));
  EXPECT_EQ(up.at("headers").as_map().at("Authorization").as_text(),
            "Basic " + utils::base64_encode("adm:pw 1"));
}

TEST_F(MessagebusProbe, ServeAnswersAProcessStartOnTheRequestsResponseChannel) {
  start_service();
  auto args = listen_args(service_->url(), {"--seconds", "30"});
  args[0] = "serve";
  ListenProbe probe(tmp_.path(), args);
  EXPECT_TRUE(support::eventually([&] {
    for (const auto& l : probe.lines())
      if (l.contains("connected")) return true;
    return false;
  })) << probe.out();
  // The service's subscription of the agent's channel is in place once its event was recorded
  // by the probe's listener; a request sent after that reaches the handlers.
  auto control_client = make_client();
  const std::string id = messagebus::new_uuid4();
  send_from_service(*control_client,
                    {Value(Map{{"type", Value("process_start_request")},
                               {"sender", Value("user:admin")},
                               {"channel", Value("host:agent")},
                               {"back_channel", Value("session:serve")},
                               {"process_id", Value(id)},
                               {"command", Value(List{Value("echo"), Value("served")})}})});
  const auto records = wait_bus_records([](const std::vector<Map>& r) {
    return !r.empty() && r.back().at("type").as_text() == "process_stop_event";
  });
  ASSERT_GE(records.size(), 3u) << probe.out();
  EXPECT_EQ(records.front().at("type").as_text(), "process_start_event");
  EXPECT_EQ(records[1].at("stdout").as_map().at("$bytes").as_text(),
            utils::base64_encode("served\n"));
  for (const auto& r : records) {
    EXPECT_EQ(r.at("channel").as_text(), "session:serve");
    EXPECT_EQ(r.at("process_id").as_text(), id);
  }
  bool handed = false;
  for (const auto& l : probe.lines())
    handed = handed || l.get("handed", Value()) == Value("process_start_request");
  EXPECT_TRUE(handed) << probe.out();
}

TEST_F(MessagebusProbe, OrderedListenerPrintsTwoHundredMessagesInTheirOrder) {
  start_service();
  ListenProbe probe(tmp_.path(), listen_args(service_->url(), {"--ordered", "--types", "event",
                                                               "--seconds", "120"}));
  probe.wait("established");
  const List messages = numbered_events(200);
  auto control_client = make_client();
  send_from_service(*control_client, messages);
  // The probe outlives the wait, so a busy machine only makes the test slower, never red.
  probe.wait("message", 200, 90);
  const auto seen = probe.messages();
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i].at("event").as_text(), std::to_string(i));
}

// Real waits: the hint of the close and the refusal, plus the plain five seconds and the tick.
// The upper bound leaves a busy machine most of a second of scheduling; a hint counted twice
// (11 s) is still refused.
constexpr double kLatestReconnect = 10.9;

TEST_F(MessagebusProbe, CloseWithTryAgainLaterReconnectsAfterItsHintAndRestoresTheChannel) {
  start_service();
  const std::string subscribe =
      R"({"type":"channel_subscription_request","sender":"@","channel":"service:messagebus",)"
      R"("channels":["event:test"],"operation":"add"})";
  ListenProbe probe(tmp_.path(), listen_args(service_->url(), {"--seconds", "30"}),
                    subscribe + "\n");
  probe.wait("message", 2);  // the answer to the subscription
  auto control_client = make_client();
  control(*control_client, "close",
          Value(Map{{"code", Value(1013)}, {"reason", Value("retry-after: 3")}}));
  const double closed = probe.wait("closed").at("t").as_float();
  const double reopened = probe.wait("open", 2).at("t").as_float();
  EXPECT_GE(reopened - closed, 8.0);
  EXPECT_LE(reopened - closed, kLatestReconnect);
  probe.wait("established", 2);
  const auto records = wait_bus_records([](const std::vector<Map>& r) { return r.size() >= 2; });
  EXPECT_EQ(utils::json_encode(records.at(1).at("channels")), R"(["event:test"])");
  EXPECT_EQ(records.at(1).at("operation").as_text(), "add");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(bus_records().size(), 2u);
}

TEST_F(MessagebusProbe, RefusedUpgradeIsUnavailableAndTheNextAttemptFollowsItsRetryAfter) {
  start_service();
  auto control_client = make_client();
  control(*control_client, "refuse",
          Value(Map{{"count", Value(1)}, {"status", Value(503)}, {"retry_after", Value("3")}}));
  ListenProbe probe(tmp_.path(), listen_args(service_->url(), {"--seconds", "30"}));
  const double failed = probe.wait("failed").at("t").as_float();
  const double reopened = probe.wait("open", 2).at("t").as_float();
  EXPECT_GE(reopened - failed, 8.0);
  EXPECT_LE(reopened - failed, kLatestReconnect);
  probe.wait("established");
  bool unavailable = false;
  for (const auto& l : probe.lines())
    if (l.contains("error_line"))
      unavailable = l.at("error_line").as_text().rfind("!VemoServiceUnavailableError: ", 0) == 0;
  EXPECT_TRUE(unavailable) << probe.out();
}

TEST_F(MessagebusProbe, ThroughTinyproxyToAHostNameOnlyTheProxyResolves) {
  start_service({"--host", "127.0.0.2"});
  addrinfo* found = nullptr;
  ASSERT_NE(::getaddrinfo(PROXY_ONLY_HOST, nullptr, nullptr, &found), 0)
      << PROXY_ONLY_HOST << " resolves outside the proxy";
  Tinyproxy proxy(tmp_.path(), "puser", "ppass99",
                  std::string("127.0.0.2 ") + PROXY_ONLY_HOST + "\n");
  const std::string url = service_->url(PROXY_ONLY_HOST);
  ListenProbe probe(tmp_.path(),
                    listen_args(url, {"--proxy", proxy.url("puser", "ppass99"), "--answer-trace",
                                      "--ordered", "--seconds", "20"}));
  probe.wait("established");
  auto control_client = make_client({}, "127.0.0.2");
  send_from_service(*control_client, {trace_request("via the proxy")});
  const auto records = wait_bus_records([](const std::vector<Map>& r) { return !r.empty(); });
  EXPECT_EQ(records.at(0).at("type").as_text(), "trace_response");
  const std::string log = support::read_file(tmp_.path() / "tinyproxy.log");
  // Both the client's requests and the bus went through the tunnel to the name.
  EXPECT_THAT(log, HasSubstr(std::string("CONNECT ") + PROXY_ONLY_HOST));
  std::size_t tunnels = 0;
  for (std::size_t at = log.find("CONNECT " + std::string(PROXY_ONLY_HOST));
       at != std::string::npos; at = log.find("CONNECT " + std::string(PROXY_ONLY_HOST), at + 1))
    ++tunnels;
  EXPECT_GE(tunnels, 2u);
  EXPECT_EQ(upgrades().size(), 1u);
}

TEST_F(MessagebusProbe, JsonrpcOverTheBusReturnsTheResultOrRaisesThePermissionError) {
  start_service();
  const std::vector<std::string> options{"--ca-file", ca_.cert,     "--user",
                                         "adm",       "--password", "pw 1"};
  auto args = [&](std::vector<std::string> head) {
    head.insert(head.end(), options.begin(), options.end());
    return head;
  };
  auto ok = run_probe(args({"messagebus", "jsonrpc", service_->url(), "echo", R"([1,"two"])"}));
  EXPECT_EQ(ok.rc, 0) << ok.err;
  EXPECT_EQ(ok.out, "[1,\"two\"]\n");
  auto denied = run_probe(args({"messagebus", "jsonrpc", service_->url(), "denied"}));
  EXPECT_EQ(denied.rc, 1);
  EXPECT_EQ(denied.out,
            "!VemoServicePermissionError: Vemo service permission error: Permission denied\n");
}

}  // namespace
