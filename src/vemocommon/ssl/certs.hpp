// X.509 names, RSA keys, certificates and signing requests. The OpenSSL objects stay behind
// small handles so that this header pulls in nothing of OpenSSL.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vemocommon/types/value.hpp"

struct x509_st;
struct X509_name_st;
struct X509_req_st;
struct evp_pkey_st;

namespace vemocommon::ssl {

inline constexpr int CA_KEY_BITS = 4096;
inline constexpr int SERVER_KEY_BITS = 4096;

class X509Name {
 public:
  X509Name();  // empty name
  explicit X509Name(std::shared_ptr<X509_name_st> name) : name_(std::move(name)) {}
  X509_name_st* get() const { return name_.get(); }
  bool operator==(const X509Name& other) const;

 private:
  std::shared_ptr<X509_name_st> name_;
};

class Certificate {
 public:
  explicit Certificate(std::shared_ptr<x509_st> cert) : cert_(std::move(cert)) {}
  x509_st* get() const { return cert_.get(); }
  X509Name subject() const;
  X509Name issuer() const;
  // End of validity, seconds since the epoch (UTC).
  int64_t not_after() const;
  // Parses one PEM certificate; ValueError with OpenSSL's reason when it does not parse.
  static Certificate from_pem(const std::string& pem);

 private:
  std::shared_ptr<x509_st> cert_;
};

class CertificateRequest {
 public:
  explicit CertificateRequest(std::shared_ptr<X509_req_st> req) : req_(std::move(req)) {}
  X509_req_st* get() const { return req_.get(); }

 private:
  std::shared_ptr<X509_req_st> req_;
};

class PrivateKey {
 public:
  explicit PrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  evp_pkey_st* get() const { return key_.get(); }
  int bits() const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// Name maps are Maps of text values; output keys in the order C, ST, L, O, OU, CN, emailAddress.
Map x509_name_to_dict(const X509Name& name);
[[deprecated("Use x509_name_to_dict instead")]] Map subject_to_dict(const X509Name& name);
// Long keys win over short ones; empty values are left out; a country of other than two
// characters: ValueError.
X509Name x509_name_from_dict(const Map& name);
// The default subject updated with the map (a null value removes that attribute).
X509Name create_x509_name(const std::optional<Map>& subject = std::nullopt);
Map default_subject();

std::string as_pem(const Certificate& cert, const std::optional<std::string>& passphrase = {});
std::string as_pem(const CertificateRequest& req);
// PKCS #8; with a non-empty passphrase encrypted (AES-256-CBC, key from PBKDF2).
std::string as_pem(const PrivateKey& key, const std::optional<std::string>& passphrase = {});

// RuntimeError "Failed to load private key from '<file>': <reason>" for unreadable PEM text, a
// wrong passphrase or a key that is not RSA; TypeError for a passphrase given to a plain key or
// missing for an encrypted one. Errors of reading the file pass unchanged.
PrivateKey load_key(const std::string& key_file, const std::optional<std::string>& passphrase = {});

bool is_self_signed(const Certificate& cert);

using Subject = std::variant<X509Name, Map>;

struct CaOptions {
  Subject subject;
  int valid_days = 0;
  std::optional<PrivateKey> key = std::nullopt;
  int bits = CA_KEY_BITS;
  std::vector<std::string> permitted_domains{};
  std::optional<PrivateKey> ca_key = std::nullopt;
  std::optional<Certificate> ca_cert = std::nullopt;
};

struct ServerCertOptions {
  Subject subject;
  int valid_days = 0;
  std::set<std::string> ip_addresses{};
  // Gains the subject's common name.
  std::set<std::string> hostnames{};
  std::optional<PrivateKey> ca_key = std::nullopt;
  std::optional<Certificate> ca_cert = std::nullopt;
  std::optional<PrivateKey> key = std::nullopt;
  int bits = SERVER_KEY_BITS;
};

struct SigningRequestOptions {
  Subject subject;
  std::set<std::string> ip_addresses{};
  std::set<std::string> hostnames{};  // gains the subject's common name
  std::optional<PrivateKey> key = std::nullopt;
  int bits = SERVER_KEY_BITS;
};

std::pair<Certificate, PrivateKey> create_ca(const CaOptions& options);
// ValueError when ca_key or ca_cert is missing.
std::pair<Certificate, PrivateKey> create_server_cert(ServerCertOptions& options);
std::pair<CertificateRequest, PrivateKey> create_server_cert_signing_request(
    SigningRequestOptions& options);

// Every PEM certificate block of a text, in order; blocks that do not parse are logged and
// skipped, text between blocks is ignored.
std::vector<Certificate> certs_from_pem(const std::string& pem_data);

}  // namespace vemocommon::ssl
