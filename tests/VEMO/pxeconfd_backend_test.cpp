// The PXE configuration daemon backend against a small daemon of the test's own on a unix socket:
// when its commands arrive, what they name, the cache file (read back with jq), the data it
// collects and the daemon's failures, which never reach the caller.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "VEMO/Backend/Base/call_writes.hpp"
#include "VEMO/Backend/DepotLink/depot_link.hpp"
#include "VEMO/Backend/VemoPXEConfd/pxeconfd_backend.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/memory_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using VEMO::Backend::BackendArgs;
using VEMO::Backend::Node;
using VEMO::Backend::VemoPXEConfdBackend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
namespace objects = vemocommon::objects;

const char* const PT_SERVER = "srv.test.local";

objects::ProductOnClient ptPoc(const std::string& product, const std::string& client,
                               const std::string& action) {
  return objects::ProductOnClient::named(Map{{"productId", Value(product)},
                                             {"productType", Value("NetbootProduct")},
                                             {"clientId", Value(client)},
                                             {"installationStatus", Value("installed")},
                                             {"actionRequest", Value(action)}});
}

// The daemon: takes one command per connection, answers `reply` (or nothing, holding the
// connection until it is stopped) and remembers when each command came.
class PxeListener {
 public:
  PxeListener(const fs::path& path, std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("listener: " + std::string(std::strerror(errno)));
    thread_ = std::thread([this] { serve(); });
  }
  ~PxeListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  struct Received {
    Clock::time_point at;
    std::string command;
  };
  // Waits for the n-th command (the bound only fails the test).
  bool waitFor(std::size_t n) {
    std::unique_lock guard(lock_);
    return arrived_.wait_for(guard, std::chrono::seconds(30), [&] { return got_.size() >= n; });
  }
  std::vector<Received> received() {
    std::lock_guard guard(lock_);
    return got_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      {
        std::lock_guard guard(lock_);
        got_.push_back({Clock::now(), std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0)});
        arrived_.notify_all();
      }
      if (reply_ == "<silent>") {
        // Holds the connection until the client gives up.
        char rest[16];
        while (::recv(c, rest, sizeof rest, 0) > 0) {
        }
      } else {
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  int fd_;
  std::string reply_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<Received> got_;
};

class PxeBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vemocommon::utils::set_env("VEMO_HOST_ID", PT_SERVER);
    objects::VemoConfigserver server{Value(PT_SERVER)};
    server.set("vemoHostKey", Value("0123456789abcdef0123456789abcdef"));
    ctx_.seed(server);
    handler_ = std::make_shared<support::CaptureHandler>();
    auto& log = vemocommon::logging::get_logger("vemo.general");
    level_ = log.level();
    log.set_level(vemocommon::logging::TRACE);
    log.set_propagate(false);
    log.add_handler(handler_);
    fs::create_directory(dir_ / "cache");
  }
  void TearDown() override {
    auto& log = vemocommon::logging::get_logger("vemo.general");
    log.remove_handler(handler_);
    log.set_propagate(true);
    log.set_level(level_);
    vemocommon::utils::unset_env("VEMO_HOST_ID");
  }
  std::unique_ptr<VemoPXEConfdBackend> backend(const std::string& port, Map extra = {}) {
    Map o{{"port", Value(port)}, {"cacheDir", Value((dir_ / "cache").string())}};
    for (const auto& [k, v] : extra) o.set(k, v);
    return std::make_unique<VemoPXEConfdBackend>(BackendArgs(o, &ctx_));
  }
  // A client of this server with netboot product "win10" to set up.
  void seedClient(const std::string& id = "c1.test.local") {
    objects::VemoClient client{Value(id)};
    client.set("hardwareAddress", Value("00:11:22:33:44:55"));
    client.set("vemoHostKey", Value("fedcba9876543210fedcba9876543210"));
    ctx_.seed(client);
    ctx_.seed(objects::UnicodeConfig(Value("clientconfig.depot.id"), Value(), Value(List{}),
                                     Value(List{Value(PT_SERVER)})));
    ctx_.seed(objects::NetbootProduct(Value("win10"), Value("1.0"), Value("2")));
    ctx_.seed(objects::ProductOnDepot(Value("win10"), Value("NetbootProduct"), Value("1.0"),
                                      Value("2"), Value(PT_SERVER)));
  }
  static Node poc(const std::string& client, const std::string& action,
                  const std::string& type = "NetbootProduct") {
    Map m{{"type", Value("ProductOnClient")},
          {"productId", Value("win10")},
          {"productType", Value(type)},
          {"clientId", Value(client)},
          {"actionRequest", Value(action)}};
    return Node(Value(m));
  }
  bool logged(const std::string& text) const { return handler_->logged(text); }

  support::TempDir dir_{"pxe"};
  support::MemoryBackend ctx_;
  std::shared_ptr<support::CaptureHandler> handler_;
  int level_ = 0;
};

TEST_F(PxeBackendTest, RequestsForOneClientMergeIntoOneCommandAfterTheLast) {
  seedClient();
  ctx_.seed(ptPoc("win10", "c1.test.local", "setup"));
  PxeListener daemon(dir_ / "pxe.sock", "(OK)");
  auto b = backend((dir_ / "pxe.sock").string());
  b->call("productOnClient_updateObject", {poc("c1.test.local", "setup")});
  // The second request comes a second later, as the scenario has it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto second = Clock::now();
  b->call("productOnClient_updateObject", {poc("c1.test.local", "setup")});
  ASSERT_TRUE(daemon.waitFor(1));
  b->backend_exit();
  const auto got = daemon.received();
  ASSERT_EQ(got.size(), 1u);
  // Counted from the second request, not the first (which would be 2 s after the second).
  EXPECT_GE(got[0].at - second, std::chrono::milliseconds(2800));
  const std::string path = (dir_ / "cache" / "c1.test.local.json").string();
  EXPECT_EQ(got[0].command, "update c1.test.local " + path);
  EXPECT_TRUE(b->pendingClients().empty());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const auto jq = support::run({"jq", "-r",
                                ".host.id, .productOnClient.productId, .depotId, "
                                ".productOnDepot.productVersion, .elilo, "
                                "(keys_unsorted | join(\",\"))",
                                path},
                               dir_.path());
  EXPECT_EQ(jq.out,
            "c1.test.local\nwin10\nsrv.test.local\n1.0\nnull\nhost,productOnClient,depotId,"
            "productOnDepot,elilo,serviceAddress,product,bootimageAppend,productPropertyStates\n")
      << jq.err;
  // One line, ASCII only.
  const std::string text = support::read_file(path);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The host key is a secret from now on.
  const auto secrets = vemocommon::logging::secret_filter().secrets();
  EXPECT_NE(std::find(secrets->begin(), secrets->end(), "fedcba9876543210fedcba9876543210"),
            secrets->end());
}

TEST_F(PxeBackendTest, DaemonFailuresAreLoggedAndNeverReachTheCaller) {
  PxeListener failing(dir_ / "err.sock", "(ERROR) no such client");
  PxeListener silent(dir_ / "silent.sock", "<silent>");
  auto a = backend((dir_ / "err.sock").string());
  auto b = backend((dir_ / "gone.sock").string());
  auto c = backend((dir_ / "silent.sock").string(), Map{{"timeout", Value(1)}});
  a->vemopxeconfd_updatePXEBootConfiguration("c1.test.local", Value());
  b->vemopxeconfd_updatePXEBootConfiguration("c2.test.local", Value());
  c->vemopxeconfd_updatePXEBootConfiguration("c3.test.local", Value());
  ASSERT_TRUE(failing.waitFor(1));
  ASSERT_TRUE(silent.waitFor(1));
  a->backend_exit();
  b->backend_exit();
  c->backend_exit();
  EXPECT_EQ(failing.received()[0].command, "update c1.test.local");
  EXPECT_TRUE(
      logged("Failed to update PXE boot configuration for client 'c1.test.local': "
             "Command 'update c1.test.local' failed: (ERROR) no such client"));
  EXPECT_TRUE(
      logged("Failed to update PXE boot configuration for client 'c2.test.local': "
             "Failed to connect to socket '" +
             (dir_ / "gone.sock").string() + "'"));
  EXPECT_TRUE(
      logged("Failed to update PXE boot configuration for client 'c3.test.local': "
             "Failed to connect to socket '" +
             (dir_ / "silent.sock").string() + "': Failed to receive"));
  EXPECT_TRUE(a->pendingClients().empty());
  EXPECT_TRUE(b->pendingClients().empty());
  EXPECT_TRUE(c->pendingClients().empty());
}

TEST_F(PxeBackendTest, OnlyNetbootRecordsWithAnActionRequestSendAnything) {
  seedClient();
  auto b = backend((dir_ / "none.sock").string());
  b->call("productOnClient_updateObject", {poc("c1.test.local", "setup", "LocalbootProduct")});
  b->call("productOnClient_insertObject", {Node(Value(Map{{"type", Value("ProductOnClient")},
                                                          {"productId", Value("win10")},
                                                          {"productType", Value("NetbootProduct")},
                                                          {"clientId", Value("c1.test.local")}}))});
  EXPECT_TRUE(b->pendingClients().empty());
  // "none" is a request too; the data then has the second short form.
  b->call("productOnClient_updateObject", {poc("c1.test.local", "none")});
  EXPECT_EQ(b->pendingClients(), std::vector<std::string>{"c1.test.local"});
  const Value data =
      vemocommon::utils::json_decode(support::read_file(dir_ / "cache" / "c1.test.local.json"));
  EXPECT_EQ(data.as_map().size(), 2u);
  EXPECT_EQ(data.as_map().at("host").as_map().at("hardwareAddress").text(), "00:11:22:33:44:55");
  EXPECT_EQ(vemocommon::utils::json_encode(data.as_map().at("productOnClient")), "[]");
  b->backend_exit();
}

TEST_F(PxeBackendTest, CollectedDataAndItsShortForms) {
  auto b = backend((dir_ / "none.sock").string());
  EXPECT_EQ(vemocommon::utils::json_encode(Value(b->collectData("c1.test.local", PT_SERVER))),
            R"({"host":null,"productOnClient":[]})");
  seedClient();
  ctx_.seed(ptPoc("other", "c1.test.local", "setup"));
  const Value third(b->collectData("c1.test.local", PT_SERVER));
  EXPECT_TRUE(third.as_map().at("productOnDepot").is_null());
  EXPECT_EQ(third.as_map().at("productOnClient").as_map().at("productId").text(), "other");
  EXPECT_EQ(third.as_map().size(), 3u);

  ctx_.seed(ptPoc("win10", "c2.test.local", "once"));
  objects::VemoClient c2{Value("c2.test.local")};
  ctx_.seed(c2);
  ctx_.seed(objects::UnicodeConfig(Value("clientconfig.dhcpd.filename"), Value(), Value(List{}),
                                   Value(List{Value("linux/shim-x86.efi")})));
  ctx_.seed(objects::UnicodeConfig(Value("vemo-linux-bootimage.append"), Value(), Value(List{}),
                                   Value(List{Value("quiet")})));
  ctx_.seed(objects::UnicodeConfig(Value("clientconfig.configserver.url")));
  ctx_.seed(objects::ConfigState(Value("clientconfig.configserver.url"), Value("c2.test.local"),
                                 Value(List{Value("https://srv.test.local:4447/rpc")})));
  ctx_.seed(objects::ProductPropertyState(Value("win10"), Value("lang"), Value("c2.test.local"),
                                          Value(List{Value("de"), Value("en")})));
  ctx_.seed(objects::ProductPropertyState(Value("win10"), Value("lang"), Value(PT_SERVER),
                                          Value(List{Value("fr")})));
  ctx_.seed(objects::ProductPropertyState(Value("win10"), Value("askbeforeinst"), Value(PT_SERVER),
                                          Value(List{Value(true)})));
  const Map full = b->collectData("c2.test.local", PT_SERVER);
  EXPECT_EQ(full.at("elilo").text(), "x86");
  EXPECT_EQ(full.at("serviceAddress").text(), "https://srv.test.local:4447/rpc");
  EXPECT_EQ(full.at("product").as_map().at("id").text(), "win10");
  const Map& append = full.at("bootimageAppend").as_map();
  EXPECT_EQ(vemocommon::utils::json_encode(append.at("values")), R"(["quiet"])");
  EXPECT_EQ(vemocommon::utils::json_encode(full.at("productPropertyStates")),
            R"({"lang":"de,en","askbeforeinst":"True"})");

  // An empty value list of the service address makes the collection fail: no data.
  ctx_.seed(objects::VemoClient(Value("c3.test.local")));
  ctx_.seed(objects::ConfigState(Value("clientconfig.configserver.url"), Value("c3.test.local"),
                                 Value(List{})));
  ctx_.seed(ptPoc("win10", "c3.test.local", "setup"));
  EXPECT_TRUE(b->collectData("c3.test.local", PT_SERVER).empty());
  EXPECT_TRUE(logged("Failed to collect data for vemopxeconfd (client 'c3.test.local')"));
}

// A depot whose published method takes the client id alone.
class PtOldDepot : public VEMO::Backend::Backend {
 public:
  explicit PtOldDepot(std::vector<std::string>* calls) {
    instanceMethods().set(objects::MethodDescription::declare(
                              "vemopxeconfd_updatePXEBootConfiguration", {{"clientId"}}),
                          [calls](VEMO::Backend::Backend&, const objects::BoundCall& c) {
                            calls->push_back(VEMO::Backend::plain_value(c[0]).text() + " args " +
                                             std::to_string(c.args().size()));
                            return Node();
                          });
  }
};

TEST_F(PxeBackendTest, AClientOfAnotherDepotGoesToItsDepotWithoutDataWhenItTakesNone) {
  seedClient("c5.test.local");
  ctx_.seed(objects::ConfigState(Value("clientconfig.depot.id"), Value("c5.test.local"),
                                 Value(List{Value("depot2.test.local")})));
  ctx_.seed(objects::VemoDepotserver(Value("depot2.test.local")));
  std::vector<std::string> calls, made;
  auto previous = VEMO::Backend::setDepotBackendFactory(
      [&](const std::string& address, const std::string& user, const std::string&) {
        made.push_back(address + " " + user);
        return std::make_unique<PtOldDepot>(&calls);
      });
  auto b = backend((dir_ / "none.sock").string());
  b->call("productOnClient_updateObject", {poc("c5.test.local", "setup")});
  b->backend_exit();
  VEMO::Backend::setDepotBackendFactory(previous);
  EXPECT_EQ(made, std::vector<std::string>{
                      "https://depot2.test.local:4447/rpc/backend/vemopxeconfd srv.test.local"});
  EXPECT_EQ(calls, std::vector<std::string>{"c5.test.local args 1"});
  EXPECT_TRUE(b->pendingClients().empty());
  EXPECT_TRUE(logged("Depot depot2.test.local does not support receiving cached data."));
}

// An update of a client's address without the client's class is a client's update all the same;
// a depot's is not.
TEST_F(PxeBackendTest, AnAddressUpdateWithoutAClassIsTheStoredClients) {
  seedClient();
  ctx_.seed(objects::VemoDepotserver(Value("depot1.test.local")));
  auto b = backend((dir_ / "none.sock").string());
  for (const char* id : {"depot1.test.local", "c1.test.local"})
    b->call("host_updateObject",
            {Node(Value(Map{{"id", Value(id)}, {"ipAddress", Value("10.0.0.44")}}))});
  EXPECT_EQ(b->pendingClients(), std::vector<std::string>{"c1.test.local"});
  b->backend_exit();
}

// A call whose store takes its writes back: once the store has undone them, the boot data sent
// for the call's clients is collected again from what the store kept.
TEST_F(PxeBackendTest, BootDataOfACallTakenBackFollowsWhatTheStoreKept) {
  seedClient();
  auto b = backend((dir_ / "none.sock").string());
  const auto cached = [&] {
    const Value data =
        vemocommon::utils::json_decode(support::read_file(dir_ / "cache" / "c1.test.local.json"));
    const Value& poc = data.as_map().at("productOnClient");
    return poc.is_map() ? poc.as_map().at("actionRequest").text()
                        : vemocommon::utils::json_encode(poc);
  };
  {
    VEMO::Backend::CallWrites writes("productOnClient", {});
    writes.join(&ctx_, [&](bool keep) {
      if (!keep) ctx_.call("productOnClient_deleteObjects", {poc("c1.test.local", "setup")});
    });
    ctx_.call("productOnClient_insertObject", {poc("c1.test.local", "setup")});
    b->call("productOnClient_updateObject", {poc("c1.test.local", "setup")});
    EXPECT_EQ(cached(), "setup");
  }
  // The second short form: the client has no netboot product to act on.
  EXPECT_EQ(cached(), "[]");
  EXPECT_EQ(b->pendingClients(), std::vector<std::string>{"c1.test.local"});
  b->backend_exit();
}

TEST(PxeShellQuote, Words) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/var/run/vemopxeconfd/c1.test.local.json", "/var/run/vemopxeconfd/c1.test.local.json"},
      {"/tmp/a b.json", "'/tmp/a b.json'"},
      {"/tmp/it's.json", "'/tmp/it'\"'\"'s.json'"},
      {"", "''"},
      {"a@b%c+d=e:f,g", "a@b%c+d=e:f,g"},
      {"$x", "'$x'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(VEMO::Backend::shellQuote(in), out) << in;
}

TEST_F(PxeBackendTest, TheFallbackCacheDirectoryIsPrivateAndALinkThereIsRefused) {
  vemocommon::utils::set_env("TMPDIR", dir_.path().string());
  auto b = std::make_unique<VemoPXEConfdBackend>(
      BackendArgs(Map{{"port", Value((dir_ / "none.sock").string())}}, &ctx_));
  if (fs::exists("/var/run/vemopxeconfd")) GTEST_SKIP() << "the daemon's directory exists here";
  const auto path = b->writeCacheFile("c1.test.local", Map{{"host", Value()}});
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, (dir_ / ".vemopxeconfd" / "c1.test.local.json").string());
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / ".vemopxeconfd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  fs::remove_all(dir_ / ".vemopxeconfd");
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / ".vemopxeconfd");
  EXPECT_FALSE(b->writeCacheFile("c1.test.local", Map{{"host", Value()}}).has_value());
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  vemocommon::utils::unset_env("TMPDIR");
}

// As a reviewer drives it: a manager from backend files, product-on-client changes routed to the
// file backend and this one, the daemon a listener in the test's directory.
TEST(PxeProbe, TwoRequestsThroughTheManagerGiveOneCommand) {
  support::TempDir t("pxeprobe");
  fs::create_directories(t / "backends");
  fs::create_directories(t / "cache");
  support::write_file(t / "dispatch.conf", "productOnClient_.* : file, vemopxeconfd\n.* : file\n");
  support::write_file(
      t / "backends" / "file.conf",
      "module = 'File'\nconfig = " +
          vemocommon::utils::json_encode(Value(Map{{"baseDir", Value((t / "config").string())},
                                                   {"hostKeyFile", Value((t / "keys").string())},
                                                   {"fileUserName", Value("root")},
                                                   {"fileGroupName", Value("root")}})) +
          "\n");
  support::write_file(
      t / "backends" / "vemopxeconfd.conf",
      "module = 'VemoPXEConfd'\nconfig = " +
          vemocommon::utils::json_encode(Value(Map{{"port", Value((t / "pxe.sock").string())},
                                                   {"cacheDir", Value((t / "cache").string())}})) +
          "\n");
  const std::string manager = vemocommon::utils::json_encode(
      Value(Map{{"dispatchConfigFile", Value((t / "dispatch.conf").string())},
                {"backendConfigDir", Value((t / "backends").string())},
                {"extensionConfigDir", Value("")},
                {"hostControlBackend", Value(false)},
                {"hostControlSafeBackend", Value(false)}}));
  const auto insert_of = [](std::string request) {
    return request.replace(request.find("_updateObject"), 13, "_insertObject");
  };
  const std::string poc =
      R"({"method":"productOnClient_updateObject","params":[{"type":"ProductOnClient",)"
      R"("productId":"win10","productType":"NetbootProduct","clientId":"c1.test.local",)"
      R"("installationStatus":"not_installed","actionRequest":"setup"}]})"
      "\n";
  const std::string input =
      R"({"method":"backend_createBase"})"
      "\n"
      R"({"method":"host_insertObject","params":[{"type":"VemoConfigserver","id":"srv.test.local",)"
      R"("depotLocalUrl":"file:///d","depotRemoteUrl":"smb://d/x","repositoryLocalUrl":"file:///r",)"
      R"("repositoryRemoteUrl":"webdavs://d/r"}]})"
      "\n"
      R"({"method":"config_insertObject","params":[{"type":"UnicodeConfig",)"
      R"("id":"clientconfig.depot.id","defaultValues":["srv.test.local"]}]})"
      "\n"
      R"({"method":"host_insertObject","params":[{"type":"VemoClient","id":"c1.test.local",)"
      R"("hardwareAddress":"00:11:22:33:44:55"}]})"
      "\n"
      R"({"method":"product_insertObject","params":[{"type":"NetbootProduct","id":"win10",)"
      R"("productVersion":"1.0","packageVersion":"2"}]})"
      "\n"
      R"({"method":"productOnDepot_insertObject","params":[{"type":"ProductOnDepot",)"
      R"("productId":"win10","productType":"NetbootProduct","productVersion":"1.0",)"
      R"("packageVersion":"2","depotId":"srv.test.local"}]})"
      "\n" +
      // The state is made, then changed: an update of a state that is not stored makes none.
      insert_of(poc) + poc;
  PxeListener daemon(t / "pxe.sock", "(OK)");
  const auto r = support::run({support::probe(), "backend", "script", "--manager", manager},
                              t.path(), input, {"VEMO_HOST_ID=srv.test.local"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
  // The probe has ended: every pending command was sent before it went.
  const auto got = daemon.received();
  const std::string path = (t / "cache" / "c1.test.local.json").string();
  ASSERT_EQ(got.size(), 1u) << r.err;
  EXPECT_EQ(got[0].command, "update c1.test.local " + path);
  const auto jq = support::run({"jq", "-r", ".host.id, .product.id", path}, t.path());
  EXPECT_EQ(jq.out, "c1.test.local\nwin10\n") << jq.err;
  const auto mode = support::run({"stat", "-c", "%a", path}, t.path());
  EXPECT_EQ(mode.out, "640\n");
}

}  // namespace
