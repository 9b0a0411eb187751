// Certificates made by the library, read back by openssl and python3-cryptography.
#include "vemocommon/ssl/certs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vemocommon/client/service_peers.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

namespace sys = vemocommon::system;

using namespace vemocommon;
using service_peers::run_ok;
using service_peers::run_probe;
using testing::HasSubstr;

Value facts(const std::string& path) {
  return utils::json_decode(
      run_ok({support::python(), support::source("tests/peers/cert_facts.py"), path}));
}

List ext(std::initializer_list<std::pair<const char*, bool>> entries) {
  List out;
  for (const auto& [name, critical] : entries) out.emplace_back(List{Value(name), Value(critical)});
  return out;
}

class Certs : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Certificates through the probe, as a user of the command line makes them.
  void probe_ok(const std::vector<std::string>& args) {
    const auto r = run_probe(args);
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
  }
  static ssl::PrivateKey small_key() {
    static const ssl::PrivateKey key =
        ssl::create_ca({.subject = ssl::create_x509_name(), .valid_days = 1, .bits = 1024}).second;
    return key;
  }
  support::TempDir dir_{"certs"};
};

TEST_F(Certs, ExtensionsInTableOrderWithTheirCriticality) {
  probe_ok({"cert", "make-ca", path("root.pem"), path("root.key"), "--bits", "2048", "--subject",
            R"({"CN":"Root"})", "--permitted-domain", ".bar.test", "--permitted-domain",
            "baz.test"});
  probe_ok({"cert", "make-ca", path("mid.pem"), path("mid.key"), "--bits", "2048", "--subject",
            R"({"CN":"Mid"})", "--issuer-cert", path("root.pem"), "--issuer-key",
            path("root.key")});
  probe_ok({"cert",          "make-server",
            path("srv.pem"), path("srv.key"),
            "--bits",        "2048",
            "--subject",     R"({"CN":"c.bar.test"})",
            "--hostname",    "b.bar.test",
            "--hostname",    "a.bar.test",
            "--ip",          "10.0.0.1",
            "--ip",          "fd00::1",
            "--issuer-cert", path("root.pem"),
            "--issuer-key",  path("root.key"),
            "--days",        "10"});
  probe_ok({"cert", "make-csr", path("req.pem"), path("req.key"), "--bits", "2048", "--subject",
            R"({"CN":"r.test"})", "--ip", "192.0.2.1"});

  const Map root = facts(path("root.pem")).as_map();
  EXPECT_EQ(root.at("extensions"), Value(ext({{"subjectKeyIdentifier", false},
                                              {"authorityKeyIdentifier", false},
                                              {"basicConstraints", true},
                                              {"keyUsage", true},
                                              {"nameConstraints", true}})));
  EXPECT_EQ(root.at("ski"), root.at("aki"));
  EXPECT_EQ(root.at("ca"), Value(true));
  EXPECT_EQ(root.at("path_length"), Value(0));
  EXPECT_EQ(root.at("key_usage"),
            Value(List{Value("digital_signature"), Value("key_cert_sign"), Value("crl_sign")}));
  EXPECT_EQ(root.at("permitted"), Value(List{Value("DNS:bar.test"), Value("DNS:baz.test")}));
  EXPECT_TRUE(root.at("excluded").is_null());
  EXPECT_EQ(root.at("public_exponent"), Value(65537));
  EXPECT_EQ(root.at("signature_hash"), Value("sha256"));

  const Map mid = facts(path("mid.pem")).as_map();
  EXPECT_EQ(mid.at("aki"), root.at("ski"));
  EXPECT_EQ(mid.at("extensions").as_list().size(), 4u);  // no name constraints

  const Map srv = facts(path("srv.pem")).as_map();
  EXPECT_EQ(srv.at("extensions"), Value(ext({{"subjectKeyIdentifier", false},
                                             {"authorityKeyIdentifier", false},
                                             {"basicConstraints", true},
                                             {"keyUsage", true},
                                             {"extendedKeyUsage", false},
                                             {"subjectAltName", false}})));
  EXPECT_EQ(srv.at("aki"), root.at("ski"));
  EXPECT_EQ(srv.at("ca"), Value(false));
  EXPECT_TRUE(srv.at("path_length").is_null());
  EXPECT_EQ(srv.at("key_usage"), Value(List{Value("digital_signature"), Value("content_commitment"),
                                            Value("key_encipherment")}));
  EXPECT_EQ(srv.at("extended_key_usage"),
            Value(List{Value("serverAuth"), Value("clientAuth"), Value("codeSigning"),
                       Value("emailProtection")}));
  EXPECT_EQ(srv.at("san"),
            Value(List{Value("DNS:a.bar.test"), Value("DNS:b.bar.test"), Value("DNS:c.bar.test"),
                       Value("IP:10.0.0.1"), Value("IP:fd00::1")}));
  EXPECT_EQ(srv.at("days"), Value(10));

  const Map req = facts(path("req.pem")).as_map();
  EXPECT_EQ(req.at("extensions"),
            Value(ext({{"basicConstraints", true}, {"subjectAltName", false}})));
  EXPECT_EQ(req.at("san"), Value(List{Value("DNS:r.test"), Value("IP:192.0.2.1")}));
  run_ok({"openssl", "req", "-in", path("req.pem"), "-verify", "-noout"});
}

TEST_F(Certs, OpensslHonoursTheNameConstraints) {
  probe_ok({"cert", "make-ca", path("ca.pem"), path("ca.key"), "--bits", "2048", "--subject",
            R"({"CN":"Constrained"})", "--permitted-domain", ".bar.test"});
  probe_ok({"cert", "make-server", path("good.pem"), path("good.key"), "--bits", "2048",
            "--subject", R"({"CN":"host.bar.test"})", "--issuer-cert", path("ca.pem"),
            "--issuer-key", path("ca.key")});
  probe_ok({"cert", "make-server", path("evil.pem"), path("evil.key"), "--bits", "2048",
            "--subject", R"({"CN":"evil.example"})", "--issuer-cert", path("ca.pem"),
            "--issuer-key", path("ca.key")});
  run_ok({"openssl", "verify", "-CAfile", path("ca.pem"), path("good.pem")});
  const auto refused =
      sys::run({"openssl", "verify", "-CAfile", path("ca.pem"), path("evil.pem")}, {});
  EXPECT_NE(refused.returncode, 0);
  EXPECT_THAT(refused.out + refused.err, HasSubstr("permitted subtree violation"));
}

TEST_F(Certs, EncryptedKeysArePkcs8WithAes256AndPbkdf2) {
  probe_ok({"cert", "make-ca", path("ca.pem"), path("ca.key"), "--bits", "2048", "--passphrase",
            "sesame"});
  const std::string pem = support::read_file(path("ca.key"));
  EXPECT_THAT(pem, testing::StartsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
  run_ok({"openssl", "pkey", "-in", path("ca.key"), "-passin", "pass:sesame", "-noout"});
  const std::string parsed = run_ok({"openssl", "asn1parse", "-in", path("ca.key")});
  EXPECT_THAT(parsed, HasSubstr("PBES2"));
  EXPECT_THAT(parsed, HasSubstr("PBKDF2"));
  EXPECT_THAT(parsed, HasSubstr("aes-256-cbc"));

  const auto key = ssl::load_key(path("ca.key"), "sesame");
  EXPECT_EQ(key.bits(), 2048);
  EXPECT_THAT(ssl::as_pem(key, ""), testing::StartsWith("-----BEGIN PRIVATE KEY-----"));
}

TEST_F(Certs, LoadKeyTellsMissingSurplusAndWrongPassphrases) {
  const auto key = small_key();
  support::write_file(path("plain.key"), ssl::as_pem(key));
  support::write_file(path("locked.key"), ssl::as_pem(key, "right"));
  run_ok({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
          path("ec.key")});
  const std::string damaged = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  support::write_file(path("damaged.key"), damaged);

  EXPECT_THROW(ssl::load_key(path("plain.key"), "surplus"), TypeError);
  EXPECT_THROW(ssl::load_key(path("locked.key")), TypeError);
  EXPECT_THROW(ssl::load_key(path("missing.key")), FileNotFoundError);
  struct Case {
    std::string file;
    std::optional<std::string> passphrase;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{{"locked.key", "wrong", "Bad decrypt"},
                                         {"ec.key", std::nullopt, "Not a RSA private key, but EC"},
                                         {"damaged.key", std::nullopt, ""}}) {
    try {
      ssl::load_key(path(c.file), c.passphrase);
      ADD_FAILURE() << c.file;
    } catch (const RuntimeError& e) {
      EXPECT_THAT(e.what(), testing::StartsWith("Failed to load private key from '" + path(c.file) +
                                                "': " + c.reason));
    }
  }
  // A certificate may stand before the key in one file.
  auto [cert, k] =
      ssl::create_ca({.subject = ssl::create_x509_name(), .valid_days = 1, .key = key});
  support::write_file(path("both.pem"), ssl::as_pem(cert) + ssl::as_pem(key, "pw"));
  EXPECT_EQ(ssl::load_key(path("both.pem"), "pw").bits(), 1024);
}

TEST_F(Certs, NamesAndTheDefaultSubject) {
  const Map name = ssl::x509_name_to_dict(
      ssl::create_x509_name(Map{{"CN", Value("host.test")}, {"O", Value()}, {"OU", Value("")}}));
  EXPECT_EQ(name.at("CN").as_text(), "host.test");
  EXPECT_FALSE(name.contains("O"));
  EXPECT_FALSE(name.contains("OU"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : ssl::x509_name_to_dict(ssl::create_x509_name()))
    keys.push_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"C", "ST", "L", "O", "OU", "CN", "emailAddress"}));
  EXPECT_EQ(ssl::x509_name_to_dict(ssl::create_x509_name()).at("O").as_text(), "tarsk");

  EXPECT_EQ(ssl::x509_name_to_dict(ssl::x509_name_from_dict(
                                       Map{{"commonName", Value("long")}, {"CN", Value("short")}}))
                .at("CN")
                .as_text(),
            "long");
  EXPECT_EQ(ssl::x509_name_to_dict(
                ssl::x509_name_from_dict(Map{{"commonName", Value("")}, {"CN", Value("short")}}))
                .at("CN")
                .as_text(),
            "short");
  EXPECT_THROW(ssl::x509_name_from_dict(Map{{"C", Value("DEU")}}), ValueError);
  EXPECT_THROW(
      ssl::create_ca({.subject = Map{{"O", Value("x")}}, .valid_days = 1, .key = small_key()}),
      ValueError);
}

TEST_F(Certs, SerialsAndSelfSignedTest) {
  auto [ca, ca_key] =
      ssl::create_ca({.subject = Map{{"CN", Value("Self")}}, .valid_days = 1, .key = small_key()});
  EXPECT_TRUE(ssl::is_self_signed(ca));
  EXPECT_THAT(ssl::as_pem(ca), testing::StartsWith("-----BEGIN CERTIFICATE-----"));
  EXPECT_THROW(ssl::as_pem(ca, "pw"), ValueError);
  ssl::ServerCertOptions options{.subject = Map{{"CN", Value("s.test")}},
                                 .valid_days = 1,
                                 .hostnames = {"a.test"},
                                 .ca_key = ca_key,
                                 .ca_cert = ca,
                                 .key = small_key()};
  for (int i = 0; i < 5; ++i) {
    auto [cert, key] = ssl::create_server_cert(options);
    EXPECT_FALSE(ssl::is_self_signed(cert));
    support::write_file(path("s.pem"), ssl::as_pem(cert));
    const Map f = facts(path("s.pem")).as_map();
    EXPECT_TRUE(f.at("serial_positive").as_bool());
    EXPECT_LE(f.at("serial_bits").as_int(), 159);
  }
  EXPECT_EQ(options.hostnames, (std::set<std::string>{"a.test", "s.test"}));
  options.ip_addresses = {"300.1.1.1"};
  EXPECT_THROW(ssl::create_server_cert(options), ValueError);
}

}  // namespace
