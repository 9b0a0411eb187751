// Firmware facts of the management library (errors "!Class: text", exit 1).
//   uefi certs <efivar-file>     the subject of each certificate of a db variable file (attribute
//                                word first, as efivarfs gives it), one per line, RFC 4514 form
//   uefi facts [--root DIR]      {"inUEFIMode":..,"getUEFISecureBootEnabled":..,
//                                 "getUEFISecureBootCertificates":[subjects]} of the Linux layer,
//                                the fixed paths read below DIR when given
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "VEMO/System/Posix/uefi.hpp"
#include "VEMO/System/root.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemocommon;

int uefi_certs_cmd(const probe::Args& a) {
  if (a.size() != 2) throw ValueError("uefi certs <efivar-file>");
  std::ifstream in(a[1], std::ios::binary);
  if (!in) OSError::raise_from_errno(errno ? errno : EIO, a[1]);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string_view payload =
      std::string_view(data).substr(std::min<std::size_t>(4, data.size()));
  for (const auto& cert : VEMO::System::_get_secure_boot_certificates_from_efivar_payload(payload))
    std::cout << cert.subject << "\n";
  return 0;
}

int uefi_facts_cmd(const probe::Args& a) {
  std::unique_ptr<VEMO::System::ScopedRootPrefix> root;
  if (a.size() == 3 && a[1] == "--root")
    root = std::make_unique<VEMO::System::ScopedRootPrefix>(a[2]);
  else if (a.size() != 1)
    throw ValueError("uefi facts [--root DIR]");
  namespace L = VEMO::System::Linux;
  List subjects;
  for (const auto& cert : L::getUEFISecureBootCertificates()) subjects.emplace_back(cert.subject);
  Map out;
  out.set("inUEFIMode", L::inUEFIMode());
  out.set("getUEFISecureBootEnabled", L::getUEFISecureBootEnabled());
  out.set("getUEFISecureBootCertificates", Value(std::move(subjects)));
  std::cout << utils::json_encode(Value(std::move(out))) << "\n";
  return 0;
}

int uefi_cmd(const probe::Args& a) {
  logging::LoggingConfig config;
  config.stderr_level = 4;
  logging::logging_config(config);
  try {
    if (!a.empty() && a[0] == "certs") return uefi_certs_cmd(a);
    if (!a.empty() && a[0] == "facts") return uefi_facts_cmd(a);
    throw ValueError("uefi certs|facts ...");
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar uefi_reg{"uefi", "uefi certs <efivar-file> | facts [--root DIR]: firmware facts",
                          uefi_cmd};

}  // namespace
