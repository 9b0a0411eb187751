// The messagebus's callbacks and threads against the fake service: bounded concurrent callbacks,
// runs of frames, threads that outlive their messagebus, a proxy on the way, and the probe's
// listen and serve commands as a script would run them.
#include "messagebus_peers.hpp"

namespace {

using namespace messagebus_peers;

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
