// libFuzzer target of the secure-boot signature database parser: the bytes as the data of the
// db variable. The parser raises nothing for malformed data, so any exception is a finding.
// Beyond the sanitizers it stops when a certificate comes back whose DER bytes are not a part
// of the input, when the certificates together are larger than the input, or when a subject
// printed once differs from the same certificate parsed again.
#include <string>
#include <string_view>

#include "VEMO/System/Posix/uefi.hpp"
#include "fuzz_target.hpp"

using vemo_fuzz::require;

VEMO_FUZZ_TARGET(efivar_data) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto certs = VEMO::System::_get_secure_boot_certificates_from_efivar_payload(input);
  std::size_t total = 0;
  for (const auto& cert : certs) {
    require(!cert.der.empty());
    require(input.find(cert.der) != std::string_view::npos);
    total += cert.der.size() + 16;
    require(VEMO::System::parseSecureBootCertificate(cert.der).subject == cert.subject);
  }
  require(total + (certs.empty() ? 0 : 28) <= size);
  return 0;
}
