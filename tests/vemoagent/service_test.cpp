// The service connection thread against the fake management service (aiohttp, its messagebus
// written with Python's own LZ4 and MessagePack): connecting, trace answers, configuration
// changes, the retry cadence on a test clock, time-outs and stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "../vemocommon/client/service_peers.hpp"
#include "support.hpp"
#include "support/eventually.hpp"
#include "vemoagent/linux/agent_linux.hpp"
#include "vemoagent/service.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/handler.hpp"
#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/utils/base64.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemoagent;
using namespace service_peers;
using testing::HasSubstr;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
namespace utils = vemocommon::utils;
namespace logging = vemocommon::logging;

// Log lines of the thread with the time of the installed clock at which they were written.
class TimedLines : public logging::Handler {
 public:
  TimedLines() : Handler(logging::SECRET) {}
  void emit(logging::LogRecord& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({utils::monotonic_seconds(), record.get_message(), record.levelno});
  }
  std::string type_name() const override { return "TimedLines"; }
  // Times of the lines that start with the text (and have the level, when one is given).
  std::vector<double> times(const std::string& prefix, std::optional<int> level = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (const auto& [t, m, l] : lines_)
      if (m.rfind(prefix, 0) == 0 && (!level || *level == l)) out.push_back(t);
    return out;
  }
  // Time and level of each line that starts with the text, in order.
  std::vector<std::pair<double, int>> entries(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<double, int>> out;
    for (const auto& [t, m, l] : lines_)
      if (m.rfind(prefix, 0) == 0) out.emplace_back(t, l);
    return out;
  }
  std::vector<std::string> messages(const std::string& prefix, int level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [t, m, l] : lines_)
      if (m.rfind(prefix, 0) == 0 && l == level) out.push_back(m);
    return out;
  }
  bool has(const std::string& prefix) const { return !times(prefix).empty(); }
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [t, m, l] : lines_) out += m + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  struct Line {
    double time;
    std::string message;
    int level;
  };
  std::vector<Line> lines_;
};

struct TimedCapture {
  TimedCapture() : logger(logging::get_logger("vemoagent")), previous(logger.level()) {
    logger.set_level(logging::SECRET);
    logger.add_handler(lines);
  }
  ~TimedCapture() {
    logger.remove_handler(lines);
    logger.set_level(previous);
  }
  logging::VEMOLogger& logger;
  std::shared_ptr<TimedLines> lines = std::make_shared<TimedLines>();
  int previous;
};

class ServiceThreadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new support::TempDir("service_thread_certs");
    ca_ = make_ca(certs_->path(), "Service CA");
    server_ = make_cert(certs_->path(), ca_, "localhost");
  }
  static void TearDownTestSuite() { delete certs_; }

  void start_service() {
    service_ = std::make_unique<FakeService>(
        tmp_.path(), server_,
        std::vector<std::string>{"--user", "adm", "--password", "pw 1", "--ca-certs", ca_.cert});
  }
  // The agent's configuration file with these lines in its [vemo_service] section; loaded.
  void configure(const std::string& service_lines) {
    agenttest::write_file(config_file_,
                          agenttest::agent_config(
                              dir_, agenttest::kNoWebServer + "[vemo_service]\n" + service_lines));
  }
  std::string service_lines(const std::string& host = "127.0.0.1",
                            const std::string& password = "pw 1") {
    return "url = \"" + service_->url(host) + "\"\nusername = \"adm\"\npassword = \"" + password +
           "\"\n";
  }
  void control(const std::string& action, const Value& body) {
    vemocommon::client::ServiceClient c(Value(service_->url()), {.username = "adm",
                                                                 .password = "pw 1",
                                                                 .ca_cert_file = ca_.cert,
                                                                 .proxy_url = std::nullopt});
    vemocommon::client::RequestOptions o;
    o.data = utils::json_encode(body);
    c.post("/test/bus/" + action, o, false);
  }
  std::vector<Map> bus_records() {
    std::vector<Map> out;
    for (const auto& line : support::read_lines(tmp_.path() / "service.record.bus"))
      if (!line.empty()) out.push_back(utils::json_decode(line).as_map());
    return out;
  }
  int upgrades() {
    int n = 0;
    for (const auto& line : service_->request_lines())
      if (line.rfind("GET /messagebus/", 0) == 0) ++n;
    return n;
  }

  support::TempDir tmp_{"service_thread"};
  std::string dir_ = tmp_.path().string();
  std::string config_file_ = dir_ + "/agent.toml";
  agenttest::PrivateSystemConfig system_config_{dir_};
  VemoAgentLinux agent_;
  std::unique_ptr<FakeService> service_;
  static support::TempDir* certs_;
  static KeyPair ca_, server_;

  void load() {
    agent_.set_cli_config(Map{{"config_file", config_file_}});
    agent_.load_config();
  }
};
support::TempDir* ServiceThreadTest::certs_ = nullptr;
KeyPair ServiceThreadTest::ca_, ServiceThreadTest::server_;

Value trace_request(const std::optional<std::string>& back_channel, const std::string& payload,
                    bool expired = false) {
  Map m{{"type", Value("trace_request")},
        {"sender", Value("service:worker:7")},
        {"channel", Value("host:agent")},
        {"trace", Value(Map{{"broker_ws_receive", Value(int64_t{42})}})},
        {"payload", Value(Map{{"$bytes", Value(utils::base64_encode(payload))}})}};
  if (back_channel) m.set("back_channel", Value(*back_channel));
  if (expired) {
    m.set("created", Value(int64_t{1000}));
    m.set("expires", Value(int64_t{2000}));
  }
  return Value(std::move(m));
}

TEST_F(ServiceThreadTest, ConnectsAnswersTracesOnTheirReplyChannelAndStops) {
  start_service();
  configure(service_lines());
  load();
  TimedCapture capture;
  VemoService service(agent_);
  service.start();
  service.connect(30);
  EXPECT_EQ(service.connection_state(), ConnectionState::CONNECTED);
  // The state comes first, the line right after it.
  EXPECT_TRUE(support::eventually([&] { return capture.lines->has("Connected to VEMO Service"); }));
  EXPECT_TRUE(
      capture.lines->has("Connecting to VEMO Service at '" + service_->url() + "' as user 'adm'"));
  auto& client = service.get_service_client();
  EXPECT_TRUE(client.messagebus_connected());
  Map headers;
  for (const auto& r : service_->records())
    if (r.as_map().at("path").as_text().rfind("/messagebus/", 0) == 0)
      headers = r.as_map().at("headers").as_map();
  EXPECT_EQ(headers.at("User-Agent").as_text(),
            std::string("vemo-agent ") + VERSION + "/messagebus");

  const List others{
      // Not a trace request, and a trace request past its expiry: no answer to either.
      Value(Map{{"type", Value("event")},
                {"sender", Value("s")},
                {"channel", Value("c")},
                {"event", Value("e")},
                {"data", Value(Map{})}}),
      trace_request("user:late", "late", true)};
  control("send", Value(Map{{"messages", Value(List{others[0], others[1],
                                                    trace_request("user:admin", "one \xff"),
                                                    trace_request(std::nullopt, "two")})}}));
  ASSERT_TRUE(
      support::eventually([&] { return bus_records().size() >= 2; }, std::chrono::seconds(20)))
      << capture.lines->all();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto records = bus_records();
  ASSERT_EQ(records.size(), 2u);
  // Callbacks run in threads of their own: the answers may come in either order.
  std::sort(records.begin(), records.end(), [](const Map& a, const Map& b) {
    return a.at("channel").as_text() > b.at("channel").as_text();
  });
  const struct {
    const char* channel;
    const char* payload;
  } expected[] = {{"user:admin", "one \xff"}, {"service:worker:7", "two"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].channel);
    const Map& r = records[i];
    EXPECT_EQ(r.at("type").as_text(), "trace_response");
    EXPECT_EQ(r.at("sender").as_text(), "@");
    EXPECT_EQ(r.at("channel").as_text(), expected[i].channel);
    EXPECT_EQ(r.at("payload").as_map().at("$bytes").as_text(),
              utils::base64_encode(expected[i].payload));
    EXPECT_EQ(utils::json_encode(r.at("req_trace")), R"({"broker_ws_receive":42})");
    EXPECT_TRUE(r.at("trace").as_map().at("sender_ws_send").is_int());
    EXPECT_FALSE(r.contains("back_channel"));
  }

  // The service's CA was stored for later connections (verification mode vemo_ca).
  EXPECT_THAT(support::read_file(agent_.config().ca_cert_file()), HasSubstr("BEGIN CERTIFICATE"));

  const auto before = std::chrono::steady_clock::now();
  service.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_FALSE(service.is_alive());
  EXPECT_EQ(service.connection_state(), ConnectionState::DISCONNECTED);
  EXPECT_TRUE(capture.lines->has("VEMO Service stopping"));
  EXPECT_FALSE(client.messagebus().is_alive());
}

// Ten back-off steps and the tick: 5.5 s between attempts, measured on a test clock.
TEST_F(ServiceThreadTest, WithoutUrlEveryAttemptFailsFiveAndAHalfSecondsApart) {
  configure("");
  load();
  TimedCapture capture;
  auto clock = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(clock);
  VemoService service(agent_);
  service.start();
  service.connect();
  const std::string failure =
      "Failed to connect to VEMO Service: VEMO Service URL is not configured";
  ASSERT_TRUE(support::eventually([&] { return capture.lines->times(failure).size() >= 4; }));
  service.stop();
  const auto times = capture.lines->times(failure);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(times[i] - times[i - 1], 5.5, 1e-6);
  EXPECT_FALSE(service.is_alive());
}

// A manual clock a test can hold still: a thread about to sleep (and so to move it) waits
// until the clock is released. A change handed over while it is held falls between two steps of
// the sleeping thread at a known time. A sleep only moves the clock: the manual clock's yield
// after each one costs a whole time slice of every other runnable task on a loaded machine,
// which held the thousand sleeps of an hour's attempts past the test's bound.
class HeldClock : public utils::ManualClock {
 public:
  void sleep_for(std::chrono::nanoseconds d) const override {
    {
      std::unique_lock lock(mutex_);
      ++sleepers_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      --sleepers_;
    }
    advance(d);
  }
  // Holds the clock; true once a thread waits to sleep on it.
  bool hold() {
    std::unique_lock lock(mutex_);
    held_ = true;
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleepers_ > 0; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int sleepers_ = 0;
  bool held_ = false;
};

// With no service configured the failure is a warning naming the setting once, then debug, and a
// warning again an hour later or at once after the service settings changed.
TEST_F(ServiceThreadTest, AMissingSettingIsWarnedAboutOnceAnHourOrAfterAChange) {
  configure("");
  load();
  TimedCapture capture;
  auto clock = std::make_shared<HeldClock>();
  utils::ScopedClock scoped(clock);
  VemoService service(agent_);
  service.start();
  service.connect();
  const std::string failure = "Failed to connect to VEMO Service: VEMO Service URL is not";
  const auto span = [&] {
    const auto all = capture.lines->times(failure);
    return all.empty() ? 0.0 : all.back() - all.front();
  };
  ASSERT_TRUE(support::eventually([&] { return span() > 1.2 * 3600; }));
  // The thread waits between two attempts while the change is handed over: every failure up to
  // `changed` came before the change, every one after it sees it.
  ASSERT_TRUE(clock->hold());
  configure("username = \"adm\"\n");
  load();
  const double changed = utils::monotonic_seconds();
  service.on_config_change(agent_.config(), {"vemo_service.username"});
  clock->release();
  ASSERT_TRUE(support::eventually([&] {
    const auto t = capture.lines->times(failure);
    return !t.empty() && t.back() > changed + 60;
  }));
  service.stop();

  // Each failure is a warning exactly when it is the first, the first an hour or more after the
  // last warning or the first after the change, debug otherwise; all 5.5 s apart.
  const auto failures = capture.lines->entries(failure);
  ASSERT_GT(failures.size(), 2u);
  std::optional<double> last_warning;
  int warnings = 0;
  bool warned_after_change = false;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    const auto& [t, level] = failures[i];
    const bool first_after_change = t > changed && (i == 0 || failures[i - 1].first <= changed);
    const bool warn = !last_warning || t - *last_warning >= 3600.0 || first_after_change;
    EXPECT_EQ(level, warn ? logging::WARNING : logging::DEBUG) << "failure " << i << " at " << t;
    if (warn) last_warning = t, ++warnings;
    if (first_after_change) warned_after_change = level == logging::WARNING;
    if (i > 0) {
      EXPECT_NEAR(t - failures[i - 1].first, 5.5, 1e-6) << "failure " << i;
    }
  }
  EXPECT_TRUE(warned_after_change);
  EXPECT_GE(warnings, 3);  // the start, an hour later, after the change
  const auto texts = capture.lines->messages(failure, logging::WARNING);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0],
            "Failed to connect to VEMO Service: VEMO Service URL is not configured (set "
            "vemo_service.url; this warning repeats at most once an hour until the setting "
            "changes)");
}

// At rest the thread sleeps until asked for something else. On a test clock a sleeping tick
// returns at once, so a thread that still ticked would pass its loop without end here.
TEST_F(ServiceThreadTest, AtRestTheThreadWaitsForADesiredStateInsteadOfTicking) {
  configure("");
  load();
  TimedCapture capture;
  auto clock = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(clock);
  VemoService service(agent_);
  service.start();
  const std::string pass = "VEMO Service connection loop";
  ASSERT_TRUE(support::eventually([&] { return capture.lines->has(pass); }));
  service.disconnect(5);  // already disconnected: nothing for the thread to do
  clock->advance(std::chrono::minutes(10));
  service.stop();
  EXPECT_FALSE(service.is_alive());
  // One pass at the start, one for the stop.
  EXPECT_EQ(capture.lines->times(pass).size(), 2u) << capture.lines->all();
}

// A plugin may keep the client past the service's end: the client it was handed is owned with
// the service's state and lives until the last holder lets go.
TEST_F(ServiceThreadTest, ASharedClientOutlivesTheService) {
  configure("url = \"https://127.0.0.1:1\"\nusername = \"adm\"\npassword = \"pw\"\n");
  load();
  std::shared_ptr<vemocommon::client::ServiceClient> kept;
  {
    VemoService service(agent_);
    kept = service.share_service_client();
    EXPECT_EQ(kept.get(), &service.get_service_client());
  }
  std::weak_ptr<vemocommon::client::ServiceClient> watch = kept;
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(kept->username(), std::optional<std::string>("adm"));
  kept.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(ServiceThreadTest, MissingUserOrPasswordIsNamedInTheFailure) {
  start_service();
  const struct {
    std::string lines, error;
  } cases[] = {
      {"url = \"" + service_->url() + "\"\npassword = \"x\"\n",
       "VEMO Service username is not configured"},
      {"url = \"" + service_->url() + "\"\nusername = \"\"\npassword = \"x\"\n",
       "VEMO Service username is not configured"},
      {"url = \"" + service_->url() + "\"\nusername = \"adm\"\n",
       "VEMO Service password is not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    configure(c.lines);
    load();
    TimedCapture capture;
    VemoService service(agent_);
    service.start();
    service.connect();
    EXPECT_TRUE(support::eventually(
        [&] { return capture.lines->has("Failed to connect to VEMO Service: " + c.error); }));
    service.stop();
  }
  EXPECT_EQ(upgrades(), 0);
}

TEST_F(ServiceThreadTest, TimeOutsOfConnectAndDisconnectNameTheirBound) {
  configure("");
  load();
  VemoService service(agent_);  // not started: nothing changes the connection state
  try {
    service.connect(0);
    ADD_FAILURE() << "no time-out";
  } catch (const vemocommon::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "Timed out after 0.00 seconds while connecting to VEMO Service");
  }
  EXPECT_EQ(service.desired_state(), DesiredState::CONNECTED);
  try {
    service.connect(0.25);
    ADD_FAILURE() << "no time-out";
  } catch (const vemocommon::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "Timed out after 0.25 seconds while connecting to VEMO Service");
  }
  // Already disconnected: no wait at all.
  service.disconnect(0);
  EXPECT_EQ(service.desired_state(), DesiredState::DISCONNECTED);
  EXPECT_TRUE(service.wait_for_connection_state(ConnectionState::DISCONNECTED, 0));
  EXPECT_FALSE(service.wait_for_connection_state(ConnectionState::CONNECTED, 0.05));
}

// What a reload hands the thread, without a thread running: the client and the desired state.
TEST_F(ServiceThreadTest, ConfigurationChangesApplyNonEmptyValuesAndReconnectOnAddressOrUser) {
  configure("url = \"https://one.example:4447\"\nusername = \"u1\"\npassword = \"p1\"\n");
  load();
  TimedCapture capture;
  VemoService service(agent_);
  auto& client = service.get_service_client();
  const struct {
    std::string lines;
    std::vector<std::string> addresses;
    std::string user, password;
    DesiredState desired;
    std::string log;
  } steps[] = {
      // The password alone: used from the next attempt, no reconnect.
      {"url = \"https://one.example:4447\"\nusername = \"u1\"\npassword = \"p2\"\n",
       {"https://one.example:4447"},
       "u1",
       "p2",
       DesiredState::DISCONNECTED,
       "Service config changed, but no need to reconnect to VEMO Service"},
      {"url = \"https://two.example:4447\"\nusername = \"u1\"\npassword = \"p2\"\n",
       {"https://two.example:4447"},
       "u1",
       "p2",
       DesiredState::RECONNECTED,
       "Service config changed, reconnecting to VEMO Service"},
      // Removed or emptied values stay as they were, but the change still reconnects.
      {"username = \"\"\npassword = \"\"\n",
       {"https://two.example:4447"},
       "u1",
       "p2",
       DesiredState::RECONNECTED,
       "Service config changed, reconnecting to VEMO Service"},
      {"username = \"u3\"\n",
       {"https://two.example:4447"},
       "u3",
       "p2",
       DesiredState::RECONNECTED,
       "Service config changed, reconnecting to VEMO Service"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.lines);
    service.disconnect();  // a known desired state before each change
    capture.lines = std::make_shared<TimedLines>();
    capture.logger.add_handler(capture.lines);
    configure(s.lines);
    agent_.reload_config();
    EXPECT_TRUE(support::eventually([&] { return capture.lines->has(s.log); }))
        << capture.lines->all();
    capture.logger.remove_handler(capture.lines);
    EXPECT_EQ(client.addresses(), s.addresses);
    EXPECT_EQ(client.username().value_or("-"), s.user);
    EXPECT_EQ(client.password().value_or("-"), s.password);
    EXPECT_EQ(service.desired_state(), s.desired);
  }
}

// A new URL arriving during the back-off ends it: the next attempt follows within about 1 s,
// not after the 5.5 s of the plain retry.
TEST_F(ServiceThreadTest, AUrlSetByAReloadEndsTheBackOffAndConnects) {
  start_service();
  configure("");
  load();
  TimedCapture capture;
  VemoService service(agent_);
  service.start();
  service.connect();
  ASSERT_TRUE(support::eventually([&] {
    return capture.lines->has("Failed to connect to VEMO Service: VEMO Service URL is not");
  }));
  configure(service_lines());
  const double reloaded = utils::monotonic_seconds();
  agent_.reload_config();
  ASSERT_TRUE(service.wait_for_connection_state(ConnectionState::CONNECTED, 30))
      << capture.lines->all();
  const auto attempts = capture.lines->times("Connecting to VEMO Service at");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_LT(attempts[0] - reloaded, 4.0);
  EXPECT_EQ(upgrades(), 1);

  // A new address while connected: the next tick disconnects and connects there.
  configure(service_lines("localhost"));
  agent_.reload_config();
  EXPECT_TRUE(support::eventually(
      [&] { return capture.lines->times("Connected to VEMO Service").size() == 2; },
      std::chrono::seconds(30)))
      << capture.lines->all();
  EXPECT_TRUE(capture.lines->has("Disconnecting from VEMO Service"));
  EXPECT_EQ(service.get_service_client().base_url(), service_->url("localhost"));
  EXPECT_EQ(upgrades(), 2);
  service.stop();
  EXPECT_FALSE(service.is_alive());
}

}  // namespace
