// force <name>: each JSON line coerced by that member of the force family.
#include <iostream>

#include "probe.hpp"
#include "vemocommon/types/force.hpp"

namespace {

int force(const probe::Args& args) {
  if (args.size() != 1) {
    std::cerr << "usage: vemo-probe force <name>\n";
    return 2;
  }
  const auto fn = vemocommon::types::find_coercer(args[0]);
  if (!fn) {
    std::cerr << "vemo-probe: no force function '" << args[0] << "'; known:";
    for (const auto& n : vemocommon::types::coercer_names()) std::cerr << ' ' << n;
    std::cerr << '\n';
    return 2;
  }
  probe::for_each_line([fn](const std::string& line) {
    std::cout << probe::write_value(fn(probe::read_value(line))) << '\n';
  });
  return 0;
}

probe::Registrar force_cmd{"force", "coerce each value by the named force function", force};

}  // namespace
