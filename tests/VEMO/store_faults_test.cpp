// The File and SQLite stores as their users meet them: a writer killed at its first write, a disk
// that fills up, eight writer processes side by side. Every write that was acknowledged reads
// back, every file stays readable, and nothing that was stored is lost.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "VEMO/Backend/File/file_cycle.hpp"
#include "VEMO/Util/File/file.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/file_backend_tree.hpp"
#include "support/files.hpp"
#include "support/first_write.hpp"
#include "support/sqlite_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/objects/hardware.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/strings.hpp"

namespace {

using namespace VEMO::Backend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::json_decode;
namespace fs = std::filesystem;

const std::string FAULTS_SERVER = "srv.test.local";

struct FaultStore {
  const char* module;
  // The store's options for a tree (or database) below `dir`.
  std::function<Map(const fs::path& dir)> options;
};

Map faults_audit() {
  return Map{{"auditHardwareConfigFile", Value(support::hwaudit_fixture() + "/vemohwaudit.conf")},
             {"auditHardwareConfigLocalesDir", Value(support::hwaudit_fixture() + "/locales")}};
}

const FaultStore FAULT_STORES[] = {
    {"File",
     [](const fs::path& dir) {
       Map m = faults_audit();
       m.set("baseDir", Value((dir / "config").string()));
       m.set("hostKeyFile", Value((dir / "pckeys").string()));
       m.set("fileUserName", Value(::getpwuid(::geteuid())->pw_name));
       m.set("fileGroupName", Value(::getgrgid(::getegid())->gr_name));
       return m;
     }},
    {"SQLite",
     [](const fs::path& dir) {
       Map m = faults_audit();
       m.set("database", Value((dir / "vemo.db").string()));
       return m;
     }},
};

std::unique_ptr<ConfigDataBackend> faults_open(const FaultStore& store, const fs::path& dir) {
  BackendArgs args;
  args.options = store.options(dir);
  if (std::string_view(store.module) == "File") return std::make_unique<FileBackend>(args);
  return std::make_unique<SQLiteBackend>(args);
}

Value faults_call(Backend& b, const std::string& method, std::vector<Value> args = {}) {
  CallArgs a;
  for (auto& v : args) a.push_back(Node(v));
  return plain_value(b.call(method, a, {}));
}

Value faults_client(const std::string& id) {
  return Value(Map{{"type", Value("VemoClient")}, {"id", Value(id)}});
}

Value faults_state(const std::string& clientId, const std::string& request) {
  return Value(Map{{"type", Value("ProductOnClient")},
                   {"productId", Value("p1")},
                   {"productType", Value("LocalbootProduct")},
                   {"clientId", Value(clientId)},
                   {"installationStatus", Value("not_installed")},
                   {"actionRequest", Value(request)}});
}

// clientId to actionRequest of every stored product state.
std::map<std::string, std::string> faults_requests(Backend& b) {
  std::map<std::string, std::string> out;
  const Value all = faults_call(b, "productOnClient_getHashes");
  for (const auto& poc : all.as_list())
    out[poc.as_map().at("clientId").text()] = poc.as_map().at("actionRequest").text();
  return out;
}

// A writer stopped by the kernel at its first write to a file (a file-size limit of 0 bytes,
// SIGXFSZ) in the middle of an update: the client and its earlier state read back, and the
// store takes the next update.
TEST(StoreFaults, WriterKilledAtItsFirstWriteLosesNothingStored) {
  vemocommon::utils::ScopedEnv host("VEMO_HOST_ID", FAULTS_SERVER);
  for (const auto& store : FAULT_STORES) {
    SCOPED_TRACE(store.module);
    support::TempDir dir;
    {
      auto b = faults_open(store, dir.path());
      b->backend_createBase();
      faults_call(*b, "host_insertObject", {faults_client("c1.test.local")});
      faults_call(*b, "productOnClient_insertObject", {faults_state("c1.test.local", "setup")});
    }
    std::unique_ptr<ConfigDataBackend> killed;
    EXPECT_EQ(support::signal_at_first_write(
                  [&] {
                    faults_call(*killed, "productOnClient_updateObject",
                                {faults_state("c1.test.local", "uninstall")});
                  },
                  [&] { killed = faults_open(store, dir.path()); }),
              SIGXFSZ);

    auto b = faults_open(store, dir.path());
    const List hosts = faults_call(*b, "host_getHashes").as_list();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].as_map().at("id"), Value("c1.test.local"));
    EXPECT_EQ(faults_requests(*b),
              (std::map<std::string, std::string>{{"c1.test.local", "setup"}}));
    faults_call(*b, "productOnClient_updateObject", {faults_state("c1.test.local", "once")});
    EXPECT_EQ(faults_requests(*b), (std::map<std::string, std::string>{{"c1.test.local", "once"}}));
  }
}

std::vector<Value> faults_answers(const std::string& out) {
  std::vector<Value> lines;
  for (const auto& line : vemocommon::utils::split(out, '\n'))
    if (!line.empty()) lines.push_back(json_decode(line));
  return lines;
}

// Every file below `dir`, by its path relative to `dir`, with its content.
std::map<std::string, std::string> faults_tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      out[fs::relative(e.path(), dir).string()] = support::read_file(e.path());
  return out;
}

// The store on a tmpfs of 1 MiB filled to its last page: each update is refused with the disk's
// error and leaves the store exactly as it was; once there is room again, updates go through and
// every state acknowledged before reads back.
TEST(StoreFaults, FullDiskRefusesUpdatesAndKeepsWhatWasStored) {
  for (const auto& store : FAULT_STORES) {
    SCOPED_TRACE(store.module);
    support::TempDir dir;
    const auto r =
        support::run({"/bin/sh", support::source("tests/peers/full_disk_ns.sh"), support::probe(),
                      store.module, support::hwaudit_fixture(), dir.path().string()},
                     dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& a : faults_answers(support::read_file(dir / "setup.out")))
      EXPECT_TRUE(a.as_map().contains("result")) << a.text();
    const auto refused = faults_answers(support::read_file(dir / "full.out"));
    EXPECT_EQ(refused.size(), 6u);
    for (const auto& a : refused) {
      ASSERT_TRUE(a.as_map().contains("error")) << a.text();
      const std::string message = a.as_map().at("error").as_map().at("message").text();
      EXPECT_TRUE(message.find("No space left on device") != std::string::npos ||
                  message.find("database or disk is full") != std::string::npos)
          << message;
    }
    const auto before = faults_tree(dir / "before");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(faults_tree(dir / "after"), before);
    for (const auto& a : faults_answers(support::read_file(dir / "again.out")))
      EXPECT_TRUE(a.as_map().contains("result")) << a.text();
    std::map<std::string, std::string> descriptions, states;
    const auto hosts = faults_answers(support::read_file(dir / "read-hosts.out"));
    const auto stored = faults_answers(support::read_file(dir / "read-states.out"));
    ASSERT_EQ(hosts.size(), 1u);
    ASSERT_EQ(stored.size(), 1u);
    for (const auto& h : hosts[0].as_map().at("result").as_list())
      descriptions[h.as_map().at("id").text()] = h.as_map().at("description").text();
    for (const auto& s : stored[0].as_map().at("result").as_list())
      states[s.as_map().at("clientId").text()] = s.as_map().at("actionRequest").text();
    EXPECT_EQ(descriptions, (std::map<std::string, std::string>{{"c1.test.local", "first c1"},
                                                                {"c2.test.local", "first c2"},
                                                                {"c3.test.local", "first c3"}}));
    EXPECT_EQ(states, (std::map<std::string, std::string>{{"c1.test.local", "once"},
                                                          {"c2.test.local", "setup"},
                                                          {"c3.test.local", "setup"}}));
    // No temporary file stays beside the store's files.
    const std::string left = support::read_file(dir / "left.ls");
    EXPECT_EQ(left.find(".tmp"), std::string::npos) << left;
  }
}

// Eight writer processes, each storing its own clients, their product states and their
// memberships of one shared group: everything acknowledged reads back. A call refused because a
// lock was not had within its time-out (only that may refuse one) is shown, not counted lost.
TEST(StoreFaults, EightWritersSideBySideLoseNoAcknowledgedWrite) {
  constexpr int kWriters = 8;
  constexpr int kClients = 15;
  vemocommon::utils::ScopedEnv host("VEMO_HOST_ID", FAULTS_SERVER);
  for (const auto& store : FAULT_STORES) {
    SCOPED_TRACE(store.module);
    support::TempDir dir;
    const std::string config = vemocommon::utils::json_encode(Value(store.options(dir.path())));
    const std::vector<std::string> env{"VEMO_HOST_ID=" + FAULTS_SERVER};
    const auto created = support::run({support::probe(), "backend", "call", "--module",
                                       store.module, "--config", config, "backend_createBase"},
                                      dir.path(), "", env);
    ASSERT_EQ(created.status, 0) << created.out << created.err;
    // The group the writers' clients join: a membership never makes its group.
    faults_call(*faults_open(store, dir.path()), "group_insertObject",
                {Value(Map{{"type", Value("HostGroup")}, {"id", Value("shared")}})});

    std::vector<std::unique_ptr<support::Child>> writers;
    for (int w = 0; w < kWriters; ++w) {
      std::string script;
      for (int i = 0; i < kClients; ++i) {
        const std::string id = "c" + std::to_string(w) + "-" + std::to_string(i) + ".test.local";
        const auto line = [&](const std::string& method, const Value& object) {
          script += vemocommon::utils::json_encode(
                        Value(Map{{"method", Value(method)}, {"params", Value(List{object})}})) +
                    "\n";
        };
        line("host_insertObject", faults_client(id));
        line("productOnClient_insertObject", faults_state(id, "setup"));
        line("objectToGroup_insertObject", Value(Map{{"type", Value("ObjectToGroup")},
                                                     {"groupType", Value("HostGroup")},
                                                     {"groupId", Value("shared")},
                                                     {"objectId", Value(id)}}));
      }
      const auto in = dir / ("in" + std::to_string(w));
      support::write_file(in, script);
      writers.push_back(std::make_unique<support::Child>(
          std::vector<std::string>{support::probe(), "backend", "script", "--module", store.module,
                                   "--config", config},
          support::Streams{.in = in,
                           .out = dir / ("out" + std::to_string(w)),
                           .err = dir / ("err" + std::to_string(w)),
                           .env = env}));
    }
    // The calls whose answer came back, by method and client; a refused call is shown and
    // counts as nothing stored, not as a loss.
    std::set<std::pair<std::string, std::string>> acknowledged;
    std::string refusals;
    const char* const kMethods[] = {"host_insertObject", "productOnClient_insertObject",
                                    "objectToGroup_insertObject"};
    for (int w = 0; w < kWriters; ++w) {
      const auto out = dir / ("out" + std::to_string(w));
      ASSERT_EQ(writers[w]->wait(), 0) << support::read_file(dir / ("err" + std::to_string(w)));
      const auto lines = faults_answers(support::read_file(out));
      ASSERT_EQ(lines.size(), 3u * kClients);
      int through = 0;
      for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string id =
            "c" + std::to_string(w) + "-" + std::to_string(n / 3) + ".test.local";
        if (lines[n].as_map().contains("result")) {
          acknowledged.emplace(kMethods[n % 3], id);
          ++through;
          continue;
        }
        // Only a lock not had within its time-out (a loaded machine) may refuse a call.
        const std::string text = lines[n].text();
        refusals += id + " " + kMethods[n % 3] + ": " + text + "\n";
        EXPECT_TRUE(text.find("Failed to lock file '") != std::string::npos ||
                    text.find("database is locked") != std::string::npos)
            << text;
      }
      // A lock that is never let go would refuse every call.
      EXPECT_GT(through, 0) << "writer " << w;
    }
    std::cout << refusals;

    auto b = faults_open(store, dir.path());
    std::set<std::string> hosts, members;
    const Value storedHosts = faults_call(*b, "host_getHashes");
    const Value storedMembers = faults_call(*b, "objectToGroup_getHashes");
    for (const auto& h : storedHosts.as_list()) hosts.insert(h.as_map().at("id").text());
    for (const auto& m : storedMembers.as_list()) members.insert(m.as_map().at("objectId").text());
    const auto states = faults_requests(*b);
    std::size_t lost = 0;
    for (const auto& [method, id] : acknowledged) {
      const bool kept = method == kMethods[0]   ? hosts.contains(id)
                        : method == kMethods[1] ? states.contains(id)
                                                : members.contains(id);
      if (!kept) ++lost;
      EXPECT_TRUE(kept) << method << " " << id;
    }
    EXPECT_EQ(lost, 0u) << "acknowledged changes lost; refusals:\n" << refusals;
    // Nothing stands that was refused or never asked for.
    for (const auto& id : hosts) EXPECT_TRUE(acknowledged.contains({kMethods[0], id})) << id;
  }
}

Value faults_product(const std::string& id) {
  return Value(Map{{"type", Value("LocalbootProduct")},
                   {"id", Value(id)},
                   {"productVersion", Value("1.0")},
                   {"packageVersion", Value("1")},
                   {"name", Value("P")}});
}

// Every listing of the file store's families answers.
void faults_listings_answer(Backend& b) {
  for (const char* method : {"host_getObjects", "product_getObjects", "productProperty_getObjects",
                             "productDependency_getObjects", "auditHardwareOnHost_getObjects",
                             "productOnClient_getObjects"})
    EXPECT_NO_THROW(faults_call(b, method)) << method;
}

// Every file below `dir` with its size.
std::map<std::string, std::uintmax_t> faults_sizes(const fs::path& dir) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = e.file_size();
  return out;
}

// The process-wide hardware classes of the fixture's configuration, for as long as it lives.
struct FaultsHardwareClasses {
  explicit FaultsHardwareClasses(Backend& b) {
    const Value config = faults_call(b, "auditHardware_getConfig");
    vemocommon::objects::setHardwareConfig(vemocommon::objects::AuditHardware::info(), config);
    vemocommon::objects::setHardwareConfig(vemocommon::objects::AuditHardwareOnHost::info(),
                                           config);
  }
  ~FaultsHardwareClasses() {
    vemocommon::objects::setHardwareConfig(vemocommon::objects::AuditHardware::info(),
                                           Value(List{}));
    vemocommon::objects::setHardwareConfig(vemocommon::objects::AuditHardwareOnHost::info(),
                                           Value(List{}));
  }
};

// A writer stopped while it writes the file that an insert makes (a product's control file, a
// client's file, a client's hardware file): the size limit lies between that file's size and
// the size of every other file the insert writes, as a dry run shows. Nothing appears under the
// file's name, every listing goes on, and the same insert afterwards stores the object.
TEST(StoreFaults, InsertKilledWhileMakingAFileLeavesNoEmptyFile) {
  vemocommon::utils::ScopedEnv host("VEMO_HOST_ID", FAULTS_SERVER);
  struct Case {
    const char* name;
    std::string method;
    Value object;
    std::string file;  // below the base directory
    std::string listing;
    std::size_t listed;  // after the insert went through
  };
  const Value hardware(Map{{"type", Value("AuditHardwareOnHost")},
                           {"hostId", Value("c1.test.local")},
                           {"hardwareClass", Value("COMPUTER_SYSTEM")},
                           {"name", Value("pc")},
                           {"vendor", Value("acme")},
                           {"serialNumber", Value(std::string(50, 's'))},
                           {"systemType", Value(std::string(100, 't'))},
                           {"state", Value(1)}});
  const std::vector<Case> cases = {
      {"new product", "product_insertObject", faults_product("p2"), "products/p2_1.0-1.localboot",
       "product_getObjects", 2},
      {"new client", "host_insertObject",
       Value(Map{{"type", Value("VemoClient")},
                 {"id", Value("c2.test.local")},
                 {"description", Value(std::string(1000, 'd'))}}),
       "clients/c2.test.local.ini", "host_getObjects", 2},
      {"new client's hardware", "auditHardwareOnHost_insertObject", hardware,
       "audit/c1.test.local.hw", "auditHardwareOnHost_getObjects", 1},
  };
  const auto seeded = [](const fs::path& dir) {
    auto b = faults_open(FAULT_STORES[0], dir);
    b->backend_createBase();
    faults_call(*b, "host_insertObject", {faults_client("c1.test.local")});
    faults_call(*b, "product_insertObject", {faults_product("p1")});
    return b;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rlim_t limit = 0;
    {
      support::TempDir dry;
      auto b = seeded(dry.path());
      FaultsHardwareClasses classes(*b);
      const auto before = faults_sizes(dry.path());
      faults_call(*b, c.method, {c.object});
      std::uintmax_t others = 0;
      for (const auto& [name, size] : faults_sizes(dry.path()))
        if (name != "config/" + c.file && (!before.contains(name) || before.at(name) != size))
          others = std::max(others, size);
      const std::uintmax_t own = fs::file_size(dry.path() / "config" / c.file);
      ASSERT_GT(own, others);
      limit = static_cast<rlim_t>((own + others) / 2);
    }
    support::TempDir dir;
    const auto base = dir.path() / "config";
    std::unique_ptr<ConfigDataBackend> killed = seeded(dir.path());
    FaultsHardwareClasses classes(*killed);
    EXPECT_EQ(support::signal_past(
                  limit, [&] { faults_call(*killed, c.method, {c.object}); }, [] {}),
              SIGXFSZ);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(base / c.file)) << fs::file_size(base / c.file, ec) << " bytes";

    auto b = faults_open(FAULT_STORES[0], dir.path());
    faults_listings_answer(*b);
    faults_call(*b, c.method, {c.object});
    EXPECT_GT(fs::file_size(base / c.file), 0u);
    EXPECT_EQ(faults_call(*b, c.listing).as_list().size(), c.listed);
    // What the killed writer left beside the file went with the next write.
    for (const auto& e : fs::recursive_directory_iterator(base))
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
}

// A store with an empty and a broken product control file among good ones: every listing of
// products, properties and dependencies lists the good ones and warns, naming each bad file.
TEST(StoreFaults, ListingsPassOverEmptyOrBrokenProductFiles) {
  vemocommon::utils::ScopedEnv host("VEMO_HOST_ID", FAULTS_SERVER);
  support::TempDir dir;
  auto b = faults_open(FAULT_STORES[0], dir.path());
  b->backend_createBase();
  for (const char* id : {"p1", "p2"}) {
    faults_call(*b, "product_insertObject", {faults_product(id)});
    faults_call(*b, "productProperty_insertObject",
                {Value(Map{{"type", Value("UnicodeProductProperty")},
                           {"productId", Value(id)},
                           {"productVersion", Value("1.0")},
                           {"packageVersion", Value("1")},
                           {"propertyId", Value("k")},
                           {"possibleValues", Value(List{Value("a")})},
                           {"defaultValues", Value(List{Value("a")})}})});
    faults_call(*b, "productDependency_insertObject",
                {Value(Map{{"type", Value("ProductDependency")},
                           {"productId", Value(id)},
                           {"productVersion", Value("1.0")},
                           {"packageVersion", Value("1")},
                           {"productAction", Value("setup")},
                           {"requiredProductId", Value("other")},
                           {"requiredAction", Value("setup")}})});
  }
  const auto products = dir.path() / "config" / "products";
  const std::string empty = (products / "p3_1.0-1.localboot").string();
  const std::string broken = (products / "p4_1.0-1.netboot").string();
  support::write_file(empty, "");
  support::write_file(broken, "[Package]\nversion: 1\n");

  for (const char* listing :
       {"product_getObjects", "productProperty_getObjects", "productDependency_getObjects"}) {
    SCOPED_TRACE(listing);
    support::IsolatedLogger log("vemo.general", vemocommon::logging::WARNING);
    const List found = faults_call(*b, listing).as_list();
    std::set<std::string> ids;
    for (const auto& o : found)
      ids.insert(o.as_map()
                     .at(std::string_view(listing) == "product_getObjects" ? "id" : "productId")
                     .text());
    EXPECT_EQ(ids, (std::set<std::string>{"p1", "p2"}));
    EXPECT_TRUE(log.capture->logged("Ignoring invalid product file '" + empty + "'"))
        << ::testing::PrintToString(log.capture->lines);
    EXPECT_TRUE(log.capture->logged("Ignoring invalid product file '" + broken + "'"))
        << ::testing::PrintToString(log.capture->lines);
  }
}

// The entries of `dir` whose names begin with a point: temporaries, as nothing else of the
// store's is named so.
std::vector<std::string> faults_hidden(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string()[0] == '.') out.push_back(e.path().filename().string());
  return out;
}

Value faults_hardware(const std::string& hostId, const std::string& name) {
  return Value(Map{{"type", Value("AuditHardwareOnHost")},
                   {"hostId", Value(hostId)},
                   {"hardwareClass", Value("COMPUTER_SYSTEM")},
                   {"name", Value(name)},
                   {"vendor", Value("acme")},
                   {"state", Value(1)}});
}

// How a call in a child process ended: "made", or the text of its error.
std::string faults_outcome(const std::function<void()>& call) {
  try {
    call();
    return "made";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Every make of a new client or product ends within the lock time-out while another process
// holds, and stands still with, a lock that the store uses or used to use: a planted
// `flock -x` on a folder or on the host key file, or a maker stopped in the middle of its
// write. A make that needs nothing that is held goes through (nothing locks a folder); one
// that does ends with the lock error naming the file. The guard reports a make that waits
// without bound.
TEST(StoreFaults, EveryLockWaitEndsWithinTheTimeOut) {
  vemocommon::utils::ScopedEnv host("VEMO_HOST_ID", FAULTS_SERVER);
  struct Case {
    const char* name;
    // The child that holds the lock, below the store's folder `dir`.
    std::function<pid_t(const fs::path& dir)> hold;
    std::string make;    // "client" or "product"
    bool keys_missing;   // no host key file yet
    const char* locked;  // the file the lock error names (below `dir`), or null: made
  };
  const auto flock_on = [](const char* rel) {
    return [rel](const fs::path& dir) {
      return support::stop_after([&] {
        const int fd = ::open((dir / rel).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("no lock");
      });
    };
  };
  const auto stopped_maker = [](const std::string& method, Value object) {
    return [method, object](const fs::path& dir) {
      std::unique_ptr<ConfigDataBackend> b;
      return support::stop_at_first_write([&] { faults_call(*b, method, {object}); },
                                          [&] { b = faults_open(FAULT_STORES[0], dir); });
    };
  };
  const std::vector<Case> cases = {
      {"flock on the clients folder", flock_on("config/clients"), "client", false, nullptr},
      {"flock on the products folder", flock_on("config/products"), "product", false, nullptr},
      {"flock on the host key file's folder, no key file yet", flock_on("."), "client", true,
       nullptr},
      {"flock on the host key file", flock_on("pckeys"), "client", false, "pckeys"},
      {"client maker stopped in its write, new client",
       stopped_maker("host_insertObject", faults_client("c8.test.local")), "client", false,
       "pckeys"},
      {"client maker stopped in its write, new product",
       stopped_maker("host_insertObject", faults_client("c8.test.local")), "product", false,
       nullptr},
      {"product maker stopped in its write, new product",
       stopped_maker("product_insertObject", faults_product("p8")), "product", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    {
      auto b = faults_open(FAULT_STORES[0], dir.path());
      b->backend_createBase();
      faults_call(*b, "host_insertObject", {faults_client("c1.test.local")});
      faults_call(*b, "product_insertObject", {faults_product("p1")});
    }
    if (c.keys_missing) fs::remove(dir / "pckeys");
    support::StoppedChild holder(c.hold(dir.path()));
    ASSERT_GT(holder.pid(), 0);
    const auto outcome = dir / "outcome";
    const int ended = support::bounded_child(
        [&] {
          auto b = faults_open(FAULT_STORES[0], dir.path());
          const std::string text = faults_outcome([&] {
            if (c.make == "client")
              faults_call(*b, "host_insertObject", {faults_client("c2.test.local")});
            else
              faults_call(*b, "product_insertObject", {faults_product("p2")});
          });
          support::write_file(outcome, text);
          return 0;
        },
        15);
    EXPECT_EQ(ended, 0) << (ended == 100 + SIGALRM ? "the make waited without bound" : "");
    if (ended != 0) continue;
    const std::string text = support::read_file(outcome);
    if (c.locked) {
      const std::string lock_error =
          "Failed to lock file '" + (dir / c.locked).string() + "' after 2000 millis";
      EXPECT_NE(text.find(lock_error), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, "made");
    }
  }
}

// A client id of 250 characters, whose file's name is 254 bytes: the client, its product state
// and its hardware are stored, changed and read back, and no temporary stays beside them.
TEST(StoreFaults, LongClientIdIsStoredAndReadBack) {
  vemocommon::utils::ScopedEnv host("VEMO_HOST_ID", FAULTS_SERVER);
  const std::string id = std::string(61, 'a') + "." + std::string(61, 'b') + "." +
                         std::string(61, 'c') + "." + std::string(60, 'd') + ".org";
  ASSERT_EQ(id.size(), 250u);
  support::TempDir dir;
  auto b = faults_open(FAULT_STORES[0], dir.path());
  b->backend_createBase();
  FaultsHardwareClasses classes(*b);
  Map client = faults_client(id).as_map();
  client.set("description", Value("first"));
  faults_call(*b, "host_insertObject", {Value(client)});
  client.set("description", Value("second"));
  faults_call(*b, "host_updateObject", {Value(client)});
  faults_call(*b, "productOnClient_insertObject", {faults_state(id, "setup")});
  faults_call(*b, "productOnClient_updateObject", {faults_state(id, "once")});
  faults_call(*b, "auditHardwareOnHost_insertObject", {faults_hardware(id, "pc")});
  faults_call(*b, "auditHardwareOnHost_updateObject", {faults_hardware(id, "pc")});

  auto again = faults_open(FAULT_STORES[0], dir.path());
  const List hosts = faults_call(*again, "host_getHashes").as_list();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].as_map().at("id"), Value(id));
  EXPECT_EQ(hosts[0].as_map().at("description"), Value("second"));
  EXPECT_EQ(faults_requests(*again), (std::map<std::string, std::string>{{id, "once"}}));
  EXPECT_EQ(faults_call(*again, "auditHardwareOnHost_getHashes").as_list().size(), 1u);
  for (const char* folder : {"clients", "audit"})
    EXPECT_EQ(faults_hidden(dir / "config" / folder), std::vector<std::string>{}) << folder;
}

// Makers killed (SIGKILL) in the middle of writing the file that their insert makes, several
// times over: nothing appears under the file's name, no temporary stays behind or piles up, and
// the inserts go through afterwards.
TEST(StoreFaults, KilledMakersLeaveNoFileAndNoTemporaries) {
  vemocommon::utils::ScopedEnv host("VEMO_HOST_ID", FAULTS_SERVER);
  support::TempDir dir;
  const auto base = dir.path() / "config";
  auto b = faults_open(FAULT_STORES[0], dir.path());
  b->backend_createBase();
  FaultsHardwareClasses classes(*b);
  struct Make {
    std::string method;
    Value object;
    fs::path file;
  };
  const std::vector<Make> makes = {
      {"product_insertObject", faults_product("p2"), base / "products" / "p2_1.0-1.localboot"},
      {"product_insertObject", faults_product("p3"), base / "products" / "p3_1.0-1.localboot"},
      {"auditHardwareOnHost_insertObject", faults_hardware("c2.test.local", "pc"),
       base / "audit" / "c2.test.local.hw"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& m : makes) {
      SCOPED_TRACE(m.file.string() + " round " + std::to_string(round));
      std::unique_ptr<ConfigDataBackend> killed;
      support::StoppedChild maker(
          support::stop_at_first_write([&] { faults_call(*killed, m.method, {m.object}); },
                                       [&] { killed = faults_open(FAULT_STORES[0], dir.path()); }));
      ASSERT_GT(maker.pid(), 0);
      maker.kill();
      EXPECT_FALSE(fs::exists(fs::symlink_status(m.file)));
      EXPECT_EQ(faults_hidden(m.file.parent_path()), std::vector<std::string>{});
    }
  }
  for (const auto& m : makes) faults_call(*b, m.method, {m.object});
  EXPECT_EQ(faults_call(*b, "product_getObjects").as_list().size(), 2u);
  EXPECT_EQ(faults_call(*b, "auditHardwareOnHost_getObjects").as_list().size(), 1u);
  for (const char* folder : {"products", "audit"})
    EXPECT_EQ(faults_hidden(base / folder), std::vector<std::string>{}) << folder;
}

// Processes that make the same new files at the same moment, round after round (a client each,
// into a host key file that is missing, and hardware each, into the new hardware file of one
// host): every change of every process is in the files.
TEST(StoreFaults, ProcessesMakingTheSameNewFileLoseNoChange) {
  constexpr int kMakers = 3;
  constexpr int kRounds = 12;
  vemocommon::utils::ScopedEnv host("VEMO_HOST_ID", FAULTS_SERVER);
  support::TempDir dir;
  auto b = faults_open(FAULT_STORES[0], dir.path());
  b->backend_createBase();
  FaultsHardwareClasses classes(*b);
  const auto keys = dir / "pckeys";
  const auto client_of = [](int round, int maker) {
    return "c" + std::to_string(round) + "-" + std::to_string(maker) + ".test.local";
  };
  // Each maker says on a pipe of its own that it is ready for a round, and waits for the go on
  // another; one that fails says nothing more, and the end of its pipe ends the test.
  std::vector<int> ready(kMakers, -1), go(kMakers, -1);
  std::vector<pid_t> makers;
  struct Reaper {
    std::vector<pid_t>& pids;
    ~Reaper() {
      for (const pid_t pid : pids)
        if (pid > 0) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
    }
  } reaper{makers};
  for (int w = 0; w < kMakers; ++w) {
    int up[2], down[2];
    ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(down, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      for (int v = 0; v < w; ++v) {
        ::close(ready[v]);
        ::close(go[v]);
      }
      ::close(up[0]);
      ::close(down[1]);
      try {
        auto own = faults_open(FAULT_STORES[0], dir.path());
        for (int r = 0; r < kRounds; ++r) {
          char byte = 0;
          if (::write(up[1], "r", 1) != 1 || ::read(down[0], &byte, 1) != 1) ::_exit(4);
          faults_call(*own, "host_insertObject", {faults_client(client_of(r, w))});
          faults_call(
              *own, "auditHardwareOnHost_insertObject",
              {faults_hardware("h" + std::to_string(r) + ".test.local", "pc" + std::to_string(w))});
        }
      } catch (const std::exception& e) {
        support::write_file(dir / ("error" + std::to_string(w)), e.what());
        ::_exit(1);
      }
      ::_exit(::write(up[1], "r", 1) == 1 ? 0 : 4);
    }
    ASSERT_GT(child, 0);
    makers.push_back(child);
    ::close(up[1]);
    ::close(down[0]);
    ready[w] = up[0];
    go[w] = down[1];
  }
  const auto all_ready = [&] {
    for (int w = 0; w < kMakers; ++w) {
      char byte = 0;
      if (::read(ready[w], &byte, 1) != 1) return false;
    }
    return true;
  };
  std::multiset<std::string> lost;
  for (int r = 0; r <= kRounds; ++r) {
    if (!all_ready()) {
      ADD_FAILURE() << "a maker failed in round " << r - 1;
      break;
    }
    if (r > 0) {
      const std::string text = support::read_file(keys);
      for (int w = 0; w < kMakers; ++w)
        if (text.find(client_of(r - 1, w) + ":") == std::string::npos)
          lost.insert(client_of(r - 1, w));
    }
    if (r == kRounds) break;
    fs::remove(keys);
    for (int w = 0; w < kMakers; ++w) ASSERT_EQ(::write(go[w], "g", 1), 1);
  }
  for (int w = 0; w < kMakers; ++w) {
    ::close(ready[w]);
    ::close(go[w]);
    int status = 0;
    ASSERT_EQ(::waitpid(makers[w], &status, 0), makers[w]);
    makers[w] = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << " " << support::read_file(dir / ("error" + std::to_string(w)));
  }
  EXPECT_EQ(lost, std::multiset<std::string>{}) << "keys lost from the host key file";
  std::map<std::string, std::set<std::string>> names;
  const Value hardware = faults_call(*b, "auditHardwareOnHost_getHashes");
  for (const auto& h : hardware.as_list())
    names[h.as_map().at("hostId").text()].insert(h.as_map().at("name").text());
  for (int r = 0; r < kRounds; ++r) {
    std::set<std::string> all;
    for (int w = 0; w < kMakers; ++w) all.insert("pc" + std::to_string(w));
    EXPECT_EQ(names["h" + std::to_string(r) + ".test.local"], all) << "round " << r;
  }
}

// Where the filesystem can neither make unnamed files nor rename without replacing (forced in
// the child), a product insert killed (SIGKILL) after any step of making the product's file, and
// then a write killed at its first write: the product is listed whole or not at all and, once
// listed, never vanishes; the next write stores it and leaves its file with one name and nothing
// beside it.
TEST(StoreFaults, ProductMakerKilledAtEveryStepOfTheLinkingWay) {
  vemocommon::utils::ScopedEnv host("VEMO_HOST_ID", FAULTS_SERVER);
  struct Step {
    const char* name;
    bool placed;  // whether the product's file has its name once the maker is killed
  };
  const Step steps[] = {{"opened", false}, {"synced", false},  {"moded", false},
                        {"linked", true},  {"unlinked", true}, {"placed", true}};
  const auto listed = [](const fs::path& dir) {
    auto b = faults_open(FAULT_STORES[0], dir);
    std::map<std::string, std::string> names;
    const Value all = faults_call(*b, "product_getHashes");
    for (const auto& p : all.as_list())
      names[p.as_map().at("id").text()] = p.as_map().at("name").text();
    return names;
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    support::TempDir dir;
    faults_open(FAULT_STORES[0], dir.path())->backend_createBase();
    const auto products = dir.path() / "config" / "products";
    const int ended = support::bounded_child([&] {
      vemocommon::utils::set_new_file_steps_for_tests([&](std::string_view done) {
        if (done == step.name) ::raise(SIGKILL);
      });
      auto b = faults_open(FAULT_STORES[0], dir.path());
      faults_call(*b, "product_insertObject", {faults_product("p1")});
      return 0;
    });
    ASSERT_EQ(ended, 100 + SIGKILL);
    // The writers after it go the same way, as they would on the same filesystem.
    vemocommon::utils::set_new_file_steps_for_tests([](std::string_view) {});
    struct Unset {
      ~Unset() { vemocommon::utils::set_new_file_steps_for_tests({}); }
    } unset;
    using Names = std::map<std::string, std::string>;
    EXPECT_EQ(listed(dir.path()), step.placed ? Names({{"p1", "P"}}) : Names());

    Map changed = faults_product("p1").as_map();
    changed.set("name", Value("Q"));
    const Value renamed(changed);
    const std::string method = step.placed ? "product_updateObject" : "product_insertObject";
    std::unique_ptr<ConfigDataBackend> killed;
    EXPECT_EQ(
        support::signal_at_first_write([&] { faults_call(*killed, method, {renamed}); },
                                       [&] { killed = faults_open(FAULT_STORES[0], dir.path()); }),
        SIGXFSZ);
    EXPECT_EQ(listed(dir.path()), step.placed ? Names({{"p1", "P"}}) : Names());

    faults_call(*faults_open(FAULT_STORES[0], dir.path()), method, {renamed});
    EXPECT_EQ(listed(dir.path()), (Names{{"p1", "Q"}}));
    EXPECT_EQ(fs::hard_link_count(products / "p1_1.0-1.localboot"), 1u);
    EXPECT_EQ(faults_hidden(products), std::vector<std::string>{});
  }
}

// Counts the pauses between tries of a polled wait (a lock that was busy, tried again later) in
// the threads that watch themselves, and pauses for real.
thread_local bool faults_watched = false;
struct FaultsPauseCounter : vemocommon::utils::Clock {
  void sleep_for(std::chrono::nanoseconds d) const override {
    if (faults_watched) ++pauses;
    Clock::sleep_for(d);
  }
  mutable std::atomic<int> pauses{0};
};

// Threads of one process that reach one file by different spellings of its path ("d/./f", a
// linked folder, "d/../d/f"), whether the file is there or still missing, take the same turn:
// while one holds it, another waits for the turn and, when that does not come within its
// time-out, ends with the lock error, without ever polling the file's lock (which only another
// process can keep from it).
TEST(StoreFaults, EverySpellingOfAFileWaitsForTheSameTurn) {
  support::TempDir dir;
  fs::create_directory(dir / "d");
  fs::create_directory_symlink(dir / "d", dir / "linked");
  const auto path = dir / "d" / "f";
  for (const bool exists : {true, false}) {
    for (const std::string other : {"d/./f", "linked/f", "d/../d/f"}) {
      SCOPED_TRACE(other + (exists ? "" : ", missing"));
      if (exists) {
        support::write_file(path, "0\n");
      } else {
        fs::remove(path);
      }
      const auto counter = std::make_shared<FaultsPauseCounter>();
      vemocommon::utils::ScopedClock clock(counter);
      FileCycle held(path.string(), 10000);
      std::string error = "no error";
      std::thread([&] {
        faults_watched = true;
        try {
          FileCycle second((dir / other).string(), 200);
        } catch (const vemocommon::OSError& e) {
          error = e.what();
        }
      }).join();
      EXPECT_EQ(error, "Failed to lock file '" + (dir / other).string() + "' after 200 millis");
      EXPECT_EQ(counter->pauses.load(), 0);
    }
  }
}

// Threads changing one file in read-change-write cycles through three spellings of its path:
// every change is in the file, none is refused, and no thread ever polls the file's lock.
TEST(StoreFaults, ThreadsChangingOneFileThroughEverySpellingLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kChanges = 30;
  support::TempDir dir;
  fs::create_directory(dir / "d");
  fs::create_directory_symlink(dir / "d", dir / "linked");
  support::write_file(dir / "d" / "f", "0\n");
  const std::string spellings[] = {(dir / "d" / "f").string(), (dir / "d" / "." / "f").string(),
                                   (dir / "linked" / "f").string()};
  const auto counter = std::make_shared<FaultsPauseCounter>();
  vemocommon::utils::ScopedClock clock(counter);
  std::mutex guard;
  std::vector<std::string> refusals;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      faults_watched = true;
      const std::string& path = spellings[t % 3];
      for (int n = 0; n < kChanges; ++n) {
        try {
          FileCycle::run(
              path,
              [&] {
                VEMO::Util::File::TextFile file(path, 60000);
                const auto& lines = file.readlines();
                const int count = std::stoi(lines.at(0));
                file.open("w");
                file.writelines({std::to_string(count + 1)});
                file.close();
              },
              60000);
        } catch (const std::exception& e) {
          const std::lock_guard lock(guard);
          refusals.push_back(e.what());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refusals, std::vector<std::string>{});
  EXPECT_EQ(support::read_file(dir / "d" / "f"), std::to_string(kThreads * kChanges) + "\n");
  EXPECT_EQ(counter->pauses.load(), 0);
}

}  // namespace
