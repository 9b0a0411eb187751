#include "vemocommon/ssl/trust_store.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/system/utilities.hpp"

namespace vemocommon::ssl {

namespace {

namespace fs = std::filesystem;

logging::VEMOLogger& log() { return logging::get_logger("vemocommon.general"); }

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

Value optional_value(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value();
}

std::string der_of(const Certificate& cert) {
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert.get(), &out);
  if (len < 0) throw ValueError("Failed to encode certificate");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

Certificate from_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) throw ValueError("Failed to parse certificate from its DER form");
  return Certificate(std::shared_ptr<X509>(x, X509_free));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool fingerprint_matches(const Certificate& cert, const std::optional<std::string>& wanted) {
  return !wanted || sha1_fingerprint(cert) == upper(*wanted);
}

std::string require_common_name(const Certificate& cert) {
  auto cn = common_name(cert);
  if (!cn) throw ValueError("CA certificate has no common name");
  return *cn;
}

}  // namespace

std::optional<std::string> common_name(const Certificate& cert) {
  X509_NAME* name = X509_get_subject_name(cert.get());
  const int pos = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (pos < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, pos));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::string sha1_fingerprint(const Certificate& cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert.get(), EVP_sha1(), md, &len) != 1)
    throw ValueError("Failed to compute the certificate's fingerprint");
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::optional<Certificate> TrustStore::load_ca(const std::string& subject_name) {
  auto cas = load_cas(subject_name);
  if (cas.empty()) {
    log().notice("Did not find CA %r", subject_name);
    return std::nullopt;
  }
  return cas.front();
}

// Linux ------------------------------------------------------------------------------------------

SystemCACertInfo get_system_ca_cert_info(const std::map<std::string, std::string>& os_release) {
  const auto get = [&os_release](const char* key) {
    auto it = os_release.find(key);
    return it == os_release.end() ? std::string() : it->second;
  };
  const std::string id = get("ID");
  const std::string like = get("ID_LIKE");
  const system::DistroInfo distro(os_release);
  const auto names = distro.id_like();
  const auto has = [&names](std::initializer_list<const char*> wanted) {
    return std::any_of(wanted.begin(), wanted.end(),
                       [&names](const char* w) { return names.count(w) != 0; });
  };
  const auto first_existing = [](const char* preferred, const char* fallback) {
    if (!fs::exists(preferred) && fs::exists(fallback)) return std::string(fallback);
    return std::string(preferred);
  };
  SystemCACertInfo info;
  if (has({"centos", "rhel"})) {
    info = {first_existing("/etc/pki/tls/certs/ca-bundle.crt",
                           "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"),
            {"update-ca-trust"},
            first_existing("/etc/pki/ca-trust/source/anchors",
                           "/usr/share/pki/ca-trust-source/anchors")};
  } else if (has({"debian", "ubuntu"})) {
    info = {"/etc/ssl/certs/ca-certificates.crt",
            {"update-ca-certificates"},
            "/usr/local/share/ca-certificates"};
  } else if (has({"sles", "suse"})) {
    info = {"/etc/ssl/ca-bundle.pem", {"update-ca-certificates"}, "/usr/share/pki/trust/anchors"};
  } else if (has({"oracle"})) {
    info = {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
            {"update-ca-trust"},
            "/usr/share/pki/ca-trust-source/anchors"};
  } else {
    log().error("Failed to set system cert path on distro '%s', like: %s", id, like);
    throw RuntimeError("Failed to set system cert path on distro '" + id + "', like: " + like);
  }
  if (!fs::exists(info.ca_cert_path))
    log().warning("CA cert path %s does not exist on distro '%s', like: %s", info.ca_cert_path, id,
                  like);
  if (!fs::exists(info.custom_ca_certs_path))
    log().warning("Custom CA cert path %s does not exist on distro '%s', like: %s",
                  info.custom_ca_certs_path, id, like);
  return info;
}

SystemCACertInfo get_system_ca_cert_info() {
  return get_system_ca_cert_info(system::read_os_release());
}

std::string anchor_file_name(const std::string& name) {
  std::string out = name;
  std::replace(out.begin(), out.end(), ' ', '_');
  std::replace(out.begin(), out.end(), '/', '_');
  return out + ".crt";
}

SystemCACertInfo LinuxTrustStore::info() const {
  return info_ ? *info_ : get_system_ca_cert_info();
}

void LinuxTrustStore::install_ca(const Certificate& cert) {
  const std::string name = require_common_name(cert);
  const auto info = this->info();
  log().info("Installing CA '%s' into system store (%s)", name, info.custom_ca_certs_path);
  const fs::path file = fs::path(info.custom_ca_certs_path) / anchor_file_name(name);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << as_pem(cert);
    out.close();
    if (!out) throw OSError("Failed to write " + file.string(), EIO);
  }
  system::execute(info.ca_cert_update_cmd);
}

namespace {

// Every file below the anchor directory that holds a PEM certificate, with its path.
template <typename F>
void for_each_anchor(const std::string& dir, F&& fn) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::optional<Certificate> cert;
    try {
      cert = Certificate::from_pem(read_file(file));
    } catch (const ValueError&) {
      continue;  // not a certificate: not ours to judge
    }
    fn(file, *cert);
  }
}

}  // namespace

std::vector<Certificate> LinuxTrustStore::load_cas(const std::string& subject_name) {
  std::vector<Certificate> out;
  for_each_anchor(info().custom_ca_certs_path, [&](const fs::path&, const Certificate& cert) {
    if (common_name(cert) == subject_name) out.push_back(cert);
  });
  return out;
}

bool LinuxTrustStore::remove_ca(const std::string& subject_name,
                                const std::optional<std::string>& fingerprint) {
  const auto info = this->info();
  int removed = 0;
  for_each_anchor(info.custom_ca_certs_path, [&](const fs::path& file, const Certificate& cert) {
    if (common_name(cert) != subject_name || !fingerprint_matches(cert, fingerprint)) return;
    log().info("Removing CA '%s' (%s)", subject_name, file.string());
    fs::remove(file);
    ++removed;
  });
  if (removed == 0) {
    log().info("CA '%s' (%s) not found, nothing to remove", subject_name,
               optional_value(fingerprint));
    return false;
  }
  system::execute(info.ca_cert_update_cmd);
  return true;
}

// macOS ------------------------------------------------------------------------------------------

namespace {

SecurityResult run_security(const std::vector<std::string>& args) {
  system::RunOptions options;
  options.stderr_to_stdout = true;
  auto r = system::run(args, options);
  return {r.returncode, r.out};
}

// Trust settings may be changed only while this scope lasts.
class SecurityAuthorization {
 public:
  explicit SecurityAuthorization(const SecurityRunner& runner, std::function<void()> open)
      : runner_(runner) {
    open();
  }
  ~SecurityAuthorization() {
    runner_({"security", "authorizationdb", "remove", "com.apple.trust-settings.admin"});
  }
  SecurityAuthorization(const SecurityAuthorization&) = delete;
  SecurityAuthorization& operator=(const SecurityAuthorization&) = delete;

 private:
  const SecurityRunner& runner_;
};

}  // namespace

MacTrustStore::MacTrustStore(SecurityRunner runner)
    : runner_(runner ? std::move(runner) : SecurityRunner(run_security)) {}

void MacTrustStore::checked(const std::vector<std::string>& args) {
  const auto r = runner_(args);
  if (r.exit_code != 0)
    throw RuntimeError("Command failed: " + std::to_string(r.exit_code) + " - " + r.output);
}

void MacTrustStore::install_ca(const Certificate& cert) {
  const std::string name = require_common_name(cert);
  log().info("Installing CA '%s' into system store", name);
  std::string tmpl = (fs::temp_directory_path() / "vemo-ca-XXXXXX.pem").string();
  const int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) OSError::raise_from_errno(errno, tmpl);
  ::close(fd);
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove{tmpl};
  {
    std::ofstream out(tmpl, std::ios::binary | std::ios::trunc);
    out << as_pem(cert);
  }
  SecurityAuthorization scope(runner_, [this] {
    checked({"security", "authorizationdb", "write", "com.apple.trust-settings.admin", "allow"});
  });
  checked(
      {"security", "add-trusted-cert", "-d", "-r", "trustRoot", "-k", MACOS_SYSTEM_KEYCHAIN, tmpl});
}

std::vector<Certificate> MacTrustStore::load_cas(const std::string& subject_name) {
  const auto r = runner_(
      {"security", "find-certificate", "-a", "-p", "-c", subject_name, MACOS_SYSTEM_KEYCHAIN});
  std::vector<Certificate> out;
  if (r.exit_code != 0) {
    if (r.output.find("could not be found") != std::string::npos) return out;
    throw RuntimeError("Command failed: " + std::to_string(r.exit_code) + " - " + r.output);
  }
  const std::string& text = r.output;
  const std::string begin = "BEGIN CERTIFICATE", end = "END CERTIFICATE";
  std::size_t pos = 0;
  while ((pos = text.find(begin, pos)) != std::string::npos) {
    std::size_t start = pos;
    while (start > 0 && text[start - 1] == '-') --start;
    if (start == pos) {  // a block starts with a run of dashes
      pos += begin.size();
      continue;
    }
    std::size_t stop = text.find(end, pos);
    if (stop == std::string::npos) break;
    stop += end.size();
    while (stop < text.size() && text[stop] == '-') ++stop;
    const std::string block = text.substr(start, stop - start);
    pos = stop;
    try {
      out.push_back(Certificate::from_pem(block));
    } catch (const std::exception& e) {
      log().error("Failed to load certificate: %s", std::string(e.what()));
    }
  }
  return out;
}

bool MacTrustStore::remove_ca(const std::string& subject_name,
                              const std::optional<std::string>& fingerprint) {
  std::vector<std::string> fingerprints;
  for (const auto& cert : load_cas(subject_name))
    if (fingerprint_matches(cert, fingerprint)) fingerprints.push_back(sha1_fingerprint(cert));
  if (fingerprints.empty()) {
    log().info("CA '%s' (%s) not found, nothing to remove", subject_name,
               optional_value(fingerprint));
    return false;
  }
  SecurityAuthorization scope(runner_, [this] {
    checked({"security", "authorizationdb", "write", "com.apple.trust-settings.admin", "allow"});
  });
  for (const auto& fp : fingerprints) {
    log().info("Removing CA '%s' (%s)", subject_name, fp);
    checked({"security", "delete-certificate", "-Z", fp, MACOS_SYSTEM_KEYCHAIN, "-t"});
  }
  return true;
}

// Windows ----------------------------------------------------------------------------------------

namespace {

class OpenStore {
 public:
  OpenStore(WindowsCertApi& api, const std::string& name) : api_(api) {
    store_ =
        api_.CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, nullptr,
                           CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, name);
  }
  // A close that fails for another reason than a pending close reaches the caller.
  void close() {
    if (store_ == nullptr) return;
    int32_t error = 0;
    auto store = store_;
    store_ = nullptr;
    if (!api_.CertCloseStore(store, 0, error) && error != CRYPT_E_PENDING_CLOSE)
      throw OSError("CertCloseStore failed: " + std::to_string(error), error);
  }
  ~OpenStore() {
    try {
      close();
    } catch (...) {
    }
  }
  WindowsCertApi::Store get() const { return store_; }

 private:
  WindowsCertApi& api_;
  WindowsCertApi::Store store_ = nullptr;
};

// The store's certificates that parse and have a common name, with their DER forms.
std::vector<std::pair<std::string, Certificate>> named_certs(WindowsCertApi& api,
                                                             WindowsCertApi::Store store) {
  std::vector<std::pair<std::string, Certificate>> out;
  for (const auto& der : api.CertEnumCertificatesInStore(store)) {
    std::optional<Certificate> cert;
    try {
      cert = from_der(der);
    } catch (const std::exception& e) {
      log().warning("Failed to load certificate because of illegal values: %s",
                    std::string(e.what()));
      continue;
    }
    auto cn = common_name(*cert);
    if (!cn) continue;
    log().trace("Checking certificate %s", *cn);
    out.emplace_back(der, *cert);
  }
  return out;
}

}  // namespace

void WindowsTrustStore::install_ca(const Certificate& cert) {
  const std::string name = require_common_name(cert);
  log().info("Installing CA '%s' into '%s' store", name, store_name_);
  OpenStore store(*api_, store_name_);
  api_->CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der_of(cert),
                                         CERT_STORE_ADD_REPLACE_EXISTING);
  store.close();
}

std::vector<Certificate> WindowsTrustStore::load_cas(const std::string& subject_name) {
  log().debug("Trying to find %s in certificate store", subject_name);
  OpenStore store(*api_, store_name_);
  std::vector<Certificate> out;
  for (const auto& [der, cert] : named_certs(*api_, store.get())) {
    if (common_name(cert) != subject_name) continue;
    log().debug("Found matching CA %s", subject_name);
    out.push_back(cert);
  }
  store.close();
  return out;
}

bool WindowsTrustStore::remove_ca(const std::string& subject_name,
                                  const std::optional<std::string>& fingerprint) {
  OpenStore store(*api_, store_name_);
  int removed = 0;
  for (const auto& [der, cert] : named_certs(*api_, store.get())) {
    if (common_name(cert) != subject_name || !fingerprint_matches(cert, fingerprint)) continue;
    api_->CertDeleteCertificateFromStore(store.get(), der);
    ++removed;
  }
  store.close();
  if (removed == 0) {
    log().info("CA '%s' (%s) not found, nothing to remove", subject_name,
               optional_value(fingerprint));
    return false;
  }
  return true;
}

std::unique_ptr<TrustStore> make_trust_store(const std::string& system,
                                             std::shared_ptr<WindowsCertApi> windows_api) {
  if (system == "linux") return std::make_unique<LinuxTrustStore>();
  if (system == "darwin") return std::make_unique<MacTrustStore>();
  if (system == "windows") {
    if (!windows_api) throw RuntimeError("The Windows certificate store needs its API");
    return std::make_unique<WindowsTrustStore>(std::move(windows_api));
  }
  std::string lower = system;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  throw RuntimeError(lower + " not supported");
}

}  // namespace vemocommon::ssl
