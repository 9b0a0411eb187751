// Every member's edge cases through the probe: value in as a JSON line, canonical value or the
// exact refusal out. One table; each row is (member, input, expected output line).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "force_probe_util.hpp"

namespace {

struct Case {
  const char* fn;
  std::string input;
  std::string expected;
};

const std::string k129(129, 'a');
// A name of 20,001 labels: "a.a.a...".
const std::string kManyLabels = [] {
  std::string s = "a";
  for (int i = 0; i < 20000; ++i) s += ".a";
  return s;
}();
const std::string k65 = "a\\\\" + std::string(63, 'b');  // JSON text: a, backslash, 63 b

const std::vector<Case> kCases = {
    // text
    {"forceString", "null", R"("None")"},
    {"forceString", R"({"$bytes":"YWJj"})", R"("abc")"},
    {"forceString", R"({"$bytes":"/w=="})", R"("b'\\xff'")"},
    {"forceString", "1.5", R"("1.5")"},
    {"forceString", R"([1,"a"])", R"("[1, 'a']")"},
    {"forceString", "true", R"("True")"},
    {"forceString", "1e16", R"("1e+16")"},
    {"forceStringList", "null", R"(["None"])"},
    {"forceUnicodeList", R"("x")", R"(["x"])"},
    {"forceStringLower", R"("ÀÉ İ")", R"("àé i̇")"},
    {"forceStringUpper", R"("straße")", R"("STRASSE")"},
    {"forceUnicodeLowerList", R"(["A",null])", R"(["a","none"])"},
    // lists and maps
    {"forceList", "null", "[null]"},
    {"forceList", R"("ab")", R"(["ab"])"},
    {"forceList", R"({"a":1})", R"([{"a":1}])"},
    {"forceList", "[1,2]", "[1,2]"},
    {"forceDict", "null", "{}"},
    {"forceDict", R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
    {"forceDict", "[1,2]", "!ValueError: Not a dict '[1, 2]'"},
    {"forceDict", R"("x")", "!ValueError: Not a dict 'x'"},
    {"forceDictList", "null", "[{}]"},
    {"forceUniqueList", "[3,1,3,2,1]", "[3,1,2]"},
    {"forceUniqueList", "[1,1.0,true,\"1\"]", R"([1,"1"])"},
    {"forceUniqueList", "[false,0,0.0,null]", "[false,null]"},
    {"forceUniqueList", "[[1]]", "!TypeError: unhashable type: 'list'"},
    {"forceUniqueList", R"([1,{"a":1}])", "!TypeError: unhashable type: 'dict'"},
    // truth values
    {"forceBool", R"("TRUE")", "true"},
    {"forceBool", R"("Yes")", "true"},
    {"forceBool", R"("on")", "true"},
    {"forceBool", R"("1")", "true"},
    {"forceBool", R"("FALSE")", "false"},
    {"forceBool", R"("No")", "false"},
    {"forceBool", R"("OFF")", "false"},
    {"forceBool", R"("0")", "false"},
    {"forceBool", R"("false ")", "true"},
    {"forceBool", R"("nein")", "true"},
    {"forceBool", R"(" no")", "true"},
    {"forceBool", R"("")", "false"},
    {"forceBool", "0", "false"},
    {"forceBool", "0.0", "false"},
    {"forceBool", "2", "true"},
    {"forceBool", "[]", "false"},
    {"forceBool", "{}", "false"},
    {"forceBool", "null", "false"},
    {"forceBool", R"({"$bytes":""})", "false"},
    {"forceBoolList", "null", "[false]"},
    // integers
    {"forceInt", R"(" 42 ")", "42"},
    {"forceInt", R"("1_000")", "1000"},
    {"forceInt", R"("-7")", "-7"},
    {"forceInt", R"("+7")", "7"},
    {"forceInt", R"("١٢")", "12"},
    {"forceInt", "3.9", "3"},
    {"forceInt", "-3.9", "-3"},
    {"forceInt", "true", "1"},
    {"forceInt", R"({"$float":"-inf"})",
     "!ValueError: Bad int value '-inf': cannot convert float infinity to integer"},
    {"forceInt", R"({"$float":"nan"})",
     "!ValueError: Bad int value 'nan': cannot convert float NaN to integer"},
    {"forceInt", "1e19", "!ValueError: Bad int value '1e+19': integer out of range"},
    {"forceInt", R"({"$bytes":"IDQy"})", "42"},
    {"forceInt", R"("\u00a042\u2003")", "42"},
    {"forceInt", R"("\u001f42")",
     "!ValueError: Bad int value '\x1f"
     "42': invalid literal for int() with base 10: '\\x1f42'"},
    {"forceInt", R"({"$bytes":"HzQy"})",
     R"(!ValueError: Bad int value 'b'\x1f42'': invalid literal for int() with base 10: b'\x1f42')"},
    {"forceInt", R"("3.9")",
     "!ValueError: Bad int value '3.9': invalid literal for int() with base 10: '3.9'"},
    {"forceInt", R"("0x10")",
     "!ValueError: Bad int value '0x10': invalid literal for int() with base 10: '0x10'"},
    {"forceInt", R"("")",
     "!ValueError: Bad int value '': invalid literal for int() with base 10: ''"},
    {"forceInt", R"("1__0")",
     "!ValueError: Bad int value '1__0': invalid literal for int() with base 10: '1__0'"},
    {"forceInt", R"("_1")",
     "!ValueError: Bad int value '_1': invalid literal for int() with base 10: '_1'"},
    {"forceInt", R"("1_")",
     "!ValueError: Bad int value '1_': invalid literal for int() with base 10: '1_'"},
    {"forceInt", "null",
     "!ValueError: Bad int value 'None': int() argument must be a string, a bytes-like object or "
     "a real number, not 'NoneType'"},
    {"forceInt", "[1]",
     "!ValueError: Bad int value '[1]': int() argument must be a string, a bytes-like object or a "
     "real number, not 'list'"},
    {"forceInt", R"("99999999999999999999")",
     "!ValueError: Bad int value '99999999999999999999': integer out of range"},
    {"forceInt", R"("-9223372036854775808")", "-9223372036854775808"},
    {"forceIntList", "null",
     "!ValueError: Bad int value 'None': int() argument must be a string, a bytes-like object or "
     "a real number, not 'NoneType'"},
    {"forceIntList", R"(["1",2.5])", "[1,2]"},
    {"forceUnsignedInt", R"("-5")", "5"},
    {"forceUnsignedInt", "7", "7"},
    // octal
    {"forceOct", R"("0755")", "493"},
    {"forceOct", R"("10")", "8"},
    {"forceOct", "493", "493"},
    {"forceOct", R"("8")", "!ValueError: Bad oct value 8: 8 is too big"},
    {"forceOct", R"("0789")", "!ValueError: Bad oct value 0789: 8 is too big"},
    {"forceOct", R"("")", "!ValueError: Bad oct value : invalid literal for int() with base 8: ''"},
    {"forceOct", R"("-7")",
     "!ValueError: Bad oct value -7: Bad int value '-': invalid literal for int() with base 10: "
     "'-'"},
    {"forceOct", R"("7 ")",
     "!ValueError: Bad oct value 7 : Bad int value ' ': invalid literal for int() with base 10: "
     "' '"},
    // floats
    {"forceFloat", R"("1e3")", "1000.0"},
    {"forceFloat", R"("-2e3")", "-2000.0"},
    {"forceFloat", R"(" 7 ")", "7.0"},
    {"forceFloat", R"("1.5")", "1.5"},
    {"forceFloat", R"(".5")", "0.5"},
    {"forceFloat", R"("5.")", "5.0"},
    // "_" between digits is for the integer coercion only.
    {"forceFloat", R"("1_0")",
     "!ValueError: Bad float value '1_0': could not convert string to float: '1_0'"},
    {"forceFloat", R"("1_0.2_5")",
     "!ValueError: Bad float value '1_0.2_5': could not convert string to float: '1_0.2_5'"},
    {"forceFloat", R"("InFinity")", R"({"$float":"inf"})"},
    {"forceFloat", R"("-inf")", R"({"$float":"-inf"})"},
    {"forceFloat", R"("NaN")", R"({"$float":"nan"})"},
    {"forceFloat", "3", "3.0"},
    {"forceFloat", "true", "1.0"},
    {"forceFloat", R"("1e999")", R"({"$float":"inf"})"},
    {"forceFloat", R"("-1e-999")", "-0.0"},
    {"forceFloat", R"("abc")",
     "!ValueError: Bad float value 'abc': could not convert string to float: 'abc'"},
    {"forceFloat", R"("0x1p3")",
     "!ValueError: Bad float value '0x1p3': could not convert string to float: '0x1p3'"},
    {"forceFloat", R"("0x10")",
     "!ValueError: Bad float value '0x10': could not convert string to float: '0x10'"},
    {"forceFloat", R"j("nan(1)")j",
     "!ValueError: Bad float value 'nan(1)': could not convert string to float: 'nan(1)'"},
    {"forceFloat", R"("infinit")",
     "!ValueError: Bad float value 'infinit': could not convert string to float: 'infinit'"},
    {"forceFloat", R"("1e")",
     "!ValueError: Bad float value '1e': could not convert string to float: '1e'"},
    {"forceFloat", R"(".")",
     "!ValueError: Bad float value '.': could not convert string to float: '.'"},
    {"forceFloat", "null",
     "!ValueError: Bad float value 'None': float() argument must be a string or a real number, "
     "not 'NoneType'"},
    // times (the probe runs with TZ=UTC): year, month, day, hour, minute, second, weekday
    // (Monday 0), day of year, dst
    {"forceTime", "0", "[1970,1,1,0,0,0,3,1,0]"},
    {"forceTime", "86400.9", "[1970,1,2,0,0,0,4,2,0]"},
    {"forceTime", R"({"$datetime":"2024-03-02T03:04:05.900000+05:00"})", "[2024,3,2,3,4,5,5,62,0]"},
    {"forceTime", "-1.5", "[1969,12,31,23,59,58,2,365,0]"},
    {"forceTime", "1e300", "!ValueError: Not a time 1e+300"},
    {"forceTime", R"({"$float":"nan"})", "!ValueError: Not a time nan"},
    {"forceFloat", R"({"$float":"-inf"})", R"({"$float":"-inf"})"},
    {"forceTime", "-1e19", "!ValueError: Not a time -1e+19"},
    // 2^53 + 1 seconds: a double would land one second early.
    {"forceTime", "9007199254740993", "[285428751,11,12,7,36,33,0,316,0]"},
    {"forceTime", R"("x")", "!ValueError: Not a time x"},
    {"forceTime", "null", "!ValueError: Not a time None"},
    // UUIDs
    {"forceUUIDString", R"("0E8F5D0C-1F35-4B7C-9C3E-ABCDEF012345")",
     R"("0e8f5d0c-1f35-4b7c-9c3e-abcdef012345")"},
    {"forceUUID", R"("0e8f5d0c1f354b7c9c3eabcdef012345")",
     "!ValueError: badly formed hexadecimal UUID string"},
    {"forceUUID", R"("0e8f5d0c-1f35-4b7c-9c3e-abcdef01234g")",
     "!ValueError: badly formed hexadecimal UUID string"},

    // host ids, domains, names
    {"forceHostId", R"("Client.Domain.TLD.")", R"("client.domain.tld")"},
    {"forceFqdn", R"("client.local")", "!ValueError: Bad fqdn: 'client.local'"},
    // The message repeats the whole value: a NUL does not cut it, a line feed does not break the
    // probe's one line per result.
    {"forceFqdn", R"("a\u0000b.c.d")",
     "!ValueError: Bad fqdn: 'a" + std::string(1, '\0') + "b.c.d'"},
    {"forceFqdn", R"("a\nb.c.d")", "!ValueError: Bad fqdn: 'a\\nb.c.d'"},
    {"forceHostId", "null", "!ValueError: Bad fqdn: 'none'"},
    {"forceHostId", "\"" + kManyLabels + "!\"", "!ValueError: Bad fqdn: '" + kManyLabels + "!'"},
    {"forceHostAddress", "\"" + kManyLabels + ".cc\"", "\"" + kManyLabels + ".cc\""},
    {"forceHostIdList", R"(["A.b.cc","x"])", "!ValueError: Bad fqdn: 'x'"},
    {"forceHostIdList", R"("A.b.cc")", R"(["a.b.cc"])"},
    {"forceDomain", R"("Domain.TLD.")", R"("domain.tld.")"},
    {"forceDomain", R"("tld")", "!ValueError: Bad domain: 'tld'"},
    {"forceHostname", R"("My-Host")", R"("my-host")"},
    {"forceHostname", R"("my_host")", "!ValueError: Bad hostname: 'my_host'"},
    // product ids and versions
    {"forceProductId", R"("  Firefox  ")", R"("firefox")"},
    {"forceProductId", R"("fire fox")", "!ValueError: Bad product id: 'fire fox'"},
    {"forceProductId", R"("_firefox")", "!ValueError: Bad object id: '_firefox'"},
    {"forceProductId", "\"" + k129 + "\"", "!ValueError: Bad product id: '" + k129 + "'"},
    {"forceProductId", "null", R"("none")"},
    {"forceProductIdList", R"([" A ","b"])", R"(["a","b"])"},
    {"forceProductVersion", R"("1.0A")", R"("1.0A")"},
    {"forceProductVersion", R"("1.0-2")", "!ValueError: Bad product version: '1.0-2'"},
    {"forceProductVersion", "null", R"("None")"},
    {"forcePackageVersion", R"("12345678901234567")",
     "!ValueError: Bad package version: '12345678901234567'"},
    {"forcePackageVersion", "3", R"("3")"},
    {"forcePackageCustomName", R"("Custom1")", R"("custom1")"},
    {"forcePackageCustomName", R"("a-b")", "!ValueError: Bad package custom name: 'a-b'"},
    {"forceObjectId", R"(" My Group ")", R"("my group")"},
    {"forceGroupId", R"("-x")", "!ValueError: Bad object id: '-x'"},
    {"forceProductPropertyId", R"("a b")", "!ValueError: Bad product property id: 'a b'"},
    {"forceConfigId", R"("Clientconfig.Depot.ID")", R"("clientconfig.depot.id")"},
    {"forceConfigId", R"("")", "!ValueError: Bad config id: ''"},
    // hardware
    {"forceHardwareAddress", R"("00-0C-29-AB-CD-EF")", R"("00:0c:29:ab:cd:ef")"},
    {"forceHardwareAddress", R"("000c29:ab-cdef")", R"("00:0c:29:ab:cd:ef")"},
    {"forceHardwareAddress", R"("")", R"("")"},
    {"forceHardwareAddress", "null", "!ValueError: Invalid hardware address: none"},
    {"forceHardwareAddress", R"("000c.29ab.cdef")",
     "!ValueError: Invalid hardware address: 000c.29ab.cdef"},
    {"forceHardwareVendorId", R"("8086")", R"("8086")"},
    {"forceHardwareVendorId", R"("10de")", R"("10DE")"},
    {"forceHardwareDeviceId", R"("10dex")", "!ValueError: Bad hardware device id '10DEX'"},
    // addresses
    {"forceIPAddress", R"("::ffff:192.168.1.2")", R"("192.168.1.2")"},
    {"forceIPAddress", R"("2001:0DB8:0000:0000:0000:0000:0000:0001")", R"("2001:db8::1")"},
    {"forceIPAddress", R"("::1.2.3.4")", R"("::102:304")"},
    {"forceIPAddress", R"("1:0:0:2:0:0:0:3")", R"("1:0:0:2::3")"},
    {"forceIPAddress", R"("1:0:0:2:3:0:0:4")", R"("1::2:3:0:0:4")"},
    {"forceIPAddress", R"("1:0:2:3:4:5:6:7")", R"("1:0:2:3:4:5:6:7")"},
    {"forceIpAddress", R"("10.1.2.3")", R"("10.1.2.3")"},
    {"forceIPAddress", "5", "!ValueError: Invalid ip address: '5'"},
    {"forceIPAddress", "null", "!ValueError: Invalid ip address: 'None'"},
    {"forceIPAddress", R"(" 10.1.2.3")",
     "!ValueError: ' 10.1.2.3' does not appear to be an IPv4 or IPv6 address"},
    {"forceIPAddress", R"("010.1.2.3")",
     "!ValueError: '010.1.2.3' does not appear to be an IPv4 or IPv6 address"},
    // A zone names an interface of this host; the text forms of RFC 4291 have none.
    {"forceIPAddress", R"("fe80::1%eth0")",
     "!ValueError: 'fe80::1%eth0' does not appear to be an IPv4 or IPv6 address"},
    {"forceHostAddress", R"("FE80::1%eth0")", "!ValueError: Invalid host address: 'fe80::1%eth0'"},
    {"forceIPAddress", R"("fe80::1%eth0/64")",
     "!ValueError: 'fe80::1%eth0/64' does not appear to be an IPv4 or IPv6 address"},
    {"forceNetworkAddress", R"("fe80::%eth0/64")", R"("fe80::%eth0/64")"},
    {"forceHostAddress", R"("fe80::1%eth0/64")",
     "!ValueError: Invalid host address: 'fe80::1%eth0/64'"},
    {"forceHostAddress", R"("10.1.2.3")", R"("10.1.2.3")"},
    {"forceHostAddress", R"("Host.Domain.TLD")", R"("host.domain.tld")"},
    {"forceHostAddress", R"("myhost")", R"("myhost")"},
    {"forceHostAddress", R"("FE80::1")", R"("fe80::1")"},
    {"forceHostAddress", R"("my host")", "!ValueError: Invalid host address: 'my host'"},
    {"forceNetworkAddress", R"("10.0.0.0/8")", R"("10.0.0.0/8")"},
    {"forceNetworkAddress", R"("10.0.0.1")", R"("10.0.0.1/32")"},
    {"forceNetworkAddress", R"("FD00:0::/8")", R"("fd00::/8")"},
    {"forceNetworkAddress", R"("10.0.0.1/8")", "!ValueError: 10.0.0.1/8 has host bits set"},
    {"forceNetworkAddress", R"("10.0.0.0/33")",
     "!ValueError: '10.0.0.0/33' does not appear to be an IPv4 or IPv6 network"},
    {"forceNetworkAddress", "8", "!ValueError: Invalid network address: '8'"},
    {"forceNetmask", R"("255.255.010.0")", R"("255.255.010.0")"},
    {"forceNetmask", R"("255.255.256.0")", "!ValueError: Invalid netmask: '255.255.256.0'"},
    {"forceUrl", R"("https://x y")", R"("https://x y")"},
    {"forceUrl", R"("HTTPS://x")", "!ValueError: Bad url: 'HTTPS://x'"},
    {"forceUrl", R"("https:// x")", "!ValueError: Bad url: 'https:// x'"},
    {"forceEmailAddress", R"("Info@Example.org")", R"("info@example.org")"},
    {"forceEmailAddress", R"("a..b@")", R"("a..b@")"},
    {"forceEmailAddress", R"(".a@b.c")", "!ValueError: Bad email address: '.a@b.c'"},
    // keys and user names
    {"forceVemoHostKey", R"("0123456789ABCDEF0123456789ABCDEF")",
     R"("0123456789abcdef0123456789abcdef")"},
    {"forceVemoHostKey", R"("0123456789abcdef0123456789abcde")", "!ValueError: Bad VEMO host key"},
    {"forceUsername", R"("Dom\\User")", R"("dom\\user")"},
    {"forceUserId", "\"" + k65 + "\"",
     "!ValueError: Bad username: 'a\\\\" + std::string(63, 'b') + "'"},
    // time stamps
    {"forceVemoTimestamp", "null", R"("0000-00-00 00:00:00")"},
    {"forceVemoTimestamp", "0", R"("0000-00-00 00:00:00")"},
    {"forceVemoTimestamp", "[]", R"("0000-00-00 00:00:00")"},
    {"forceVemoTimestamp", R"("20240102")", R"("2024-01-02 00:00:00")"},
    {"forceVemoTimestamp", "20240102", R"("2024-01-02 00:00:00")"},
    {"forceVemoTimestamp", R"("2024-01-02 03:04:05.123")", R"("2024-01-02 03:04:05")"},
    {"forceVemoTimestamp", R"("20240102030405")", R"("2024-01-02 03:04:05")"},
    {"forceVemoTimestamp", R"("2024-13-02 03:99:05")", R"("2024-13-02 03:99:05")"},
    {"forceVemoTimestamp", R"({"$datetime":"2024-01-02T03:04:05.5+02:00"})",
     R"("2024-01-02 03:04:05")"},
    {"forceVemoTimestamp", R"("2024-01-02T03:04:05")",
     "!ValueError: Bad VEMO timestamp: 2024-01-02T03:04:05"},
    // product states and types
    {"forceActionRequest", R"("Setup")", R"("setup")"},
    {"forceActionRequest", R"("undefined")", "null"},
    {"forceActionRequest", R"("")", R"("")"},
    {"forceActionRequest", "null", R"("none")"},
    {"forceActionRequest", R"("install")", "!ValueError: Bad action request: 'install'"},
    {"forceActionRequestList", R"(["Once","undefined"])", R"(["once",null])"},
    {"forceActionResult", R"("")", "null"},
    {"forceActionResult", R"("Failed")", R"("failed")"},
    {"forceActionResult", "null", R"("none")"},
    {"forceRequirementType", "null", "!ValueError: Bad requirement type: 'none'"},
    {"forceRequirementType", R"("Before")", R"("before")"},
    {"forceInstallationStatus", R"("Not_Installed")", R"("not_installed")"},
    {"forceInstallationStatus", R"("broken")", "!ValueError: Bad installation status: 'broken'"},
    {"forceProductTargetConfiguration", R"("FORBIDDEN")", R"("forbidden")"},
    {"forceProductTargetConfiguration", R"("x")",
     "!ValueError: Bad product target configuration: 'x'"},
    {"forceProductType", R"("LOCALBOOT")", R"("LocalbootProduct")"},
    {"forceProductType", R"("netbootproduct")", R"("NetbootProduct")"},
    {"forceProductType", R"("Boot")", "!ValueError: Unknown product type: 'Boot'"},
    {"forceProductPropertyType", R"("Bool")", R"("BoolProductProperty")"},
    {"forceProductPropertyType", R"("Text")", "!ValueError: Unknown product property type: 'Text'"},
    {"forceGroupType", R"("HOSTGROUP")", R"("HostGroup")"},
    {"forceGroupType", R"("Group")", "!ValueError: Unknown group type: 'Group'"},
    {"forceGroupTypeList", R"(["productgroup"])", R"(["ProductGroup"])"},
    {"forceProductPriority", R"("250")", "100"},
    {"forceProductPriority", "-101", "-100"},
    {"forceProductPriority", "42", "42"},
    {"forceProductPriority", R"("x")",
     "!ValueError: Bad int value 'x': invalid literal for int() with base 10: 'x'"},
    {"forceAuditState", R"("1")", "1"},
    {"forceAuditState", "2", "!ValueError: Bad audit state value: 2"},
    {"forceFilename", "null", R"("None")"},
    {"forceActionProgress", "12", R"("12")"},
    // language codes and architectures
    {"forceLanguageCode", R"("DE_de")", R"("de-DE")"},
    {"forceLanguageCode", R"("zh_hant_tw")", R"("zh-Hant-TW")"},
    {"forceLanguageCode", R"("engb")", R"("en-GB")"},
    {"forceLanguageCode", R"("de--de")", R"("de-DE")"},
    {"forceLanguageCode", R"("english")", R"("eng-Lish")"},
    {"forceLanguageCode", R"("deutschland")", "!ValueError: Bad language code: 'deutschland'"},
    {"forceLanguageCode", R"("de1")", "!ValueError: Bad language code: 'de1'"},
    {"forceLanguageCode", R"("d")", "!ValueError: Bad language code: 'd'"},
    {"forceLanguageCodeList", R"(["de","EN_us"])", R"(["de","en-US"])"},
    {"forceArchitecture", R"("X64")", R"("x64")"},
    {"forceArchitecture", R"("arm")", "!ValueError: Bad architecture: 'arm'"},
    {"forceArchitectureList", R"(["x86","ALL"])", R"(["x86","all"])"},
    // licences
    {"forceLicenseContractId", R"("Contract: 1")", R"("contract: 1")"},
    {"forceSoftwareLicenseId", R"(":x")", "!ValueError: Bad software license id: ':x'"},
    {"forceLicensePoolId", R"("Pool_1")", R"("pool_1")"},
    {"forceLicensePoolIdList", R"(["a", "-b"])", "!ValueError: Bad license pool id: '-b'"},
};

TEST(ForceCases, EveryEdgeCaseThroughTheProbe) {
  std::map<std::string, std::vector<const Case*>> by_fn;
  for (const auto& c : kCases) by_fn[c.fn].push_back(&c);
  for (const auto& [fn, cases] : by_fn) {
    std::vector<std::string> input;
    for (const auto* c : cases) input.push_back(c->input);
    const auto out = force_test::run_probe("force " + fn, input);
    ASSERT_EQ(out.size(), cases.size()) << fn << ": " << (out.empty() ? "" : out[0]);
    for (std::size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(out[i], cases[i]->expected) << fn << "(" << cases[i]->input << ")";
  }
}

}  // namespace
