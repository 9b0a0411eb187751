// The File and SQLite stores as their users meet them: a writer killed at its first write, a disk
// that fills up, eight writer processes side by side. Every write that was acknowledged reads
// back, every file stays readable, and nothing that was stored is lost.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/file_backend_tree.hpp"
#include "support/files.hpp"
#include "support/first_write.hpp"
#include "support/sqlite_backend.hpp"
#include "support/temp_dir.hpp"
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
// memberships of one shared group: every call is acknowledged (no "database is locked", no lock
// given up on), and everything acknowledged reads back.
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
    int refused = 0;
    for (int w = 0; w < kWriters; ++w) {
      const auto out = dir / ("out" + std::to_string(w));
      ASSERT_EQ(writers[w]->wait(), 0) << support::read_file(dir / ("err" + std::to_string(w)));
      const auto lines = faults_answers(support::read_file(out));
      ASSERT_EQ(lines.size(), 3u * kClients);
      for (const auto& a : lines)
        if (!a.as_map().contains("result")) {
          ++refused;
          ADD_FAILURE() << a.text();
        }
    }
    EXPECT_EQ(refused, 0);

    auto b = faults_open(store, dir.path());
    std::set<std::string> hosts, members;
    const Value storedHosts = faults_call(*b, "host_getHashes");
    const Value storedMembers = faults_call(*b, "objectToGroup_getHashes");
    for (const auto& h : storedHosts.as_list()) hosts.insert(h.as_map().at("id").text());
    for (const auto& m : storedMembers.as_list()) members.insert(m.as_map().at("objectId").text());
    const auto states = faults_requests(*b);
    for (int w = 0; w < kWriters; ++w)
      for (int i = 0; i < kClients; ++i) {
        const std::string id = "c" + std::to_string(w) + "-" + std::to_string(i) + ".test.local";
        EXPECT_TRUE(hosts.contains(id)) << id;
        EXPECT_TRUE(members.contains(id)) << id;
        EXPECT_TRUE(states.contains(id)) << id;
      }
    EXPECT_EQ(hosts.size(), static_cast<std::size_t>(kWriters * kClients));
    // Each writer goes on after a refused call: a product state or membership whose client's
    // insert was refused would stay without its client.
    for (const auto& [clientId, request] : states)
      EXPECT_TRUE(hosts.contains(clientId)) << clientId;
    for (const auto& member : members) EXPECT_TRUE(hosts.contains(member)) << member;
  }
}

}  // namespace
