// The operating system's store of trusted CA certificates: install a CA, find CAs by common
// name, remove them by common name and, optionally, SHA-1 fingerprint. One variant per system
// (Linux anchor directory, macOS keychain through `security`, Windows "Root" store); the
// platform calls of the latter two sit behind small seams that tests replace.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/ssl/certs.hpp"

namespace vemocommon::ssl {

// The first common name of the subject; nullopt without one.
std::optional<std::string> common_name(const Certificate& cert);
// SHA-1 of the DER form, upper-case hexadecimal.
std::string sha1_fingerprint(const Certificate& cert);

class TrustStore {
 public:
  virtual ~TrustStore() = default;
  // ValueError before any change for a certificate without a common name.
  virtual void install_ca(const Certificate& cert) = 0;
  virtual std::vector<Certificate> load_cas(const std::string& subject_name) = 0;
  // The first of load_cas, or nullopt after the notice "Did not find CA '<name>'".
  std::optional<Certificate> load_ca(const std::string& subject_name);
  // True when at least one certificate was removed. The fingerprint may be in any case.
  virtual bool remove_ca(const std::string& subject_name,
                         const std::optional<std::string>& sha1_fingerprint = std::nullopt) = 0;
};

// Linux ------------------------------------------------------------------------------------------

struct SystemCACertInfo {
  std::string ca_cert_path;
  std::vector<std::string> ca_cert_update_cmd;
  std::string custom_ca_certs_path;  // the anchor directory
};

// From the distribution's os-release facts (ID, ID_LIKE); RuntimeError for an unknown one.
SystemCACertInfo get_system_ca_cert_info(const std::map<std::string, std::string>& os_release);
SystemCACertInfo get_system_ca_cert_info();

// The anchor file name of a CA: its common name with every blank and every "/" turned into "_",
// so that the file always lies in the anchor directory whatever the certificate says.
std::string anchor_file_name(const std::string& common_name);

class LinuxTrustStore : public TrustStore {
 public:
  // Without info the running distribution's is read at every operation.
  explicit LinuxTrustStore(std::optional<SystemCACertInfo> info = std::nullopt)
      : info_(std::move(info)) {}
  void install_ca(const Certificate& cert) override;
  std::vector<Certificate> load_cas(const std::string& subject_name) override;
  bool remove_ca(const std::string& subject_name,
                 const std::optional<std::string>& sha1_fingerprint = std::nullopt) override;

 private:
  SystemCACertInfo info() const;
  std::optional<SystemCACertInfo> info_;
};

// macOS ------------------------------------------------------------------------------------------

inline constexpr const char* MACOS_SYSTEM_KEYCHAIN = "/Library/Keychains/System.keychain";

// Runs one `security` command: exit code and output (standard error merged into it).
struct SecurityResult {
  int exit_code = 0;
  std::string output;
};
using SecurityRunner = std::function<SecurityResult(const std::vector<std::string>& args)>;

class MacTrustStore : public TrustStore {
 public:
  // Without a runner the real program runs.
  explicit MacTrustStore(SecurityRunner runner = {});
  void install_ca(const Certificate& cert) override;
  std::vector<Certificate> load_cas(const std::string& subject_name) override;
  bool remove_ca(const std::string& subject_name,
                 const std::optional<std::string>& sha1_fingerprint = std::nullopt) override;

 private:
  // Like execute: RuntimeError "Command failed: ..." for an exit code other than 0.
  void checked(const std::vector<std::string>& args);
  SecurityRunner runner_;
};

// Windows ----------------------------------------------------------------------------------------

// The few certificate-store calls of the Windows API, with their constants as numbers.
class WindowsCertApi {
 public:
  using Store = void*;
  virtual ~WindowsCertApi() = default;
  virtual Store CertOpenStore(unsigned provider, unsigned encoding, void* crypt_prov,
                              unsigned flags, const std::string& name) = 0;
  // False with the error code in `error` when the close fails.
  virtual bool CertCloseStore(Store store, unsigned flags, int32_t& error) = 0;
  virtual void CertAddEncodedCertificateToStore(Store store, unsigned encoding,
                                                const std::string& der, unsigned disposition) = 0;
  // The DER forms of the store's certificates.
  virtual std::vector<std::string> CertEnumCertificatesInStore(Store store) = 0;
  virtual void CertDeleteCertificateFromStore(Store store, const std::string& der) = 0;
};

inline constexpr unsigned CERT_STORE_PROV_SYSTEM = 10;
inline constexpr unsigned CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x20000;
inline constexpr unsigned CERT_STORE_OPEN_EXISTING_FLAG = 0x4000;
inline constexpr unsigned X509_ASN_ENCODING = 1;
inline constexpr unsigned CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr int32_t CRYPT_E_PENDING_CLOSE = -2146885617;  // 0x8009200F

class WindowsTrustStore : public TrustStore {
 public:
  explicit WindowsTrustStore(std::shared_ptr<WindowsCertApi> api, std::string store_name = "Root")
      : api_(std::move(api)), store_name_(std::move(store_name)) {}
  void install_ca(const Certificate& cert) override;
  std::vector<Certificate> load_cas(const std::string& subject_name) override;
  bool remove_ca(const std::string& subject_name,
                 const std::optional<std::string>& sha1_fingerprint = std::nullopt) override;

 private:
  std::shared_ptr<WindowsCertApi> api_;
  std::string store_name_;
};

// The variant for a system name ("linux", "darwin", "windows"); RuntimeError
// "<system> not supported" for others. Windows needs the API seam.
std::unique_ptr<TrustStore> make_trust_store(const std::string& system,
                                             std::shared_ptr<WindowsCertApi> windows_api = {});

}  // namespace vemocommon::ssl
