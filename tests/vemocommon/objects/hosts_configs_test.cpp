// Users, hosts, configs and config states: setter rules, defaults and string forms.
#include "object_test_support.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::objects::testing {
namespace {

using HostsTest = ObjectTest;
using ConfigsTest = ObjectTest;

TEST_F(HostsTest, IdIsAHostIdFromConstructionOn) {
  EXPECT_EQ(Host("Host.Example.ORG").getId(), Value("host.example.org"));
  EXPECT_THROW(Host("host.local"), ValueError);
  Object plain("Some-Object ");
  EXPECT_EQ(plain.getId(), Value("some-object"));
}

TEST_F(HostsTest, HardwareAddressTakesTheFirstOfAList) {
  Host h("h.example.org");
  h.setHardwareAddress(Value::list({"00-0C-29-AB-CD-EF", "11:22:33:44:55:66"}));
  EXPECT_EQ(h.getHardwareAddress(), Value("00:0c:29:ab:cd:ef"));
  h.setHardwareAddress("");
  EXPECT_EQ(h.getHardwareAddress(), Value(""));
  EXPECT_THROW(h.setHardwareAddress(Value(List{})), IndexError);
  EXPECT_EQ(h.getHardwareAddress(), Value(""));
}

TEST_F(HostsTest, BadAddressesAreLoggedAndStoredInsteadOfRaising) {
  const std::size_t before = log_->count(logging::ERROR);
  Host h("h.example.org", nullptr, nullptr, nullptr, "");
  EXPECT_EQ(h.getIpAddress(), Value(""));
  ASSERT_EQ(log_->count(logging::ERROR), before + 1);
  EXPECT_EQ(log_->records.back().message,
            "Failed to set ip address '' for host h.example.org: '' does not appear to be an "
            "IPv4 or IPv6 address");
  h.setIpAddress("300.1.2.3");
  EXPECT_TRUE(h.getIpAddress().is_null());
  EXPECT_EQ(log_->count(logging::ERROR), before + 2);
  h.setIpAddress("::ffff:10.0.0.1");
  EXPECT_EQ(h.getIpAddress(), Value("10.0.0.1"));

  VemoDepotserver d("d.example.org");
  d.setNetworkAddress("10.0.0.1/8");
  EXPECT_TRUE(d.getNetworkAddress().is_null());
  EXPECT_EQ(log_->count(logging::ERROR), before + 3);
  EXPECT_EQ(log_->records.back().message.rfind(
                "Failed to set network address '10.0.0.1/8' for depot d.example.org: ", 0),
            0u);
  d.setNetworkAddress("192.168.0.0/16");
  EXPECT_EQ(d.getNetworkAddress(), Value("192.168.0.0/16"));
}

TEST_F(HostsTest, SystemUuid) {
  Host h("h.example.org");
  h.setSystemUUID("");
  EXPECT_EQ(h.getSystemUUID(), Value(""));
  h.setSystemUUID(false);
  EXPECT_EQ(h.getSystemUUID(), Value(""));
  h.setSystemUUID("4C4C4544-0042-3610-8056-B8C04F4E4B32");
  EXPECT_EQ(h.getSystemUUID(), Value("4c4c4544-0042-3610-8056-b8c04f4e4b32"));
  EXPECT_THROW(h.setSystemUUID("nope"), ValueError);
}

TEST_F(HostsTest, ClientDefaultsUseTheClockAndTheRandomSource) {
  utils::set_random_seed(7);
  const std::string raw = utils::random_bytes(16);
  std::string expected_key;
  for (unsigned char c : raw) {
    static const char* hex = "0123456789abcdef";
    expected_key += hex[c >> 4];
    expected_key += hex[c & 15];
  }
  utils::set_random_seed(7);
  VemoClient c("c.example.org");
  c.setDefaults();
  EXPECT_EQ(c.getVemoHostKey(), Value(expected_key));
  EXPECT_EQ(c.getCreated(), Value(kNow));
  EXPECT_EQ(c.getLastSeen(), Value(kNow));
  EXPECT_EQ(c.getDescription(), Value(""));
  EXPECT_EQ(c.getNotes(), Value(""));
  EXPECT_EQ(c.getInventoryNumber(), Value(""));
  EXPECT_TRUE(c.getOneTimePassword().is_null());
  EXPECT_THROW(c.setVemoHostKey("0123"), ValueError);
}

TEST_F(HostsTest, DepotServerMasterFlagAndStringForm) {
  VemoDepotserver d("d.example.org");
  d.setDefaults();
  EXPECT_EQ(d.getIsMasterDepot(), Value(true));
  EXPECT_EQ(d.str(), "<VemoDepotserver(id='d.example.org', isMasterDepot=True)>");
  VemoDepotserver slave =
      VemoDepotserver::named(Map{{"id", "s.example.org"}, {"isMasterDepot", false}});
  slave.setDefaults();
  EXPECT_EQ(slave.getIsMasterDepot(), Value(false));
  EXPECT_EQ(slave.str(), "<VemoDepotserver(id='s.example.org')>");
  slave.setMasterDepotId("D.example.org");
  EXPECT_EQ(slave.str(), "<VemoDepotserver(id='s.example.org', masterDepotId='d.example.org')>");
  VemoConfigserver cs("c.example.org");
  cs.setDefaults();
  EXPECT_EQ(cs.str(), "<VemoConfigserver(id='c.example.org', isMasterDepot=True)>");
  EXPECT_THROW(d.setDepotLocalUrl("FILE:///x"), ValueError);
}

TEST_F(HostsTest, UserDefaultsAndGroups) {
  User u("Alice", nullptr, "2024-05-06");
  EXPECT_EQ(u.getLastLogin(), Value("2024-05-06 00:00:00"));
  u.setGroups(Value::list({"a", "b", "a", "b"}));
  EXPECT_EQ(u.getGroups(), Value::list({"a", "b"}));
  User fresh("bob");
  fresh.setDefaults();
  EXPECT_EQ(fresh.getMfaState(), Value("inactive"));
  EXPECT_EQ(fresh.getGroups(), Value(List{}));
  EXPECT_EQ(fresh.getCreated(), Value(kNow));
  EXPECT_TRUE(fresh.getLastLogin().is_null());
  fresh.setOtpSecret(42);  // stored unchanged
  EXPECT_EQ(fresh.getOtpSecret(), Value(42));
}

TEST_F(ConfigsTest, ValueListNormalisation) {
  Config c("c");
  c.setPossibleValues(Value::list({"b", "a", "a"}));
  EXPECT_EQ(c.getPossibleValues(), Value::list({"a", "b"}));

  Config d("d", nullptr, Value::list({"a", "b"}), Value::list({"c", "a"}));
  EXPECT_EQ(d.getDefaultValues(), Value::list({"a"}));
  EXPECT_TRUE(d.getMultiValue().is_null());

  Config e("e", nullptr, Value::list({"a"}), Value::list({"x", "y", "a"}));
  EXPECT_EQ(e.getDefaultValues(), Value::list({"a"}));

  Config f("f", nullptr, nullptr, Value::list({"b", "a"}));
  EXPECT_EQ(f.getPossibleValues(), Value::list({"a", "b"}));
  EXPECT_EQ(f.getMultiValue(), Value(true));
  f.setMultiValue(false);
  EXPECT_EQ(f.getMultiValue(), Value(true));

  Config g("g", nullptr, nullptr, Value::list({"a"}));
  g.setPossibleValues(Value(List{}));
  EXPECT_EQ(g.getPossibleValues(), Value::list({"a"}));
}

TEST_F(ConfigsTest, UnorderableValuesRaiseAfterStoringTheDeduplicatedList) {
  Config c("c");
  EXPECT_THROW(c.setPossibleValues(Value::list({"a", 1, "a"})), TypeError);
  EXPECT_EQ(c.getPossibleValues(), Value::list({"a", 1}));
}

TEST_F(ConfigsTest, DefaultsAreAssignedDirectly) {
  Config c("c");
  c.setDefaults();
  EXPECT_TRUE(c.getDescription().is_null());
  EXPECT_EQ(c.getPossibleValues(), Value(List{}));
  EXPECT_EQ(c.getEditable(), Value(true));
  EXPECT_EQ(c.getMultiValue(), Value(false));
  EXPECT_EQ(UnicodeConfig("u").getDescription(), Value(""));
  UnicodeConfig u("u", nullptr, Value::list({1, 2}));
  EXPECT_EQ(u.getPossibleValues(), Value::list({"1", "2"}));
}

TEST_F(ConfigsTest, BoolConfig) {
  BoolConfig b("b");
  b.setPossibleValues(Value::list({"x"}));
  EXPECT_EQ(b.getPossibleValues(), Value::list({false, true}));
  BoolConfig t("t", nullptr, Value::list({true, true}));
  EXPECT_EQ(t.getDefaultValues(), Value::list({true}));
  try {
    BoolConfig("x", nullptr, Value::list({true, false}));
    FAIL();
  } catch (const BackendBadValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Backend bad value error: Bool config cannot have multiple default values: "
                 "[True, False]");
  }
  EXPECT_THROW(t.setDefaultValues(Value::list({"yes", "no"})), BackendBadValueError);
  EXPECT_EQ(t.getDefaultValues(), Value::list({true}));
  BoolConfig d("d");
  d.setDefaults();
  EXPECT_EQ(d.getDefaultValues(), Value::list({false}));
  EXPECT_EQ(d.getEditable(), Value(false));
  EXPECT_EQ(d.getMultiValue(), Value(false));
  EXPECT_EQ(d.str(), "<BoolConfig(id='d', description='None', defaultValues=[False])>");
}

TEST_F(ConfigsTest, ConfigStateValuesSortNullsLast) {
  Value none;
  ConfigState s("c", "o", Value::list({"b", none, "a"}));
  EXPECT_EQ(s.getValues(), Value::list({"a", "b", none}));
  s.setValues(Value::list({2, 1, 1}));
  EXPECT_EQ(s.getValues(), Value::list({1, 1, 2}));
  ConfigState e("c", "o");
  e.setDefaults();
  EXPECT_EQ(e.getValues(), Value(List{}));
  EXPECT_EQ(e.ident_text(), "c;o");
  EXPECT_EQ(e.str(), "<ConfigState(configId='c', objectId='o', values=[])>");
  Config c("c", "text", Value::list({"a"}), nullptr, true);
  EXPECT_EQ(c.str(),
            "<Config(id='c', description='text', possibleValues=['a'], defaultValues=None, "
            "editable=True, multiValue=None)>");
}

}  // namespace
}  // namespace vemocommon::objects::testing
