// Two server processes on one SQL database: a host's addresses stay one host's whatever the
// processes do at once. Two processes of this program (each its own store, its own connections
// and its own locks, as two servers have) get the same round at the same moment and each gives
// the round's address to a host of its own: through a client's own write under access control
// (the layer's check of other hosts' addresses), or straight through the store (the store's
// check of hardware addresses). The verdict counts what the rounds stored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "VEMO/Backend/BackendManager/access_control.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "acl_fixture.hpp"
#include "support/api_stores.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace sql_address_turns_test {

using namespace VEMO::Backend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

constexpr const char* kWorker = "VEMO_TEST_ADDRESS_TURNS_WORKER";
constexpr const char* kKey = "0f0e0d0c0b0a09080706050403020100";
constexpr int kRounds = 40;

// What a process writes: a client's own address under access control, or a host's hardware
// address written to the store as an administrator's tool does.
struct Way {
  std::string name;
  bool acl;
  const char* attribute;
};
const std::vector<Way>& ways() {
  static const std::vector<Way> all = {{"ClientIp", true, "ipAddress"},
                                       {"ClientMac", true, "hardwareAddress"},
                                       {"StoreMac", false, "hardwareAddress"}};
  return all;
}

std::string host_of(int side, int round) {
  return std::string(side == 0 ? "a" : "b") + std::to_string(round) + ".race.test";
}
std::string address_of(const Way& way, int round) {
  if (std::string_view(way.attribute) == "ipAddress") return "10.77.0." + std::to_string(round + 1);
  char mac[32];
  std::snprintf(mac, sizeof mac, "02:77:00:00:00:%02x", round + 1);
  return mac;
}

// A store of the database the options name, without creating anything.
std::unique_ptr<ConfigDataBackend> open_store(const std::string& kind, const Map& options) {
  BackendArgs args;
  args.options = options;
#ifdef VEMO_TEST_MYSQL_STORE
  if (kind == "MySQL") return std::make_unique<MySQLBackend>(args);
#endif
  if (kind == "SQLite") return std::make_unique<SQLiteBackend>(args);
  throw std::logic_error("no store " + kind);
}

// The worker's side: one line per round on standard input ("<round>"), one answer per round
// on standard output ("@<round> ok", "@<round> refused", "@<round> busy" when the wait for
// the other's turn ran out, or "@<round> error <text>").
void work(const Value& job) {
  const Map& j = job.as_map();
  const Way& way = ways().at(static_cast<std::size_t>(j.at("way").as_int()));
  const int side = static_cast<int>(j.at("side").as_int());
  auto store = open_store(j.at("kind").text(), j.at("options").as_map());
  auto api = std::make_unique<ExtendedConfigDataBackend>(store.get());
  std::string line;
  for (int c; (c = std::getchar()) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    const int round = std::stoi(line);
    line.clear();
    const std::string id = host_of(side, round);
    const Value host(Map{{"type", Value("VemoClient")},
                         {"id", Value(id)},
                         {way.attribute, Value(address_of(way, round))}});
    std::string outcome = "ok";
    try {
      if (way.acl) {
        AccessControlArgs args;
        args.wrapped = api.get();
        args.auth_module = std::make_shared<acl_fixture::AclRecordedModule>();
        args.backend.options.set(
            "acl", Value(List{acl_fixture::acl_rule(".*", {acl_fixture::acl_entry("self")})}));
        BackendAccessControl acl(args);
        acl.authenticate(id, kKey);
        acl.call("host_updateObject", {Node(host)});
      } else {
        store->call("host_updateObject", {Node(host)});
      }
    } catch (const vemocommon::BackendPermissionDeniedError&) {
      outcome = "refused";
    } catch (const vemocommon::BackendBadValueError& e) {
      outcome = std::string(e.what()).find("is already used by host") != std::string::npos
                    ? "refused"
                    : "error " + std::string(e.what());
    } catch (const vemocommon::BackendTemporaryError&) {
      outcome = "busy";
    } catch (const std::exception& e) {
      outcome = "error " + std::string(e.what());
    }
    std::printf("@%d %s\n", round, outcome.c_str());
    std::fflush(stdout);
  }
}

// The parent's end of one worker process.
class Worker {
 public:
  Worker(const std::string& test, const Value& job, const std::filesystem::path& log) {
    vemocommon::utils::EnvMap env = vemocommon::utils::environment_snapshot();
    // The worker runs this one test whatever share of the program the parent runs.
    std::erase_if(env, [](const auto& e) { return e.first.starts_with("GTEST_"); });
    env[kWorker] = vemocommon::utils::json_encode(job);
    vemocommon::system::PopenOptions options;
    options.args = {"/proc/self/exe", "--gtest_filter=" + test};
    options.env = env;
    log_ = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    options.set_stdin(vemocommon::system::Stdio::pipe())
        .set_stdout(vemocommon::system::Stdio::pipe())
        .set_stderr(vemocommon::system::Stdio::from_fd(log_));
    process_ = std::make_unique<vemocommon::system::Popen>(options);
  }
  ~Worker() {
    process_->close_stdin();
    process_->wait();
    ::close(log_);
  }
  // A worker that is gone reads nothing: its answer tells.
  void send(int round) {
    const std::string line = std::to_string(round) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(process_->stdin_fd(), line.data(), line.size());
  }
  // The worker's answer to a round; what else it prints (the test program's own lines) is
  // passed over. Empty when it ended without one.
  std::string answer() {
    for (;;) {
      std::string line;
      char c;
      for (;;) {
        const ssize_t n = ::read(process_->stdout_fd(), &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        if (c == '\n') break;
        line += c;
      }
      if (line.starts_with("@")) return line.substr(line.find(' ') + 1);
    }
  }

 private:
  int log_ = -1;
  std::unique_ptr<vemocommon::system::Popen> process_;
};

struct Database {
  std::string kind;
  // The options every process opens the same database with; made with its base.
  std::function<Map(std::shared_ptr<void>& keep)> make;
};
void PrintTo(const Database& d, std::ostream* os) { *os << d.kind; }

std::vector<Database> databases() {
#ifdef VEMO_TEST_MYSQL_STORE
  return {{"MySQL", [](std::shared_ptr<void>&) {
             Map options =
                 support::mysql_options(support::MariaDB::shared().fresh_database("turns"));
             support::mysql_storage(options.at("database").text());
             return options;
           }}};
#else
  return {{"SQLite", [](std::shared_ptr<void>& keep) {
             auto dir = std::make_shared<support::TempDir>("address_turns");
             keep = dir;
             const auto path = dir->path() / "vemo.sqlite";
             support::sqlite_storage(path);
             return Map{{"database", Value(path.string())}};
           }}};
#endif
}

class AddressTurns : public ::testing::TestWithParam<Database> {};

INSTANTIATE_TEST_SUITE_P(Stores, AddressTurns, ::testing::ValuesIn(databases()),
                         [](const auto& info) { return info.param.kind; });

TEST_P(AddressTurns, TwoProcessesNeverGiveOneAddressToTwoHosts) {
  if (const auto job = vemocommon::utils::get_env(kWorker)) {
    work(vemocommon::utils::json_decode(*job));
    return;
  }
  // The store's server, as the workers inherit it.
  vemocommon::utils::set_env("VEMO_HOST_ID", "srv.test.local");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test = std::string(info->test_suite_name()) + "." + info->name();
  support::TempDir logs("address_turns_logs");
  // A worker that ended early fails the round instead of ending this process.
  vemocommon::system::SigpipeGuard pipes(true);
  for (std::size_t w = 0; w < ways().size(); ++w) {
    const Way& way = ways()[w];
    SCOPED_TRACE(way.name);
    std::shared_ptr<void> keep;
    Map options = GetParam().make(keep);
    for (const auto& [k, v] : support::hwauditOptions()) options.set(k, v);
    auto admin = open_store(GetParam().kind, options);
    for (int round = 0; round < kRounds; ++round)
      for (int side : {0, 1})
        admin->call("host_insertObject", {Node(Value(Map{{"type", Value("VemoClient")},
                                                         {"id", Value(host_of(side, round))},
                                                         {"vemoHostKey", Value(kKey)}}))});
    std::vector<std::unique_ptr<Worker>> workers;
    for (int side : {0, 1})
      workers.push_back(
          std::make_unique<Worker>(test,
                                   Value(Map{{"kind", Value(GetParam().kind)},
                                             {"options", Value(options)},
                                             {"way", Value(static_cast<int64_t>(w))},
                                             {"side", Value(static_cast<int64_t>(side))}}),
                                   logs.path() / (way.name + std::to_string(side) + ".log")));
    int twice = 0, once = 0;
    std::string unexpected;
    for (int round = 0; round < kRounds; ++round) {
      for (auto& worker : workers) worker->send(round);
      std::vector<std::string> answers;
      for (auto& worker : workers) answers.push_back(worker->answer());
      if (answers[0].empty() || answers[1].empty()) {
        workers.clear();
        for (int side : {0, 1})
          ADD_FAILURE() << "worker " << side << " ended:\n"
                        << support::read_file(logs.path() /
                                              (way.name + std::to_string(side) + ".log"));
        break;
      }
      const std::string address = address_of(way, round);
      int holders = 0;
      for (int side : {0, 1}) {
        const auto found =
            admin->getObjectsOf("host", {}, Map{{"id", Value(host_of(side, round))}});
        if (found.size() == 1 && found[0]->get(way.attribute) == Value(address)) ++holders;
      }
      twice += holders == 2;
      once += holders == 1;
      // A write that answered success is stored; one that was refused found the address
      // stored for the other host; one that gave up waiting for the other's turn stored
      // nothing.
      const int oks = (answers[0] == "ok") + (answers[1] == "ok");
      bool known = true, refused = false;
      for (const auto& a : answers) {
        known = known && (a == "ok" || a == "refused" || a == "busy");
        refused = refused || a == "refused";
      }
      if ((oks != holders || !known || (refused && holders != 1)) && unexpected.size() < 2000)
        unexpected += "round " + std::to_string(round) + ": " + answers[0] + " / " + answers[1] +
                      ", " + std::to_string(holders) + " holding the address\n";
    }
    workers.clear();
    EXPECT_EQ(twice, 0) << "rounds that gave the address to both hosts, of " << kRounds;
    EXPECT_GT(once, 0);
    EXPECT_EQ(unexpected, "");
  }
}

}  // namespace sql_address_turns_test
