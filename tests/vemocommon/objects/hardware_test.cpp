// Hardware inventory: attributes, conversions and idents from the hardware audit configuration.
#include <atomic>
#include <thread>

#include "object_test_support.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace vemocommon::objects::testing {
namespace {

const char* kConfig = R"JSON([
  {"Class":{"Vemo":"PCI_DEVICE","UI":"PCI"},"Values":[
    {"Vemo":"name","Type":"varchar(5)","Scope":"g","UI":"Name"},
    {"Vemo":"vendorId","Type":"varchar(4)","Scope":"g"},
    {"Vemo":"deviceId","Type":"varchar(4)","Scope":"g"},
    {"Vemo":"Revision","Type":"tinyint","Scope":"g"},
    {"Vemo":"clock","Type":"double","Scope":"g"},
    {"Vemo":"busAddress","Type":"varchar(20)","Scope":"i"}]},
  {"Class":{"Vemo":"LOCAL_ONLY"},"Values":[
    {"Vemo":"slot","Type":"int","Scope":"i"}]}
])JSON";

class HardwareTest : public ObjectTest {
 protected:
  void configure(const char* json) {
    const Value config = utils::json_decode(json);
    AuditHardware::setHardwareConfig(config);
    AuditHardwareOnHost::setHardwareConfig(config);
  }
  static AuditHardware hw(const Map& args) {
    return AuditHardware::named(args, List{"PCI_DEVICE"});
  }
};

TEST_F(HardwareTest, WithoutConfigurationEveryArgumentIsKept) {
  AuditHardware a = AuditHardware::named(Map{{"name", "  Disk "}, {"size", 5}}, List{"DISK"});
  EXPECT_EQ(a.to_json(), R"({"hardwareClass":"DISK","name":"Disk","size":5,)"
                         R"("type":"AuditHardware","ident":"DISK"})");
  AuditHardwareOnHost h =
      AuditHardwareOnHost::named(Map{{"name", "Disk"}}, List{"DISK", "h.example.org"});
  EXPECT_EQ(h.ident_text(), "h.example.org;DISK");
  EXPECT_EQ(h.getIdentAttributes(), (std::vector<std::string>{"hostId", "hardwareClass"}));
}

TEST_F(HardwareTest, ConfigurationSetsIdentsInCodePointOrder) {
  configure(kConfig);
  AuditHardware a = hw(Map{{"name", "NIC"},
                           {"vendorId", "8086"},
                           {"deviceId", "10d3"},
                           {"Revision", "3"},
                           {"clock", "1.5"}});
  EXPECT_EQ(a.getIdentAttributes(), (std::vector<std::string>{"hardwareClass", "Revision", "clock",
                                                              "deviceId", "name", "vendorId"}));
  EXPECT_EQ(a.ident_text(), "PCI_DEVICE;3;1.5;10D3;NIC;8086");
  EXPECT_EQ(a.get("Revision"), Value(3));
  EXPECT_EQ(a.get("clock"), Value(1.5));
  EXPECT_EQ(a.str(),
            "<AuditHardware(hardwareClass=PCI_DEVICE, name='NIC', vendorId='8086', "
            "deviceId='10D3')>");
  AuditHardwareOnHost h = AuditHardwareOnHost::named(
      Map{{"name", "NIC"}, {"busAddress", "0000:00:19.0"}}, List{"PCI_DEVICE", "h.example.org"});
  EXPECT_EQ(h.getIdentAttributes(),
            (std::vector<std::string>{"hostId", "hardwareClass", "Revision", "busAddress", "clock",
                                      "deviceId", "name", "vendorId"}));
  EXPECT_EQ(h.ident_text(), "h.example.org;PCI_DEVICE;;0000:00:19.0;;;NIC;");
  EXPECT_EQ(h.str(),
            "<AuditHardwareOnHost(hostId='h.example.org', hardwareClass=PCI_DEVICE, "
            "name='NIC')>");
}

TEST_F(HardwareTest, VarcharValuesAreTrimmedAndCutWithOneWarning) {
  configure(kConfig);
  const std::size_t before = log_->count(logging::WARNING);
  AuditHardware a = hw(Map{{"name", "  abcdefg  "}});
  EXPECT_EQ(a.get("name"), Value("abcde"));
  ASSERT_EQ(log_->count(logging::WARNING), before + 1);
  EXPECT_EQ(log_->records.back().message,
            "Truncating value of attribute name of hardware class PCI_DEVICE to length 5");
  AuditHardware b = hw(Map{{"name", "abcd  efg"}});
  EXPECT_EQ(b.get("name"), Value("abcd"));
  AuditHardware c = hw(Map{{"name",
                            "\xc2\xa0"
                            "abc\t"}});  // no-break space is white space too
  EXPECT_EQ(c.get("name"), Value("abc"));
  EXPECT_EQ(log_->count(logging::WARNING), before + 2);
}

TEST_F(HardwareTest, UnknownColumnTypeIsRefusedWithItsName) {
  configure(R"JSON([{"Class":{"Vemo":"X"},"Values":[
      {"Vemo":"a","Type":"VARCHAR(5)","Scope":"g"},
      {"Vemo":"b","Type":"Double","Scope":"g"}]}])JSON");
  try {
    AuditHardware::named(Map{{"a", "v"}}, List{"X"});
    FAIL();
  } catch (const BackendConfigurationError& e) {
    EXPECT_STREQ(e.what(),
                 "Backend configuration error: Attribute 'a' of hardware class 'X' has unknown "
                 "type 'VARCHAR(5)'");
  }
  try {
    AuditHardware::named(Map{{"b", 1.0}}, List{"X"});
    FAIL();
  } catch (const BackendConfigurationError& e) {
    EXPECT_STREQ(e.what(),
                 "Backend configuration error: Attribute 'b' of hardware class 'X' has unknown "
                 "type 'Double'");
  }
  // A null value is never converted, so the type is not looked at.
  EXPECT_NO_THROW(AuditHardware::named(Map{{"a", nullptr}, {"b", nullptr}}, List{"X"}));
}

TEST_F(HardwareTest, NumbersThatDoNotConvertBecomeNullQuietly) {
  configure(kConfig);
  const std::size_t warnings = log_->count(logging::WARNING);
  AuditHardware a = hw(Map{{"Revision", "three"}, {"clock", "fast"}});
  EXPECT_TRUE(a.get("Revision").is_null());
  EXPECT_TRUE(a.get("clock").is_null());
  EXPECT_EQ(log_->count(logging::WARNING), warnings);
  EXPECT_EQ(log_->count(logging::ERROR), 0u);
}

TEST_F(HardwareTest, ArgumentsAreMatchedToTheConfiguration) {
  configure(kConfig);
  // vendorid in lower case moves over to vendorId (at the place of the configured names).
  AuditHardware a =
      hw(Map{{"vendorid", "8086"}, {"name", "N"}, {"foo", "dropped"}, {"busAddress", "scope i"}});
  EXPECT_FALSE(a.has("vendorid"));
  EXPECT_FALSE(a.has("foo"));
  EXPECT_FALSE(a.has("busAddress"));
  EXPECT_EQ(a.attribute_names(), (std::vector<std::string>{"hardwareClass", "name", "vendorId",
                                                           "deviceId", "Revision", "clock"}));
  EXPECT_TRUE(a.get("deviceId").is_null());

  AuditHardwareOnHost h = AuditHardwareOnHost::named(
      Map{{"busAddress", "0000:00:19.0"}, {"name", "N"}}, List{"PCI_DEVICE", "h.example.org"});
  EXPECT_EQ(h.get("busAddress"), Value("0000:00:19.0"));
  AuditHardware back = h.toAuditHardware();
  EXPECT_FALSE(back.has("busAddress"));
  EXPECT_EQ(back.get("name"), Value("N"));
  EXPECT_EQ(back.ident_text(), "PCI_DEVICE;;;;N;");
}

TEST_F(HardwareTest, ClassWithOnlyPerHostValuesKeepsEveryArgument) {
  configure(kConfig);
  AuditHardware a = AuditHardware::named(Map{{"slot", "3"}, {"x", " y "}}, List{"LOCAL_ONLY"});
  EXPECT_EQ(a.get("slot"), Value("3"));
  EXPECT_EQ(a.get("x"), Value("y"));
  EXPECT_EQ(a.ident_text(), "LOCAL_ONLY");
  AuditHardwareOnHost h = AuditHardwareOnHost::named(Map{{"slot", "3"}, {"x", "y"}},
                                                     List{"LOCAL_ONLY", "h.example.org"});
  EXPECT_EQ(h.get("slot"), Value(3));
  EXPECT_FALSE(h.has("x"));
}

TEST_F(HardwareTest, VendorAndDeviceIdsAreChecked) {
  configure(kConfig);
  try {
    hw(Map{{"vendorId", "808"}});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Bad hardware vendor id '808'");
  }
  EXPECT_EQ(hw(Map{{"deviceId", "abcd"}}).get("deviceId"), Value("ABCD"));
}

TEST_F(HardwareTest, OnHostTimesStateAndEquality) {
  configure(kConfig);
  AuditHardwareOnHost a = AuditHardwareOnHost::named(Map{{"name", "N"},
                                                         {"firstseen", "2024-01-01 00:00:00"},
                                                         {"lastseen", "2024-02-02"},
                                                         {"state", "0"}},
                                                     List{"PCI_DEVICE", "h.example.org"});
  EXPECT_EQ(a.getFirstseen(), Value("2024-01-01 00:00:00"));
  EXPECT_EQ(a.getLastseen(), Value("2024-02-02 00:00:00"));
  EXPECT_EQ(a.getState(), Value(0));
  AuditHardwareOnHost b =
      AuditHardwareOnHost::named(Map{{"name", "N"}}, List{"PCI_DEVICE", "h.example.org"});
  b.setDefaults();
  EXPECT_EQ(b.getFirstseen(), Value(kNow));
  EXPECT_EQ(b.getState(), Value(1));
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_THROW(AuditHardwareOnHost::named(Map{{"state", 2}}, List{"PCI_DEVICE", "h.example.org"}),
               ValueError);
  EXPECT_THROW(AuditHardwareOnHost::named(Map{}, List{"PCI_DEVICE", "nohost"}), ValueError);
  EXPECT_THROW(AuditHardware::named(Map{{"name", "x"}}), TypeError);
}

TEST_F(HardwareTest, TableBuilding) {
  configure(R"JSON([
    {"Class":{"Vemo":"A"},"Values":[{"Vemo":"old","Type":"int","Scope":"g"}]},
    {"Class":{"Vemo":"A"},"Values":[{"Vemo":"new","Type":"int","Scope":"g"},
                                    {"Vemo":"new","Type":"varchar(2)","Scope":"g"}]}])JSON");
  AuditHardware a = AuditHardware::named(Map{{"new", "abc"}, {"old", 1}}, List{"A"});
  EXPECT_EQ(a.attribute_names(), (std::vector<std::string>{"hardwareClass", "new"}));
  EXPECT_EQ(a.get("new"), Value("ab"));

  // A record without a key that is read: KeyError, the previous table stays.
  EXPECT_THROW(AuditHardware::setHardwareConfig(
                   utils::json_decode(R"([{"Class":{"Vemo":"A"},"Values":[{"Vemo":"x"}]}])")),
               KeyError);
  EXPECT_EQ(AuditHardware::named(Map{}, List{"A"}).getIdentAttributes(),
            (std::vector<std::string>{"hardwareClass", "new"}));
  // The per-host table does not read the scope.
  EXPECT_NO_THROW(AuditHardwareOnHost::setHardwareConfig(
      utils::json_decode(R"([{"Class":{"Vemo":"A"},"Values":[{"Vemo":"x","Type":"int"}]}])")));
}

TEST_F(HardwareTest, FromHashKeepsTheIdentOnlyForAClassThatIsNotConfigured) {
  configure(kConfig);
  Map configured =
      utils::json_decode(
          R"({"type":"AuditHardware","hardwareClass":"PCI_DEVICE","name":"N","ident":"x"})")
          .as_map();
  BaseObject a = BaseObject::fromHash(AuditHardware::info(), configured);
  EXPECT_FALSE(a.has("ident"));
  Map unconfigured =
      utils::json_decode(
          R"({"type":"AuditHardware","hardwareClass":"OTHER","name":"N","ident":"x"})")
          .as_map();
  BaseObject b = BaseObject::fromHash(AuditHardware::info(), unconfigured);
  EXPECT_EQ(b.get("ident"), Value("x"));
  // The serialised form ends with the computed ident, after "type", whatever the attribute held.
  EXPECT_EQ(b.to_json(), R"({"hardwareClass":"OTHER","name":"N","type":"AuditHardware",)"
                         R"("ident":")" +
                             b.ident_text() + R"("})");
  // A hardware class builds itself, whatever "type" names.
  Map other_type =
      utils::json_decode(R"({"type":"AuditHardwareOnHost","hardwareClass":"PCI_DEVICE","name":"N",)"
                         R"("hostId":"h.example.org"})")
          .as_map();
  BaseObject c = BaseObject::fromHash(AuditHardware::info(), other_type);
  EXPECT_EQ(c.getType(), "AuditHardware");
  EXPECT_FALSE(c.has("hostId"));
  EXPECT_FALSE(other_type.contains("type"));
  // Through a family root, "type" still picks the hardware class and its own rules.
  Map via_root =
      utils::json_decode(R"({"type":"AuditHardwareOnHost","hardwareClass":"PCI_DEVICE","name":"N",)"
                         R"("hostId":"h.example.org"})")
          .as_map();
  BaseObject d = BaseObject::fromHash(get_object_type("Relationship"), via_root);
  EXPECT_EQ(d.getType(), "AuditHardwareOnHost");
  EXPECT_EQ(d.get("name"), Value("N"));
}

TEST_F(HardwareTest, ReadersSeeOneWholeTableWhileItIsReplaced) {
  const Value one = utils::json_decode(
      R"([{"Class":{"Vemo":"C"},"Values":[{"Vemo":"a","Type":"int","Scope":"g"},)"
      R"({"Vemo":"b","Type":"int","Scope":"g"}]}])");
  const Value two = utils::json_decode(
      R"([{"Class":{"Vemo":"C"},"Values":[{"Vemo":"x","Type":"int","Scope":"g"},)"
      R"({"Vemo":"y","Type":"int","Scope":"g"}]}])");
  AuditHardware::setHardwareConfig(one);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000 && !stop; ++i) AuditHardware::setHardwareConfig(i % 2 ? one : two);
  });
  BaseObject obj = AuditHardware::named(Map{}, List{"C"});
  obj.set_raw("a", 1);
  obj.set_raw("b", 2);
  obj.set_raw("x", 3);
  obj.set_raw("y", 4);
  bool mixed = false;
  for (int i = 0; i < 2000; ++i) {
    const std::string ident = obj.ident_text();
    if (ident != "C;1;2" && ident != "C;3;4") mixed = true;
  }
  stop = true;
  writer.join();
  EXPECT_FALSE(mixed);
}

}  // namespace
}  // namespace vemocommon::objects::testing
