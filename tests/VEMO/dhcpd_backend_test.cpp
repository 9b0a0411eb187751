// The DHCP server backend: its lock file, the host declarations it keeps in dhcpd.conf (each file
// it writes judged by the ISC server's own parser), its reloads and the forwarding to the DHCP
// backend of another depot.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "VEMO/Backend/Base/call_writes.hpp"
#include "VEMO/Backend/Base/grant_scope.hpp"
#include "VEMO/Backend/DHCPD/dhcpd_backend.hpp"
#include "VEMO/Backend/DHCPD/dhcpd_lock.hpp"
#include "VEMO/Backend/DepotLink/depot_link.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/memory_backend.hpp"
#include "support/ports.hpp"
#include "support/short_sleeps.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

namespace fs = std::filesystem;
using VEMO::Backend::BackendArgs;
using VEMO::Backend::DHCPDBackend;
using VEMO::Backend::Node;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

// ---- the lock file

std::string dt_history_line(int i, const std::string& type = "config_read") {
  return std::to_string(1700000000 + i) + ".5;vemo-agent;" + std::to_string(100 + i) + ";" + type +
         "\n";
}

int dt_lines_of(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

struct DTLockCase {
  const char* name;
  // Prepares the lock path; returns what must stay untouched (empty: nothing).
  std::function<fs::path(const fs::path& dir, const fs::path& lock)> setup;
  bool taken;
  // Checks the file after a successful lock.
  std::function<void(const std::string& text)> check;
};

TEST(DHCPDLock, LockFileCases) {
  const std::vector<DTLockCase> cases = {
      {"absent", [](const fs::path&, const fs::path&) { return fs::path(); }, true,
       [](const std::string& text) {
         EXPECT_EQ(dt_lines_of(text), 1);
         EXPECT_TRUE(text.ends_with(";config_update\n")) << text;
       }},
      {"regular",
       [](const fs::path&, const fs::path& lock) {
         support::write_file(lock, dt_history_line(1) + dt_history_line(2));
         return fs::path();
       },
       true,
       [](const std::string& text) {
         EXPECT_TRUE(text.starts_with(dt_history_line(1) + dt_history_line(2))) << text;
         EXPECT_EQ(dt_lines_of(text), 3);
       }},
      {"101 lines",
       [](const fs::path&, const fs::path& lock) {
         std::string text;
         for (int i = 0; i < 101; ++i) text += dt_history_line(i);
         support::write_file(lock, text);
         return fs::path();
       },
       true,
       [](const std::string& text) {
         EXPECT_EQ(dt_lines_of(text), 101);
         EXPECT_TRUE(text.starts_with(dt_history_line(1))) << text.substr(0, 80);
         EXPECT_NE(text.find(dt_history_line(100)), std::string::npos);
         EXPECT_TRUE(text.ends_with(";config_update\n"));
       }},
      {"unreadable bytes",
       [](const fs::path&, const fs::path& lock) {
         support::write_file(lock, std::string("\xff\xfe;;;\n", 6) + "x;y;z\n" +
                                       dt_history_line(7) + std::string(3, '\0') +
                                       "\n1.0;a;notapid;config_read\n" + "1.0;a;1;other\n" +
                                       dt_history_line(8) + "1.0;half");
         return fs::path();
       },
       true,
       [](const std::string& text) {
         EXPECT_EQ(text.substr(0, text.rfind(dt_history_line(8)) + dt_history_line(8).size()),
                   dt_history_line(7) + dt_history_line(8));
         EXPECT_EQ(dt_lines_of(text), 3);
       }},
      {"symbolic link",
       [](const fs::path& dir, const fs::path& lock) {
         support::write_file(dir / "target", "precious\n");
         fs::create_symlink(dir / "target", lock);
         return dir / "target";
       },
       false, nullptr},
      {"hard link",
       [](const fs::path& dir, const fs::path& lock) {
         support::write_file(dir / "target", "precious\n");
         fs::create_hard_link(dir / "target", lock);
         return dir / "target";
       },
       false, nullptr},
      {"fifo",
       [](const fs::path&, const fs::path& lock) {
         ::mkfifo(lock.c_str(), 0666);
         return fs::path();
       },
       false, nullptr},
      {"directory",
       [](const fs::path&, const fs::path& lock) {
         fs::create_directory(lock);
         return fs::path();
       },
       false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir("dhcplock");
    const fs::path lock = dir / "vemo-dhcpd-lock";
    const fs::path untouched = c.setup(dir.path(), lock);
    bool ran = false;
    if (c.taken) {
      const mode_t old = ::umask(022);
      VEMO::Backend::dhcpd_lock(lock.string(), "config_update", [&] { ran = true; });
      ::umask(old);
      EXPECT_TRUE(ran);
      struct stat st {};
      ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0666u);
      c.check(support::read_file(lock));
    } else {
      EXPECT_THROW(VEMO::Backend::dhcpd_lock(lock.string(), "config_update", [&] { ran = true; }),
                   vemocommon::OSError);
      EXPECT_FALSE(ran);
      if (!untouched.empty()) {
        EXPECT_EQ(support::read_file(untouched), "precious\n");
      }
    }
  }
}

TEST(DHCPDLock, ReloadHoldsTheLockLongerAndAFailureReleasesAtOnce) {
  support::TempDir dir("dhcplock");
  const std::string lock = (dir / "lock").string();
  auto clock = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  const auto start = clock->monotonic();
  VEMO::Backend::dhcpd_lock(lock, "config_reload", [] {});
  EXPECT_EQ(clock->monotonic() - start, std::chrono::seconds(4));

  const auto before = clock->monotonic();
  EXPECT_THROW(VEMO::Backend::dhcpd_lock(lock, "config_reload",
                                         [] { throw vemocommon::ValueError("body failed"); }),
               vemocommon::ValueError);
  EXPECT_EQ(clock->monotonic(), before);
  // Released: another open of the file takes it at once.
  const int fd = ::open(lock.c_str(), O_RDONLY);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  EXPECT_TRUE(support::read_file(lock).ends_with(";config_reload\n"));
}

TEST(DHCPDLock, AHeldLockEndsTheScopeAfterTheLastTryWithNothingWritten) {
  support::TempDir dir("dhcplock");
  const std::string lock = (dir / "lock").string();
  support::write_file(lock, dt_history_line(1));
  const int fd = ::open(lock.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto clock = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  const auto start = clock->monotonic();
  bool ran = false;
  EXPECT_THROW(VEMO::Backend::dhcpd_lock(lock, "config_update", [&] { ran = true; }),
               vemocommon::TimeoutError);
  EXPECT_FALSE(ran);
  EXPECT_GE(clock->monotonic() - start, std::chrono::seconds(20));
  EXPECT_EQ(support::read_file(lock), dt_history_line(1));
  ::close(fd);
}

// ---- the backend

const char* const DT_SERVER = "srv.test.local";

const char* const DT_FIXTURE_CONF =
    "# managed by the test\n"
    "ddns-update-style none;\n"
    "use-host-decl-names on;\n"
    "subnet 10.0.0.0 netmask 255.255.255.0 {\n"
    "\tgroup {\n"
    "\t\tnext-server 10.0.0.1;\n"
    "\t\tfilename \"linux/pxelinux.0\";\n"
    "\t\thost old {\n"
    "\t\t\thardware ethernet 00:00:00:00:00:01;\n"
    "\t\t\tfixed-address 10.0.0.77;\n"
    "\t\t}\n"
    "\t}\n"
    "}\n"
    "subnet 10.1.0.0 netmask 255.255.0.0 {\n"
    "}\n";

class DHCPDBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vemocommon::utils::set_env("VEMO_HOST_ID", DT_SERVER);
    support::write_file(conf(), DT_FIXTURE_CONF);
    support::write_file(dir_ / "reload.sh", "#!/bin/sh\necho run >> " +
                                                (dir_ / "reloads").string() + "\n" +
                                                "echo \"$RELOAD_OUTPUT\"\n");
    ::chmod((dir_ / "reload.sh").c_str(), 0755);
    vemocommon::objects::VemoConfigserver server{Value(DT_SERVER)};
    server.set("vemoHostKey", Value("0123456789abcdef0123456789abcdef"));
    ctx_.seed(server);
    handler_ = std::make_shared<support::CaptureHandler>();
    auto& log = vemocommon::logging::get_logger("vemo.general");
    level_ = log.level();
    log.set_level(vemocommon::logging::TRACE);
    log.set_propagate(false);
    log.add_handler(handler_);
  }
  void TearDown() override {
    auto& log = vemocommon::logging::get_logger("vemo.general");
    log.remove_handler(handler_);
    log.set_propagate(true);
    log.set_level(level_);
    vemocommon::utils::unset_env("VEMO_HOST_ID");
  }

  fs::path conf() const { return dir_ / "dhcpd.conf"; }
  Map options(Map extra = {}) const {
    Map o{{"dhcpdConfigFile", Value(conf().string())},
          {"reloadConfigCommand", Value((dir_ / "reload.sh").string())},
          {"lockFile", Value((dir_ / "lock").string())}};
    for (const auto& [k, v] : extra) o.set(k, v);
    return o;
  }
  std::unique_ptr<DHCPDBackend> backend(Map extra = {},
                                        std::vector<std::string> addresses = {"10.0.0.1"}) {
    DHCPDBackend::Seams seams;
    seams.resolve = [addresses](const std::string& name) -> std::vector<std::string> {
      if (name == DT_SERVER) return addresses;
      if (name == "named.test.local") return {"10.0.0.42"};
      throw vemocommon::OSError("[Errno -2] Name or service not known");
    };
    auto b = std::make_unique<DHCPDBackend>(BackendArgs(options(std::move(extra)), &ctx_), seams);
    return b;
  }
  static Node client(const std::string& id, const std::string& mac, const std::string& ip = "") {
    Map m{{"type", Value("VemoClient")}, {"id", Value(id)}, {"hardwareAddress", Value(mac)}};
    if (!ip.empty()) m.set("ipAddress", Value(ip));
    return Node(Value(m));
  }
  // dhcpd's own parser on the file as it is now.
  void expectDhcpdAccepts() {
    const auto r = support::run({"/usr/sbin/dhcpd", "-t", "-cf", conf().string()}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err << support::read_file(conf());
  }
  int reloads() const {
    return fs::exists(dir_ / "reloads") ? dt_lines_of(support::read_file(dir_ / "reloads")) : 0;
  }
  bool logged(const std::string& text) const { return handler_->logged(text); }

  support::TempDir dir_{"dhcpd"};
  support::MemoryBackend ctx_;
  std::shared_ptr<support::CaptureHandler> handler_;
  int level_ = 0;
};

TEST_F(DHCPDBackendTest, InsertWritesAnEntryTheServerAcceptsAndReloadsOnce) {
  auto b = backend();
  b->call("host_insertObject", {client("c1.test.local", "00:11:22:33:44:55", "10.0.0.5")});
  b->backend_exit();
  expectDhcpdAccepts();
  const std::string text = support::read_file(conf());
  const auto entry = text.find("host c1 {");
  ASSERT_NE(entry, std::string::npos) << text;
  // Inside the 10.0.0.0/24 group, before the next subnet.
  EXPECT_LT(entry, text.find("subnet 10.1.0.0"));
  EXPECT_NE(text.find("fixed-address 10.0.0.5;", entry), std::string::npos) << text;
  EXPECT_NE(text.find("hardware ethernet 00:11:22:33:44:55;", entry), std::string::npos);
  EXPECT_EQ(reloads(), 1);

  // The same entry again, from a backend that has not reloaded yet: nothing written, no reload.
  const auto stamp = fs::last_write_time(conf());
  auto again = backend();
  again->call("host_updateObject", {client("c1.test.local", "00:11:22:33:44:55", "10.0.0.5")});
  again->backend_exit();
  EXPECT_EQ(fs::last_write_time(conf()), stamp);
  EXPECT_EQ(support::read_file(conf()), text);
  EXPECT_EQ(reloads(), 1);
  EXPECT_TRUE(logged("unchanged, no need to update config file"));
}

TEST_F(DHCPDBackendTest, FiveQuickInsertsMergeIntoOneOrTwoReloads) {
  auto b = backend();
  for (int i = 1; i <= 5; ++i)
    b->call("host_insertObject",
            {client("c" + std::to_string(i) + ".test.local", "00:11:22:33:44:0" + std::to_string(i),
                    "10.0.0." + std::to_string(10 + i))});
  b->backend_exit();
  expectDhcpdAccepts();
  EXPECT_GE(reloads(), 1);
  EXPECT_LE(reloads(), 2);
}

TEST_F(DHCPDBackendTest, RefusedEntriesAreLoggedAndLeaveTheFileAsItWas) {
  auto b = backend();
  const std::string before = support::read_file(conf());
  // A second host with the MAC of "old", then one with its address.
  b->call("host_insertObject", {client("dup.test.local", "00:00:00:00:00:01", "10.0.0.6")});
  b->call("host_insertObject", {client("dup2.test.local", "00:00:00:00:00:02", "10.0.0.77")});
  b->backend_exit();
  EXPECT_EQ(support::read_file(conf()), before);
  EXPECT_TRUE(logged("uses the same hardware ethernet address"));
  EXPECT_TRUE(logged("uses the same fixed address"));
  expectDhcpdAccepts();
}

TEST_F(DHCPDBackendTest, SyntaxTheModelDoesNotKnowIsLoggedNotRaised) {
  support::write_file(conf(), std::string(DT_FIXTURE_CONF) + "}\n");
  auto b = backend();
  b->call("host_insertObject", {client("c1.test.local", "00:11:22:33:44:55", "10.0.0.5")});
  b->backend_exit();
  EXPECT_TRUE(logged("Parse error in line"));
  EXPECT_EQ(support::read_file(conf()), std::string(DT_FIXTURE_CONF) + "}\n");
}

TEST_F(DHCPDBackendTest, FqdnFormatAndTheDepotsAddressAsBootServer) {
  vemocommon::objects::VemoDepotserver depot1{Value("depot1.test.local")};
  depot1.set("ipAddress", Value("10.0.0.9"));
  ctx_.seed(depot1);
  ctx_.seed(vemocommon::objects::VemoDepotserver(Value("depot2.test.local")));
  ctx_.seed(vemocommon::objects::UnicodeConfig(Value("clientconfig.depot.id")));
  ctx_.seed(vemocommon::objects::ConfigState(Value("clientconfig.depot.id"), Value("c1.test.local"),
                                             Value(List{Value("depot1.test.local")})));
  ctx_.seed(vemocommon::objects::ConfigState(Value("clientconfig.depot.id"), Value("c2.test.local"),
                                             Value(List{Value("depot2.test.local")})));
  auto b = backend(Map{{"fixedAddressFormat", Value("FQDN")}});
  b->call("host_insertObject", {client("c1.test.local", "00:11:22:33:44:55", "10.0.0.5")});
  b->call("host_insertObject", {client("c2.test.local", "00:11:22:33:44:56", "10.1.0.5")});
  // No address given: the resolver's.
  b->call("host_insertObject", {client("named.test.local", "00:11:22:33:44:57")});
  b->backend_exit();
  expectDhcpdAccepts();
  const std::string text = support::read_file(conf());
  const auto c1 = text.find("host c1 {");
  const auto c2 = text.find("host c2 {");
  const auto named = text.find("host named {");
  ASSERT_NE(c1, std::string::npos) << text;
  ASSERT_NE(c2, std::string::npos) << text;
  ASSERT_NE(named, std::string::npos) << text;
  EXPECT_NE(text.find("fixed-address c1.test.local;", c1), std::string::npos) << text;
  EXPECT_NE(text.find("next-server 10.0.0.9;", c1), std::string::npos) << text;
  // The subnet is still chosen by the address.
  EXPECT_GT(c2, text.find("subnet 10.1.0.0"));
  // depot2 has no address: the default boot server, not depot1's.
  const std::string c2_entry = text.substr(c2, text.find('}', c2) - c2);
  EXPECT_NE(c2_entry.find("next-server 10.0.0.1;"), std::string::npos) << text;
  EXPECT_EQ(c2_entry.find("10.0.0.9"), std::string::npos) << text;
  EXPECT_NE(text.find("fixed-address named.test.local;", named), std::string::npos);
}

// dhcpd reads ASCII names only: a domain with other letters is written in its IDNA form, and
// one without such a form is refused before the file changes; dhcpd accepts the file throughout.
TEST_F(DHCPDBackendTest, FqdnOfOtherLettersIsWrittenInIdnaFormOrRefused) {
  struct Case {
    std::string id;
    std::string fixed;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"pc-2.ex\u00e4mple.org", "pc-2.xn--exmple-cua.org"},
      {"pc-3.stra\u00dfe.de", "pc-3.xn--strae-oqa.de"},
      {"pc-4.test.local", "pc-4.test.local"},
      // Hebrew and Latin letters in one label break the rule for right-to-left labels.
      {"pc-5.\u05d0a.org", ""},
  };
  auto b = backend(Map{{"fixedAddressFormat", Value("FQDN")}});
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    const std::string before = support::read_file(conf());
    const auto insert = [&] {
      b->call("host_insertObject", {client(c.id, "00:11:22:33:44:5" + std::to_string(n),
                                           "10.0.0." + std::to_string(20 + n))});
    };
    if (c.fixed.empty()) {
      EXPECT_THROW(insert(), vemocommon::BackendBadValueError) << c.id;
      EXPECT_EQ(support::read_file(conf()), before) << c.id;
      continue;
    }
    insert();
    const std::string text = support::read_file(conf());
    const auto entry = text.find("host " + c.id.substr(0, c.id.find('.')) + " {");
    ASSERT_NE(entry, std::string::npos) << text;
    EXPECT_NE(text.find("fixed-address " + c.fixed + ";", entry), std::string::npos) << text;
    expectDhcpdAccepts();
  }
  b->backend_exit();
  expectDhcpdAccepts();
}

TEST_F(DHCPDBackendTest, DeletingRemovesTheEntryAndAnAbsentOneWritesNothing) {
  auto b = backend();
  b->call("host_deleteObjects", {Node::list({client("old.test.local", "00:00:00:00:00:01")})});
  b->backend_exit();
  expectDhcpdAccepts();
  EXPECT_EQ(support::read_file(conf()).find("host old"), std::string::npos);
  EXPECT_EQ(reloads(), 1);
  const std::string text = support::read_file(conf());
  auto again = backend();
  again->call("host_deleteObjects", {Node::list({client("none.test.local", "00:00:00:00:00:09")})});
  again->backend_exit();
  EXPECT_EQ(support::read_file(conf()), text);
  EXPECT_EQ(reloads(), 1);
}

TEST_F(DHCPDBackendTest, HostsWithoutWhatAnEntryNeeds) {
  auto b = backend();
  const std::string before = support::read_file(conf());
  // No hardware address: skipped with the warning.
  b->call("host_insertObject",
          {Node(Value(Map{{"type", Value("VemoClient")}, {"id", Value("c9.test.local")}}))});
  EXPECT_TRUE(logged("hardware address unknown"));
  // No address anywhere: the insert fails, the update only logs.
  EXPECT_THROW(b->call("host_insertObject", {client("nowhere.test.local", "00:11:22:33:44:99")}),
               vemocommon::BackendIOError);
  EXPECT_NO_THROW(
      b->call("host_updateObject", {client("nowhere.test.local", "00:11:22:33:44:99")}));
  // An entry already in the file lends its address.
  b->call("host_updateObject", {client("old.test.local", "00:00:00:00:00:03")});
  b->backend_exit();
  const std::string text = support::read_file(conf());
  EXPECT_NE(text.find("hardware ethernet 00:00:00:00:00:03;"), std::string::npos) << text;
  EXPECT_NE(text.find("fixed-address 10.0.0.77;"), std::string::npos) << text;
  expectDhcpdAccepts();
}

TEST_F(DHCPDBackendTest, AReloadThatPrintsErrorFailsAlthoughItExitsWithZero) {
  vemocommon::utils::set_env("RELOAD_OUTPUT", "an error happened");
  auto b = backend();
  b->call("host_insertObject", {client("c1.test.local", "00:11:22:33:44:55", "10.0.0.5")});
  b->backend_exit();
  vemocommon::utils::unset_env("RELOAD_OUTPUT");
  EXPECT_EQ(reloads(), 1);
  EXPECT_TRUE(logged("Failed to reload dhcpd config: an error happened"));
}

TEST_F(DHCPDBackendTest, ConstructorRefusals) {
  try {
    backend(Map{{"fixedAddressFormat", Value("MAC")}});
    ADD_FAILURE();
  } catch (const vemocommon::BackendBadValueError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Bad value 'MAC' for fixedAddressFormat, possible values are IP and FQDN"),
              std::string::npos);
  }
  // Only loopback addresses: the last one is refused.
  try {
    backend({}, {"127.0.0.1", "127.0.1.1"});
    ADD_FAILURE();
  } catch (const vemocommon::BackendBadValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Refusing to use ip address '127.0.1.1' as default "
                                         "next-server"),
              std::string::npos);
  }
  // This host's name does not resolve: the error keeps the resolver's text and says which name
  // and which backend.
  vemocommon::utils::set_env("VEMO_HOST_ID", "ghost.test.local");
  try {
    backend();
    ADD_FAILURE();
  } catch (const vemocommon::OSError& e) {
    EXPECT_EQ(std::string(e.what()),
              "DHCPD backend: cannot find the address of this host 'ghost.test.local' for the "
              "default next-server: [Errno -2] Name or service not known");
  }
  vemocommon::utils::set_env("VEMO_HOST_ID", DT_SERVER);
  // The first address outside the loopback block wins.
  EXPECT_EQ(backend({}, {"127.0.1.1", "10.0.0.3", "10.0.0.4"})
                ->defaultClientParameters()
                .at("next-server")
                .text(),
            "10.0.0.3");
}

// A depot backend that records what it is asked.
class DTFakeDepot : public VEMO::Backend::Backend {
 public:
  DTFakeDepot(std::vector<std::string>* calls) : calls_(calls) {
    for (const char* method : {"dhcpd_updateHost", "dhcpd_deleteHost"})
      instanceMethods().set(
          vemocommon::objects::MethodDescription::declare(method, {{"host"}}),
          [this, method](VEMO::Backend::Backend&, const vemocommon::objects::BoundCall& c) {
            calls_->push_back(std::string(method) + " " +
                              VEMO::Backend::plain_value(c[0]).as_map().at("id").text());
            return Node();
          });
  }

 private:
  std::vector<std::string>* calls_;
};

TEST_F(DHCPDBackendTest, OnDepotAClientOfAnotherDepotGoesToThatDepot) {
  ctx_.seed(vemocommon::objects::UnicodeConfig(Value("clientconfig.depot.id"), Value(),
                                               Value(List{}), Value(List{Value(DT_SERVER)})));
  ctx_.seed(vemocommon::objects::ConfigState(Value("clientconfig.depot.id"), Value("c2.test.local"),
                                             Value(List{Value("depot2.test.local")})));
  ctx_.seed(vemocommon::objects::VemoDepotserver(Value("depot2.test.local")));
  std::vector<std::string> calls;
  std::vector<std::string> made;
  auto previous = VEMO::Backend::setDepotBackendFactory(
      [&](const std::string& address, const std::string& user, const std::string& password) {
        made.push_back(address + " " + user + " " + password);
        return std::make_unique<DTFakeDepot>(&calls);
      });
  const std::string before = support::read_file(conf());
  auto b = backend(Map{{"dhcpdOnDepot", Value(true)}});
  b->call("host_insertObject", {client("c2.test.local", "00:11:22:33:44:56", "10.0.0.6")});
  b->call("host_insertObject", {client("c3.test.local", "00:11:22:33:44:57", "10.0.0.8")});
  b->call("host_updateObject", {client("c2.test.local", "00:11:22:33:44:56", "10.0.0.6")});
  b->backend_exit();
  VEMO::Backend::setDepotBackendFactory(previous);
  EXPECT_EQ(calls, (std::vector<std::string>{"dhcpd_updateHost c2.test.local",
                                             "dhcpd_updateHost c2.test.local"}));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0],
            "https://depot2.test.local:4447/rpc/backend/dhcpd srv.test.local "
            "0123456789abcdef0123456789abcdef");
  // c3 belongs to this server (the config's default): written here; c2 is not.
  const std::string text = support::read_file(conf());
  EXPECT_NE(text.find("host c3 {"), std::string::npos);
  EXPECT_EQ(text.find("host c2"), std::string::npos);
  EXPECT_TRUE(
      logged("Not responsible for client 'c2.test.local', forwarding request to depot "
             "'depot2.test.local'"));
}

// Without a factory installed, another depot is reached as a remote backend over JSON-RPC with
// the own host key; its own depot is the backend itself. Nothing listens on the port, so the
// remote backend's failure to connect comes back naming the depot.
TEST_F(DHCPDBackendTest, WithoutAFactoryAnotherDepotIsAJSONRPCBackend) {
  // A link goes only to a stored depot: one stored under the loopback address, as no host id
  // could name it.
  vemocommon::objects::VemoDepotserver depot{Value("depot2.test.local")};
  depot.set_raw("id", Value("127.0.0.1"));
  ctx_.seed(depot);
  auto b = backend();
  VEMO::Backend::DepotLinks links(*b, DT_SERVER, "dhcpd");
  EXPECT_EQ(&links.connection(DT_SERVER), b.get());
  const std::string port = std::to_string(support::free_port());
  try {
    links.connection("127.0.0.1", port);
    ADD_FAILURE() << "a depot without a service was connected";
  } catch (const vemocommon::BackendUnableToConnectError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Failed to connect to depot '127.0.0.1': "), std::string::npos) << text;
    EXPECT_NE(text.find(port), std::string::npos) << text;
  }
  b->backend_exit();
}

TEST_F(DHCPDBackendTest, ADepotAssignmentChangeRewritesTheEntry) {
  auto depot = vemocommon::objects::VemoDepotserver(Value("depot1.test.local"));
  depot.set("ipAddress", Value("10.0.0.9"));
  ctx_.seed(depot);
  ctx_.seed(vemocommon::objects::UnicodeConfig(Value("clientconfig.depot.id"), Value(),
                                               Value(List{}), Value(List{Value(DT_SERVER)})));
  auto host = vemocommon::objects::VemoClient(Value("c1.test.local"));
  host.set("hardwareAddress", Value("00:11:22:33:44:55"));
  host.set("ipAddress", Value("10.0.0.5"));
  ctx_.seed(host);
  auto b = backend();
  b->call("host_insertObject", {Node(host)});
  EXPECT_EQ(support::read_file(conf()).find("10.0.0.9"), std::string::npos);
  const vemocommon::objects::ConfigState state(Value("clientconfig.depot.id"),
                                               Value("c1.test.local"),
                                               Value(List{Value("depot1.test.local")}));
  ctx_.seed(state);
  b->call("configState_updateObject", {Node(state)});
  b->backend_exit();
  const std::string text = support::read_file(conf());
  EXPECT_NE(text.find("next-server 10.0.0.9;", text.find("host c1 {")), std::string::npos) << text;
  expectDhcpdAccepts();
}

// The hold of the lock after each reload (4 s) passes at once.
std::shared_ptr<support::ShortSleeps> dt_short_sleeps() {
  return std::make_shared<support::ShortSleeps>(std::chrono::milliseconds(10));
}

// What dhcpd.conf gives a host: its hardware and fixed address, or "-" for no entry.
std::string dt_entry(const std::string& conf, const std::string& name) {
  const auto at = conf.find("host " + name + " {");
  if (at == std::string::npos) return "-";
  const std::string block = conf.substr(at, conf.find('}', at) - at);
  const auto value = [&](const std::string& key) {
    const auto from = block.find(key);
    if (from == std::string::npos) return std::string("?");
    const auto start = from + key.size();
    return block.substr(start, block.find(';', start) - start);
  };
  return value("hardware ethernet ") + " " + value("fixed-address ");
}

vemocommon::objects::VemoClient dt_stored_client(const std::string& id, const std::string& mac,
                                                 const std::string& ip) {
  vemocommon::objects::VemoClient host{Value(id)};
  host.set("hardwareAddress", Value(mac));
  host.set("ipAddress", Value(ip));
  return host;
}

// An update carries the address it changes; the stored record gives the other, also where the
// store has not written the update yet. A depot's update writes no entry.
TEST_F(DHCPDBackendTest, AnUpdateOfOneAddressTakesTheOtherFromTheStoredHost) {
  vemocommon::utils::ScopedClock scoped(dt_short_sleeps());
  const auto c1 = dt_stored_client("c1.test.local", "00:11:22:33:44:55", "10.0.0.5");
  ctx_.seed(c1);
  auto b = backend();
  b->call("host_insertObject", {Node(c1)});
  b->call("host_updateObject", {Node(Value(Map{{"type", Value("VemoClient")},
                                               {"id", Value("c1.test.local")},
                                               {"ipAddress", Value("10.0.0.6")}}))});
  EXPECT_EQ(dt_entry(support::read_file(conf()), "c1"), "00:11:22:33:44:55 10.0.0.6");
  vemocommon::objects::VemoDepotserver depot{Value("depot1.test.local")};
  ctx_.seed(depot);
  b->call("host_updateObject", {Node(Value(Map{{"type", Value("VemoDepotserver")},
                                               {"id", Value("depot1.test.local")},
                                               {"ipAddress", Value("10.0.0.9")},
                                               {"hardwareAddress", Value("00:11:22:33:44:09")}}))});
  EXPECT_EQ(dt_entry(support::read_file(conf()), "depot1"), "-");
  expectDhcpdAccepts();
}

// A call whose store takes its writes back: once the store has undone them, the entries the
// call wrote go back to the hosts the store holds (a changed one's returns, a new one's goes, a
// deleted one's comes back).
TEST_F(DHCPDBackendTest, EntriesOfACallTakenBackReturnToTheStoredHosts) {
  vemocommon::utils::ScopedClock scoped(dt_short_sleeps());
  using VEMO::Backend::CallWrites;
  const auto c1 = dt_stored_client("c1.test.local", "00:11:22:33:44:51", "10.0.0.5");
  const auto c2 = dt_stored_client("c2.test.local", "00:11:22:33:44:52", "10.0.0.6");
  const auto c3 = dt_stored_client("c3.test.local", "00:11:22:33:44:53", "10.0.0.7");
  auto b = backend();
  for (const auto& host : {c1, c3}) {
    ctx_.seed(host);
    b->call("host_insertObject", {Node(host)});
  }
  const auto entries = [&] {
    const std::string text = support::read_file(conf());
    return dt_entry(text, "c1") + ", " + dt_entry(text, "c2") + ", " + dt_entry(text, "c3");
  };
  const std::string before = entries();
  ASSERT_EQ(before, "00:11:22:33:44:51 10.0.0.5, -, 00:11:22:33:44:53 10.0.0.7");
  {
    // The store: it undoes its writes in the reverse order.
    std::vector<std::function<void()>> undo;
    CallWrites writes("host", {});
    writes.join(&ctx_, [&](bool keep) {
      if (!keep)
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    });
    const Node moved(Value(Map{{"type", Value("VemoClient")},
                               {"id", Value("c1.test.local")},
                               {"ipAddress", Value("10.0.0.15")}}));
    ctx_.call("host_updateObject", {moved});
    undo.push_back([&] { ctx_.call("host_updateObject", {Node(c1)}); });
    b->call("host_updateObject", {moved});
    ctx_.call("host_insertObject", {Node(c2)});
    undo.push_back([&] { ctx_.call("host_deleteObjects", {Node(c2)}); });
    b->call("host_insertObject", {Node(c2)});
    ctx_.call("host_deleteObjects", {Node(c3)});
    undo.push_back([&] { ctx_.seed(c3); });
    b->call("host_deleteObjects", {Node(c3)});
    EXPECT_EQ(entries(), "00:11:22:33:44:51 10.0.0.15, 00:11:22:33:44:52 10.0.0.6, -");
  }
  EXPECT_EQ(entries(), before);
  expectDhcpdAccepts();

  // A call that is kept keeps its entries.
  {
    CallWrites writes("host", {});
    ctx_.call("host_insertObject", {Node(c2)});
    b->call("host_insertObject", {Node(c2)});
    writes.commit();
  }
  EXPECT_EQ(dt_entry(support::read_file(conf()), "c2"), "00:11:22:33:44:52 10.0.0.6");
}

// With the service on the depots, the entry a call taken back had sent to another depot is
// deleted there.
TEST_F(DHCPDBackendTest, OnDepotAnEntryOfACallTakenBackGoesFromTheDepotItWasSentTo) {
  vemocommon::utils::ScopedClock scoped(dt_short_sleeps());
  ctx_.seed(vemocommon::objects::UnicodeConfig(Value("clientconfig.depot.id"), Value(),
                                               Value(List{}), Value(List{Value(DT_SERVER)})));
  ctx_.seed(vemocommon::objects::ConfigState(Value("clientconfig.depot.id"), Value("c2.test.local"),
                                             Value(List{Value("depot2.test.local")})));
  ctx_.seed(vemocommon::objects::VemoDepotserver(Value("depot2.test.local")));
  std::vector<std::string> calls;
  auto previous = VEMO::Backend::setDepotBackendFactory(
      [&](const std::string&, const std::string&, const std::string&) {
        return std::make_unique<DTFakeDepot>(&calls);
      });
  auto b = backend(Map{{"dhcpdOnDepot", Value(true)}});
  const auto c2 = dt_stored_client("c2.test.local", "00:11:22:33:44:56", "10.0.0.6");
  {
    VEMO::Backend::CallWrites writes("host", {});
    b->call("host_insertObject", {Node(c2)});
  }
  VEMO::Backend::setDepotBackendFactory(previous);
  EXPECT_EQ(calls, (std::vector<std::string>{"dhcpd_updateHost c2.test.local",
                                             "dhcpd_deleteHost c2.test.local"}));
}

// Entries are named by the first label alone: "old" is the entry of old.test.local and the name
// that old.other.org's entry would have. A call under a partial grant for old.other.org writes
// and removes no entry that another stored host's id names, whatever route reaches it; outside
// such a grant the entry follows the call.
TEST_F(DHCPDBackendTest, UnderAPartialGrantTheEntryOfAnotherHostOfItsNameStays) {
  vemocommon::utils::ScopedClock scoped(dt_short_sleeps());
  const auto owner = dt_stored_client("old.test.local", "00:00:00:00:00:01", "10.0.0.77");
  const auto caller = dt_stored_client("old.other.org", "00:11:22:33:44:02", "10.0.0.12");
  ctx_.seed(owner);
  ctx_.seed(caller);
  const vemocommon::objects::ConfigState depot(
      Value("clientconfig.depot.id"), Value("old.other.org"), Value(List{Value(DT_SERVER)}));
  const std::string own = "00:00:00:00:00:01 10.0.0.77";
  const std::string callers = "00:11:22:33:44:02 10.0.0.12";
  struct Case {
    const char* name;
    std::function<void(DHCPDBackend&)> act;
    std::string without;  // the entry after the call outside a partial grant
  };
  const std::vector<Case> cases = {
      {"host update", [&](DHCPDBackend& b) { b.call("host_updateObject", {Node(caller)}); },
       callers},
      {"host insert", [&](DHCPDBackend& b) { b.call("host_insertObject", {Node(caller)}); },
       callers},
      {"depot assignment",
       [&](DHCPDBackend& b) { b.call("configState_updateObject", {Node(depot)}); }, callers},
      {"host delete",
       [&](DHCPDBackend& b) { b.call("host_deleteObjects", {Node::list({Node(caller)})}); }, "-"},
      {"dhcpd_updateHost", [&](DHCPDBackend& b) { b.call("dhcpd_updateHost", {Node(caller)}); },
       callers},
      {"dhcpd_deleteHost", [&](DHCPDBackend& b) { b.call("dhcpd_deleteHost", {Node(caller)}); },
       "-"},
  };
  const auto warnings = [&] {
    return std::count_if(handler_->lines.begin(), handler_->lines.end(), [](const auto& line) {
      return line.find(
                 "Leaving the dhcpd configuration of 'old' as it is for old.other.org: it "
                 "is also the entry of host 'old.test.local'") != std::string::npos;
    });
  };
  for (const bool partial : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (partial ? ", partial grant" : ", no grant"));
      support::write_file(conf(), DT_FIXTURE_CONF);
      const auto before = warnings();
      auto b = backend();
      {
        const VEMO::Backend::PartialGrantScope scope(partial);
        c.act(*b);
      }
      b->backend_exit();
      EXPECT_EQ(dt_entry(support::read_file(conf()), "old"), partial ? own : c.without);
      EXPECT_EQ(warnings() > before, partial);
    }
  }
  // A name no other stored host gives is the caller's own under the grant as well.
  const auto alone = dt_stored_client("c5.test.local", "00:11:22:33:44:05", "10.0.0.5");
  ctx_.seed(alone);
  auto b = backend();
  {
    const VEMO::Backend::PartialGrantScope scope;
    b->call("host_updateObject", {Node(alone)});
  }
  b->backend_exit();
  EXPECT_EQ(dt_entry(support::read_file(conf()), "c5"), "00:11:22:33:44:05 10.0.0.5");
  expectDhcpdAccepts();
}

// A call under a partial grant wrote the entry of a name no other host had; before its store
// took the call back, another host of that name was stored. Bringing the entry back to the
// caller's stored host would replace the other host's entry: it stays, also where the grant's
// scope ended before the call's writes did.
TEST_F(DHCPDBackendTest, UnderAPartialGrantACallTakenBackBringsBackNoEntryOfAnotherHost) {
  vemocommon::utils::ScopedClock scoped(dt_short_sleeps());
  using VEMO::Backend::CallWrites;
  const auto owner = dt_stored_client("old.test.local", "00:00:00:00:00:01", "10.0.0.77");
  const auto caller = dt_stored_client("old.other.org", "00:11:22:33:44:02", "10.0.0.12");
  const Node moved(Value(Map{{"type", Value("VemoClient")},
                             {"id", Value("old.other.org")},
                             {"ipAddress", Value("10.0.0.13")}}));
  ctx_.seed(caller);
  auto b = backend();
  for (const bool partial : {true, false}) {
    SCOPED_TRACE(partial ? "partial grant" : "no grant");
    support::write_file(conf(), DT_FIXTURE_CONF);
    {
      CallWrites writes("host", {});
      writes.join(&ctx_, [&](bool keep) {
        if (!keep) ctx_.call("host_updateObject", {Node(caller)});
      });
      {
        const VEMO::Backend::PartialGrantScope scope(partial);
        ctx_.call("host_updateObject", {moved});
        b->call("host_updateObject", {moved});
      }
      ASSERT_EQ(dt_entry(support::read_file(conf()), "old"), "00:11:22:33:44:02 10.0.0.13");
      ctx_.seed(owner);
    }
    EXPECT_EQ(dt_entry(support::read_file(conf()), "old"),
              partial ? "00:11:22:33:44:02 10.0.0.13" : "00:11:22:33:44:02 10.0.0.12");
    ctx_.call("host_deleteObjects", {Node(owner)});
  }
  b->backend_exit();
}

}  // namespace
