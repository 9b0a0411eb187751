#include "VEMO/System/Posix/uefi.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <system_error>

#include <filesystem>

#include "VEMO/System/root.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemosystem/guid.hpp"

namespace VEMO::System {

namespace {

auto& uefi_log() { return vemocommon::logging::get_logger("vemo.general"); }

constexpr std::size_t SIGNATURE_LIST_HEADER = 28;
constexpr std::size_t OWNER_GUID_SIZE = 16;
constexpr std::string_view X509_SIGNATURE_TYPE = "a5c059a1-94e4-4aa7-87b5-ab155c2bf072";
constexpr std::string_view WINDOWS_CA_2023_PREFIX = "CN=Windows UEFI CA 2023,";

uint32_t uefi_le32(std::string_view data, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string uefi_openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string rfc4514_subject(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) throw vemocommon::ValueError("Failed to print certificate subject");
  if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0)
    throw vemocommon::ValueError("Failed to print certificate subject: " + uefi_openssl_reason());
  std::string out(BIO_ctrl_pending(bio.get()), '\0');
  if (!out.empty() && BIO_read(bio.get(), out.data(), static_cast<int>(out.size())) <= 0)
    throw vemocommon::ValueError("Failed to print certificate subject");
  return out;
}

// The whole file; OSError of the open or the read.
std::string read_efivar_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) vemocommon::OSError::raise_from_errno(errno ? errno : EIO, path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) vemocommon::OSError::raise_from_errno(EIO, path);
  return data;
}

// Names of the efivars entries that begin with `prefix`, sorted so the choice among several is
// stable; a store that cannot be listed raises its OSError.
std::vector<std::string> efivar_entries(const std::string& prefix) {
  const std::string store = rootPath("/sys/firmware/efi/efivars");
  std::error_code ec;
  std::filesystem::directory_iterator it(store, ec);
  if (ec) vemocommon::OSError::raise_from_errno(ec.value(), store);
  std::vector<std::string> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) out.push_back(it->path().string());
  }
  if (ec) vemocommon::OSError::raise_from_errno(ec.value(), store);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

SecureBootCertificate parseSecureBootCertificate(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* const start = p;
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) throw vemocommon::ValueError(uefi_openssl_reason());
  if (static_cast<std::size_t>(p - start) != der.size())
    throw vemocommon::ValueError("extra data after the certificate");
  return {std::string(der), rfc4514_subject(cert.get())};
}

std::vector<SecureBootCertificate> _get_secure_boot_certificates_from_efivar_payload(
    std::string_view data) {
  auto& log = uefi_log();
  log.debug("Parsing EFI variable payload of size %d bytes", static_cast<int64_t>(data.size()));
  std::vector<SecureBootCertificate> certs;
  // 64-bit arithmetic throughout: list sizes near 4 GiB must not wrap past the data's end.
  const uint64_t length = data.size();
  uint64_t pos = 0;
  while (pos < length) {
    if (length - pos < SIGNATURE_LIST_HEADER) {
      log.debug("Reached end of data while looking for EFI_SIGNATURE_LIST header");
      break;
    }
    const std::string type =
        vemosystem::guid_text(vemosystem::guid_from_mixed_endian(data.substr(pos, 16)));
    const uint64_t list_size = uefi_le32(data, pos + 16);
    const uint64_t header_size = uefi_le32(data, pos + 20);
    const uint64_t signature_size = uefi_le32(data, pos + 24);
    if (list_size < SIGNATURE_LIST_HEADER || list_size > length - pos) {
      log.warning("Invalid EFI_SIGNATURE_LIST size %d at offset %d",
                  static_cast<int64_t>(list_size), static_cast<int64_t>(pos));
      break;
    }
    const uint64_t list_end = pos + list_size;
    if (signature_size == 0) {
      log.warning("Invalid EFI_SIGNATURE_LIST signature size %d at offset %d",
                  static_cast<int64_t>(signature_size), static_cast<int64_t>(pos));
      pos = list_end;
      continue;
    }
    if (type != X509_SIGNATURE_TYPE) {
      log.debug("Skipping unsupported EFI signature type %s at offset %d", type,
                static_cast<int64_t>(pos));
      pos = list_end;
      continue;
    }
    uint64_t entry = pos + SIGNATURE_LIST_HEADER + header_size;
    // A header that runs past the list leaves no room for entries; the loop bound covers it.
    while (entry + signature_size <= list_end) {
      log.debug("Parsing secure boot certificate at offset %d", static_cast<int64_t>(entry));
      if (signature_size > OWNER_GUID_SIZE) {
        try {
          certs.push_back(parseSecureBootCertificate(
              data.substr(entry + OWNER_GUID_SIZE, signature_size - OWNER_GUID_SIZE)));
        } catch (const vemocommon::ValueError& e) {
          log.warning("Failed to parse secure boot certificate: %s", std::string(e.what()));
        }
      } else {
        log.warning("Failed to parse secure boot certificate: %s",
                    std::string("entry holds no certificate data"));
      }
      entry += signature_size;
    }
    pos = list_end;
  }
  log.debug("Parsed %d secure boot certificates", static_cast<int64_t>(certs.size()));
  return certs;
}

bool isWindowsUEFICA2023Subject(std::string_view subject) {
  return subject.starts_with(WINDOWS_CA_2023_PREFIX);
}

namespace {

vemocommon::Value predefined_value(const std::string& cls, const std::string& attr,
                                   const FirmwareFacts& facts) {
  if (cls != "BIOS") return {};
  if (attr == "UEFIBootActive") return facts.inUEFIMode();
  if (attr == "SecureBootActive") return facts.getUEFISecureBootEnabled();
  if (attr == "SecureBootWindowsCA2023") {
    for (const auto& cert : facts.getUEFISecureBootCertificates()) {
      uefi_log().debug("Checking UEFI Secure Boot certificate: %s", cert.subject);
      if (isWindowsUEFICA2023Subject(cert.subject)) return true;
    }
    return false;
  }
  return {};
}

}  // namespace

FirmwareFacts linuxFirmwareFacts() {
  return {Linux::inUEFIMode, Linux::getUEFISecureBootEnabled, Linux::getUEFISecureBootCertificates};
}

vemocommon::Map hardwarePredefinedInventory(const HardwareAuditConfig& config,
                                            std::optional<vemocommon::Map> values,
                                            const FirmwareFacts& facts) {
  auto& log = uefi_log();
  log.info("Collecting hardware inventory predefined values");
  vemocommon::Map out = values ? std::move(*values) : vemocommon::Map();
  if (config.empty()) {
    log.error("hardwareInventory: no config given");
    return {};
  }
  for (const auto& cls_config : config.classes) {
    const std::string& cls = cls_config.Vemo;
    if (cls.empty()) continue;
    log.debug("Processing class '%s'", cls);
    for (const auto& attr_config : cls_config.Values) {
      if (!attr_config.predefined) continue;
      const std::string& attr = attr_config.Vemo;
      vemocommon::Value value;
      try {
        value = predefined_value(cls, attr, facts);
        if (value.is_null()) log.warning("Predefined value for '%s.%s' not found.", cls, attr);
      } catch (const std::exception& e) {
        log.error("Error getting predefined value for '%s.%s': %s", cls, attr,
                  std::string(e.what()));
        value = vemocommon::Value();
      }
      vemocommon::Value& entries = out[cls];
      if (!entries.is_list()) entries = vemocommon::Value(vemocommon::List{vemocommon::Map()});
      for (auto& entry : entries.as_list_mut())
        if (entry.is_map()) entry.as_map_mut().set(attr, value);
    }
  }
  return out;
}

}  // namespace VEMO::System

namespace VEMO::System::Linux {

bool inUEFIMode() {
  uefi_log().debug("Checking if system is running in UEFI mode");
  std::error_code ec;
  return std::filesystem::is_directory(rootPath("/sys/firmware/efi"), ec);
}

bool getUEFISecureBootEnabled() {
  const auto files = efivar_entries("SecureBoot-");
  if (files.empty()) {
    uefi_log().debug("SecureBoot variable not found, assuming UEFI Secure Boot is not enabled");
    return false;
  }
  const std::string data = read_efivar_file(files.front());
  if (data.size() < 5)
    throw vemocommon::IndexError("SecureBoot variable '" + files.front() + "' holds no data byte");
  const auto value = static_cast<unsigned char>(data[4]);
  uefi_log().debug("SecureBoot variable value: %s", std::to_string(value));
  return value == 1;
}

std::vector<SecureBootCertificate> getUEFISecureBootCertificates() {
  const auto files = efivar_entries("db-");
  uefi_log().debug("Found %d db variables", static_cast<int64_t>(files.size()));
  if (files.empty()) return {};
  const std::string data = read_efivar_file(files.front());
  // A file shorter than the attribute word carries an empty database.
  return _get_secure_boot_certificates_from_efivar_payload(
      std::string_view(data).substr(std::min<std::size_t>(4, data.size())));
}

}  // namespace VEMO::System::Linux
