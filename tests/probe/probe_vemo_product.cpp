// Product package files of the management library (errors "!Class: text", exit 1).
//   product pack <sourceDir> <destDir> [--format tar|cpio] [--compression gzip|bzip2|zstd|none]
//                [--custom-name N] [--custom-only] [--dereference] [--temp-dir D]
//                                the package file's path on success
#include <iostream>
#include <optional>
#include <string>

#include "VEMO/Util/Product/product_package_source.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging_config.hpp"

namespace {

using namespace vemocommon;

constexpr const char* PRODUCT_PACK_USAGE =
    "product pack <sourceDir> <destDir> [--format tar|cpio] [--compression C] "
    "[--custom-name N] [--custom-only] [--dereference] [--temp-dir D]";

int product_pack_cmd(const probe::Args& a) {
  if (a.size() < 3) throw ValueError(PRODUCT_PACK_USAGE);
  std::optional<std::string> format = "cpio", compression = "gzip", custom, temp;
  bool customOnly = false, dereference = false;
  for (std::size_t i = 3; i < a.size(); ++i) {
    const auto value = [&]() -> std::string {
      if (i + 1 >= a.size()) throw ValueError(PRODUCT_PACK_USAGE);
      return a[++i];
    };
    if (a[i] == "--format") {
      format = value();
    } else if (a[i] == "--compression") {
      compression = value();
      if (compression == "none") compression.reset();
    } else if (a[i] == "--custom-name") {
      custom = value();
    } else if (a[i] == "--temp-dir") {
      temp = value();
    } else if (a[i] == "--custom-only") {
      customOnly = true;
    } else if (a[i] == "--dereference") {
      dereference = true;
    } else {
      throw ValueError(PRODUCT_PACK_USAGE);
    }
  }
  VEMO::Util::Product::ProductPackageSource source(a[1], temp, custom, customOnly, a[2], format,
                                                   compression, dereference);
  const std::string made = source.pack();
  source.cleanup();
  std::cout << made << "\n";
  return 0;
}

int product_cmd(const probe::Args& a) {
  logging::LoggingConfig config;
  config.stderr_level = 4;
  logging::logging_config(config);
  try {
    if (!a.empty() && a[0] == "pack") return product_pack_cmd(a);
    throw ValueError("product pack ...");
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar product_reg{"product", "product pack ...: product package files", product_cmd};

}  // namespace
