#include "vemocommon/ssl/trust_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess.hpp"

namespace {

namespace ssl = vemocommon::ssl;
using vemocommon::Map;
using vemocommon::Value;
using Args = std::vector<std::string>;

ssl::Certificate make_ca(const std::string& cn) {
  ssl::CaOptions options{.subject = Map{{"CN", Value(cn)}}, .valid_days = 30};
  options.bits = 1024;
  return ssl::create_ca(options).first;
}

const ssl::Certificate& example_root() {
  static const ssl::Certificate cert = make_ca("Example Root");
  return cert;
}

TEST(TrustStoreLinux, DistributionTable) {
  struct Case {
    std::map<std::string, std::string> os_release;
    std::string bundle, update, anchors;
  };
  const Case cases[] = {
      {{{"ID", "debian"}},
       "/etc/ssl/certs/ca-certificates.crt",
       "update-ca-certificates",
       "/usr/local/share/ca-certificates"},
      {{{"ID", "linuxmint"}, {"ID_LIKE", "ubuntu debian"}},
       "/etc/ssl/certs/ca-certificates.crt",
       "update-ca-certificates",
       "/usr/local/share/ca-certificates"},
      {{{"ID", "rocky"}, {"ID_LIKE", "rhel centos fedora"}},
       "/etc/pki/tls/certs/ca-bundle.crt",
       "update-ca-trust",
       "/etc/pki/ca-trust/source/anchors"},
      {{{"ID", "sles"}},
       "/etc/ssl/ca-bundle.pem",
       "update-ca-certificates",
       "/usr/share/pki/trust/anchors"},
      {{{"ID", "oracle"}},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
       "update-ca-trust",
       "/usr/share/pki/ca-trust-source/anchors"},
  };
  for (const auto& c : cases) {
    const auto info = ssl::get_system_ca_cert_info(c.os_release);
    EXPECT_EQ(info.ca_cert_path, c.bundle);
    EXPECT_EQ(info.ca_cert_update_cmd, Args{c.update});
    EXPECT_EQ(info.custom_ca_certs_path, c.anchors);
  }
  try {
    ssl::get_system_ca_cert_info({{"ID", "plan9"}, {"ID_LIKE", "bell"}});
    FAIL() << "unknown distribution accepted";
  } catch (const vemocommon::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Failed to set system cert path on distro 'plan9', like: bell");
  }
}

TEST(TrustStoreLinux, AnchorNamesStayInTheDirectory) {
  EXPECT_EQ(ssl::anchor_file_name("Example Root"), "Example_Root.crt");
  EXPECT_EQ(ssl::anchor_file_name("../../etc/x"), ".._.._etc_x.crt");
  EXPECT_EQ(ssl::anchor_file_name("a/b c"), "a_b_c.crt");
}

TEST(TrustStoreLinux, UnparsableFilesAreSkippedAndTheUpdateRunsOnlyOnRemoval) {
  support::TempDir dir("trust_anchor");
  const auto marker = dir / "updated";
  std::filesystem::create_directories(dir / "anchors" / "sub");
  support::write_file(dir / "anchors" / "junk.crt", "-----BEGIN CERTIFICATE-----\nxx\n");
  ssl::LinuxTrustStore store(
      ssl::SystemCACertInfo{"", {"/usr/bin/touch", marker.string()}, (dir / "anchors").string()});
  store.install_ca(example_root());
  EXPECT_TRUE(std::filesystem::exists(dir / "anchors" / "Example_Root.crt"));
  std::filesystem::rename(dir / "anchors" / "Example_Root.crt", dir / "anchors" / "sub" / "r.pem");
  std::filesystem::remove(marker);
  ASSERT_EQ(store.load_cas("Example Root").size(), 1u);
  EXPECT_FALSE(store.load_ca("Nobody"));
  EXPECT_FALSE(store.remove_ca("Nobody"));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(store.remove_ca("Example Root"));
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(dir / "anchors" / "sub" / "r.pem"));
  EXPECT_TRUE(std::filesystem::exists(dir / "anchors" / "junk.crt"));
}

struct SecurityRecorder {
  std::vector<Args> calls;
  std::map<std::string, ssl::SecurityResult> answers;  // by the command's second word
  ssl::SecurityRunner runner() {
    return [this](const Args& args) {
      calls.push_back(args);
      auto it = answers.find(args.at(1));
      return it == answers.end() ? ssl::SecurityResult{} : it->second;
    };
  }
};

TEST(TrustStoreMacos, InstallRunsInsideTheAuthorizationScopeAndRemovesTheFile) {
  SecurityRecorder rec;
  rec.answers["add-trusted-cert"] = {1, "denied"};
  ssl::MacTrustStore store(rec.runner());
  EXPECT_THROW(store.install_ca(example_root()), vemocommon::RuntimeError);
  ASSERT_EQ(rec.calls.size(), 3u);
  EXPECT_EQ(rec.calls[0], (Args{"security", "authorizationdb", "write",
                                "com.apple.trust-settings.admin", "allow"}));
  const auto& add = rec.calls[1];
  ASSERT_EQ(add.size(), 8u);
  EXPECT_EQ(Args(add.begin(), add.end() - 1),
            (Args{"security", "add-trusted-cert", "-d", "-r", "trustRoot", "-k",
                  "/Library/Keychains/System.keychain"}));
  EXPECT_FALSE(std::filesystem::exists(add.back()));
  EXPECT_EQ(rec.calls[2],
            (Args{"security", "authorizationdb", "remove", "com.apple.trust-settings.admin"}));
}

TEST(TrustStoreMacos, FindAndRemoveByFingerprint) {
  SecurityRecorder rec;
  const auto other = make_ca("Example Root");
  rec.answers["find-certificate"] = {
      0, "junk\n" + ssl::as_pem(example_root()) +
             "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n" +
             ssl::as_pem(other)};
  ssl::MacTrustStore store(rec.runner());
  EXPECT_EQ(store.load_cas("Example Root").size(), 2u);
  rec.calls.clear();
  std::string lower = ssl::sha1_fingerprint(other);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(store.remove_ca("Example Root", lower));
  ASSERT_EQ(rec.calls.size(), 4u);
  EXPECT_EQ(rec.calls[2],
            (Args{"security", "delete-certificate", "-Z", ssl::sha1_fingerprint(other),
                  "/Library/Keychains/System.keychain", "-t"}));
  // Not in the keychain: an empty result and no change at all.
  rec.answers["find-certificate"] = {44,
                                     "security: SecKeychainSearchCopyNext: The specified item "
                                     "could not be found in the keychain."};
  rec.calls.clear();
  EXPECT_TRUE(store.load_cas("Nobody").empty());
  EXPECT_FALSE(store.remove_ca("Nobody"));
  EXPECT_EQ(rec.calls.size(), 2u);
  rec.answers["find-certificate"] = {1, "other failure"};
  EXPECT_THROW(store.load_cas("Nobody"), vemocommon::RuntimeError);
}

// A store of DER texts that records every call.
class FakeCertApi : public ssl::WindowsCertApi {
 public:
  std::vector<std::string> certs;
  std::vector<std::string> calls;
  int32_t close_error = 0;
  Store CertOpenStore(unsigned provider, unsigned encoding, void*, unsigned flags,
                      const std::string& name) override {
    calls.push_back("open " + std::to_string(provider) + " " + std::to_string(encoding) + " " +
                    std::to_string(flags) + " " + name);
    return this;
  }
  bool CertCloseStore(Store, unsigned, int32_t& error) override {
    calls.push_back("close");
    error = close_error;
    return close_error == 0;
  }
  void CertAddEncodedCertificateToStore(Store, unsigned encoding, const std::string& der,
                                        unsigned disposition) override {
    calls.push_back("add " + std::to_string(encoding) + " " + std::to_string(disposition));
    std::erase(certs, der);
    certs.push_back(der);
  }
  std::vector<std::string> CertEnumCertificatesInStore(Store) override { return certs; }
  void CertDeleteCertificateFromStore(Store, const std::string& der) override {
    calls.push_back("delete");
    std::erase(certs, der);
  }
};

TEST(TrustStoreWindows, RootStoreInstallTwiceLoadAndRemove) {
  auto api = std::make_shared<FakeCertApi>();
  api->certs.push_back("not DER");
  ssl::WindowsTrustStore store(api);
  store.install_ca(example_root());
  store.install_ca(example_root());
  EXPECT_EQ(api->certs.size(), 2u);
  EXPECT_EQ(api->calls[0], "open 10 0 147456 Root");
  EXPECT_EQ(api->calls[1], "add 1 3");
  ASSERT_EQ(store.load_cas("Example Root").size(), 1u);
  EXPECT_TRUE(store.load_cas("Other").empty());
  EXPECT_FALSE(store.remove_ca("Example Root", "00"));
  api->close_error = ssl::CRYPT_E_PENDING_CLOSE;  // a pending close is no failure
  EXPECT_TRUE(store.remove_ca("Example Root", ssl::sha1_fingerprint(example_root())));
  EXPECT_EQ(api->certs, std::vector<std::string>{"not DER"});
  api->close_error = 5;
  EXPECT_THROW(store.load_cas("x"), vemocommon::OSError);
}

TEST(TrustStore, VariantsBySystem) {
  EXPECT_NE(dynamic_cast<ssl::LinuxTrustStore*>(ssl::make_trust_store("linux").get()), nullptr);
  EXPECT_NE(dynamic_cast<ssl::MacTrustStore*>(ssl::make_trust_store("darwin").get()), nullptr);
  try {
    ssl::make_trust_store("SunOS");
    FAIL();
  } catch (const vemocommon::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "sunos not supported");
  }
}

TEST(TrustStorePeers, LinuxStoreInAPrivateMountNamespace) {
  auto r = vemocommon::system::run({"/bin/sh", VEMO_SOURCE_DIR "/tests/peers/trust_store_ns.sh",
                                    VEMO_BINARY_DIR "/bin/vemo-probe"});
  EXPECT_EQ(r.returncode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
