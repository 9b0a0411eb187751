// Products, properties, dependencies, product states, groups, licence records and the software
// inventory: setter rules, defaults and string forms.
#include <thread>

#include "object_test_support.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::objects::testing {
namespace {

using ProductsTest = ObjectTest;
using StatesTest = ObjectTest;
using LicensesTest = ObjectTest;

TEST_F(ProductsTest, ProductDefaultsAndLists) {
  Product p("p", "1.0", "2");
  p.setProductClassIds(Value::list({"b", "a", "b"}));
  EXPECT_EQ(p.getProductClassIds(), Value::list({"a", "b", "b"}));
  p.setDefaults();
  for (const char* s : {"setupScript", "uninstallScript", "updateScript", "alwaysScript",
                        "onceScript", "customScript", "userLoginScript"})
    EXPECT_EQ(p.get(s), Value("")) << s;
  EXPECT_EQ(p.getPriority(), Value(0));
  EXPECT_EQ(p.getLicenseRequired(), Value(false));
  EXPECT_EQ(p.getWindowsSoftwareIds(), Value(List{}));
  p.setPriority(-500);
  EXPECT_EQ(p.getPriority(), Value(-100));
  EXPECT_EQ(p.str(), "<Product(id='p', name='', productVersion='1.0', packageVersion='2')>");
  EXPECT_THROW(Product("p", "1-0", "2"), ValueError);
}

TEST_F(ProductsTest, NetbootTemplateAndLoginScript) {
  NetbootProduct n("n", "1", "1");
  EXPECT_TRUE(n.getPxeConfigTemplate().is_null());
  EXPECT_TRUE(n.getUserLoginScript().is_null());
  n.setDefaults();
  EXPECT_EQ(n.getUserLoginScript(), Value(""));
  EXPECT_TRUE(n.getPxeConfigTemplate().is_null());
  n.setPxeConfigTemplate(42);
  EXPECT_EQ(n.getPxeConfigTemplate(), Value(42));
  n.setPxeConfigTemplate("");
  EXPECT_TRUE(n.getPxeConfigTemplate().is_null());
  EXPECT_THROW(BaseObject::construct(NetbootProduct::info(), {},
                                     Map{{"id", "n"},
                                         {"productVersion", "1"},
                                         {"packageVersion", "1"},
                                         {"userLoginScript", "x"}}),
               TypeError);
}

TEST_F(ProductsTest, ProductProperties) {
  ProductProperty p("p", "1", "1", "prop", nullptr, nullptr, Value::list({"a", "b"}));
  EXPECT_EQ(p.getPossibleValues(), Value::list({"a", "b"}));
  EXPECT_EQ(p.getMultiValue(), Value(true));
  ProductProperty q("p", "1", "1", "prop", nullptr, Value::list({"a"}),
                    Value::list({"x", "y", "a"}));
  EXPECT_EQ(q.getDefaultValues(), Value::list({"a"}));
  ProductProperty bare("p", "1", "1", "prop");
  EXPECT_EQ(bare.str(),
            "<ProductProperty(productId='p', productVersion='1', packageVersion='1', "
            "propertyId='prop')>");
  bare.setDefaults();
  EXPECT_EQ(bare.getPossibleValues(), Value(List{}));
  EXPECT_EQ(bare.getDefaultValues(), Value(List{}));
  EXPECT_EQ(bare.getDescription(), Value(""));
  EXPECT_EQ(bare.getEditable(), Value(true));
  EXPECT_EQ(bare.getMultiValue(), Value(false));
  EXPECT_EQ(bare.str(),
            "<ProductProperty(productId='p', productVersion='1', packageVersion='1', "
            "propertyId='prop', editable='True', multiValue='False')>");
  EXPECT_EQ(p.str(),
            "<ProductProperty(productId='p', productVersion='1', packageVersion='1', "
            "propertyId='prop', defaultValues='['a', 'b']', possibleValues='['a', 'b']', "
            "multiValue='True')>");
}

TEST_F(ProductsTest, BoolProductProperty) {
  BoolProductProperty t("p", "1", "1", "flag", nullptr, Value::list({true, true}));
  EXPECT_EQ(t.getDefaultValues(), Value::list({true}));
  t.setEditable(true);
  EXPECT_EQ(t.getEditable(), Value(false));
  try {
    BoolProductProperty("p", "1", "1", "flag", nullptr, Value::list({true, false}));
    FAIL();
  } catch (const BackendBadValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Backend bad value error: Bool product property cannot have multiple default "
                 "values: [True, False]");
  }
  BoolProductProperty d("p", "1", "1", "flag");
  d.setDefaults();
  EXPECT_EQ(d.getDefaultValues(), Value::list({false}));
  EXPECT_EQ(d.getPossibleValues(), Value::list({false, true}));
  EXPECT_EQ(d.str(),
            "<BoolProductProperty(productId='p', productVersion='1', "
            "packageVersion='1', propertyId='flag', defaultValues='[False]')>");
}

TEST_F(StatesTest, ProductDependencyValues) {
  ProductDependency d("p", "1", "1", "UNDEFINED", "q", nullptr, nullptr, nullptr, "NOT_INSTALLED",
                      "");
  EXPECT_TRUE(d.getProductAction().is_null());
  EXPECT_EQ(d.ident_text(), "p;1;1;;q");
  EXPECT_EQ(d.getRequiredInstallationStatus(), Value("not_installed"));
  EXPECT_TRUE(d.getRequirementType().is_null());
  d.setProductAction("");
  EXPECT_EQ(d.getProductAction(), Value(""));
  try {
    d.setRequirementType("during");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Bad requirement type: 'during'");
  }
  ProductDependency other("p", "1", "1", "", "q", nullptr, nullptr, "setup", nullptr, "before");
  EXPECT_TRUE(d == other);
  d.setDefaults();
  EXPECT_TRUE(d.getRequiredProductVersion().is_null());
  EXPECT_EQ(d.str(),
            "<ProductDependency(productId='p', productVersion='1', "
            "packageVersion='1', productAction='', requiredProductId='q')>");
}

TEST_F(StatesTest, ActionProgressIsCutAt250CodePoints) {
  ProductOnClient poc("p", "localboot", "c.example.org");
  std::string exact;
  for (int i = 0; i < 250; ++i) exact += "\xc3\xa4";  // 250 x U+00E4, 500 bytes
  const std::size_t before = log_->count(logging::WARNING);
  poc.setActionProgress(exact);
  EXPECT_EQ(poc.getActionProgress(), Value(exact));
  EXPECT_EQ(log_->count(logging::WARNING), before);
  poc.setActionProgress(exact + "x");
  EXPECT_EQ(poc.getActionProgress(), Value(exact));
  EXPECT_EQ(log_->count(logging::WARNING), before + 1);
  EXPECT_EQ(log_->records.back().message, "Data truncated for actionProgess");
  poc.setActionProgress("");
  EXPECT_EQ(poc.getActionProgress(), Value(""));
  // The constructor goes through the same setter.
  ProductOnClient built = ProductOnClient::named(Map{{"actionProgress", std::string(300, 'y')}},
                                                 List{"p", "localboot", "c.example.org"});
  EXPECT_EQ(built.getActionProgress(), Value(std::string(250, 'y')));
}

TEST_F(StatesTest, ProductOnClientDefaultsAndValues) {
  ProductOnClient poc("p", "LOCALBOOTPRODUCT", "c.example.org");
  EXPECT_EQ(poc.getActionSequence(), Value(-1));
  EXPECT_EQ(poc.getProductType(), Value("LocalbootProduct"));
  poc.setDefaults();
  EXPECT_EQ(poc.getInstallationStatus(), Value("not_installed"));
  EXPECT_EQ(poc.getActionRequest(), Value("none"));
  EXPECT_EQ(poc.getModificationTime(), Value(kNow));
  EXPECT_EQ(poc.getActionSequence(), Value(-1));
  for (const char* n : {"targetConfiguration", "lastAction", "actionProgress", "actionResult",
                        "productVersion", "packageVersion"})
    EXPECT_TRUE(poc.get(n).is_null()) << n;
  poc.setTargetConfiguration("undefined");
  EXPECT_EQ(poc.getTargetConfiguration(), Value("undefined"));
  poc.setActionResult("");
  EXPECT_TRUE(poc.getActionResult().is_null());
  poc.setInstallationStatus("");
  EXPECT_EQ(poc.getInstallationStatus(), Value(""));
  poc.setModificationTime("");
  EXPECT_EQ(poc.getModificationTime(), Value("0000-00-00 00:00:00"));
  poc.setProductVersion("1.0");
  poc.setPackageVersion("3");
  EXPECT_EQ(poc.version(), "1.0-3");
  EXPECT_EQ(poc.str(),
            "<ProductOnClient(clientId='c.example.org', productId='p', "
            "installationStatus='', actionRequest='none')>");
  EXPECT_THROW(poc.setProductType("boot"), ValueError);
}

// Default time stamps are made by the hundred thousand within a second; the text of one second
// must never outlive it, whichever way the clock moves.
TEST_F(StatesTest, DefaultTimeStampsFollowTheClockFromSecondToSecond) {
  auto clock = std::make_shared<utils::ManualClock>(
      utils::Clock::WallTime(std::chrono::seconds(1704164645)));
  utils::ScopedClock installed(clock);
  auto stamp = [] {
    ProductOnClient poc("p", "localboot", "c.example.org");
    poc.setDefaults();
    return poc.getModificationTime();
  };
  EXPECT_EQ(stamp(), Value(kNow));
  clock->advance(std::chrono::milliseconds(999));
  EXPECT_EQ(stamp(), Value(kNow));
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(stamp(), Value("2024-01-02 03:04:06"));
  clock->set_wall(utils::Clock::WallTime(std::chrono::seconds(946684799)));
  EXPECT_EQ(stamp(), Value("1999-12-31 23:59:59"));
  Value other;
  std::thread([&] { other = stamp(); }).join();
  EXPECT_EQ(other, Value("1999-12-31 23:59:59"));
}

TEST_F(StatesTest, ProductOnDepotLocked) {
  for (const char* yes : {"yes", "on", "1"}) {
    ProductOnDepot d("p", "netboot", "1", "1", "d.example.org", yes);
    EXPECT_EQ(d.getLocked(), Value(true)) << yes;
  }
  ProductOnDepot d("p", "netboot", "1", "1", "d.example.org");
  d.setDefaults();
  EXPECT_EQ(d.getLocked(), Value(false));
}

TEST_F(StatesTest, ProductPropertyStateValues) {
  ProductPropertyState s("p", "Opt", "c.example.org", Value::list({3, 2, 1}));
  EXPECT_EQ(s.getPropertyId(), Value("opt"));
  EXPECT_EQ(s.getValues(), Value::list({1, 2, 3}));
  s.setValues("single");
  EXPECT_EQ(s.getValues(), Value::list({"single"}));
  s.setValues(Value::list({true, false}));
  EXPECT_EQ(s.getValues(), Value::list({false, true}));
  EXPECT_THROW(s.setValues(Value::list({"a", true})), TypeError);
  EXPECT_EQ(s.getValues().as_list().size(), 2u);  // the new items are held
  s.setValues(nullptr);
  EXPECT_EQ(s.getValues(), Value::list({nullptr}));
  ProductPropertyState bare("p", "opt", "c.example.org");
  EXPECT_EQ(bare.str(),
            "<ProductPropertyState(productId='p', propertyId='opt', objectId='c.example.org')>");
  bare.setDefaults();
  EXPECT_EQ(bare.str(),
            "<ProductPropertyState(productId='p', propertyId='opt', "
            "objectId='c.example.org', values=[])>");
}

TEST_F(StatesTest, Groups) {
  HostGroup g("  My Group ");
  EXPECT_EQ(g.getId(), Value("my group"));
  EXPECT_THROW(Group("-x"), ValueError);
  EXPECT_THROW(Group(""), ValueError);
  g.setDefaults();
  EXPECT_EQ(g.getDescription(), Value(""));
  EXPECT_TRUE(g.getParentGroupId().is_null());
  EXPECT_EQ(g.str(), "<HostGroup(id='my group', parentGroupId='None')>");
  EXPECT_EQ(ObjectToGroup("HoStGrOuP", "g", "o").getGroupType(), Value("HostGroup"));
  try {
    ObjectToGroup("host group", "g", "o");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown group type: 'host group'");
  }
}

TEST_F(LicensesTest, ContractDefaultsAndDates) {
  LicenseContract c("Contract:A");
  EXPECT_EQ(c.getId(), Value("contract:a"));
  c.setDefaults();
  EXPECT_EQ(c.getPartner(), Value(""));
  EXPECT_EQ(c.getConclusionDate(), Value(kNow));
  EXPECT_EQ(c.getNotificationDate(), Value("0000-00-00 00:00:00"));
  EXPECT_EQ(c.str(),
            "<LicenseContract(id='contract:a', conclusionDate=2024-01-02 03:04:05, "
            "notificationDate=0000-00-00 00:00:00, "
            "expirationDate=0000-00-00 00:00:00)>");
  c.setExpirationDate("2030-02-03");
  EXPECT_EQ(c.getExpirationDate(), Value("2030-02-03 00:00:00"));
}

TEST_F(LicensesTest, MaxInstallationsAndOemLicences) {
  SoftwareLicense l("L1", "c1", -5);
  EXPECT_EQ(l.getId(), Value("l1"));
  EXPECT_EQ(l.getMaxInstallations(), Value(5));
  SoftwareLicense unset("l2", "c1");
  unset.setDefaults();
  EXPECT_EQ(unset.getMaxInstallations(), Value(1));
  SoftwareLicense zero("l3", "c1", 0);
  EXPECT_EQ(zero.str(), "<SoftwareLicense(id='l3', licenseContractId='c1')>");

  OEMSoftwareLicense oem("o1", "c1", 10);
  EXPECT_EQ(oem.getMaxInstallations(), Value(1));
  EXPECT_TRUE(oem.getBoundToHost().is_null());
  try {
    oem.setMaxInstallations(2);
    FAIL();
  } catch (const BackendBadValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Backend bad value error: OEM software license max installations can "
                 "only be set to 1");
  }
  EXPECT_EQ(oem.getMaxInstallations(), Value(1));
  oem.setMaxInstallations(0);
  EXPECT_EQ(oem.getMaxInstallations(), Value(0));
  oem.setMaxInstallations(-1);
  EXPECT_EQ(oem.getMaxInstallations(), Value(1));
}

TEST_F(LicensesTest, PoolsAndSoftwareLinks) {
  LicensePool p("pool", nullptr, Value::list({"b", "a", "b"}));
  EXPECT_EQ(p.getProductIds(), Value::list({"a", "b", "b"}));
  p.setProductIds("single");
  EXPECT_EQ(p.getProductIds(), Value::list({"single"}));
  EXPECT_EQ(p.str(), "<LicensePool(id='pool', productIds=['single'])>");

  AuditSoftwareToLicensePool link("Office", nullptr, "", nullptr, "X64", "pool");
  EXPECT_EQ(link.getVersion(), Value(""));
  EXPECT_EQ(link.getArchitecture(), Value("x64"));
  EXPECT_EQ(link.ident_text(), "Office;;;;x64;pool");
  EXPECT_EQ(link.str(),
            "<AuditSoftwareToLicensePool(name=Office, architecture='x64', licensePoolId='pool')>");
  link.setArchitecture("");
  EXPECT_EQ(link.getArchitecture(), Value(""));
  EXPECT_EQ(
      LicenseOnClient("l", "p", "c.example.org").str(),
      "<LicenseOnClient(softwareLicenseId='l', licensePoolId='p', clientId='c.example.org')>");
}

TEST_F(LicensesTest, SoftwareInventory) {
  AuditSoftware s("Name", "V1.0", nullptr, nullptr, "X86");
  EXPECT_EQ(s.getName(), Value("Name"));
  EXPECT_EQ(s.getVersion(), Value("v1.0"));
  EXPECT_EQ(s.getSubVersion(), Value("none"));
  EXPECT_EQ(s.getLanguage(), Value(""));
  EXPECT_EQ(s.getArchitecture(), Value("x86"));
  EXPECT_EQ(s.getIsOperatingSystem(), Value(false));
  s.setDefaults();
  EXPECT_EQ(s.getInstallSize(), Value(0));
  EXPECT_TRUE(s.getWindowsSoftwareId().is_null());
  try {
    s.setArchitecture("arm");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Bad architecture: 'arm'");
  }
  AuditSoftware de("Name", "v1.0", "none", "de", "x86");
  EXPECT_NE(de.ident_text(), s.ident_text());
  // The operating-system flag's setter runs on every construction: null given by name is false.
  const AuditSoftware from_map =
      BaseObject::fromHash(AuditSoftware::info(), Map{{"name", "N"},
                                                      {"version", "1"},
                                                      {"subVersion", ""},
                                                      {"language", ""},
                                                      {"architecture", ""},
                                                      {"isOperatingSystem", nullptr}})
          .as<AuditSoftware>();
  EXPECT_EQ(from_map.getIsOperatingSystem(), Value(false));
  EXPECT_EQ(AuditSoftware::named(Map{{"isOperatingSystem", "yes"}}, List{"N", "1", "", "", ""})
                .getIsOperatingSystem(),
            Value(true));

  AuditSoftwareOnClient c("Name", "1", "", "", "", "c.example.org");
  c.setDefaults();
  EXPECT_EQ(c.getFirstseen(), Value(kNow));
  EXPECT_EQ(c.getState(), Value(1));
  EXPECT_EQ(c.getUsageFrequency(), Value(-1));
  EXPECT_EQ(c.getLastUsed(), Value("0000-00-00 00:00:00"));
  EXPECT_TRUE(c.getLicenseKey().is_null());
  c.setState("0");
  EXPECT_EQ(c.getState(), Value(0));
  EXPECT_THROW(c.setState(2), ValueError);
  AuditSoftwareOnClient other("Name", "1", "", "", "", "d.example.org");
  EXPECT_NE(c.ident_text(), other.ident_text());
}

}  // namespace
}  // namespace vemocommon::objects::testing
