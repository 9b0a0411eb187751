// force <name>: each JSON line coerced by that member of the force family.
#include <cmath>
#include <iostream>

#include "probe.hpp"
#include "vemocommon/types/force.hpp"

namespace {

// JSON has no infinities or NaN: such results travel as {"$float": "<display form>"}.
vemocommon::Value tag_floats(const vemocommon::Value& v) {
  if (v.is_float() && !std::isfinite(v.as_float()))
    return vemocommon::Value::map({{"$float", v.display()}});
  if (v.is_list()) {
    vemocommon::List out;
    for (const auto& item : v.as_list()) out.push_back(tag_floats(item));
    return vemocommon::Value(std::move(out));
  }
  return v;
}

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
    std::cout << probe::write_value(tag_floats(fn(probe::read_value(line)))) << '\n';
  });
  return 0;
}

probe::Registrar force_cmd{"force", "coerce each value by the named force function", force};

}  // namespace
