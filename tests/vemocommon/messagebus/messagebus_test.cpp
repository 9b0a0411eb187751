// The messagebus connection against the fake service's websocket (aiohttp, LZ4 and MessagePack
// written by Python's own modules): upgrade request, subscriptions, reconnect waits on a test
// clock, refused upgrades, unanswered pings, bad frames, JSON-RPC, sends from coroutines and
// ordered dispatch.
#include "messagebus_peers.hpp"

namespace {

using namespace messagebus_peers;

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

}  // namespace
