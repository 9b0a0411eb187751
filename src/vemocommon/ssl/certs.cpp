#include "vemocommon/ssl/certs.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/ip_address.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/random.hpp"

namespace vemocommon::ssl {

namespace {

logging::VEMOLogger& certs_log() { return logging::get_logger("vemocommon.general"); }

struct Attribute {
  const char* short_key;
  const char* long_key;  // null: the short key only
  int nid;
};
constexpr std::array<Attribute, 7> kAttributes{{
    {"C", "countryName", NID_countryName},
    {"ST", "stateOrProvinceName", NID_stateOrProvinceName},
    {"L", "localityName", NID_localityName},
    {"O", "organizationName", NID_organizationName},
    {"OU", "organizationalUnitName", NID_organizationalUnitName},
    {"CN", "commonName", NID_commonName},
    {"emailAddress", nullptr, NID_pkcs9_emailAddress},
}};

// The reason of the newest OpenSSL error (the queue is emptied).
std::string openssl_reason(std::string_view fallback = "unknown error") {
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(last);
  if (reason) return reason;
  std::array<char, 256> buf{};
  ERR_error_string_n(last, buf.data(), buf.size());
  return buf.data();
}

[[noreturn]] void raise_openssl(std::string_view what) {
  throw RuntimeError(std::string(what) + ": " + openssl_reason());
}

template <typename T>
T* check(T* ptr, std::string_view what) {
  if (!ptr) raise_openssl(what);
  return ptr;
}
void check(int rc, std::string_view what) {
  if (rc <= 0) raise_openssl(what);
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
BioPtr mem_bio() { return BioPtr(check(BIO_new(BIO_s_mem()), "BIO_new"), &BIO_free); }
BioPtr mem_bio(std::string_view data) {
  return BioPtr(check(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), "BIO_new"),
                &BIO_free);
}
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::shared_ptr<X509_NAME> own_name(X509_NAME* name) {
  return std::shared_ptr<X509_NAME>(check(name, "X509_NAME"), &X509_NAME_free);
}

std::string text_of(const Value& v) { return v.text(); }

PrivateKey generate_key(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!key) raise_openssl("Failed to generate RSA key");
  return PrivateKey(std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free));
}

X509Name subject_name(const Subject& subject) {
  X509Name name = std::holds_alternative<X509Name>(subject)
                      ? std::get<X509Name>(subject)
                      : x509_name_from_dict(std::get<Map>(subject));
  const Map parts = x509_name_to_dict(name);
  if (!parts.contains("CN")) throw ValueError("commonName missing in subject");
  return name;
}

// A random positive serial of at most 159 bits, so that it fits the 20 octets RFC 5280 allows.
void set_serial(X509* cert) {
  std::string bytes = utils::random_bytes(20);
  bytes[0] = static_cast<char>(static_cast<unsigned char>(bytes[0]) & 0x7f);
  BIGNUM* bn = check(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()), nullptr),
                     "BN_bin2bn");
  if (BN_is_zero(bn)) BN_one(bn);
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  check(serial, "BN_to_ASN1_INTEGER");
  const int rc = X509_set_serialNumber(cert, serial);
  ASN1_INTEGER_free(serial);
  check(rc, "X509_set_serialNumber");
}

void set_validity(X509* cert, int valid_days) {
  const auto now = std::chrono::system_clock::to_time_t(utils::clock().now());
  check(ASN1_TIME_set(X509_getm_notBefore(cert), now) ? 1 : 0, "notBefore");
  check(ASN1_TIME_adj(X509_getm_notAfter(cert), now, valid_days, 0) ? 1 : 0, "notAfter");
}

std::string key_id(EVP_PKEY* key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  X509_PUBKEY* pub = nullptr;
  check(X509_PUBKEY_set(&pub, key), "X509_PUBKEY_set");
  const unsigned char* bits = nullptr;
  int bits_len = 0;
  X509_PUBKEY_get0_param(nullptr, &bits, &bits_len, nullptr, pub);
  const int ok =
      EVP_Digest(bits, static_cast<std::size_t>(bits_len), md.data(), &len, EVP_sha1(), nullptr);
  X509_PUBKEY_free(pub);
  check(ok, "EVP_Digest");
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

ASN1_OCTET_STRING* octets(const std::string& data) {
  ASN1_OCTET_STRING* s = check(ASN1_OCTET_STRING_new(), "ASN1_OCTET_STRING_new");
  ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size()));
  return s;
}

void add_ext(STACK_OF(X509_EXTENSION) * exts, X509_EXTENSION* ext) {
  check(ext, "X509_EXTENSION");
  sk_X509_EXTENSION_push(exts, ext);
}

X509_EXTENSION* conf_ext(int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
  return X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
}

X509_EXTENSION* subject_key_id_ext(EVP_PKEY* key) {
  ASN1_OCTET_STRING* id = octets(key_id(key));
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_key_identifier, 0, id);
  ASN1_OCTET_STRING_free(id);
  return ext;
}

X509_EXTENSION* authority_key_id_ext(EVP_PKEY* signing_key) {
  AUTHORITY_KEYID* akid = check(AUTHORITY_KEYID_new(), "AUTHORITY_KEYID_new");
  akid->keyid = octets(key_id(signing_key));
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_authority_key_identifier, 0, akid);
  AUTHORITY_KEYID_free(akid);
  return ext;
}

// DNS names (the set in its order), then the IP addresses.
X509_EXTENSION* subject_alt_name_ext(const std::set<std::string>& hostnames,
                                     const std::set<std::string>& ip_addresses) {
  std::vector<types::IPAddress> ips;
  for (const auto& ip : ip_addresses) ips.push_back(types::IPAddress::parse(ip));
  GENERAL_NAMES* names = check(GENERAL_NAMES_new(), "GENERAL_NAMES_new");
  for (const auto& host : hostnames) {
    GENERAL_NAME* gen = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, host.data(), static_cast<int>(host.size()));
    GENERAL_NAME_set0_value(gen, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(names, gen);
  }
  for (const auto& ip : ips) {
    GENERAL_NAME* gen = GENERAL_NAME_new();
    const std::string raw(reinterpret_cast<const char*>(ip.bytes.data()), ip.version == 4 ? 4 : 16);
    GENERAL_NAME_set0_value(gen, GEN_IPADD, octets(raw));
    sk_GENERAL_NAME_push(names, gen);
  }
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
  GENERAL_NAMES_free(names);
  return ext;
}

X509_EXTENSION* name_constraints_ext(const std::vector<std::string>& domains) {
  NAME_CONSTRAINTS* nc = check(NAME_CONSTRAINTS_new(), "NAME_CONSTRAINTS_new");
  nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  for (const auto& domain : domains) {
    std::string_view d = domain;
    while (!d.empty() && d.front() == '.') d.remove_prefix(1);
    GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, d.data(), static_cast<int>(d.size()));
    GENERAL_NAME_set0_value(subtree->base, GEN_DNS, ia5);
    sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, subtree);
  }
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_name_constraints, 1, nc);
  NAME_CONSTRAINTS_free(nc);
  return ext;
}

using ExtStack = std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)>;
ExtStack new_ext_stack() {
  return ExtStack(sk_X509_EXTENSION_new_null(), [](STACK_OF(X509_EXTENSION) * s) {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
  });
}

std::shared_ptr<X509> new_cert(const X509Name& subject, const X509Name& issuer,
                               const PrivateKey& key, int valid_days) {
  std::shared_ptr<X509> cert(check(X509_new(), "X509_new"), &X509_free);
  check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");
  set_serial(cert.get());
  set_validity(cert.get(), valid_days);
  check(X509_set_subject_name(cert.get(), subject.get()), "X509_set_subject_name");
  check(X509_set_issuer_name(cert.get(), issuer.get()), "X509_set_issuer_name");
  check(X509_set_pubkey(cert.get(), key.get()), "X509_set_pubkey");
  return cert;
}

void finish_cert(X509* cert, const ExtStack& exts, EVP_PKEY* signing_key) {
  for (int i = 0; i < sk_X509_EXTENSION_num(exts.get()); ++i)
    check(X509_add_ext(cert, sk_X509_EXTENSION_value(exts.get(), i), -1), "X509_add_ext");
  if (X509_sign(cert, signing_key, EVP_sha256()) <= 0) raise_openssl("X509_sign");
}

PrivateKey key_or_new(const std::optional<PrivateKey>& key, int bits, bool ca) {
  if (key) return *key;
  if (ca)
    certs_log().notice("Creating CA keypair");
  else
    certs_log().info("Creating server key pair");
  return generate_key(bits);
}

int pem_no_prompt(char*, int, int, void*) { return -1; }

struct Passphrase {
  const std::string* text;
};
int pem_passphrase(char* buf, int size, int, void* user) {
  const auto* p = static_cast<const Passphrase*>(user);
  if (!p || !p->text) return -1;
  const int n = static_cast<int>(std::min<std::size_t>(p->text->size(), size));
  std::copy_n(p->text->data(), n, buf);
  return n;
}

}  // namespace

X509Name::X509Name() : name_(own_name(X509_NAME_new())) {}

bool X509Name::operator==(const X509Name& other) const {
  return X509_NAME_cmp(name_.get(), other.name_.get()) == 0;
}

X509Name Certificate::subject() const {
  return X509Name(own_name(X509_NAME_dup(X509_get_subject_name(cert_.get()))));
}
X509Name Certificate::issuer() const {
  return X509Name(own_name(X509_NAME_dup(X509_get_issuer_name(cert_.get()))));
}

int64_t Certificate::not_after() const {
  ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
  int days = 0, secs = 0;
  const int ok = ASN1_TIME_diff(&days, &secs, epoch, X509_get0_notAfter(cert_.get()));
  ASN1_TIME_free(epoch);
  check(ok, "ASN1_TIME_diff");
  return static_cast<int64_t>(days) * 86400 + secs;
}

Certificate Certificate::from_pem(const std::string& pem) {
  BioPtr bio = mem_bio(pem);
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, &pem_no_prompt, nullptr);
  if (!cert) throw ValueError("Unable to load PEM file: " + openssl_reason());
  return Certificate(std::shared_ptr<X509>(cert, &X509_free));
}

int PrivateKey::bits() const { return EVP_PKEY_get_bits(key_.get()); }

Map x509_name_to_dict(const X509Name& name) {
  Map out;
  for (const auto& attr : kAttributes) {
    const int pos = X509_NAME_get_index_by_NID(name.get(), attr.nid, -1);
    if (pos < 0) continue;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name.get(), pos));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) raise_openssl("ASN1_STRING_to_UTF8");
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    if (!text.empty()) out.set(attr.short_key, Value(std::move(text)));
  }
  return out;
}

Map subject_to_dict(const X509Name& name) { return x509_name_to_dict(name); }

X509Name x509_name_from_dict(const Map& dict) {
  X509Name name;
  for (const auto& attr : kAttributes) {
    std::string value;
    if (attr.long_key) {
      if (const Value* v = dict.find(attr.long_key); v && !v->is_null()) value = text_of(*v);
    }
    if (value.empty()) {
      if (const Value* v = dict.find(attr.short_key); v && !v->is_null()) value = text_of(*v);
    }
    if (value.empty()) continue;
    if (attr.nid == NID_countryName && value.size() != 2)
      throw ValueError("Country name must be a 2 character country code");
    check(X509_NAME_add_entry_by_NID(name.get(), attr.nid, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, 0),
          "X509_NAME_add_entry");
  }
  return name;
}

Map default_subject() {
  return Map{{"C", Value("DE")},
             {"ST", Value("RP")},
             {"L", Value("Mainz")},
             {"O", Value("tarsk")},
             {"OU", Value("vemo")},
             {"CN", Value("vemo")},
             {"emailAddress", Value("info@vemo.invalid")}};
}

X509Name create_x509_name(const std::optional<Map>& subject) {
  Map merged = default_subject();
  if (subject) {
    for (const auto& [key, value] : *subject) {
      if (value.is_null())
        merged.erase(key);
      else
        merged.set(key, value);
    }
  }
  return x509_name_from_dict(merged);
}

std::string as_pem(const Certificate& cert, const std::optional<std::string>& passphrase) {
  if (passphrase && !passphrase->empty())
    throw ValueError("Passphrase not supported for certificates");
  BioPtr bio = mem_bio();
  check(PEM_write_bio_X509(bio.get(), cert.get()), "PEM_write_bio_X509");
  return bio_text(bio.get());
}

std::string as_pem(const CertificateRequest& req) {
  BioPtr bio = mem_bio();
  check(PEM_write_bio_X509_REQ(bio.get(), req.get()), "PEM_write_bio_X509_REQ");
  return bio_text(bio.get());
}

std::string as_pem(const PrivateKey& key, const std::optional<std::string>& passphrase) {
  BioPtr bio = mem_bio();
  if (passphrase && !passphrase->empty()) {
    // PKCS #8 with PBES2: AES-256-CBC, key derived with PBKDF2 (HMAC-SHA256).
    check(PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), passphrase->data(),
                                        static_cast<int>(passphrase->size()), nullptr, nullptr),
          "PEM_write_bio_PKCS8PrivateKey");
  } else {
    check(
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
        "PEM_write_bio_PKCS8PrivateKey");
  }
  return bio_text(bio.get());
}

PrivateKey load_key(const std::string& key_file, const std::optional<std::string>& passphrase) {
  std::ifstream in(key_file, std::ios::binary);
  if (!in) OSError::raise_from_errno(errno ? errno : ENOENT, key_file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto fail = [&key_file](const std::string& reason) -> RuntimeError {
    return RuntimeError("Failed to load private key from '" + key_file + "': " + reason);
  };
  // OpenSSL reports a missing or surplus passphrase like a wrong one: the PEM label tells.
  // The first private key block decides (a certificate may stand before it in the file).
  std::string label;
  std::size_t begin = 0;
  for (std::size_t pos = text.find("-----BEGIN "); pos != std::string::npos;
       pos = text.find("-----BEGIN ", pos + 11)) {
    const std::size_t label_end = text.find("-----", pos + 11);
    if (label_end == std::string::npos) break;
    std::string candidate = text.substr(pos + 11, label_end - pos - 11);
    if (candidate.size() >= 11 && candidate.ends_with("PRIVATE KEY")) {
      label = std::move(candidate);
      begin = pos;
      break;
    }
  }
  if (label.empty()) throw fail("Could not deserialize key data: no PEM private key found");
  const std::size_t block_end = text.find("-----END ", begin);
  const bool encrypted =
      label == "ENCRYPTED PRIVATE KEY" ||
      text.substr(begin, block_end - begin).find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
  const bool has_passphrase = passphrase && !passphrase->empty();
  if (has_passphrase && !encrypted)
    throw TypeError("Password was given but private key is not encrypted.");
  if (!has_passphrase && encrypted)
    throw TypeError("Password was not given but private key is encrypted");

  ERR_clear_error();
  BioPtr bio = mem_bio(text);
  Passphrase pass{has_passphrase ? &*passphrase : nullptr};
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, &pem_passphrase, &pass);
  if (!key) {
    const std::string reason = openssl_reason("Could not deserialize key data");
    throw fail(has_passphrase ? "Bad decrypt. Incorrect password? (" + reason + ")" : reason);
  }
  PrivateKey result(std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free));
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    const char* kind = EVP_PKEY_get0_type_name(key);
    throw fail(std::string("Not a RSA private key, but ") + (kind ? kind : "unknown"));
  }
  return result;
}

bool is_self_signed(const Certificate& cert) { return cert.subject() == cert.issuer(); }

std::pair<Certificate, PrivateKey> create_ca(const CaOptions& options) {
  const X509Name subject = subject_name(options.subject);
  const PrivateKey key = key_or_new(options.key, options.bits, true);
  const PrivateKey signing_key = options.ca_key ? *options.ca_key : key;
  const X509Name issuer = options.ca_cert ? options.ca_cert->subject() : subject;
  auto cert = new_cert(subject, issuer, key, options.valid_days);
  ExtStack exts = new_ext_stack();
  add_ext(exts.get(), subject_key_id_ext(key.get()));
  add_ext(exts.get(), authority_key_id_ext(signing_key.get()));
  add_ext(exts.get(), conf_ext(NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
  add_ext(exts.get(), conf_ext(NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"));
  if (!options.permitted_domains.empty())
    add_ext(exts.get(), name_constraints_ext(options.permitted_domains));
  finish_cert(cert.get(), exts, signing_key.get());
  return {Certificate(cert), key};
}

namespace {
void add_common_name(const X509Name& subject, std::set<std::string>& hostnames) {
  hostnames.emplace(x509_name_to_dict(subject).at("CN").as_text());
}
}  // namespace

std::pair<Certificate, PrivateKey> create_server_cert(ServerCertOptions& options) {
  if (!options.ca_key || !options.ca_cert)
    throw ValueError("ca_key and ca_cert are needed for a server certificate");
  const X509Name subject = subject_name(options.subject);
  add_common_name(subject, options.hostnames);
  // Refuse bad addresses before the costly key generation.
  X509_EXTENSION* san = subject_alt_name_ext(options.hostnames, options.ip_addresses);
  ExtStack exts = new_ext_stack();
  PrivateKey key = [&] {
    try {
      return key_or_new(options.key, options.bits, false);
    } catch (...) {
      X509_EXTENSION_free(san);
      throw;
    }
  }();
  auto cert = new_cert(subject, options.ca_cert->subject(), key, options.valid_days);
  add_ext(exts.get(), subject_key_id_ext(key.get()));
  add_ext(exts.get(), authority_key_id_ext(options.ca_key->get()));
  add_ext(exts.get(), conf_ext(NID_basic_constraints, "critical,CA:FALSE"));
  add_ext(exts.get(),
          conf_ext(NID_key_usage, "critical,digitalSignature,nonRepudiation,keyEncipherment"));
  add_ext(exts.get(),
          conf_ext(NID_ext_key_usage, "serverAuth,clientAuth,codeSigning,emailProtection"));
  add_ext(exts.get(), san);
  finish_cert(cert.get(), exts, options.ca_key->get());
  return {Certificate(cert), key};
}

std::pair<CertificateRequest, PrivateKey> create_server_cert_signing_request(
    SigningRequestOptions& options) {
  const X509Name subject = subject_name(options.subject);
  add_common_name(subject, options.hostnames);
  ExtStack exts = new_ext_stack();
  add_ext(exts.get(), conf_ext(NID_basic_constraints, "critical,CA:FALSE"));
  add_ext(exts.get(), subject_alt_name_ext(options.hostnames, options.ip_addresses));
  const PrivateKey key = key_or_new(options.key, options.bits, false);
  std::shared_ptr<X509_REQ> req(check(X509_REQ_new(), "X509_REQ_new"), &X509_REQ_free);
  check(X509_REQ_set_version(req.get(), X509_REQ_VERSION_1), "X509_REQ_set_version");
  check(X509_REQ_set_subject_name(req.get(), subject.get()), "X509_REQ_set_subject_name");
  check(X509_REQ_set_pubkey(req.get(), key.get()), "X509_REQ_set_pubkey");
  check(X509_REQ_add_extensions(req.get(), exts.get()), "X509_REQ_add_extensions");
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) raise_openssl("X509_REQ_sign");
  return {CertificateRequest(req), key};
}

std::vector<Certificate> certs_from_pem(const std::string& pem_data) {
  std::vector<Certificate> certs;
  constexpr std::string_view kBegin = "BEGIN CERTIFICATE";
  constexpr std::string_view kEnd = "END CERTIFICATE";
  std::size_t pos = 0;
  while (true) {
    std::size_t begin = pem_data.find(kBegin, pos);
    if (begin == std::string::npos) break;
    std::size_t inner = begin + kBegin.size();
    if (inner >= pem_data.size() || pem_data[inner] != '-') {
      pos = inner;
      continue;
    }
    while (inner < pem_data.size() && pem_data[inner] == '-') ++inner;
    const std::size_t end = pem_data.find(kEnd, inner);
    if (end == std::string::npos) break;
    std::size_t inner_end = end;
    while (inner_end > inner && pem_data[inner_end - 1] == '-') --inner_end;
    std::string body = pem_data.substr(inner, inner_end - inner);
    const auto first = body.find_first_not_of(" \t\r\n");
    const auto last = body.find_last_not_of(" \t\r\n");
    body = first == std::string::npos ? std::string() : body.substr(first, last - first + 1);
    pos = end + kEnd.size();
    try {
      certs.push_back(Certificate::from_pem("-----BEGIN CERTIFICATE-----\n" + body +
                                            "\n-----END CERTIFICATE-----\n"));
    } catch (const std::exception& e) {
      certs_log().error("Failed to load cert %r: %s", body, error_text(e), logging::ExcInfo{});
    }
  }
  return certs;
}

}  // namespace vemocommon::ssl
