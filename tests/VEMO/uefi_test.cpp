// Firmware facts: the signature-list parser on hand-built databases, the subject form, and the
// Linux layer on a fake efivars tree below the root prefix.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "VEMO/System/Posix/uefi.hpp"
#include "VEMO/System/root.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/utils/base64.hpp"
#include "vemosystem/guid.hpp"

namespace {

namespace fs = std::filesystem;
using VEMO::System::_get_secure_boot_certificates_from_efivar_payload;
using VEMO::System::SecureBootCertificate;

constexpr const char* X509_TYPE = "a5c059a1-94e4-4aa7-87b5-ab155c2bf072";
constexpr const char* SHA256_TYPE = "c1c41626-504c-4092-aca9-41f936934328";
constexpr const char* OWNER = "77fa9abd-0359-4d32-bd60-28f4e78f784b";
constexpr const char* GLOBAL_VARIABLE = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr const char* DB_VARIABLE = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";

std::string uefi_fixture(const std::string& name) {
  std::ifstream in(std::string(VEMO_SOURCE_DIR) + "/tests/VEMO/data/uefi/" + name,
                   std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty()) throw std::runtime_error("missing fixture " + name);
  return data;
}

std::string le32_bytes(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::string guid_bytes(const char* text) {
  return vemosystem::guid_to_mixed_endian(vemosystem::parse_guid(text));
}

// One EFI_SIGNATURE_LIST; the list size is worked out unless given.
std::string sig_list(const char* type, uint32_t signature_size,
                     const std::vector<std::string>& entries, const std::string& header = "",
                     const std::string& tail = "", int64_t list_size = -1) {
  std::string body;
  for (const auto& e : entries) body += guid_bytes(OWNER) + e;
  const auto size = list_size >= 0
                        ? static_cast<uint32_t>(list_size)
                        : static_cast<uint32_t>(28 + header.size() + body.size() + tail.size());
  return guid_bytes(type) + le32_bytes(size) + le32_bytes(static_cast<uint32_t>(header.size())) +
         le32_bytes(signature_size) + header + body + tail;
}

struct Certs {
  std::string a = uefi_fixture("ca2023.der");        // C=US, O=X, CN=Windows UEFI CA 2023
  std::string b = uefi_fixture("ca2023_other.der");  // same size as a, O=Y
  std::string c = uefi_fixture("vemo_db.der");
  uint32_t ab_size() const { return static_cast<uint32_t>(16 + a.size()); }
};

const std::string SUBJECT_A = "CN=Windows UEFI CA 2023,O=X,C=US";
const std::string SUBJECT_B = "CN=Windows UEFI CA 2023,O=Y,C=US";
const std::string SUBJECT_C = "CN=Vemo DB Key,O=Vemo Test,ST=Some\\, State,C=DE";

std::vector<std::string> subjects_of(const std::vector<SecureBootCertificate>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs) out.push_back(c.subject);
  return out;
}

bool uefi_logged(const support::IsolatedLogger& log, const std::string& text) {
  for (const auto& r : log.capture->records)
    if (r.get_message() == text) return true;
  return false;
}

TEST(SecureBootPayload, ListsAreReadSkippedOrStoppedAsTheirHeadersSay) {
  const Certs k;
  const std::string hashes =
      sig_list(SHA256_TYPE, 48, {std::string(32, '\x11'), std::string(32, '\x22')});
  const std::string two_certs = sig_list(X509_TYPE, k.ab_size(), {k.a, k.b});
  const std::string one_c = sig_list(X509_TYPE, static_cast<uint32_t>(16 + k.c.size()), {k.c});
  const std::string garbage(k.a.size(), '\x30');
  struct Case {
    std::string name;
    std::string data;
    std::vector<std::string> subjects;
    std::size_t warnings;
    std::string message;  // one message the parse must log
  };
  const std::vector<Case> cases = {
      {"hash list skipped, then two certificates in order",
       hashes + two_certs,
       {SUBJECT_A, SUBJECT_B},
       0,
       "Skipping unsupported EFI signature type " + std::string(SHA256_TYPE) + " at offset 0"},
      {"list size 20 stops, earlier certificates kept",
       one_c + sig_list(X509_TYPE, k.ab_size(), {k.a}, "", "", 20),
       {SUBJECT_C},
       1,
       "Invalid EFI_SIGNATURE_LIST size 20 at offset " + std::to_string(one_c.size())},
      {"list running past the data stops",
       sig_list(X509_TYPE, k.ab_size(), {k.a}).substr(0, 100),
       {},
       1,
       "Invalid EFI_SIGNATURE_LIST size " + std::to_string(28 + k.ab_size()) + " at offset 0"},
      {"list size near 4 GiB does not wrap",
       one_c + sig_list(X509_TYPE, 16, {}, "", "", 0xfffffff0u),
       {SUBJECT_C},
       1,
       "Invalid EFI_SIGNATURE_LIST size 4294967280 at offset " + std::to_string(one_c.size())},
      {"signature size 0 skipped, next list read",
       sig_list(X509_TYPE, 0, {}, "", std::string(16, '\0')) + one_c,
       {SUBJECT_C},
       1,
       "Invalid EFI_SIGNATURE_LIST signature size 0 at offset 0"},
      {"27 trailing bytes end the parse quietly",
       two_certs + std::string(27, '\xff'),
       {SUBJECT_A, SUBJECT_B},
       0,
       "Reached end of data while looking for EFI_SIGNATURE_LIST header"},
      {"bad certificate skipped, next entry of the list read",
       sig_list(X509_TYPE, k.ab_size(), {garbage, k.b}),
       {SUBJECT_B},
       1,
       "Parsing secure boot certificate at offset " + std::to_string(28 + k.ab_size())},
      {"signature header skipped",
       sig_list(X509_TYPE, k.ab_size(), {k.a}, "HEADER!!"),
       {SUBJECT_A},
       0,
       "Parsing secure boot certificate at offset 36"},
      {"bytes after the last whole entry ignored",
       sig_list(X509_TYPE, k.ab_size(), {k.a}, "", std::string(k.ab_size() - 1, '\x30')),
       {SUBJECT_A},
       0,
       "Parsed 1 secure boot certificates"},
      {"list without entries",
       sig_list(X509_TYPE, k.ab_size(), {}) + one_c,
       {SUBJECT_C},
       0,
       "Parsed 1 secure boot certificates"},
      {"empty data", "", {}, 0, "Parsing EFI variable payload of size 0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::IsolatedLogger log("vemo.general");
    const auto certs = _get_secure_boot_certificates_from_efivar_payload(c.data);
    EXPECT_EQ(subjects_of(certs), c.subjects);
    EXPECT_EQ(log.capture->count(vemocommon::logging::WARNING), c.warnings);
    EXPECT_TRUE(uefi_logged(log, c.message)) << c.message;
  }
}

TEST(SecureBootPayload, CertificateBytesAreTheEntryWithoutItsOwner) {
  const Certs k;
  const auto certs = _get_secure_boot_certificates_from_efivar_payload(
      sig_list(X509_TYPE, k.ab_size(), {k.a, k.b}));
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].der, k.a);
  EXPECT_EQ(certs[1].der, k.b);
}

TEST(SecureBootPayload, HeaderSizeFieldDoesNotShiftAStoppedParse) {
  // A header size that would move the entries past the data must not read beyond it.
  const Certs k;
  std::string list = sig_list(X509_TYPE, k.ab_size(), {k.a});
  list.replace(20, 4, le32_bytes(0xffffffffu));
  support::IsolatedLogger log("vemo.general");
  EXPECT_TRUE(_get_secure_boot_certificates_from_efivar_payload(list).empty());
  EXPECT_EQ(log.capture->count(vemocommon::logging::WARNING), 0u);
}

TEST(SecureBootCertificate, SubjectInRfc4514FormAndParseErrors) {
  const Certs k;
  EXPECT_EQ(VEMO::System::parseSecureBootCertificate(k.a).subject, SUBJECT_A);
  EXPECT_EQ(VEMO::System::parseSecureBootCertificate(k.c).subject, SUBJECT_C);
  EXPECT_EQ(VEMO::System::parseSecureBootCertificate(uefi_fixture("cn_only.der")).subject,
            "CN=Windows UEFI CA 2023");
  for (const std::string& bad :
       {std::string(), std::string(40, '\x30'), k.a.substr(0, 300), k.a + std::string(1, '\0')}) {
    EXPECT_NE(support::error_of<vemocommon::ValueError>(
                  [&] { VEMO::System::parseSecureBootCertificate(bad); }),
              "<no error>")
        << bad.size();
  }
}

TEST(SecureBootCertificate, WindowsCA2023IsACommonNameFollowedByMore) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {SUBJECT_A, true},
      {"CN=Windows UEFI CA 2023", false},
      {"CN=Windows UEFI CA 2023X,O=X", false},
      {"O=X,CN=Windows UEFI CA 2023,", false},
      {"CN=Windows UEFI CA 2011,O=Microsoft Corporation,C=US", false},
  };
  for (const auto& [subject, expected] : cases)
    EXPECT_EQ(VEMO::System::isWindowsUEFICA2023Subject(subject), expected) << subject;
}

// A root with /sys/firmware/efi/efivars and variable files written into it.
class FakeEfivars : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(efivars()); }
  fs::path efivars() const { return tmp_.path() / "sys/firmware/efi/efivars"; }
  void write_var(const std::string& name, const std::string& guid, const std::string& data) {
    std::ofstream(efivars() / (name + "-" + guid), std::ios::binary) << data;
  }
  support::TempDir tmp_{"uefi"};
  VEMO::System::ScopedRootPrefix root_{tmp_.path().string()};
};

TEST_F(FakeEfivars, UEFIModeFollowsTheFirmwareDirectory) {
  EXPECT_TRUE(VEMO::System::Linux::inUEFIMode());
  fs::remove_all(tmp_.path() / "sys/firmware/efi");
  EXPECT_FALSE(VEMO::System::Linux::inUEFIMode());
}

TEST_F(FakeEfivars, SecureBootIsTheFirstDataByte) {
  const std::string attr = le32_bytes(0x06);
  const std::vector<std::pair<std::string, bool>> cases = {
      {attr + std::string(1, '\x01'), true},
      {attr + std::string(1, '\x00'), false},
      {attr + std::string(1, '\x02'), false},
      {le32_bytes(0x01) + std::string("\x01\x00", 2), true},
  };
  for (const auto& [data, expected] : cases) {
    write_var("SecureBoot", GLOBAL_VARIABLE, data);
    EXPECT_EQ(VEMO::System::Linux::getUEFISecureBootEnabled(), expected) << data.size();
  }
}

TEST_F(FakeEfivars, SecureBootMissingShortOrUnreadable) {
  support::IsolatedLogger log("vemo.general");
  write_var("SecureBootX", "not-a-guid", "");  // a name that only looks alike
  EXPECT_FALSE(VEMO::System::Linux::getUEFISecureBootEnabled());
  EXPECT_TRUE(
      uefi_logged(log, "SecureBoot variable not found, assuming UEFI Secure Boot is not enabled"));

  write_var("SecureBoot", GLOBAL_VARIABLE, le32_bytes(0x06));
  EXPECT_NE(support::error_of<vemocommon::IndexError>(
                [] { VEMO::System::Linux::getUEFISecureBootEnabled(); }),
            "<no error>");

  fs::remove(efivars() / ("SecureBoot-" + std::string(GLOBAL_VARIABLE)));
  fs::create_symlink(tmp_.path() / "gone",
                     efivars() / ("SecureBoot-" + std::string(GLOBAL_VARIABLE)));
  EXPECT_NE(support::error_of<vemocommon::FileNotFoundError>(
                [] { VEMO::System::Linux::getUEFISecureBootEnabled(); }),
            "<no error>");

  fs::remove_all(efivars());
  EXPECT_NE(support::error_of<vemocommon::OSError>(
                [] { VEMO::System::Linux::getUEFISecureBootEnabled(); }),
            "<no error>");
}

TEST_F(FakeEfivars, CertificatesOfTheFirstDbVariable) {
  const Certs k;
  EXPECT_TRUE(VEMO::System::Linux::getUEFISecureBootCertificates().empty());
  // dbx and dbDefault share the prefix "db" but not "db-".
  write_var("dbx", DB_VARIABLE, le32_bytes(0x27) + sig_list(X509_TYPE, k.ab_size(), {k.b}));
  write_var("dbDefault", GLOBAL_VARIABLE,
            le32_bytes(0x27) + sig_list(X509_TYPE, k.ab_size(), {k.b}));
  EXPECT_TRUE(VEMO::System::Linux::getUEFISecureBootCertificates().empty());

  support::IsolatedLogger log("vemo.general");
  write_var("db", DB_VARIABLE,
            le32_bytes(0x27) + sig_list(X509_TYPE, k.ab_size(), {k.a}) +
                sig_list(X509_TYPE, static_cast<uint32_t>(16 + k.c.size()), {k.c}));
  EXPECT_EQ(subjects_of(VEMO::System::Linux::getUEFISecureBootCertificates()),
            (std::vector<std::string>{SUBJECT_A, SUBJECT_C}));
  EXPECT_TRUE(uefi_logged(log, "Found 1 db variables"));

  write_var("db", "00000000-0000-0000-0000-000000000000",
            le32_bytes(0x27) + sig_list(X509_TYPE, k.ab_size(), {k.b}));
  EXPECT_EQ(subjects_of(VEMO::System::Linux::getUEFISecureBootCertificates()),
            (std::vector<std::string>{SUBJECT_B}));
}

// The Windows layer asks PowerShell (a recording stand-in on PATH here): exact answers count,
// anything else, a failing or missing program, and undecodable output give false or nothing.
TEST(WindowsFirmware, AnswersComeFromPowerShellAndFailuresGiveNothing) {
  namespace W = VEMO::System::Windows;
  const Certs k;
  {
    support::FakeTools tools;
    tools.add(
        "powershell",
        {"UEFI\r\n", " True \n",
         vemocommon::utils::base64_encode(sig_list(X509_TYPE, k.ab_size(), {k.a, k.b})) + "\n"});
    EXPECT_TRUE(W::inUEFIMode());
    EXPECT_TRUE(W::getUEFISecureBootEnabled());
    EXPECT_EQ(subjects_of(W::getUEFISecureBootCertificates()),
              (std::vector<std::string>{SUBJECT_A, SUBJECT_B}));
    const std::string calls = support::read_file(tools.dir() / "powershell.record");
    EXPECT_EQ(calls,
              "-ExecutionPolicy ByPass -c Write-Host $env:firmware_type\n"
              "-ExecutionPolicy ByPass -c Confirm-SecureBootUEFI\n"
              "-ExecutionPolicy ByPass -c [Convert]::ToBase64String((Get-SecureBootUEFI -Name "
              "db).Bytes)\n");
  }
  {
    support::FakeTools tools;
    tools.add("powershell", {"Legacy\n", "true\n", "not base64!\n"});
    EXPECT_FALSE(W::inUEFIMode());
    EXPECT_FALSE(W::getUEFISecureBootEnabled());
    EXPECT_TRUE(W::getUEFISecureBootCertificates().empty());
  }
  {
    support::FakeTools tools;
    tools.add("powershell", {"UEFI\n"}, 1);
    support::IsolatedLogger log("vemo.general");
    EXPECT_FALSE(W::inUEFIMode());
    EXPECT_TRUE(W::getUEFISecureBootCertificates().empty());
  }
  {
    support::FakeTools tools;  // an empty directory first on PATH: no PowerShell anywhere
    vemocommon::utils::ScopedEnv path("PATH", tools.dir().string());
    EXPECT_FALSE(W::getUEFISecureBootEnabled());
  }
}

// Certificates made by openssl at test time: the probe's subjects equal what openssl prints with
// the RFC 2253 name option, for awkward subjects too, and a bad list after them stops the parse.
TEST(SecureBootPeer, SubjectsAgreeWithOpenSsl) {
  support::TempDir dir("uefi_peer");
  const std::vector<std::string> subjects = {
      "/C=US/O=X/CN=Windows UEFI CA 2023",
      "/C=DE/O=Comma, Inc.; Semi/OU=a+CN=multi valued",
      "/O=Gr\xc3\xbc\xc3\x9f"
      "e \"quoted\"/CN=#hash <lt> =eq\\back",
  };
  std::string db = le32_bytes(0x27);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    const std::string der = (dir / ("c" + std::to_string(i) + ".der")).string();
    const auto made = support::run({"openssl",
                                    "req",
                                    "-x509",
                                    "-newkey",
                                    "ec",
                                    "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1",
                                    "-nodes",
                                    "-keyout",
                                    (dir / "key.pem").string(),
                                    "-days",
                                    "30",
                                    "-utf8",
                                    "-multivalue-rdn",
                                    "-subj",
                                    subjects[i],
                                    "-outform",
                                    "DER",
                                    "-out",
                                    der},
                                   dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const auto printed = support::run({"openssl", "x509", "-inform", "DER", "-in", der, "-noout",
                                       "-subject", "-nameopt", "RFC2253"},
                                      dir.path());
    ASSERT_EQ(printed.status, 0) << printed.err;
    std::string subject = printed.out.substr(printed.out.find('=') + 1);
    while (!subject.empty() && subject.back() == '\n') subject.pop_back();
    expected.push_back(subject);
    std::ifstream in(der, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    db += sig_list(X509_TYPE, static_cast<uint32_t>(16 + bytes.size()), {bytes});
  }
  db += sig_list(X509_TYPE, 100, {}, "", "", 20);
  std::ofstream(dir / "db.efivar", std::ios::binary) << db;
  const auto probed =
      support::run({support::probe(), "uefi", "certs", (dir / "db.efivar").string()}, dir.path());
  ASSERT_EQ(probed.status, 0) << probed.err;
  std::string joined;
  for (const auto& s : expected) joined += s + "\n";
  EXPECT_EQ(probed.out, joined);
  EXPECT_EQ(expected[0], "CN=Windows UEFI CA 2023,O=X,C=US");
}

TEST(SecureBootPeer, FactsOfAFakeTreeThroughTheProbe) {
  support::TempDir dir("uefi_facts");
  const auto efivars = dir.path() / "sys/firmware/efi/efivars";
  fs::create_directories(efivars);
  std::ofstream(efivars / ("SecureBoot-" + std::string(GLOBAL_VARIABLE)), std::ios::binary)
      << le32_bytes(6) + std::string(1, '\x01');
  const Certs k;
  std::ofstream(efivars / ("db-" + std::string(DB_VARIABLE)), std::ios::binary)
      << le32_bytes(0x27) + sig_list(X509_TYPE, k.ab_size(), {k.a});
  const auto probed =
      support::run({support::probe(), "uefi", "facts", "--root", dir.path().string()}, dir.path());
  ASSERT_EQ(probed.status, 0) << probed.err;
  EXPECT_EQ(probed.out,
            "{\"inUEFIMode\":true,\"getUEFISecureBootEnabled\":true,"
            "\"getUEFISecureBootCertificates\":[\"" +
                SUBJECT_A + "\"]}\n");
}

// An audit configuration with the firmware attributes of BIOS, one plain attribute, and a
// predefined attribute on another class.
VEMO::System::HardwareAuditConfig predefined_config() {
  using vemocommon::List;
  using vemocommon::Map;
  using vemocommon::Value;
  auto attr = [](const char* name, Value predefined) {
    Map m{{"Vemo", name}, {"Type", "bool"}};
    if (!predefined.is_null()) m.set("predefined", predefined);
    return Value(m);
  };
  return VEMO::System::hardwareAuditConfig(Value(List{
      Value(Map{{"Class", Value(Map{{"Vemo", "BIOS"}, {"Linux", "[dmidecode]bios"}})},
                {"Values", Value(List{attr("UEFIBootActive", true), attr("SecureBootActive", "yes"),
                                      attr("SecureBootWindowsCA2023", 1), attr("vendor", false),
                                      attr("serialNumber", Value())})}}),
      Value(Map{{"Class", Value(Map{{"Vemo", "COMPUTER_SYSTEM"}})},
                {"Values", Value(List{attr("tpmActive", true)})}}),
      Value(Map{{"Class", Value(Map{{"Linux", "[lshw]x"}})},
                {"Values", Value(List{attr("UEFIBootActive", true)})}}),
  }));
}

VEMO::System::FirmwareFacts fake_facts(bool uefi, bool secure, std::vector<std::string> ders) {
  return {[=] { return uefi; }, [=] { return secure; },
          [ders] {
            std::vector<SecureBootCertificate> out;
            for (const auto& d : ders) out.push_back(VEMO::System::parseSecureBootCertificate(d));
            return out;
          }};
}

TEST(PredefinedInventory, FirmwareValuesFillEveryEntryOfBios) {
  using vemocommon::Value;
  const Certs k;
  const std::string cn_only = uefi_fixture("cn_only.der");
  struct Case {
    std::string name;
    VEMO::System::FirmwareFacts facts;
    bool ca2023;
  };
  const std::vector<Case> cases = {
      {"CA 2023 after another certificate", fake_facts(true, true, {k.c, k.a}), true},
      {"common name alone does not count", fake_facts(true, true, {cn_only}), false},
      {"no certificates", fake_facts(false, true, {}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::IsolatedLogger log("vemo.general");
    const auto out =
        VEMO::System::hardwarePredefinedInventory(predefined_config(), std::nullopt, c.facts);
    ASSERT_EQ(out.size(), 2u);
    const auto& bios = out.at("BIOS").as_list();
    ASSERT_EQ(bios.size(), 1u);
    const auto& entry = bios[0].as_map();
    EXPECT_EQ(entry.size(), 3u);
    EXPECT_EQ(entry.at("UEFIBootActive").truthy(), c.facts.inUEFIMode());
    EXPECT_TRUE(entry.at("SecureBootActive").truthy());
    EXPECT_TRUE(entry.at("SecureBootWindowsCA2023").is_bool());
    EXPECT_EQ(entry.at("SecureBootWindowsCA2023").truthy(), c.ca2023);
    EXPECT_TRUE(uefi_logged(log, "Predefined value for 'COMPUTER_SYSTEM.tpmActive' not found."));
    EXPECT_EQ(log.capture->count(vemocommon::logging::WARNING), 1u);
  }
}

TEST(PredefinedInventory, ExistingEntriesErrorsAndEmptyConfig) {
  using vemocommon::List;
  using vemocommon::Map;
  using vemocommon::Value;
  support::IsolatedLogger log("vemo.general");
  Map given;
  given.set("BIOS", Value(List{Value(Map{{"vendor", "A"}}), Value(Map{{"vendor", "B"}})}));
  given.set("COMPUTER_SYSTEM", Value(List{}));
  auto facts = fake_facts(true, false, {});
  facts.getUEFISecureBootCertificates = []() -> std::vector<SecureBootCertificate> {
    throw vemocommon::IndexError("index out of range");
  };
  const auto out = VEMO::System::hardwarePredefinedInventory(predefined_config(), given, facts);
  const auto& bios = out.at("BIOS").as_list();
  ASSERT_EQ(bios.size(), 2u);
  for (const auto& e : bios) {
    EXPECT_TRUE(e.as_map().at("UEFIBootActive").truthy());
    EXPECT_FALSE(e.as_map().at("SecureBootActive").truthy());
    EXPECT_TRUE(e.as_map().at("SecureBootWindowsCA2023").is_null());
  }
  EXPECT_EQ(bios[1].as_map().at("vendor").as_text(), "B");
  EXPECT_TRUE(out.at("COMPUTER_SYSTEM").as_list().empty());
  EXPECT_TRUE(uefi_logged(log,
                          "Error getting predefined value for 'BIOS.SecureBootWindowsCA2023': "
                          "index out of range"));

  EXPECT_TRUE(VEMO::System::hardwarePredefinedInventory({}, given, facts).empty());
  EXPECT_TRUE(uefi_logged(log, "hardwareInventory: no config given"));
}

TEST_F(FakeEfivars, PredefinedInventoryOnTheLinuxLayer) {
  const Certs k;
  write_var("SecureBoot", GLOBAL_VARIABLE, le32_bytes(6) + std::string(1, '\x01'));
  write_var("db", DB_VARIABLE, le32_bytes(0x27) + sig_list(X509_TYPE, k.ab_size(), {k.a}));
  const auto out = VEMO::System::hardwarePredefinedInventory(predefined_config(), std::nullopt);
  const auto& entry = out.at("BIOS").as_list().at(0).as_map();
  EXPECT_TRUE(entry.at("UEFIBootActive").truthy());
  EXPECT_TRUE(entry.at("SecureBootActive").truthy());
  EXPECT_TRUE(entry.at("SecureBootWindowsCA2023").truthy());
}

TEST(DarwinFirmware, FixedAnswers) {
  EXPECT_TRUE(VEMO::System::Darwin::inUEFIMode());
  EXPECT_FALSE(VEMO::System::Darwin::getUEFISecureBootEnabled());
  EXPECT_TRUE(VEMO::System::Darwin::getUEFISecureBootCertificates().empty());
}

}  // namespace
