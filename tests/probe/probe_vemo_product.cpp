// Product package files of the management library (errors "!Class: text", exit 1).
//   product pack <sourceDir> <destDir> [--format tar|cpio] [--compression gzip|bzip2|zstd|none]
//                [--custom-name N] [--custom-only] [--dereference] [--temp-dir D]
//                                the package file's path on success
//   product install <file.vemo> <clientDataDir> [--temp-dir D] [--no-content-file]
//                   [--owner U] [--group G]   (the client data's owner and group instead of the
//                                             server service's user and the file admins group)
//   product metadata <file.vemo>  the control objects as JSON: {"product", "productDependencies",
//                                "productProperties", "packageDependencies"}
//   product unpack <file.vemo> <dest> [--new-product-id X]
#include <iostream>
#include <optional>
#include <string>

#include "VEMO/Util/Product/product_package_file.hpp"
#include "VEMO/Util/Product/product_package_source.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/utils/json.hpp"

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

// The options after the positional arguments: "--name value" pairs and bare flags.
struct ProductOptions {
  std::optional<std::string> temp, newId, owner, group;
  bool noContentFile = false;
};

ProductOptions product_options(const probe::Args& a, std::size_t from, const char* usage) {
  ProductOptions o;
  for (std::size_t i = from; i < a.size(); ++i) {
    const auto value = [&]() -> std::string {
      if (i + 1 >= a.size()) throw ValueError(usage);
      return a[++i];
    };
    if (a[i] == "--temp-dir")
      o.temp = value();
    else if (a[i] == "--new-product-id")
      o.newId = value();
    else if (a[i] == "--owner")
      o.owner = value();
    else if (a[i] == "--group")
      o.group = value();
    else if (a[i] == "--no-content-file")
      o.noContentFile = true;
    else
      throw ValueError(usage);
  }
  return o;
}

template <typename T>
Value product_hashes(const std::vector<T>& objects) {
  List out;
  for (const auto& o : objects) out.emplace_back(o.toHash());
  return Value(std::move(out));
}

int product_install_cmd(const probe::Args& a) {
  constexpr const char* usage =
      "product install <file.vemo> <clientDataDir> [--temp-dir D] [--no-content-file] "
      "[--owner U] [--group G]";
  if (a.size() < 3) throw ValueError(usage);
  const auto o = product_options(a, 3, usage);
  VEMO::Util::Product::ProductPackageFile file(a[1], o.temp);
  if (o.owner) file.clientDataUser = *o.owner;
  if (o.group) file.clientDataGroup = *o.group;
  file.install(a[2], o.noContentFile);
  std::cout << file.getProductClientDataDir() << "\n";
  return 0;
}

int product_metadata_cmd(const probe::Args& a) {
  if (a.size() != 2) throw ValueError("product metadata <file.vemo>");
  VEMO::Util::Product::ProductPackageFile file(a[1]);
  auto* control = file.getMetaData();
  Map out;
  const auto& product = control->getProduct();
  out.set("product", product ? Value(product->toHash()) : Value());
  out.set("productDependencies", product_hashes(control->getProductDependencies()));
  out.set("productProperties", product_hashes(control->getProductProperties()));
  List packages;
  for (const auto& p : control->getPackageDependencies()) packages.emplace_back(p);
  out.set("packageDependencies", Value(std::move(packages)));
  file.cleanup();
  std::cout << utils::json_encode(Value(std::move(out))) << "\n";
  return 0;
}

int product_unpack_cmd(const probe::Args& a) {
  constexpr const char* usage = "product unpack <file.vemo> <dest> [--new-product-id X]";
  if (a.size() < 3) throw ValueError(usage);
  const auto o = product_options(a, 3, usage);
  VEMO::Util::Product::ProductPackageFile file(a[1], o.temp);
  file.unpackSource(a[2], o.newId);
  file.cleanup();
  return 0;
}

int product_cmd(const probe::Args& a) {
  logging::LoggingConfig config;
  config.stderr_level = 4;
  logging::logging_config(config);
  try {
    if (!a.empty() && a[0] == "pack") return product_pack_cmd(a);
    if (!a.empty() && a[0] == "install") return product_install_cmd(a);
    if (!a.empty() && a[0] == "metadata") return product_metadata_cmd(a);
    if (!a.empty() && a[0] == "unpack") return product_unpack_cmd(a);
    throw ValueError("product pack|install|metadata|unpack ...");
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar product_reg{
    "product", "product pack|install|metadata|unpack ...: product package files", product_cmd};

}  // namespace
