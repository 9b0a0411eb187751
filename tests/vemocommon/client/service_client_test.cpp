// The service client without a service: addresses, credentials, cookies, listeners and the CA
// file.
#include "vemocommon/client/service_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>

#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

using namespace vemocommon;
using client::ServiceClient;
using client::ServiceClientOptions;

TEST(ServiceAddress, NormalisesAsTheServiceExpects) {
  struct Case {
    std::string in, base, path;
  };
  const std::vector<Case> cases = {
      {"host", "https://host:4447", ""},
      {"https://host:443/rpc/", "https://host:443", "/rpc"},
      {"::1", "https://[0000:0000:0000:0000:0000:0000:0000:0001]:4447", ""},
      {"https://[fd00::1]:8443/custom//", "https://[fd00:0000:0000:0000:0000:0000:0000:0001]:8443",
       "/custom"},
      {"https://u:p@10.1.2.3:4447", "https://u:p@10.1.2.3:4447", ""},
      {"https://host:0443", "https://host:443", ""},
  };
  for (const auto& c : cases) {
    auto [base, path] = ServiceClient::normalize_service_address(c.in);
    EXPECT_EQ(base, c.base) << c.in;
    EXPECT_EQ(path, c.path) << c.in;
  }
}

TEST(ServiceAddress, RefusesOtherSchemesAndBadPorts) {
  try {
    ServiceClient::normalize_service_address("http://host:80");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Protocol http not supported");
  }
  EXPECT_THROW(ServiceClient::normalize_service_address("https://host:44x7"), ValueError);
  // Without "://" no path is recognised: it stays in the port.
  EXPECT_THROW(ServiceClient::normalize_service_address("host:4447/rpc"), ValueError);
  EXPECT_THROW(ServiceClient client(Value("http://host")), ValueError);
}

struct ConnectionRecorder : client::ServiceConnectionListener {
  std::vector<std::string> changes;
  void address_changed(ServiceClient&, const std::string& address) override {
    changes.push_back(address);
  }
};

TEST(ServiceAddress, CredentialsComeFromAddressesAndMustAgree) {
  ServiceClient c(Value(List{Value("https://adm:secret1@host1:4447"), Value("host2")}));
  EXPECT_EQ(c.username(), "adm");
  EXPECT_EQ(c.password(), "secret1");
  EXPECT_EQ(c.addresses()[0], "https://adm:secret1@host1:4447");
  auto rec = std::make_shared<ConnectionRecorder>();
  c.register_connection_listener(rec);
  c.register_connection_listener(rec);  // once only

  // Nothing changes after a refused list.
  EXPECT_THROW(c.set_addresses(Value(List{Value("other"), Value("https://bob:x@host3")})),
               ValueError);
  EXPECT_THROW(c.set_addresses(Value("https://adm:other@host3")), ValueError);
  EXPECT_EQ(c.addresses().size(), 2u);
  EXPECT_TRUE(rec->changes.empty());

  // The same list again raises nothing; a new list raises once for its first address.
  c.set_addresses(Value(List{Value("https://adm:secret1@host1:4447"), Value("host2")}));
  EXPECT_TRUE(rec->changes.empty());
  c.set_addresses(Value(List{Value("host3"), Value("host4")}));
  EXPECT_EQ(rec->changes, std::vector<std::string>{"https://host3:4447"});
  c.set_address_index(1);
  c.set_address_index(5);  // past the end: back to the first
  EXPECT_EQ(rec->changes, (std::vector<std::string>{"https://host3:4447", "https://host4:4447",
                                                    "https://host3:4447"}));
}

TEST(ServiceAddress, PathOfAnAddressBecomesTheRpcPathAndStays) {
  ServiceClient c(Value(List{Value("https://host1:4447/custom/"), Value("host2")}));
  EXPECT_EQ(c.rpc_path(), "/custom");
  c.set_address_index(1);
  EXPECT_EQ(c.rpc_path(), "/custom");
  ServiceClient plain(Value("host"));
  EXPECT_EQ(plain.rpc_path(), "/rpc");
  EXPECT_EQ(plain._get_url("interface"), "https://host:4447/interface");
  ServiceClient none;
  EXPECT_THROW(none.base_url(), ValueError);
  EXPECT_THROW(none.connect(), VemoServiceConnectionError);
}

TEST(ServiceClientSettings, SessionCookieAndHeaders) {
  ServiceClient c(Value("host"), {.session_cookie = "sid=a=b", .session_lifetime = 0});
  EXPECT_EQ(c.session_cookie(), "sid=a=b");
  EXPECT_THROW(c.set_session_cookie("novalue"), ValueError);
  c.set_session_cookie("");
  EXPECT_EQ(c.session_cookie(), std::nullopt);
  const auto headers = c.default_headers();
  EXPECT_THAT(headers, testing::Contains(std::make_pair(std::string("X-vemo-session-lifetime"),
                                                        std::string("1"))));
  EXPECT_THAT(headers,
              testing::Contains(std::make_pair(std::string("User-Agent"),
                                               std::string("vemo-service-client/4.3.55.0"))));
  ServiceClient t(Value("host"), {.totp = ""});
  EXPECT_EQ(t.totp(), std::nullopt);
}

TEST(ServiceClientListeners, CallbacksRunWithTheContextOfTheirCreatorAndFailAlone) {
  std::mutex lock;
  std::vector<Value> seen;
  {
    logging::log_context scope(Value::map({{"instance", Value("creator")}}));
    client::CallbackThread::start([] { throw RuntimeError("listener failed"); });
    client::CallbackThread::start([&] {
      std::lock_guard guard(lock);
      seen.emplace_back(logging::current_context());
    });
  }
  ASSERT_TRUE(client::CallbackThread::wait_all(30));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Value::map({{"instance", Value("creator")}}));
}

// Callbacks queued behind one that blocks still start: each waits here until all have started,
// which only happens when every one of them has a thread (a queue served by the one worker that
// was free when they came would hold the rest behind the first for good).
TEST(ServiceClientListeners, CallbacksQueuedBehindABlockedOneStillStart) {
  constexpr int count = 8;
  ASSERT_LT(count, client::CallbackThread::pool_size());
  // Shared with the callbacks: a failed test must not leave them waiting on its stack.
  struct Start {
    std::mutex lock;
    std::condition_variable cv;
    int started = 0;
    bool all() const { return started == count; }
  };
  const auto start = std::make_shared<Start>();
  for (int i = 0; i < count; ++i)
    client::CallbackThread::start([start] {
      std::unique_lock guard(start->lock);
      ++start->started;
      start->cv.notify_all();
      start->cv.wait_for(guard, std::chrono::seconds(30), [&] { return start->all(); });
    });
  std::unique_lock guard(start->lock);
  EXPECT_TRUE(start->cv.wait_for(guard, std::chrono::seconds(30), [&] { return start->all(); }))
      << start->started << " of " << count << " callbacks started";
}

// Bursts of every size, each started when the workers of the last one have run out of work (some
// still looking for more, some asleep): every callback runs once.
TEST(ServiceClientListeners, EveryCallbackOfABurstRuns) {
  for (const int burst : {1, 2, 3, 17, 1000, 20000}) {
    const auto ran = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < burst; ++i) client::CallbackThread::start([ran] { ++*ran; });
    ASSERT_TRUE(client::CallbackThread::wait_all(60)) << "burst of " << burst;
    EXPECT_EQ(ran->load(), burst) << "burst of " << burst;
  }
}

// A thread that holds the pool's wake-ups while it hands over a run of callbacks: on release
// every callback of the run runs once, also those queued behind a first one that blocks until
// the rest have run.
TEST(ServiceClientListeners, CallbacksHandedOverWithWakeupsHeldRunOnceReleased) {
  for (const int run : {1, 2, 9, 1000}) {
    struct Run {
      std::mutex lock;
      std::condition_variable cv;
      int ran = 0;
      bool first_released = false;
    };
    const auto state = std::make_shared<Run>();
    std::thread handing([&] {
      client::CallbackThread::hold_wakeups();
      for (int i = 0; i < run; ++i)
        client::CallbackThread::start([state, first = i == 0, run] {
          std::unique_lock guard(state->lock);
          if (first)
            state->first_released = state->cv.wait_for(guard, std::chrono::seconds(30),
                                                       [&] { return state->ran == run - 1; });
          ++state->ran;
          state->cv.notify_all();
        });
      client::CallbackThread::release_wakeups();
    });
    handing.join();
    ASSERT_TRUE(client::CallbackThread::wait_all(60)) << "run of " << run;
    std::lock_guard guard(state->lock);
    EXPECT_EQ(state->ran, run) << "run of " << run;
    EXPECT_TRUE(state->first_released) << "run of " << run;
  }
}

// A run of callbacks handed over at once: each call runs exactly once, also when the first
// blocks until all the others have run and when one fails; a run may outlive its starter.
TEST(ServiceClientListeners, EveryCallOfARunRunsOnceAndABlockedOneHoldsUpNone) {
  struct Calls : client::CallbackThread::Run {
    explicit Calls(std::size_t n) : times(n, 0) {}
    std::size_t size() const override { return times.size(); }
    void call(std::size_t i) override {
      std::unique_lock guard(lock);
      ++times[i];
      ++ran;
      cv.notify_all();
      if (i == 0)
        first_released = cv.wait_for(guard, std::chrono::seconds(30),
                                     [&] { return ran == static_cast<int>(times.size()); });
      if (i == 1) throw std::runtime_error("a failing callback");
    }
    std::mutex lock;
    std::condition_variable cv;
    std::vector<int> times;
    int ran = 0;
    bool first_released = false;
  };
  for (const std::size_t size : {0, 1, 2, 9, 1000}) {
    auto run = std::make_shared<Calls>(size);
    client::CallbackThread::start_run(run);
    ASSERT_TRUE(client::CallbackThread::wait_all(60)) << "run of " << size;
    std::lock_guard guard(run->lock);
    EXPECT_EQ(run->ran, static_cast<int>(size));
    for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(run->times[i], 1) << "call " << i;
    if (size > 0) {
      EXPECT_TRUE(run->first_released) << "run of " << size;
    }
  }
}

TEST(ServiceClientListeners, RegistrationLastsForItsScope) {
  struct Counting : client::ServiceConnectionListener {
    std::atomic<int> closed{0};
    void connection_closed(ServiceClient&) override { ++closed; }
  };
  auto listener = std::make_shared<Counting>();
  ServiceClient c(Value("host"));
  {
    auto registration = listener->register_(c);
    c.set_connected(true);
    c.set_connected(false);
    c.set_connected(false);  // no change, no event
  }
  c.set_connected(true);
  c.set_connected(false);
  ASSERT_TRUE(client::CallbackThread::wait_all(30));
  EXPECT_EQ(listener->closed, 1);
  EXPECT_EQ(c.server_version(), "0");
}

TEST(ServiceClientSettings, UserInformationIsStrippedFromTexts) {
  EXPECT_EQ(client::strip_userinfo("https://adm:pw@host:4447/rpc"), "https://host:4447/rpc");
  EXPECT_EQ(client::strip_userinfo("Connecting to 'https://a@b:c@h:1' and http://x:y@p:3/"),
            "Connecting to 'https://h:1' and http://p:3/");
  EXPECT_EQ(client::strip_userinfo("no url here"), "no url here");
}

TEST(ServiceClientSettings, ServerVersionsCompareByReleaseNumber) {
  EXPECT_EQ(client::compare_server_versions("4.2.0.287", "4.2.0.287"), 0);
  EXPECT_LT(client::compare_server_versions("4.2", "4.2.0.1"), 0);
  EXPECT_GT(client::compare_server_versions("4.10.0", "4.9.9.9"), 0);
  EXPECT_LT(client::compare_server_versions("0", client::MIN_VERSION_GZIP), 0);
}

// --- CA file -----------------------------------------------------------------------------------

class CaFile : public testing::Test {
 protected:
  static ssl::PrivateKey key() {
    static const ssl::PrivateKey k =
        ssl::create_ca({.subject = ssl::create_x509_name(Map{{"CN", Value("k")}}),
                        .valid_days = 1,
                        .bits = 1024})
            .second;
    return k;
  }
  static ssl::Certificate ca(const std::string& cn, int days = 30) {
    return ssl::create_ca({.subject = ssl::create_x509_name(Map{{"CN", Value(cn)}}),
                           .valid_days = days,
                           .key = key()})
        .first;
  }
  std::string file() const { return (dir_ / "sub/ca-certs.pem").string(); }
  ServiceClient make(Value verify = Value("strict_check")) {
    return ServiceClient(Value("https://127.0.0.1:4447"),
                         {.ca_cert_file = file(), .verify = verify});
  }
  support::TempDir dir_{"cafile"};
};

TEST_F(CaFile, WritesOneCertificatePerSubjectAndReadsThemBack) {
  ServiceClient c = make();
  const auto a = ca("A"), a2 = ca("A"), b = ca("B");
  EXPECT_TRUE(c.get_vemo_ca_certs().empty());
  c.write_ca_cert_file({a, b, a2});
  const std::string text = support::read_file(file());
  EXPECT_EQ(text, ssl::as_pem(a) + ssl::as_pem(b));
  const auto back = c.read_ca_cert_file();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(ssl::as_pem(back[0]), ssl::as_pem(a));
}

TEST_F(CaFile, TextAroundBlocksIsIgnoredAndDamagedBlocksSkipped) {
  const std::string a = ssl::as_pem(ca("A")), b = ssl::as_pem(ca("B"));
  const std::string text = "leading words\n" + a + "between\n" +
                           "-----BEGIN CERTIFICATE-----\nnot base64 at all\n"
                           "-----END CERTIFICATE-----\n" +
                           b + "trailing";
  const auto certs = ServiceClient::certs_from_pem(text);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(ssl::as_pem(certs[1]), b);
}

TEST_F(CaFile, StateSkipsTheMakersCaAndLooksAtTheFirstOther) {
  ServiceClient c = make(Value("vemo_ca"));
  EXPECT_EQ(c.get_vemo_ca_certs_state(), client::VemoCaState::UNAVAILABLE);
  c.write_ca_cert_file({c.maker_ca_cert()});
  EXPECT_EQ(c.get_vemo_ca_certs_state(), client::VemoCaState::UNAVAILABLE);
  c.write_ca_cert_file({c.maker_ca_cert(), ca("Valid")});
  EXPECT_EQ(c.get_vemo_ca_certs_state(), client::VemoCaState::AVAILABLE);
  // Ten days on, the first service CA (valid one day) has expired though a later one has not.
  c.write_ca_cert_file({ca("Short", 1), ca("Long", 30)});
  auto later =
      std::make_shared<utils::ManualClock>(utils::clock().now() + std::chrono::hours(24 * 10));
  utils::ScopedClock scoped(later);
  EXPECT_EQ(c.get_vemo_ca_certs_state(), client::VemoCaState::EXPIRED);
}

TEST_F(CaFile, MakersCaIsAddedAndRemoved) {
  ServiceClient c = make(Value("tarsk_vemo_ca"));
  const auto service_ca = ca("Service");
  c.write_ca_cert_file({c.maker_ca_cert(), service_ca});
  c.handle_tarsk_vemo_ca_in_cert_file("add");
  EXPECT_EQ(support::read_file(file()), ssl::as_pem(service_ca) + ssl::as_pem(c.maker_ca_cert()));
  c.handle_tarsk_vemo_ca_in_cert_file("remove");
  EXPECT_EQ(support::read_file(file()), ssl::as_pem(service_ca));
}

TEST_F(CaFile, ServersOwnCaFileIsWrittenOnlyWhenForced) {
  ServiceClient c(Value("https://127.0.0.1:4447"),
                  {.ca_cert_file = file(), .server_ca_cert_file = file()});
  c.write_ca_cert_file({ca("A")});
  EXPECT_FALSE(std::filesystem::exists(file()));
  c.write_ca_cert_file({ca("A")}, true);
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(CaFile, LockedFileIsNotTouched) {
  ServiceClient c = make();
  const auto a = ca("A");
  c.write_ca_cert_file({a});
  const std::string before = support::read_file(file());
  const int fd = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(c.write_ca_cert_file({ca("B")}), TimeoutError);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 4.5);
  EXPECT_LT(waited, 30);
  ::close(fd);
  EXPECT_EQ(support::read_file(file()), before);
}

TEST_F(CaFile, NoFileWithoutCaFileOrVemoCa) {
  ServiceClient c(Value("https://127.0.0.1:4447"));
  EXPECT_EQ(c.ca_cert_file(), std::nullopt);
  EXPECT_THROW(c.read_ca_cert_file(), VemoServiceError);
  EXPECT_THROW(c.write_ca_cert_file({}), VemoServiceError);
  EXPECT_THROW(c.handle_tarsk_vemo_ca_in_cert_file("add"), VemoServiceError);
}

TEST(CaFilePath, PerServiceFileBelowHome) {
  const std::string home = utils::get_env("HOME").value_or("");
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(ServiceClient::get_ca_cert_file_path("https://[fd00::1]:4447"),
            home +
                "/.config/vemo/services/fd00.0000.0000.0000.0000.0000.0000.0001_4447/"
                "ca-certs.pem");
  EXPECT_EQ(ServiceClient::get_ca_cert_file_path("https://127.0.0.1:8443"),
            home + "/.config/vemo/services/localhost_8443/ca-certs.pem");
  ServiceClient c(Value("https://Server.Example.Test:4447"), {.verify = Value("vemo_ca")});
  EXPECT_EQ(c.ca_cert_file(),
            home + "/.config/vemo/services/server.example.test_4447/ca-certs.pem");
}

}  // namespace
