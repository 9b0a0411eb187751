// Object model subcommands: build data objects from JSON maps and show their serialised form.
//   object <Class>            each JSON map -> fromHash -> the serialised form (JSON)
//   object-defaults <Class>   the same after setDefaults; --now "YYYY-MM-DD HH:MM:SS" fixes the
//                             clock, --seed N the random source of host keys
//   ident <Class> <type>      each JSON map -> fromHash -> getIdent(type)
// Every command takes --hardware-config '<JSON list>' for both hardware inventory classes.
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>

#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/random.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::objects;

struct ObjectOptions {
  std::vector<std::string> positional;
  std::optional<std::string> now;
  std::optional<uint64_t> seed;
  std::optional<std::string> hardware_config;
};

ObjectOptions parse_object_options(const probe::Args& args) {
  ObjectOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) throw ValueError("option " + a + " needs a value");
      return args[++i];
    };
    if (a == "--now")
      o.now = next();
    else if (a == "--seed")
      o.seed = std::stoull(next());
    else if (a == "--hardware-config")
      o.hardware_config = next();
    else
      o.positional.push_back(a);
  }
  return o;
}

utils::Clock::WallTime parse_utc(const std::string& text) {
  std::tm tm{};
  if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm))
    throw ValueError("--now wants \"YYYY-MM-DD HH:MM:SS\", not " + text);
  return utils::Clock::WallTime(std::chrono::seconds(timegm(&tm)));
}

void apply_hardware_config(const ObjectOptions& o) {
  if (!o.hardware_config) return;
  const Value config = utils::json_decode(*o.hardware_config);
  AuditHardware::setHardwareConfig(config);
  AuditHardwareOnHost::setHardwareConfig(config);
}

BaseObject build(const ClassInfo& cls, const std::string& line) {
  Value v = probe::read_value(line);
  if (!v.is_map()) throw TypeError("an object map is wanted");
  return BaseObject::fromHash(cls, v.as_map_mut());
}

int object_cmd(const probe::Args& args, bool defaults) {
  const ObjectOptions o = parse_object_options(args);
  if (o.positional.size() != 1) throw ValueError("usage: object <ClassName>");
  const ClassInfo& cls = get_object_type(o.positional[0]);
  apply_hardware_config(o);
  std::optional<utils::ScopedClock> clock;
  if (o.now) clock.emplace(std::make_shared<utils::ManualClock>(parse_utc(*o.now)));
  if (o.seed) utils::set_random_seed(*o.seed);
  probe::for_each_line([&](const std::string& line) {
    BaseObject obj = build(cls, line);
    if (defaults) obj.setDefaults();
    std::cout << obj.to_json() << '\n';
  });
  return 0;
}

int ident_cmd(const probe::Args& args) {
  const ObjectOptions o = parse_object_options(args);
  if (o.positional.size() != 2) throw ValueError("usage: ident <ClassName> <type>");
  const ClassInfo& cls = get_object_type(o.positional[0]);
  apply_hardware_config(o);
  probe::for_each_line([&](const std::string& line) {
    std::cout << probe::write_value(build(cls, line).getIdent(o.positional[1])) << '\n';
  });
  return 0;
}

probe::Registrar object_registrar{
    "object", "each JSON map built as <Class> through fromHash; its serialised form",
    [](const probe::Args& a) { return object_cmd(a, false); }};
probe::Registrar object_defaults_registrar{
    "object-defaults", "as object, after setDefaults (--now \"YYYY-MM-DD HH:MM:SS\", --seed N)",
    [](const probe::Args& a) { return object_cmd(a, true); }};
probe::Registrar ident_registrar{"ident", "each JSON map built as <Class>; getIdent(<type>)",
                                 ident_cmd};

}  // namespace
