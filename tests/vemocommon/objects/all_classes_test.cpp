// Every data class: one fixed construction plus setDefaults gives the exact serialised JSON
// (attributes in key order, "type", then "ident"), and fromHash of that form gives back an equal
// object with the same form. Expected texts are written from the class descriptions.
#include "object_test_support.hpp"
#include "vemocommon/utils/json.hpp"

namespace vemocommon::objects::testing {
namespace {

struct Case {
  const char* cls;
  List positional;
  Map named;
  const char* json;
};

const char* kHardwareConfig = R"JSON([
 {"Class":{"Vemo":"COMPUTER_SYSTEM","UI":"Computer"},"Values":[
   {"Vemo":"name","Type":"varchar(100)","Scope":"g","UI":"Name"},
   {"Vemo":"Vendor","Type":"varchar(5)","Scope":"g","UI":"Vendor"},
   {"Vemo":"memory","Type":"bigint","Scope":"g","UI":"Memory"},
   {"Vemo":"serialNumber","Type":"varchar(50)","Scope":"i","UI":"Serial"}]}])JSON";

std::vector<Case> cases() {
  const Value none;
  return {
      {"BaseObject", {}, {}, R"({"type":"BaseObject","ident":""})"},
      {"Entity", {}, {}, R"({"type":"Entity","ident":""})"},
      {"Relationship", {}, {}, R"({"type":"Relationship","ident":""})"},
      {"Object",
       {"obj1"},
       {},
       R"({"description":"","notes":"","id":"obj1","type":"Object","ident":"obj1"})"},
      {"User",
       {"Alice"},
       {{"groups", Value::list({"b", "a", "b"})}},
       R"({"created":"2024-01-02 03:04:05","lastLogin":null,"mfaState":"inactive","otpSecret":null,)"
       R"("passwordHash":null,"encryptedPassword":null,"tokenHash":null,"groups":["b","a"],)"
       R"("id":"alice","type":"User","ident":"alice"})"},
      {"Host",
       {"Host1.Example.ORG"},
       {{"hardwareAddress", Value::list({"00-0C-29-AB-CD-EF", "11:22:33:44:55:66"})},
        {"ipAddress", "192.168.1.2"}},
       R"({"description":"","notes":"","id":"host1.example.org","hardwareAddress":"00:0c:29:ab:cd:ef",)"
       R"("ipAddress":"192.168.1.2","inventoryNumber":"","systemUUID":null,"type":"Host",)"
       R"("ident":"host1.example.org"})"},
      {"VemoClient",
       {"client.example.org", "0123456789ABCDEF0123456789ABCDEF"},
       {{"systemUUID", ""}},
       R"({"description":"","notes":"","id":"client.example.org","hardwareAddress":null,)"
       R"("ipAddress":null,"inventoryNumber":"","systemUUID":"",)"
       R"("vemoHostKey":"0123456789abcdef0123456789abcdef","created":"2024-01-02 03:04:05",)"
       R"("lastSeen":"2024-01-02 03:04:05","oneTimePassword":null,"type":"VemoClient",)"
       R"("ident":"client.example.org"})"},
      {"VemoDepotserver",
       {"depot.example.org", "fedcba9876543210fedcba9876543210", "file:///var/lib/vemo/depot"},
       {{"networkAddress", "10.0.0.0/8"},
        {"maxBandwidth", "100"},
        {"masterDepotId", "Config.Example.org"}},
       R"({"description":"","notes":"","id":"depot.example.org","hardwareAddress":null,)"
       R"("ipAddress":null,"inventoryNumber":"","systemUUID":null,)"
       R"("vemoHostKey":"fedcba9876543210fedcba9876543210",)"
       R"("depotLocalUrl":"file:///var/lib/vemo/depot","depotRemoteUrl":null,)"
       R"("depotWebdavUrl":null,"repositoryLocalUrl":null,"repositoryRemoteUrl":null,)"
       R"("networkAddress":"10.0.0.0/8","maxBandwidth":100,"isMasterDepot":true,)"
       R"("masterDepotId":"config.example.org","workbenchLocalUrl":null,)"
       R"("workbenchRemoteUrl":null,"type":"VemoDepotserver","ident":"depot.example.org"})"},
      {"VemoConfigserver",
       {"config.example.org", "00112233445566778899aabbccddeeff"},
       {{"isMasterDepot", false}},
       R"({"description":"","notes":"","id":"config.example.org","hardwareAddress":null,)"
       R"("ipAddress":null,"inventoryNumber":"","systemUUID":null,)"
       R"("vemoHostKey":"00112233445566778899aabbccddeeff","depotLocalUrl":null,)"
       R"("depotRemoteUrl":null,"depotWebdavUrl":null,"repositoryLocalUrl":null,)"
       R"("repositoryRemoteUrl":null,"networkAddress":null,"maxBandwidth":null,)"
       R"("isMasterDepot":false,"masterDepotId":null,"workbenchLocalUrl":null,)"
       R"("workbenchRemoteUrl":null,"type":"VemoConfigserver","ident":"config.example.org"})"},
      {"Config",
       {"Some.Config"},
       {{"possibleValues", Value::list({"b", "a", "a"})}, {"defaultValues", Value::list({"a"})}},
       R"({"description":null,"possibleValues":["a","b"],"defaultValues":["a"],"editable":true,)"
       R"("multiValue":false,"id":"some.config","type":"Config","ident":"some.config"})"},
      {"UnicodeConfig",
       {"u.config"},
       {{"defaultValues", Value::list({"y", "x"})}},
       R"({"description":"","possibleValues":["x","y"],"defaultValues":["x","y"],"editable":true,)"
       R"("multiValue":true,"id":"u.config","type":"UnicodeConfig","ident":"u.config"})"},
      {"BoolConfig",
       {"b.config"},
       {},
       R"({"description":null,"possibleValues":[false,true],"defaultValues":[false],)"
       R"("editable":false,"multiValue":false,"id":"b.config","type":"BoolConfig",)"
       R"("ident":"b.config"})"},
      {"ConfigState",
       {"c.conf", "Client.Example.org", Value::list({"b", none, "a"})},
       {},
       R"({"values":["a","b",null],"configId":"c.conf","objectId":"client.example.org",)"
       R"("type":"ConfigState","ident":"c.conf;client.example.org"})"},
      {"Product",
       {"Firefox", "1.0", "2"},
       {{"priority", "250"}, {"productClassIds", Value::list({"b", "a", "b"})}},
       R"({"name":"","licenseRequired":false,"setupScript":"","uninstallScript":"",)"
       R"("updateScript":"","alwaysScript":"","onceScript":"","customScript":"",)"
       R"("userLoginScript":"","priority":100,"description":"","advice":"","changelog":"",)"
       R"("productClassIds":["a","b","b"],"windowsSoftwareIds":[],"id":"firefox",)"
       R"("productVersion":"1.0","packageVersion":"2","type":"Product","ident":"firefox;1.0;2"})"},
      {"LocalbootProduct",
       {"lp", "1", "1", "Local"},
       {{"setupScript", "setup.ins"}},
       R"({"name":"Local","licenseRequired":false,"setupScript":"setup.ins",)"
       R"("uninstallScript":"","updateScript":"","alwaysScript":"","onceScript":"",)"
       R"("customScript":"","userLoginScript":"","priority":0,"description":"","advice":"",)"
       R"("changelog":"","productClassIds":[],"windowsSoftwareIds":[],"id":"lp",)"
       R"("productVersion":"1","packageVersion":"1","type":"LocalbootProduct","ident":"lp;1;1"})"},
      {"NetbootProduct",
       {"np", "2.0", "3"},
       {},
       R"({"name":"","licenseRequired":false,"setupScript":"","uninstallScript":"",)"
       R"("updateScript":"","alwaysScript":"","onceScript":"","customScript":"",)"
       R"("userLoginScript":"","priority":0,"description":"","advice":"","changelog":"",)"
       R"("productClassIds":[],"windowsSoftwareIds":[],"id":"np","productVersion":"2.0",)"
       R"("packageVersion":"3","pxeConfigTemplate":null,"type":"NetbootProduct",)"
       R"("ident":"np;2.0;3"})"},
      {"ProductProperty",
       {"p", "1", "1", "Opt"},
       {{"defaultValues", Value::list({"b", "a"})}},
       R"({"description":"","possibleValues":["a","b"],"defaultValues":["a","b"],)"
       R"("editable":true,"multiValue":true,"productId":"p","productVersion":"1",)"
       R"("packageVersion":"1","propertyId":"opt","type":"ProductProperty","ident":"p;1;1;opt"})"},
      {"UnicodeProductProperty",
       {"p", "1", "1", "lang"},
       {{"possibleValues", Value::list({"en", "de"})}, {"defaultValues", Value::list({"en"})}},
       R"({"description":"","possibleValues":["de","en"],"defaultValues":["en"],)"
       R"("editable":true,"multiValue":false,"productId":"p","productVersion":"1",)"
       R"("packageVersion":"1","propertyId":"lang","type":"UnicodeProductProperty",)"
       R"("ident":"p;1;1;lang"})"},
      {"BoolProductProperty",
       {"p", "1", "1", "flag"},
       {{"defaultValues", Value::list({true, true})}},
       R"({"description":"","possibleValues":[false,true],"defaultValues":[true],)"
       R"("editable":false,"multiValue":false,"productId":"p","productVersion":"1",)"
       R"("packageVersion":"1","propertyId":"flag","type":"BoolProductProperty",)"
       R"("ident":"p;1;1;flag"})"},
      {"ProductDependency",
       {"p", "1", "1", "SETUP", "q"},
       {{"requiredInstallationStatus", "INSTALLED"}, {"requirementType", "After"}},
       R"({"requiredProductVersion":null,"requiredPackageVersion":null,"requiredAction":null,)"
       R"("requiredInstallationStatus":"installed","requirementType":"after","productId":"p",)"
       R"("productVersion":"1","packageVersion":"1","productAction":"setup",)"
       R"("requiredProductId":"q","type":"ProductDependency","ident":"p;1;1;setup;q"})"},
      {"ProductOnDepot",
       {"p", "localboot", "1", "2", "Depot.Example.org"},
       {},
       R"({"locked":false,"productId":"p","productType":"LocalbootProduct",)"
       R"("productVersion":"1","packageVersion":"2","depotId":"depot.example.org",)"
       R"("type":"ProductOnDepot","ident":"p;LocalbootProduct;1;2;depot.example.org"})"},
      {"ProductOnClient",
       {"p", "NetbootProduct", "client.example.org"},
       {{"actionRequest", "undefined"}},
       R"({"targetConfiguration":null,"installationStatus":"not_installed",)"
       R"("actionRequest":"none","lastAction":null,"actionProgress":null,"actionResult":null,)"
       R"("productVersion":null,"packageVersion":null,)"
       R"("modificationTime":"2024-01-02 03:04:05","actionSequence":-1,"productId":"p",)"
       R"("productType":"NetbootProduct","clientId":"client.example.org",)"
       R"("type":"ProductOnClient","ident":"p;NetbootProduct;client.example.org"})"},
      {"ProductPropertyState",
       {"p", "opt", "client.example.org", Value::list({3, 1, 2})},
       {},
       R"({"values":[1,2,3],"productId":"p","propertyId":"opt","objectId":"client.example.org",)"
       R"("type":"ProductPropertyState","ident":"p;opt;client.example.org"})"},
      {"Group",
       {" Group A "},
       {},
       R"({"description":"","notes":"","id":"group a","parentGroupId":null,"type":"Group",)"
       R"("ident":"group a"})"},
      {"HostGroup",
       {"hg"},
       {{"parentGroupId", "Group A"}},
       R"({"description":"","notes":"","id":"hg","parentGroupId":"group a","type":"HostGroup",)"
       R"("ident":"hg"})"},
      {"ProductGroup",
       {"pg", "browsers"},
       {},
       R"({"description":"browsers","notes":"","id":"pg","parentGroupId":null,)"
       R"("type":"ProductGroup","ident":"pg"})"},
      {"ObjectToGroup",
       {"hostgroup", "hg", "client.example.org"},
       {},
       R"({"groupType":"HostGroup","groupId":"hg","objectId":"client.example.org",)"
       R"("type":"ObjectToGroup","ident":"HostGroup;hg;client.example.org"})"},
      {"LicenseContract",
       {"Contract:1"},
       {{"notificationDate", "2024-05-06"}, {"expirationDate", ""}},
       R"({"description":"","notes":"","partner":"","conclusionDate":"2024-01-02 03:04:05",)"
       R"("notificationDate":"2024-05-06 00:00:00","expirationDate":"0000-00-00 00:00:00",)"
       R"("id":"contract:1","type":"LicenseContract","ident":"contract:1"})"},
      {"SoftwareLicense",
       {"lic1", "contract:1", -5},
       {},
       R"({"maxInstallations":5,"boundToHost":null,"expirationDate":"0000-00-00 00:00:00",)"
       R"("id":"lic1","licenseContractId":"contract:1","type":"SoftwareLicense",)"
       R"("ident":"lic1;contract:1"})"},
      {"RetailSoftwareLicense",
       {"r1", "c1"},
       {},
       R"({"maxInstallations":1,"boundToHost":null,"expirationDate":"0000-00-00 00:00:00",)"
       R"("id":"r1","licenseContractId":"c1","type":"RetailSoftwareLicense","ident":"r1;c1"})"},
      {"OEMSoftwareLicense",
       {"o1", "c1", 10, "Client.Example.org"},
       {},
       R"({"maxInstallations":1,"boundToHost":"client.example.org",)"
       R"("expirationDate":"0000-00-00 00:00:00","id":"o1","licenseContractId":"c1",)"
       R"("type":"OEMSoftwareLicense","ident":"o1;c1"})"},
      {"VolumeSoftwareLicense",
       {"v1", "c1", 50},
       {},
       R"({"maxInstallations":50,"boundToHost":null,"expirationDate":"0000-00-00 00:00:00",)"
       R"("id":"v1","licenseContractId":"c1","type":"VolumeSoftwareLicense","ident":"v1;c1"})"},
      {"ConcurrentSoftwareLicense",
       {"cc1", "c1"},
       {{"expirationDate", "2030-01-01 12:00:00"}},
       R"({"maxInstallations":1,"boundToHost":null,"expirationDate":"2030-01-01 12:00:00",)"
       R"("id":"cc1","licenseContractId":"c1","type":"ConcurrentSoftwareLicense",)"
       R"("ident":"cc1;c1"})"},
      {"LicensePool",
       {"Pool1", none, Value::list({"b", "a"})},
       {},
       R"({"description":"","productIds":["a","b"],"id":"pool1","type":"LicensePool",)"
       R"("ident":"pool1"})"},
      {"AuditSoftwareToLicensePool",
       {"Office", "16.0A", none, "DE_de", "X64", "pool1"},
       {},
       R"({"name":"Office","version":"16.0a","subVersion":"","language":"de-DE",)"
       R"("architecture":"x64","licensePoolId":"pool1","type":"AuditSoftwareToLicensePool",)"
       R"("ident":"Office;16.0a;;de-DE;x64;pool1"})"},
      {"SoftwareLicenseToLicensePool",
       {"lic1", "pool1"},
       {},
       R"({"licenseKey":"","softwareLicenseId":"lic1","licensePoolId":"pool1",)"
       R"("type":"SoftwareLicenseToLicensePool","ident":"lic1;pool1"})"},
      {"LicenseOnClient",
       {"lic1", "pool1", "client.example.org", "KEY-1"},
       {},
       R"({"licenseKey":"KEY-1","notes":"","softwareLicenseId":"lic1","licensePoolId":"pool1",)"
       R"("clientId":"client.example.org","type":"LicenseOnClient",)"
       R"("ident":"lic1;pool1;client.example.org"})"},
      {"AuditSoftware",
       {"Firefox", "120.0", none, "", "x86"},
       {},
       R"({"windowsSoftwareId":null,"windowsDisplayName":null,"windowsDisplayVersion":null,)"
       R"("installSize":0,"name":"Firefox","version":"120.0","subVersion":"none",)"
       R"("language":"","architecture":"x86","isOperatingSystem":false,"type":"AuditSoftware",)"
       R"("ident":"Firefox;120.0;none;;x86"})"},
      {"AuditSoftwareOnClient",
       {"Firefox", "120.0", "", "en", "x64", "client.example.org"},
       {},
       R"({"uninstallString":"","binaryName":"","firstseen":"2024-01-02 03:04:05",)"
       R"("lastseen":"2024-01-02 03:04:05","state":1,"usageFrequency":-1,)"
       R"("lastUsed":"0000-00-00 00:00:00","licenseKey":null,"name":"Firefox",)"
       R"("version":"120.0","subVersion":"","language":"en","architecture":"x64",)"
       R"("clientId":"client.example.org","type":"AuditSoftwareOnClient",)"
       R"("ident":"Firefox;120.0;;en;x64;client.example.org"})"},
      {"AuditHardware",
       {"COMPUTER_SYSTEM"},
       {{"name", " Box "},
        {"vendor", "  ACME Corp  "},
        {"memory", "2048"},
        {"serialNumber", "X1"},
        {"extra", "dropped"}},
       R"({"hardwareClass":"COMPUTER_SYSTEM","name":"Box","memory":2048,"Vendor":"ACME",)"
       R"("type":"AuditHardware","ident":"COMPUTER_SYSTEM;ACME;2048;Box"})"},
      {"AuditHardwareOnHost",
       {"COMPUTER_SYSTEM", "client.example.org"},
       {{"name", "Box"}, {"serialNumber", " SN1 "}, {"memory", "lots"}},
       R"({"firstseen":"2024-01-02 03:04:05","lastseen":"2024-01-02 03:04:05","state":1,)"
       R"("hostId":"client.example.org","hardwareClass":"COMPUTER_SYSTEM","name":"Box",)"
       R"("serialNumber":"SN1","memory":null,"Vendor":null,"type":"AuditHardwareOnHost",)"
       R"("ident":"client.example.org;COMPUTER_SYSTEM;;;Box;SN1"})"},
  };
}

class AllClassesTest : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    const Value config = utils::json_decode(kHardwareConfig);
    AuditHardware::setHardwareConfig(config);
    AuditHardwareOnHost::setHardwareConfig(config);
  }
};

TEST_F(AllClassesTest, CoversEveryRegisteredClass) {
  std::vector<std::string> names;
  for (const auto& c : cases()) names.emplace_back(c.cls);
  std::vector<std::string> registered;
  for (const ClassInfo* c : object_classes()) registered.push_back(c->name);
  EXPECT_EQ(names, registered);
}

TEST_F(AllClassesTest, ConstructionWithDefaultsGivesExactJsonAndRoundTrips) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.cls);
    BaseObject obj = make(c.cls, c.positional, c.named);
    obj.setDefaults();
    EXPECT_EQ(obj.to_json(), c.json);

    // Back from the serialised form, through the root of the class's family.
    Value form = utils::json_decode(c.json);
    const ClassInfo& root =
        get_object_type(c.cls).base ? *get_object_type(c.cls).base : get_object_type(c.cls);
    BaseObject back = BaseObject::fromHash(root, form.as_map_mut());
    EXPECT_EQ(back.getType(), c.cls);
    EXPECT_TRUE(back == obj);
    EXPECT_TRUE(obj == back);
    EXPECT_EQ(back.hash(), obj.hash());
    if (std::string(c.cls) == "NetbootProduct") {
      // The netboot constructor takes no login script: fromHash drops it, defaults restore it.
      EXPECT_TRUE(back.get("userLoginScript").is_null());
      back.setDefaults();
    }
    EXPECT_EQ(back.to_json(), c.json);
  }
}

TEST_F(AllClassesTest, FromJsonOfTheSameFormBuildsTheClassItself) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.cls);
    const ClassInfo& cls = get_object_type(c.cls);
    BaseObject back = BaseObject::from_json(cls, c.json);
    EXPECT_EQ(back.getType(), c.cls);
    if (std::string(c.cls) == "NetbootProduct") back.setDefaults();
    EXPECT_EQ(back.to_json(), c.json);
  }
}

}  // namespace
}  // namespace vemocommon::objects::testing
