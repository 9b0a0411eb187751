// The replicator between the real storage engines: the directions of one table over one small
// fixture tree, compared class by class with the read side; the narrowing by hosts and depots,
// the parents-first order of groups, writes the target refuses, the progress subjects and the
// integrity option that must come back whatever ends the run.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "VEMO/Backend/Base/config_data.hpp"
#include "VEMO/Backend/Base/extended.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Backend/Replicator/replicator.hpp"
#include "replicator_directions.hpp"
#include "support/capture.hpp"
#include "support/error_of.hpp"
#include "support/file_backend_tree.hpp"
#include "support/sqlite_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/hardware.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace replicator_test {

using namespace VEMO::Backend;
using namespace replicator_fixture;
using vemocommon::utils::json_encode;

// A layer over a store that refuses the calls the predicate picks, as a target with a
// constraint of its own (or a server gone away) does.
class RefusingLayer : public ExtendedBackend {
 public:
  using Refuse = std::function<bool(std::string_view method, const BoundCall& call)>;
  RefusingLayer(Backend* store, Refuse refuse)
      : ExtendedBackend(store), refuse_(std::move(refuse)) {}
  Node _executeMethod(std::string_view name, const BoundCall& call) override {
    if (refuse_(name, call))
      throw vemocommon::BackendReferentialIntegrityError("refused " + std::string(name));
    return ExtendedBackend::_executeMethod(name, call);
  }

 private:
  Refuse refuse_;
};

struct Direction {
  std::string read, write;
  bool rename;
};
void PrintTo(const Direction& d, std::ostream* os) {
  *os << d.read << " -> " << d.write << (d.rename ? " renamed" : "");
}

class Replication : public ::testing::TestWithParam<Direction> {
 protected:
  vemocommon::utils::ScopedEnv host_{"VEMO_HOST_ID", SERVER};
  support::TempDir dir{"replicate"};
};

TEST_P(Replication, EveryClassArrivesAsTheReadSideHoldsIt) {
  const Direction& d = GetParam();
  auto from = makeStore(d.read, dir, "from");
  auto to = makeStore(d.write, dir, "to");
  HardwareClasses hw(static_cast<ConfigDataBackend&>(*from));
  // The file backend keeps no licence management data.
  replicateAndCompare(*from, *to, d.rename, d.read != "File" && d.write != "File");
}

INSTANTIATE_TEST_SUITE_P(
    Directions, Replication,
    ::testing::Values(Direction{"File", "SQLite", false}, Direction{"SQLite", "File", false},
                      Direction{"File", "SQLite", true}, Direction{"SQLite", "SQLite", true}),
    [](const auto& info) {
      return info.param.read + "To" + info.param.write + (info.param.rename ? "Renamed" : "");
    });

class ReplicatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    from = makeStore("SQLite", dir, "from");
    to = makeStore("SQLite", dir, "to");
    hw = std::make_unique<HardwareClasses>(static_cast<ConfigDataBackend&>(*from));
  }
  std::vector<std::string> idents(Backend& store, const std::string& prefix, Map filter = {}) {
    std::vector<std::string> out;
    for (const auto& o : store.getObjectsOf(prefix, {}, filter))
      out.push_back(o->getIdent("unicode").text());
    std::sort(out.begin(), out.end());
    return out;
  }
  bool integrityChecks(Backend& b) {
    return b.backend_getOptions().at("additionalReferentialIntegrityChecks").truthy();
  }
  support::TempDir dir{"replicator"};
  std::unique_ptr<Backend> from, to;
  std::unique_ptr<HardwareClasses> hw;
};

TEST_F(ReplicatorTest, ClassCountsAndOrder) {
  struct Case {
    bool audit, licenses;
    int64_t count;
  };
  for (const Case& c :
       {Case{true, true, 21}, Case{false, true, 17}, Case{true, false, 15}, Case{false, false, 11}})
    EXPECT_EQ(BackendReplicator::_getNumberOfObjectClassesToProcess(c.audit, c.licenses), c.count)
        << c.audit << c.licenses;
  // Every type of the storage contract, each once.
  std::vector<std::string> order = BackendReplicator::OBJECT_CLASSES(), types;
  for (const auto& t : objectTypes()) types.push_back(t.class_name);
  std::sort(order.begin(), order.end());
  std::sort(types.begin(), types.end());
  EXPECT_EQ(order, types);
}

// Counts the events of a progress subject and keeps the last message.
struct Events : VEMO::Util::Message::ProgressObserver {
  void progressChanged(VEMO::Util::Message::Subject&, int64_t state, double, double, int64_t,
                       int64_t) override {
    ++progress;
    last = state;
  }
  void messageChanged(VEMO::Util::Message::Subject&, const std::string& m) override {
    messages.push_back(m);
  }
  int progress = 0;
  int64_t last = -1;
  std::vector<std::string> messages;
};

TEST_F(ReplicatorTest, ProgressWithoutAuditAndWithAnUnchangedServerId) {
  fill(*from);
  // The new id is the old one: nothing is renamed and the rename's step still counts.
  BackendReplicator replicator(*from, *to, Value(SERVER));
  Events overall, current;
  replicator.getOverallProgressSubject().attachObserver(overall);
  replicator.getCurrentProgressSubject().attachObserver(current);
  replicator.replicate({.audit = false});
  auto& subject = replicator.getOverallProgressSubject();
  EXPECT_EQ(subject.getId(), "overall_replication");
  EXPECT_EQ(subject.getTitle(), "Replicating");
  EXPECT_EQ(replicator.getCurrentProgressSubject().getId(), "current_replication");
  // 17 classes, the clean-up and the rename.
  EXPECT_EQ(subject.getEnd(), 19);
  EXPECT_EQ(subject.getState(), 19);
  EXPECT_EQ(overall.last, 19);
  EXPECT_GE(overall.progress, 19);
  EXPECT_EQ(overall.messages.front(), "Replicating Host");
  EXPECT_EQ(std::count(overall.messages.begin(), overall.messages.end(), "Replicating Product"), 1);
  EXPECT_EQ(
      std::count(overall.messages.begin(), overall.messages.end(), "Replicating AuditSoftware"), 0);
  // Each object written is one step of the current subject.
  EXPECT_GT(current.progress, 40);
  EXPECT_EQ(idents(*to, "host"), idents(*from, "host"));
  EXPECT_TRUE(idents(*to, "auditSoftware").empty());
  EXPECT_FALSE(idents(*to, "licensePool").empty());
}

TEST_F(ReplicatorTest, RefusedWritesAreCountedPerClassAndTheRunGoesOn) {
  fill(*from);
  to->backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", Value(false)}}));
  RefusingLayer target(to.get(), [](std::string_view method, const BoundCall& call) {
    if (method == "productOnDepot_insertObject")
      return force_object(call[0], "ProductOnDepot")->get("productId").text() == "onlyb";
    if (method == "host_insertObject")
      return force_object(call[0], "Host")->get("id").text() == CLIENT_3;
    return false;
  });
  support::IsolatedLogger log("vemo.general", vemocommon::logging::ERROR);
  BackendReplicator replicator(*from, target);
  const ReplicationResult result = replicator.replicate();
  EXPECT_EQ(result.failures, (std::map<std::string, int64_t>{{"Host", 1}, {"ProductOnDepot", 1}}));
  EXPECT_EQ(replicator.result().failed(), 2);
  EXPECT_EQ(replicator.getOverallProgressSubject().getMessage(),
            "Failed to replicate 2 objects (Host: 1, ProductOnDepot: 1)");
  // The rest arrived, the states of the refused client too (the target checks nothing).
  EXPECT_EQ(idents(*to, "productOnDepot").size(), idents(*from, "productOnDepot").size() - 1);
  EXPECT_EQ(idents(*to, "productOnClient"), idents(*from, "productOnClient"));
  EXPECT_EQ(idents(*to, "auditSoftwareToLicensePool").size(), 1u);
  int failed = 0;
  for (const auto& line : log.capture->lines)
    failed += line.find("Failed to replicate object") != std::string::npos;
  EXPECT_EQ(failed, 2);
  // The option found is what the run leaves.
  EXPECT_FALSE(integrityChecks(*to));
}

TEST_F(ReplicatorTest, TheIntegrityOptionComesBackWhenTheRunFails) {
  fill(*from);
  RefusingLayer target(to.get(), [](std::string_view method, const BoundCall&) {
    return method == "backend_createBase";
  });
  bool seenOff = false;
  // The option is off while the run writes: watch it from the deleteBase before the failure.
  RefusingLayer watching(&target, [&](std::string_view method, const BoundCall&) {
    if (method == "backend_deleteBase") seenOff = !integrityChecks(*to);
    return false;
  });
  BackendReplicator watched(*from, watching);
  EXPECT_NE(support::error_of<vemocommon::BackendReferentialIntegrityError>([&] {
              watched.replicate();
            }).find("refused backend_createBase"),
            std::string::npos);
  EXPECT_TRUE(seenOff);
  EXPECT_TRUE(integrityChecks(*to));
}

TEST_F(ReplicatorTest, GroupsGoParentsFirstAndOrphansStayBehind) {
  from->backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", Value(false)}}));
  const auto group = [&](const char* id, const char* parent) {
    insert(*from, "group",
           obj({{"type", Value("HostGroup")},
                {"id", Value(id)},
                {"parentGroupId", parent ? Value(parent) : Value()}}));
  };
  // Children stored before their parents; a missing parent; a cycle.
  group("c", "b");
  group("b", "a");
  group("a", nullptr);
  group("orphan", "missing");
  group("below-orphan", "orphan");
  group("cyc1", "cyc2");
  group("cyc2", "cyc1");
  support::IsolatedLogger log("vemo.general", vemocommon::logging::ERROR);
  BackendReplicator(*from, *to).replicate();
  EXPECT_EQ(idents(*to, "group"), (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> failed;
  for (const auto& r : log.capture->records)
    if (r.get_message().starts_with("Failed to add group: ")) failed.push_back(r.get_message());
  EXPECT_EQ(failed.size(), 4u);
}

TEST_F(ReplicatorTest, DepotIdsNarrowProductsAndHosts) {
  fill(*from);
  BackendReplicator(*from, *to).replicate({.depotIds = Value(DEPOT_A)});
  // onlyb is on depot B alone.
  EXPECT_EQ(idents(*to, "product"), (std::vector<std::string>{"firefox;120.0;2", "win10;1.0;7"}));
  EXPECT_EQ(idents(*to, "host"),
            (std::vector<std::string>{CLIENT_1, CLIENT_2, CLIENT_3, DEPOT_A, SERVER}));
  EXPECT_EQ(idents(*to, "productOnDepot"),
            (std::vector<std::string>{"firefox;LocalbootProduct;120.0;2;depota.test.local",
                                      "win10;NetbootProduct;1.0;7;depota.test.local"}));
}

TEST_F(ReplicatorTest, ClientIdsKeepEveryServerAndTheStatesOfTheGivenHosts) {
  fill(*from);
  BackendReplicator(*from, *to).replicate({.clientIds = Value(List{Value(CLIENT_1)})});
  EXPECT_EQ(idents(*to, "host"), (std::vector<std::string>{CLIENT_1, DEPOT_A, DEPOT_B, SERVER}));
  for (const auto& state : to->getObjectsOf("configState"))
    EXPECT_EQ(state->get("objectId"), Value(CLIENT_1));
  EXPECT_EQ(idents(*to, "configState").size(), 1u);
  EXPECT_EQ(idents(*to, "productPropertyState"),
            (std::vector<std::string>{"firefox;language;c1.test.local"}));
  EXPECT_EQ(idents(*to, "productOnClient"),
            (std::vector<std::string>{"firefox;LocalbootProduct;c1.test.local"}));
}

TEST_F(ReplicatorTest, WithoutCleanupFirstTheTargetKeepsWhatItHeld) {
  insert(*to, "host", obj({{"type", Value("VemoClient")}, {"id", Value("kept.test.local")}}));
  fill(*from);
  BackendReplicator replicator(*from, *to, Value(), Value(), false);
  replicator.replicate({.audit = false, .licenses = false});
  EXPECT_EQ(replicator.getOverallProgressSubject().getEnd(), 11);
  const auto hosts = idents(*to, "host");
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "kept.test.local"), hosts.end());
  // With it (the default) the target is emptied first.
  BackendReplicator(*from, *to).replicate();
  EXPECT_EQ(idents(*to, "host"), idents(*from, "host"));
}

// A write side that offers the rename itself: it records the call and moves the server's host
// record to the new id as a plain depot, which the replicator must turn back into the config
// server.
class OwnRename : public ExtendedConfigDataBackend {
 public:
  explicit OwnRename(Backend* store) : ExtendedConfigDataBackend(store) {
    instanceMethods().set(
        MethodDescription::declare("host_renameVemoDepotserver", {{"oldId"}, {"newId"}}),
        [this](Backend&, const BoundCall& call) {
          const std::string oldId = plain_value(call[0]).text(),
                            newId = plain_value(call[1]).text();
          calls.push_back(oldId + " -> " + newId);
          auto host = _backend->getObjectsOf("host", {}, Map{{"id", Value(oldId)}}).at(0);
          Map hash = host->toHash();
          hash.set("id", Value(newId));
          hash.set("type", Value("VemoDepotserver"));
          _backend->call("host_deleteObjects", {Node(host)});
          _backend->call("host_insertObject", {Node(Value(hash))});
          return Node();
        });
  }
  std::vector<std::string> calls;
};

TEST_F(ReplicatorTest, TheWriteSidesOwnRenameRunsAndTheNewIdBecomesTheConfigServer) {
  fill(*from);
  OwnRename target(to.get());
  BackendReplicator replicator(*from, target, Value(NEW_SERVER));
  replicator.replicate();
  EXPECT_EQ(target.calls, (std::vector<std::string>{std::string(SERVER) + " -> " + NEW_SERVER}));
  EXPECT_EQ(replicator.oldServerId(), SERVER);
  EXPECT_EQ(idents(*to, "host", Map{{"type", Value("VemoConfigserver")}}),
            (std::vector<std::string>{NEW_SERVER}));
  EXPECT_EQ(idents(*to, "host", Map{{"type", Value("VemoDepotserver")}}),
            (std::vector<std::string>{DEPOT_A, DEPOT_B, NEW_SERVER}));
  EXPECT_EQ(replicator.getOverallProgressSubject().getState(), 23);
}

}  // namespace replicator_test
