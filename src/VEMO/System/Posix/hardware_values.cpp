#include "VEMO/System/Posix/hardware_values.hpp"

#include "VEMO/System/Posix/hardware_chain.hpp"
#include "VEMO/System/Posix/hooks.hpp"
#include "VEMO/System/Posix/uefi.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/objects/hardware.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/utils/timestamps.hpp"

namespace VEMO::System {

namespace {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

auto& values_log() { return vemocommon::logging::get_logger("vemo.general"); }

// Equal in Python's sense, and in the same key order (Value's equality treats maps as sets).
bool same_entry(const Value& a, const Value& b) {
  if (!a.is_map() || !b.is_map()) return a == b;
  const Map& x = a.as_map();
  const Map& y = b.as_map();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!(x.at_index(i).first == y.at_index(i).first)) return false;
    const Value& u = x.at_index(i).second;
    const Value& v = y.at_index(i).second;
    if (std::string_view(u.type_name()) != v.type_name() && !(u.is_number() && v.is_number()))
      return false;
    if (!(u == v)) return false;
  }
  return true;
}

Value last_entry_value(const Map& values, const std::string& cls, const std::string& attr) {
  const Value* entries = values.find(cls);
  if (!entries || !entries->is_list() || entries->as_list().empty()) return Value("");
  const Value& last = entries->as_list().back();
  if (!last.is_map()) return Value("");
  const Value* v = last.as_map().find(attr);
  return v ? *v : Value("");
}

}  // namespace

void foldEqualHardwareEntries(Map& values, const HardwareAuditConfig& config) {
  for (const auto& cls : config.classes) {
    Value* entries = values.find(cls.Vemo);
    if (!entries || !entries->is_list() || entries->as_list().empty()) continue;
    List kept;
    for (const auto& entry : entries->as_list()) {
      bool seen = false;
      for (const auto& k : kept)
        if (same_entry(k, entry)) {
          seen = true;
          break;
        }
      if (!seen) kept.push_back(entry);
    }
    *entries = Value(std::move(kept));
  }
}

void addScanProperties(Map& values) {
  values.set(SCAN_PROPERTIES_CLASS,
             Value(List{Value(Map{{"scantime", Value(vemocommon::utils::timestamp())}})}));
}

Value applyDerivedValueLine(const std::string& line, const Value& source) {
  const auto last = line.rfind('#');
  const auto first =
      last == std::string::npos || last == 0 ? std::string::npos : line.rfind('#', last - 1);
  if (first == std::string::npos)
    throw vemocommon::ValueError("Unsupported derived value line '" + line + "'");
  if (!vemocommon::types::unicode_strip(line.substr(0, first)).empty())
    throw vemocommon::ValueError("Unsupported derived value line '" + line + "'");
  const std::string chain = vemocommon::types::unicode_strip(line.substr(last + 1));
  if (!chain.empty() && chain[0] != '.' && chain[0] != '[')
    throw vemocommon::ValueError("Unsupported derived value line '" + line + "'");
  return applyOperationChain(Value(source.text()), chain, ChainStart::Step);
}

Map hardwareExtendedInventory(const HardwareAuditConfig& config, std::optional<Map> given) {
  auto& log = values_log();
  log.info("Collecting hardware inventory extended values");
  Map values = given ? std::move(*given) : Map();
  if (config.empty()) {
    log.error("hardwareInventory: no config given");
    return {};
  }
  for (const auto& cls : config.classes) {
    if (cls.Vemo.empty()) continue;
    log.debug("Processing class '%s'", cls.Vemo);
    for (const auto& attr : cls.Values) {
      if (attr.Python.empty()) continue;
      if (!attr.Condition.empty()) {
        const auto eq = attr.Condition.find('=');
        const std::string name = attr.Condition.substr(0, eq);
        std::string pattern;
        if (eq != std::string::npos) {
          const auto eq2 = attr.Condition.find('=', eq + 1);
          pattern = attr.Condition.substr(eq + 1, eq2 == std::string::npos ? eq2 : eq2 - eq - 1);
        }
        if (!name.empty() && !pattern.empty()) {
          log.info("Condition found, try to check the Condition");
          std::optional<std::string> found;
          if (const Value* entries = values.find(cls.Vemo); entries && entries->is_list())
            for (const auto& entry : entries->as_list()) {
              const Value* v = entry.is_map() ? entry.as_map().find(name) : nullptr;
              if (v && chainResultTrue(*v)) {
                found = v->text();
                break;
              }
            }
          if (!found) {
            log.warning(
                "The Value of your condition '%s' doesn't exists, please check your "
                "vemohwaudit.conf.",
                attr.Condition);
            continue;
          }
          const vemocommon::types::Regex re(pattern);
          if (!re.search(*found)) continue;
        }
      }
      const auto last = attr.Python.rfind('#');
      const auto first = last == std::string::npos || last == 0 ? std::string::npos
                                                                : attr.Python.rfind('#', last - 1);
      if (first == std::string::npos) continue;
      const Value pairs =
          parseHardwareConfigLiteral(attr.Python.substr(first + 1, last - first - 1));
      if (!pairs.is_map())
        throw vemocommon::ValueError("Unsupported placeholder in '" + attr.Python + "'");
      Value source;
      for (const auto& [src_cls, src_attr] : pairs.as_map()) {
        if (!src_attr.is_text())
          throw vemocommon::ValueError("Unsupported placeholder in '" + attr.Python + "'");
        const Value v =
            last_entry_value(values, std::string(src_cls.view()), std::string(src_attr.as_text()));
        if (chainResultTrue(v)) {
          source = v;
          break;
        }
      }
      const Value result = source.is_null() ? Value() : applyDerivedValueLine(attr.Python, source);
      Value& entries = values[cls.Vemo];
      if (!entries.is_list()) entries = Value(List{Value(Map{})});
      for (auto& entry : entries.as_list_mut())
        if (entry.is_map()) entry.as_map_mut().set(attr.Vemo, result);
    }
  }
  return values;
}

std::vector<vemocommon::objects::BaseObject> auditHardware(
    const Value& config, const Value& hostId, Util::Message::ProgressSubject* progressSubject,
    const HardwareInventoryStage& inventory, const HardwarePredefinedStage& predefined) {
  using Posix::HookArg;
  using Posix::HookArgs;
  namespace obj = vemocommon::objects;
  HookArgs args;
  args.items = {{"config", HookArg(config)},
                {"hostId", HookArg(hostId)},
                {"progressSubject", HookArg(progressSubject)}};
  const HookArg result = Posix::run_hooked("auditHardware", std::move(args), [&](HookArgs& a) {
    const Value& cfg_value = std::get<Value>(a.at("config"));
    const std::string host = vemocommon::types::forceHostId(std::get<Value>(a.at("hostId")));
    const HardwareAuditConfig cfg = hardwareAuditConfig(cfg_value);
    obj::setHardwareConfig(obj::AuditHardwareOnHost::info(), cfg.source);
    Map values = inventory(cfg);
    values = hardwareExtendedInventory(cfg, std::move(values));
    values = predefined ? predefined(cfg, std::move(values))
                        : hardwarePredefinedInventory(cfg, std::move(values));
    List hashes;
    for (const auto& [cls, entries] : values) {
      if (cls == SCAN_PROPERTIES_CLASS || !entries.is_list()) continue;
      for (const auto& entry : entries.as_list()) {
        if (!entry.is_map()) continue;
        Map record{{"hardwareClass", Value(std::string(cls.view()))}};
        for (const auto& [k, v] : entry.as_map()) record.set(k, v);
        record.set("hostId", Value(host));
        hashes.emplace_back(
            obj::BaseObject::fromHash(obj::AuditHardwareOnHost::info(), record).to_hash());
      }
    }
    return HookArg(Value(std::move(hashes)));
  });
  std::vector<obj::BaseObject> out;
  const Value& list = std::get<Value>(result);
  if (list.is_list())
    for (const auto& hash : list.as_list())
      if (hash.is_map())
        out.push_back(obj::BaseObject::fromHash(obj::AuditHardwareOnHost::info(), hash.as_map()));
  return out;
}

}  // namespace VEMO::System
