// Depots of the management library (errors "!Class: text", exit 1).
//   depot sync <depot-url> <local-dir> [<productId>...] [--ca-cert-file F] [--ip-version 4|6]
//       mirrors the products (every top-level entry when none is named) of a depot reached by
//       any repository URL (file://, http(s)://, webdav(s)://) into the local directory;
//       --log-level N shows the log
#include <iostream>

#include "VEMO/Util/Repository/depot_sync.hpp"
#include "VEMO/Util/Repository/factory.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using namespace vemocommon;
namespace R = VEMO::Util::Repository;

int depot_cmd(const probe::Args& given) {
  const probe::Args a = probe::with_log_level(given);
  try {
    if (a.empty() || a[0] != "sync")
      throw ValueError(
          "depot sync <depot-url> <local-dir> [<productId>...] [--ca-cert-file F] "
          "[--ip-version 4|6]");
    std::vector<std::string> positional, products;
    Map options;
    for (std::size_t i = 1; i < a.size(); ++i) {
      if ((a[i] == "--ca-cert-file" || a[i] == "--ip-version") && i + 1 < a.size()) {
        options.set(a[i] == "--ca-cert-file" ? "ca_cert_file" : "ip_version", Value(a[i + 1]));
        ++i;
      } else {
        positional.push_back(a[i]);
      }
    }
    if (positional.size() < 2) throw ValueError("depot sync <depot-url> <local-dir> ...");
    products.assign(positional.begin() + 2, positional.end());
    auto depot = R::getRepository(positional[0], options);
    R::DepotToLocalDirectorySychronizer(*depot, positional[1], products).synchronize();
    return 0;
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar depot_reg{
    "depot",
    "depot sync <depot-url> <local-dir> [<productId>...] [--ca-cert-file F] [--ip-version 4|6]",
    depot_cmd};

}  // namespace
