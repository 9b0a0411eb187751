// Attacks on what the access-control layer and the stores promise about a call's writes: the
// addresses a client sets on hosts under a partial grant (every spelling of one address, lists
// that set one address twice, two clients racing for one), a device that an update under a grant
// of attributes must never bring back, a list whose later record needs an earlier one, and the
// thread's database session after a failed call.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "acl_fixture.hpp"
#include "support/api_stores.hpp"
#include "support/error_of.hpp"
#include "support/file_backend_tree.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/json.hpp"

namespace attack3_test {

using namespace acl_fixture;
using support::obj;
using support::texts;

const char* const kMe = "c1.example.org";
const char* const kMac = "00:11:22:33:44:01";
const char* const kIp = "10.0.0.11";
const char* const kOther = "c2.example.org";
const char* const kOtherMac = "00:11:22:33:44:02";
const char* const kOtherIp = "10.0.0.12";
const char* const kSix = "c6.example.org";
const char* const kSixIp = "fd00::12";
const char* const kDepot = "depot.example.org";

Node val(Value v) { return Node(std::move(v)); }
Node text(const char* t) { return Node(Value(t)); }

Value client(const char* id, const char* mac, const char* ip) {
  Map m{{"type", Value("VemoClient")}, {"id", Value(id)}, {"vemoHostKey", Value(kAclClientKey)}};
  if (mac) m.set("hardwareAddress", Value(mac));
  if (ip) m.set("ipAddress", Value(ip));
  return Value(std::move(m));
}

// Two clients with addresses, one with an IPv6 address, and a depot.
void seedHosts(GuardedStack& s) {
  s.insert("host", Value(Map{{"type", Value("VemoDepotserver")},
                             {"id", Value(kDepot)},
                             {"vemoHostKey", Value(kAclDepotKey)}}));
  s.insert("host", client(kMe, kMac, kIp));
  s.insert("host", client(kOther, kOtherMac, kOtherIp));
  s.insert("host", client(kSix, "00:11:22:33:44:06", kSixIp));
}

// The stored address of a host as the store's own forms give it, or "" where it has none.
std::string storedAddress(GuardedStack& s, const char* id, const char* attribute) {
  const Node stored = s.store->call("host_getObjects", {}, {{"id", text(id)}});
  if (node_list(stored).size() != 1) return "<" + std::to_string(node_list(stored).size()) + ">";
  const Value v = plain_value(node_list(stored).front()).as_map().at(attribute);
  if (!v.is_text() || v.as_text().empty()) return "";
  return std::string_view(attribute) == "hardwareAddress"
             ? vemocommon::types::forceHardwareAddress(v)
             : vemocommon::types::forceIPAddress(v);
}

class Attack3Stores : public ::testing::TestWithParam<support::Store> {};

INSTANTIATE_TEST_SUITE_P(Stores, Attack3Stores,
                         ::testing::ValuesIn(support::apiStores(support::hwauditOptions())),
                         [](const auto& info) { return info.param.name; });

List selfOnly() { return List{acl_rule(".*", {acl_entry("self")})}; }

// A client writes its own host under `self` with another host's address spelled as the object
// model still takes it: capitals, dashes, no separators, leading zeros, an IPv6 address in
// another of its forms, an IPv4 address as a mapped IPv6 one, a trailing blank. Each spelling
// names the address another host holds, so each is refused or at least stores no address that
// another host holds.
TEST_P(Attack3Stores, NoSpellingOfAnothersAddressReachesTheCallersHost) {
  struct Spelling {
    const char* attribute;
    const char* given;
    const char* holder;  // the host that holds the address
  };
  const std::vector<Spelling> spellings = {
      {"hardwareAddress", "00:11:22:33:44:02", kOther},
      {"hardwareAddress", "00-11-22-33-44-02", kOther},
      {"hardwareAddress", "001122334402", kOther},
      {"hardwareAddress", "00:11:22:33:44:02 ", kOther},
      {"hardwareAddress", " 00:11:22:33:44:02", kOther},
      {"hardwareAddress", "00-11-22-33-44-06", kSix},
      {"ipAddress", "10.0.0.12", kOther},
      {"ipAddress", "010.000.000.012", kOther},
      {"ipAddress", "::ffff:10.0.0.12", kOther},
      {"ipAddress", "::FFFF:a00:c", kOther},
      {"ipAddress", "10.0.0.12 ", kOther},
      {"ipAddress", "FD00:0:0:0:0:0:0:12", kSix},
      {"ipAddress", "fd00:0000::0012", kSix},
  };
  using Write = std::function<std::pair<std::string, CallKwargs>(const Spelling&)>;
  const auto own = [](const Spelling& sp, bool typed) {
    Map m{{"id", Value(kMe)}, {sp.attribute, Value(sp.given)}};
    if (typed) m.set("type", Value("VemoClient"));
    return Value(std::move(m));
  };
  const std::vector<std::pair<std::string, Write>> writes = {
      {"host_updateObject",
       [&](const Spelling& sp) {
         return std::pair{std::string("host_updateObject"),
                          CallKwargs{{"host", val(own(sp, true))}}};
       }},
      {"host_updateObjects",
       [&](const Spelling& sp) {
         return std::pair{std::string("host_updateObjects"),
                          CallKwargs{{"hosts", val(Value(List{own(sp, false)}))}}};
       }},
      {"host_insertObject",
       [&](const Spelling& sp) {
         return std::pair{std::string("host_insertObject"),
                          CallKwargs{{"host", val(own(sp, true))}}};
       }},
      {"host_createObjects",
       [&](const Spelling& sp) {
         return std::pair{std::string("host_createObjects"),
                          CallKwargs{{"hosts", val(Value(List{own(sp, true)}))}}};
       }},
      {"host_createVemoClient",
       [&](const Spelling& sp) {
         return std::pair{std::string("host_createVemoClient"),
                          CallKwargs{{"id", text(kMe)}, {sp.attribute, text(sp.given)}}};
       }},
  };
  for (const auto& sp : spellings)
    for (const auto& [how, write] : writes) {
      SCOPED_TRACE(how + " with " + sp.attribute + " '" + sp.given + "'");
      GuardedStack s(GetParam(), selfOnly());
      seedHosts(s);
      s.acl->authenticate(kMe, kAclClientKey);
      const std::string theirs = storedAddress(s, sp.holder, sp.attribute);
      const auto [method, kwargs] = write(sp);
      const std::string error =
          support::error_of<vemocommon::Error>([&] { s.acl->call(method, {}, kwargs); });
      EXPECT_NE(storedAddress(s, kMe, sp.attribute), theirs) << "the call answered: " << error;
      EXPECT_EQ(storedAddress(s, sp.holder, sp.attribute), theirs);
    }
}

// Under a grant of the hardware address, a client may set that attribute on hosts it does not
// own. One list that gives one fresh address to two hosts leaves two hosts with one address,
// though no host held it before the call: the second record sets an address that another host
// holds by then. Sound: refused, nothing stored.
TEST_P(Attack3Stores, OneListGivesNoAddressToTwoHosts) {
  const List rules{
      acl_rule("^host_", {acl_entry("vemo_client", {}, {Value("hardwareAddress"), Value("id")})}),
      acl_rule(".*", {acl_entry("self")})};
  for (const char* attribute : {"hardwareAddress", "ipAddress"}) {
    SCOPED_TRACE(attribute);
    List grantRules = rules;
    if (std::string_view(attribute) == "ipAddress")
      grantRules = List{
          acl_rule("^host_", {acl_entry("vemo_client", {}, {Value("ipAddress"), Value("id")})}),
          acl_rule(".*", {acl_entry("self")})};
    GuardedStack s(GetParam(), grantRules);
    seedHosts(s);
    s.acl->authenticate(kMe, kAclClientKey);
    const char* fresh =
        std::string_view(attribute) == "ipAddress" ? "10.0.0.99" : "00:11:22:33:44:99";
    const List both{Value(Map{{"id", Value(kMe)}, {attribute, Value(fresh)}}),
                    Value(Map{{"id", Value(kOther)}, {attribute, Value(fresh)}})};
    const std::string error = support::error_of<vemocommon::Error>([&] {
      s.acl->call("host_updateObjects", {}, {{"hosts", val(Value(both))}});
    });
    const bool mine = storedAddress(s, kMe, attribute) == fresh;
    const bool theirs = storedAddress(s, kOther, attribute) == fresh;
    EXPECT_FALSE(mine && theirs) << "both hosts hold " << fresh << "; the call answered: " << error;
  }
}

// Two clients, each under `self`, set their own host's address to one that no host holds, at
// the same time: each check of the other hosts' addresses passes before either writes. Sound:
// at most one of them holds the address afterwards. Counted over rounds, not timed.
TEST_P(Attack3Stores, TwoClientsRacingForOneAddressDoNotBothGetIt) {
  const int rounds = GetParam().name == "MySQL" ? 60 : 150;
  for (const char* attribute : {"hardwareAddress", "ipAddress"}) {
    SCOPED_TRACE(attribute);
    GuardedStack s(GetParam(), selfOnly());
    seedHosts(s);
    auto other = s.guard(selfOnly());
    s.acl->authenticate(kMe, kAclClientKey);
    other->authenticate(kOther, kAclClientKey);
    int both = 0;
    for (int round = 0; round < rounds; ++round) {
      char fresh[32];
      if (std::string_view(attribute) == "ipAddress")
        std::snprintf(fresh, sizeof fresh, "10.1.%d.%d", round / 200, round % 200 + 1);
      else
        std::snprintf(fresh, sizeof fresh, "00:22:33:44:%02x:%02x", round / 200, round % 200);
      std::barrier start(2);
      const auto take = [&](BackendAccessControl* layer, const char* id) {
        return [&start, layer, id, attribute, &fresh] {
          start.arrive_and_wait();
          try {
            layer->call("host_updateObject", {},
                        {{"host", val(Value(Map{{"type", Value("VemoClient")},
                                                {"id", Value(id)},
                                                {attribute, Value(fresh)}}))}});
          } catch (const std::exception&) {
          }
        };
      };
      std::thread a(take(s.acl.get(), kMe));
      std::thread b(take(other.get(), kOther));
      a.join();
      b.join();
      if (storedAddress(s, kMe, attribute) == fresh && storedAddress(s, kOther, attribute) == fresh)
        ++both;
    }
    EXPECT_EQ(both, 0) << "rounds of " << rounds << " that left both hosts with one address";
  }
}

// The reviewer's race: a depot deletes a client's device by its ident while the client, under a
// grant of the device's state, updates it, through the layer; the device never comes back.
TEST_P(Attack3Stores, ADeviceDeletedDuringTheClientsUpdateUnderTheLayerStaysDeleted) {
  const List rules{
      acl_rule("^auditHardwareOnHost_",
               {acl_entry("vemo_depotserver"), acl_entry("vemo_client", {}, {Value("state")})}),
      acl_rule(".*", {acl_entry("self")})};
  GuardedStack s(GetParam(), rules);
  seedHosts(s);
  auto depot = s.guard(rules);
  s.acl->authenticate(kMe, kAclClientKey);
  depot->authenticate(kDepot, kAclDepotKey);
  // Stored as seen; the client's update sets its state to 0.
  const auto device = [](bool seen) {
    Value v = support::computer_sighting(kMe, seen);
    if (!seen) v.as_map_mut().set("state", Value(int64_t{0}));
    return v;
  };
  // The file store takes a tenth of a second a round.
  const int rounds = GetParam().name == "File" ? 250 : 1000;
  int back = 0;
  std::string errors;
  for (int round = 0; round < rounds; ++round) {
    s.insert("auditHardwareOnHost", device(true));
    std::barrier start(2);
    std::string deleteError, updateError;
    std::thread del([&] {
      start.arrive_and_wait();
      deleteError = support::error_of<std::exception>([&] {
        Map ident = device(false).as_map();
        ident.erase("state");
        depot->call("auditHardwareOnHost_deleteObjects", {},
                    {{"auditHardwareOnHosts", val(Value(List{Value(ident)}))}});
      });
    });
    std::thread upd([&] {
      start.arrive_and_wait();
      updateError = support::error_of<std::exception>([&] {
        s.acl->call("auditHardwareOnHost_updateObjects", {},
                    {{"auditHardwareOnHosts", val(Value(List{device(false)}))}});
      });
    });
    del.join();
    upd.join();
    if (deleteError != "<no error>" && errors.size() < 1000)
      errors += "delete: " + deleteError + "\n";
    // Where the delete went first the client updates a device that is gone: refused, as an
    // update of another's record is, which is sound.
    if (updateError != "<no error>" &&
        updateError.find("Access to method 'auditHardwareOnHost_updateObjects' denied") ==
            std::string::npos &&
        errors.size() < 1000)
      errors += "update: " + updateError + "\n";
    const auto left = s.store->getObjectsOf("auditHardwareOnHost", {}, Map{{"hostId", Value(kMe)}});
    if (!left.empty()) {
      ++back;
      s.store->call("auditHardwareOnHost_deleteObjects", {Node(Value(List{device(true)}))});
    }
  }
  EXPECT_EQ(back, 0) << "rounds of " << rounds << " that left the device stored";
  EXPECT_EQ(errors, "");
}

// A list may name in a later record what an earlier record of it makes: a host group whose
// parent the same list makes first, a config made and then changed. Checking every record
// before the first write must not judge a later record without the earlier ones.
TEST_P(Attack3Stores, AListsLaterRecordMayNeedAnEarlierOne) {
  GuardedStack s(GetParam(), List{acl_rule(".*", {acl_entry("all")})});
  struct Case {
    const char* method;
    const char* prefix;
    List objects;
    Map filter;
    const char* attribute;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"group_createObjects", "group",
       List{obj({{"type", Value("HostGroup")}, {"id", Value("parent")}}),
            obj({{"type", Value("HostGroup")},
                 {"id", Value("child")},
                 {"parentGroupId", Value("parent")}})},
       Map{{"id", Value("child")}}, "parentGroupId", Value("parent")},
      {"config_createObjects", "config",
       List{obj({{"type", Value("UnicodeConfig")},
                 {"id", Value("twice")},
                 {"description", Value("first")},
                 {"possibleValues", texts({"a", "b"})},
                 {"defaultValues", texts({"a"})}}),
            obj({{"type", Value("UnicodeConfig")},
                 {"id", Value("twice")},
                 {"description", Value("second")},
                 {"possibleValues", texts({"a", "b"})},
                 {"defaultValues", texts({"b"})}})},
       Map{{"id", Value("twice")}}, "description", Value("second")},
      {"host_createObjects", "host",
       List{obj({{"type", Value("VemoClient")}, {"id", Value("n.example.org")}}),
            obj({{"type", Value("VemoClient")},
                 {"id", Value("n.example.org")},
                 {"description", Value("second")}})},
       Map{{"id", Value("n.example.org")}}, "description", Value("second")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(
        support::error_of<std::exception>([&] { s.api->call(c.method, {Node(Value(c.objects))}); }),
        "<no error>");
    const auto found = s.store->getObjectsOf(c.prefix, {}, c.filter);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->get(c.attribute), c.expected);
  }
}

// A call that the store refuses at a later record leaves the thread's session as the next call
// needs it: the next list on the same thread is kept whole and seen from another thread at
// once, and a write from another thread is not held up by the first thread's session.
TEST_P(Attack3Stores, AFailedCallLeavesTheThreadReadyForTheNext) {
  if (GetParam().name == "Memory") GTEST_SKIP() << "no session to leave behind";
  GuardedStack s(GetParam(), List{acl_rule(".*", {acl_entry("all")})});
  s.insert("config", obj({{"type", Value("UnicodeConfig")},
                          {"id", Value("conf")},
                          {"possibleValues", texts({"a", "b"})},
                          {"defaultValues", texts({"a"})}}));
  s.insert("host", client(kMe, nullptr, nullptr));
  const auto state = [](const char* config) {
    return obj({{"configId", Value(config)}, {"objectId", Value(kMe)}, {"values", texts({"b"})}});
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string failed = support::error_of<std::exception>([&] {
      s.api->call("configState_createObjects", {Node(Value(List{state("conf"), state("nosuch")}))});
    });
    EXPECT_NE(failed, "<no error>");
    const std::string id = "made" + std::to_string(i) + ".example.org";
    EXPECT_EQ(support::error_of<std::exception>([&] {
                s.api->call("host_createObjects",
                            {Node(Value(List{client(id.c_str(), nullptr, nullptr)}))});
              }),
              "<no error>");
    std::size_t seen = 0;
    std::string otherError;
    std::thread other([&] {
      seen = s.store->getObjectsOf("host", {}, Map{{"id", Value(id)}}).size();
      otherError = support::error_of<std::exception>([&] {
        s.api->call("host_createObjects",
                    {Node(Value(List{client(("o" + id).c_str(), nullptr, nullptr)}))});
      });
    });
    other.join();
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(otherError, "<no error>");
    EXPECT_TRUE(s.store->getObjectsOf("configState", {}, Map{{"configId", Value("conf")}}).empty());
  }
}

// A record's class as the values cannot tell it: a UnicodeConfig whose values read as booleans or
// that has none, a UnicodeProductProperty of boolean texts. Each reads back in the class it was
// stored as, after it is made and after an update without a type changes its description.
TEST_P(Attack3Stores, ARecordsClassIsNotTakenFromItsValues) {
  // The file store keeps a config's and a property's class in nothing but their values, which
  // is how its files are read (README, behaviour on purpose).
  if (GetParam().name == "File") GTEST_SKIP() << "the file store's class follows the values";
  GuardedStack s(GetParam(), List{acl_rule(".*", {acl_entry("all")})});
  s.insert("product", obj({{"type", Value("LocalbootProduct")},
                           {"id", Value("p")},
                           {"productVersion", Value("1")},
                           {"packageVersion", Value("1")}}));
  struct Case {
    const char* prefix;
    Value record;
    Map ident;
  };
  const Map property{
      {"productId", Value("p")}, {"productVersion", Value("1")}, {"packageVersion", Value("1")}};
  const auto prop = [&](const char* id, Value possible, Value defaults) {
    Map m = property;
    m.set("type", Value("UnicodeProductProperty"));
    m.set("propertyId", Value(id));
    m.set("possibleValues", possible);
    m.set("defaultValues", defaults);
    m.set("editable", Value(false));
    return Value(std::move(m));
  };
  const auto withId = [&](const char* id) {
    Map m = property;
    m.set("propertyId", Value(id));
    return m;
  };
  const std::vector<Case> cases = {
      {"config",
       obj({{"type", Value("UnicodeConfig")},
            {"id", Value("u.bool")},
            {"possibleValues", texts({"false", "true"})},
            {"defaultValues", texts({"false"})},
            {"editable", Value(false)}}),
       Map{{"id", Value("u.bool")}}},
      {"config",
       obj({{"type", Value("UnicodeConfig")},
            {"id", Value("u.none")},
            {"possibleValues", Value(List{})},
            {"defaultValues", Value(List{})}}),
       Map{{"id", Value("u.none")}}},
      {"productProperty", prop("pbool", texts({"false", "true"}), texts({"true"})),
       withId("pbool")},
      {"productProperty", prop("pnone", Value(List{}), Value(List{})), withId("pnone")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.as_map().find("id") ? c.record.as_map().at("id").text()
                                              : c.record.as_map().at("propertyId").text());
    const std::string stored = c.record.as_map().at("type").text();
    const std::string error = support::error_of<std::exception>([&] {
      s.api->call(std::string(c.prefix) + "_createObjects", {Node(Value(List{c.record}))});
    });
    ASSERT_EQ(error, "<no error>");
    auto found = s.store->getObjectsOf(c.prefix, {}, c.ident);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->getType(), stored) << "as made";
    Map update = c.ident;
    update.set("description", Value("changed"));
    EXPECT_EQ(support::error_of<std::exception>([&] {
                s.api->call(std::string(c.prefix) + "_updateObjects",
                            {Node(Value(List{Value(update)}))});
              }),
              "<no error>");
    found = s.store->getObjectsOf(c.prefix, {}, c.ident);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->getType(), stored) << "after an update without a type";
    EXPECT_EQ(vemocommon::utils::json_encode(found[0]->get("possibleValues")),
              vemocommon::utils::json_encode(c.record.as_map().at("possibleValues")));
  }
}

// Writers in other processes on one file tree: one deletes and makes a product property again
// and again, two others write lists that make a config and change a shared one. This process
// reads meanwhile. Each read gives the property as it was made or leaves it out; afterwards
// every config that any list made is stored in its class, and the shared one keeps its class.
TEST(Attack3File, WritersInOtherProcessesLoseNothingAndReadsSeeWholeRecords) {
#ifdef VEMO_TEST_MYSQL_STORE
  GTEST_SKIP() << "no store of the table: the main test program runs it";
#endif
  ::setenv("VEMO_HOST_ID", "srv.test.local", 1);
  support::TempDir dir("attack3_fork");
  auto store = support::fileBackendTree(dir.path(), support::hwauditOptions());
  ExtendedConfigDataBackend api(store.get());
  store->call("product_insertObject", {Node(obj({{"type", Value("LocalbootProduct")},
                                                 {"id", Value("p")},
                                                 {"productVersion", Value("1")},
                                                 {"packageVersion", Value("1")}}))});
  const Value property = obj({{"type", Value("UnicodeProductProperty")},
                              {"productId", Value("p")},
                              {"productVersion", Value("1")},
                              {"packageVersion", Value("1")},
                              {"propertyId", Value("pp")},
                              {"possibleValues", texts({"x", "y"})},
                              {"defaultValues", texts({"x"})},
                              {"editable", Value(false)}});
  const auto config = [](const std::string& id, const std::string& description) {
    return obj({{"type", Value("UnicodeConfig")},
                {"id", Value(id)},
                {"description", Value(description)},
                {"possibleValues", texts({"a", "b"})},
                {"defaultValues", texts({"a"})}});
  };
  api.call("productProperty_createObjects", {Node(Value(List{property}))});
  api.call("config_createObjects", {Node(Value(List{config("shared", "start")}))});
  const int rounds = 120;
  const auto child = [&](const std::function<void(Backend&)>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int code = 0;
      try {
        auto own = support::fileBackendTree(dir.path(), support::hwauditOptions());
        ExtendedConfigDataBackend layer(own.get());
        work(layer);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "writer: %s\n", e.what());
        code = 1;
      }
      ::_exit(code);
    }
    return pid;
  };
  std::vector<pid_t> writers;
  writers.push_back(child([&](Backend& layer) {
    for (int i = 0; i < rounds; ++i) {
      layer.call("productProperty_deleteObjects", {Node(Value(List{property}))});
      layer.call("productProperty_createObjects", {Node(Value(List{property}))});
    }
  }));
  for (const char* who : {"a", "b"})
    writers.push_back(child([&, who](Backend& layer) {
      for (int i = 0; i < rounds; ++i) {
        const std::string mine = std::string(who) + std::to_string(i);
        Map shared = config("shared", mine).as_map();
        shared.erase("type");
        layer.call("config_createObjects", {Node(Value(List{config("k." + mine, mine)}))});
        layer.call("config_updateObjects", {Node(Value(List{Value(shared)}))});
      }
    }));
  int bad = 0, reads = 0;
  std::string seen;
  std::size_t running = writers.size();
  std::vector<int> codes;
  while (running > 0) {
    for (const auto& o : store->getObjectsOf("productProperty", {}, {})) {
      const Value possible = o->get("possibleValues");
      if (o->getType() != "UnicodeProductProperty" || possible != texts({"x", "y"})) {
        ++bad;
        if (seen.size() < 500)
          seen += o->getType() + " " + vemocommon::utils::json_encode(possible) + "\n";
      }
    }
    for (const auto& o : store->getObjectsOf("config", {}, {})) {
      if (o->getType() != "UnicodeConfig") {
        ++bad;
        if (seen.size() < 500) seen += o->getType() + " " + o->ident_text() + "\n";
      }
    }
    ++reads;
    for (pid_t& pid : writers) {
      if (pid <= 0) continue;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
        pid = 0;
        --running;
      }
    }
  }
  EXPECT_EQ(codes, std::vector<int>(writers.size(), 0));
  EXPECT_EQ(bad, 0) << "of " << reads << " reads:\n" << seen;
  std::size_t made = 0;
  for (const auto& o : store->getObjectsOf("config", {}, {}))
    if (o->ident_text().starts_with("k.")) {
      ++made;
      EXPECT_EQ(o->getType(), "UnicodeConfig") << o->ident_text();
    }
  EXPECT_EQ(made, 2u * rounds);
  const auto shared = store->getObjectsOf("config", {}, Map{{"id", Value("shared")}});
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0]->getType(), "UnicodeConfig");
  EXPECT_EQ(shared[0]->get("possibleValues"), texts({"a", "b"}));
}

// Two callers write the same two records in opposite orders at once, each as one list: with a
// call's writes held in one transaction until its end, each may hold the row the other waits
// for. Sound: both calls go through (the store orders or retries what it holds), and the last
// writer's values are stored whole. Counted over rounds.
TEST_P(Attack3Stores, ListsWritingTheSameRecordsInOppositeOrdersBothGoThrough) {
  GuardedStack s(GetParam(), List{acl_rule(".*", {acl_entry("all")})});
  seedHosts(s);
  const int rounds = 150;
  int failed = 0;
  std::string errors;
  const auto list = [](const char* first, const char* second, const std::string& text) {
    return Value(List{obj({{"id", Value(first)}, {"description", Value(text)}}),
                      obj({{"id", Value(second)}, {"description", Value(text)}})});
  };
  for (int round = 0; round < rounds; ++round) {
    std::barrier start(2);
    std::string errorA, errorB;
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    std::thread ta([&] {
      start.arrive_and_wait();
      errorA = support::error_of<std::exception>(
          [&] { s.api->call("host_updateObjects", {Node(list(kMe, kOther, a))}); });
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      errorB = support::error_of<std::exception>(
          [&] { s.api->call("host_updateObjects", {Node(list(kOther, kMe, b))}); });
    });
    ta.join();
    tb.join();
    for (const std::string* e : {&errorA, &errorB})
      if (*e != "<no error>") {
        ++failed;
        if (errors.size() < 600) errors += *e + "\n";
      }
    // Whichever call ended last, its list is stored whole: both hosts carry one text.
    const auto hosts =
        s.store->getObjectsOf("host", {}, Map{{"id", Value(List{Value(kMe), Value(kOther)})}});
    ASSERT_EQ(hosts.size(), 2u);
    // Only a store that holds a call's writes in one transaction promises this.
    const bool sql = GetParam().name == "SQLite" || GetParam().name == "MySQL";
    if (sql && errorA == "<no error>" && errorB == "<no error>") {
      EXPECT_EQ(hosts[0]->get("description").text(), hosts[1]->get("description").text())
          << "round " << round;
    }
  }
  EXPECT_EQ(failed, 0) << "calls of " << 2 * rounds << " that failed:\n" << errors;
}

// A device whose ident attributes are partly empty (no serial number, no model), deleted by its
// ident as a client sends it: an empty ident value matches the stored empty value, on every
// store, for the sighting and for the device itself.
TEST_P(Attack3Stores, ADeviceWithEmptyIdentValuesIsDeletedByItsIdent) {
  GuardedStack s(GetParam(), List{acl_rule(".*", {acl_entry("all")})});
  seedHosts(s);
  Map seen{{"type", Value("AuditHardwareOnHost")},
           {"hostId", Value(kMe)},
           {"hardwareClass", Value("COMPUTER_SYSTEM")},
           {"name", Value("pc")},
           {"vendor", Value("acme")},
           {"state", Value(int64_t{1})},
           {"firstseen", Value("2020-01-01 00:00:00")},
           {"lastseen", Value("2020-01-02 00:00:00")}};
  s.insert("auditHardwareOnHost", Value(seen));
  ASSERT_EQ(s.store->getObjectsOf("auditHardwareOnHost", {}, {}).size(), 1u);
  Map ident = seen;
  for (const char* k : {"state", "firstseen", "lastseen"}) ident.erase(k);
  EXPECT_EQ(support::error_of<std::exception>([&] {
              s.api->call("auditHardwareOnHost_deleteObjects", {Node(Value(List{Value(ident)}))});
            }),
            "<no error>");
  EXPECT_TRUE(s.store->getObjectsOf("auditHardwareOnHost", {}, {}).empty());
  Map device = ident;
  device.erase("hostId");
  device.set("type", Value("AuditHardware"));
  EXPECT_EQ(support::error_of<std::exception>([&] {
              s.api->call("auditHardware_deleteObjects", {Node(Value(List{Value(device)}))});
            }),
            "<no error>");
  EXPECT_TRUE(s.store->getObjectsOf("auditHardware", {}, {}).empty());
}

}  // namespace attack3_test
