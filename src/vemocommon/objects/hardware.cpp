// Hardware inventory: AuditHardware and AuditHardwareOnHost, whose attributes come from the
// hardware audit configuration.
#include "vemocommon/objects/hardware.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/object_log.hpp"
#include "vemocommon/objects/setters.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/types/utf8.hpp"

namespace vemocommon::objects {

const std::string* HardwareClassAttributes::type_of(std::string_view name) const {
  for (const auto& [n, t] : attributes)
    if (n == name) return &t;
  return nullptr;
}

namespace {

// One table per class, replaced whole: readers take a snapshot and never see a mix.
struct TableSlot {
  std::mutex lock;
  std::shared_ptr<const HardwareTable> table = std::make_shared<const HardwareTable>();
};

TableSlot& slot_for(const ClassInfo& cls) {
  static TableSlot audit_hardware, on_host;
  return cls.hardware == HardwareKind::AuditHardware ? audit_hardware : on_host;
}

// Surrounding white space as the service side's strip() sees it (Unicode white space).
std::string strip(std::string_view s) { return types::unicode_strip(s); }

// The size of "varchar(n)", when the type gives one that is an integer.
std::optional<std::size_t> varchar_size(const std::string& type) {
  const std::size_t open = type.find('(');
  if (open == std::string::npos) return std::nullopt;
  const std::size_t close = type.find(')', open + 1);
  if (close == std::string::npos) return std::nullopt;
  const std::string inner = strip(std::string_view(type).substr(open + 1, close - open - 1));
  long long n = 0;
  auto [p, ec] = std::from_chars(inner.data(), inner.data() + inner.size(), n);
  if (ec != std::errc() || p != inner.data() + inner.size() || inner.empty() || n < 0)
    return std::nullopt;
  return static_cast<std::size_t>(n);
}

Value convert(const std::string& attr, const std::string& hardware_class, const std::string& type,
              const Value& v) {
  if (type.rfind("varchar", 0) == 0) {
    std::string text = strip(force("forceString")(v).as_text());
    if (auto size = varchar_size(type); size && utf8::length(text) > *size) {
      detail::log_warning("Truncating value of attribute %s of hardware class %s to length %d",
                          List{Value(attr), Value(hardware_class), Value(*size)});
      text = strip(detail::cut_code_points(text, *size));
    }
    return Value(std::move(text));
  }
  if (type.find("int") != std::string::npos) {
    try {
      return force("forceInt")(v);
    } catch (const ValueError& e) {
      detail::log_trace("%s", List{Value(error_text(e))});
      return nullptr;
    }
  }
  if (type == "double") {
    try {
      return force("forceFloat")(v);
    } catch (const ValueError& e) {
      detail::log_trace("%s", List{Value(error_text(e))});
      return nullptr;
    }
  }
  throw BackendConfigurationError("Attribute '" + attr + "' of hardware class '" + hardware_class +
                                  "' has unknown type '" + type + "'");
}

const HardwareClassAttributes* configured(const HardwareTable& table, std::string_view cls) {
  auto it = table.find(cls);
  if (it == table.end() || it->second.attributes.empty()) return nullptr;
  return &it->second;
}

std::string audit_hardware_string_form(const BaseObject& o) {
  std::vector<std::string> items;
  if (o.get("hardwareClass").truthy()) items.push_back(bare_item(o, "hardwareClass"));
  if (o.has("name")) items.push_back(quoted_item(o, "name"));
  for (const char* n : {"vendorId", "subsystemVendorId", "deviceId", "subsystemDeviceId"})
    if (o.has(n) && o.get(n).truthy()) items.push_back(quoted_item(o, n));
  return string_frame(o, items);
}

std::string on_host_string_form(const BaseObject& o) {
  std::vector<std::string> items{quoted_item(o, "hostId")};
  if (o.get("hardwareClass").truthy()) items.push_back(bare_item(o, "hardwareClass"));
  if (o.has("name")) items.push_back(quoted_item(o, "name"));
  return string_frame(o, items);
}

}  // namespace

std::shared_ptr<const HardwareTable> hardware_attributes(const ClassInfo& cls) {
  if (cls.hardware == HardwareKind::None)
    throw TypeError(cls.name + " has no hardware configuration");
  TableSlot& s = slot_for(cls);
  std::lock_guard guard(s.lock);
  return s.table;
}

void setHardwareConfig(const ClassInfo& cls, const Value& hardwareConfig) {
  if (cls.hardware == HardwareKind::None)
    throw TypeError(cls.name + " has no hardware configuration");
  const bool global_only = cls.hardware == HardwareKind::AuditHardware;
  auto table = std::make_shared<HardwareTable>();
  for (const Value& record : hardwareConfig.as_list()) {
    const Map& rec = record.as_map();
    const std::string name = rec.at("Class").as_map().at("Vemo").text();
    HardwareClassAttributes attrs;
    for (const Value& value : rec.at("Values").as_list()) {
      const Map& val = value.as_map();
      if (global_only) {
        const Value& scope = val.at("Scope");
        if (!(scope.is_text() && scope.as_text() == "g")) continue;
      }
      const std::string attr = val.at("Vemo").text();
      const std::string type = val.at("Type").text();
      auto it = std::find_if(attrs.attributes.begin(), attrs.attributes.end(),
                             [&](const auto& p) { return p.first == attr; });
      if (it != attrs.attributes.end())
        it->second = type;
      else
        attrs.attributes.emplace_back(attr, type);
    }
    (*table)[name] = std::move(attrs);
  }
  TableSlot& s = slot_for(cls);
  std::lock_guard guard(s.lock);
  s.table = std::move(table);
}

namespace detail {

BaseObject construct_hardware(const ClassInfo& cls, const List& positional, const Map& named) {
  const bool on_host = cls.hardware == HardwareKind::AuditHardwareOnHost;
  // Bind the named parameters; everything else is a further attribute.
  std::vector<const Value*> bound(cls.args.size(), nullptr);
  if (positional.size() > cls.args.size())
    throw TypeError(cls.name + ".__init__() takes from 2 to " +
                    std::to_string(cls.args.size() + 1) + " positional arguments but " +
                    std::to_string(positional.size() + 1) + " were given");
  for (std::size_t i = 0; i < positional.size(); ++i) bound[i] = &positional[i];
  Map kwargs;
  for (const auto& [k, v] : named) {
    auto it = cls.arg_slot.find(k);
    if (it == cls.arg_slot.end()) {
      kwargs.set(k, v);
      continue;
    }
    if (bound[it->second])
      throw TypeError(cls.name + ".__init__() got multiple values for argument '" + k + "'");
    bound[it->second] = &v;
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < cls.args.size(); ++i)
    if (cls.args[i].mandatory && !bound[i]) missing.push_back("'" + cls.args[i].name + "'");
  if (!missing.empty()) {
    std::string names = missing[0];
    if (missing.size() == 2) names += " and " + missing[1];
    throw TypeError(cls.name + ".__init__() missing " + std::to_string(missing.size()) +
                    " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                    names);
  }

  BaseObject obj(cls);
  if (on_host) obj.set("hostId", *bound[cls.arg_slot.at("hostId")]);
  obj.set("hardwareClass", *bound[cls.arg_slot.at("hardwareClass")]);
  const std::string hardware_class(obj.get("hardwareClass").as_text());

  const auto table = hardware_attributes(cls);
  const HardwareClassAttributes* m = configured(*table, hardware_class);
  if (m) {
    for (const auto& [n, type] : m->attributes) {
      if (kwargs.contains(n)) continue;
      const std::string lower(force("forceStringLower")(Value(n)).as_text());
      if (auto moved = kwargs.pop(lower))
        kwargs.set(n, std::move(*moved));
      else
        kwargs.set(n, nullptr);
    }
    for (const auto& [k, v] : kwargs) {
      const std::string* type = m->type_of(k);
      if (!type || type->empty()) continue;
      obj.set_raw(k, v.is_null() ? Value() : convert(k.str(), hardware_class, *type, v));
    }
  } else {
    for (const auto& [k, v] : kwargs) obj.set_raw(k, v.is_text() ? Value(strip(v.as_text())) : v);
  }

  if (on_host) {
    for (const char* n : {"firstseen", "lastseen", "state"}) {
      const Value* given = bound[cls.arg_slot.at(n)];
      if (given && !given->is_null()) obj.set(n, *given);
    }
  }
  for (const char* n : {"vendorId", "subsystemVendorId"})
    if (obj.has(n) && obj.get(n).truthy())
      obj.set_raw(n, force("forceHardwareVendorId")(obj.get(n)));
  for (const char* n : {"deviceId", "subsystemDeviceId"})
    if (obj.has(n) && obj.get(n).truthy())
      obj.set_raw(n, force("forceHardwareDeviceId")(obj.get(n)));
  return obj;
}

BaseObject hardware_from_hash(const ClassInfo& cls, Map& map) {
  return construct_hardware(cls, {}, map);
}

std::vector<std::string> hardware_ident_attributes(const BaseObject& object) {
  const ClassInfo& cls = object.cls();
  std::vector<std::string> out;
  if (cls.hardware == HardwareKind::AuditHardwareOnHost) out.push_back("hostId");
  out.push_back("hardwareClass");
  const Value& hc = object.get("hardwareClass");
  if (!hc.is_text()) return out;
  const auto table = hardware_attributes(cls);
  if (const HardwareClassAttributes* m = configured(*table, hc.as_text())) {
    std::vector<std::string> names;
    for (const auto& [n, t] : m->attributes) names.push_back(n);
    std::sort(names.begin(), names.end());  // UTF-8 byte order is code-point order
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

void define_hardware(Registry& r) {
  ClassInfo& audit = r.define("AuditHardware", "Entity");
  audit.backend_method_prefix = "auditHardware";
  audit.hardware = HardwareKind::AuditHardware;
  audit.args = {M("hardwareClass")};
  audit.attrs = {A("hardwareClass", "forceString")};
  audit.string_form = audit_hardware_string_form;

  ClassInfo& on_host = r.define("AuditHardwareOnHost", "Relationship");
  on_host.backend_method_prefix = "auditHardwareOnHost";
  on_host.hardware = HardwareKind::AuditHardwareOnHost;
  on_host.args = {M("hardwareClass"), M("hostId"), O("firstseen"), O("lastseen"), O("state")};
  on_host.attrs = {A("firstseen", "forceVemoTimestamp"), A("lastseen", "forceVemoTimestamp"),
                   A("state", "forceAuditState"), A("hostId", "forceHostId"),
                   A("hardwareClass", "forceString")};
  on_host.defaults = {NOW("firstseen"), NOW("lastseen"), D("state", 1)};
  on_host.string_form = on_host_string_form;
}

}  // namespace detail

BaseObject toAuditHardware(const BaseObject& on_host) {
  const ClassInfo& audit = get_object_type("AuditHardware");
  const Value& hc = on_host.get("hardwareClass");
  Map m;
  m.set("type", "AuditHardware");
  m.set("hardwareClass", hc);
  const auto table = hardware_attributes(audit);
  const HardwareClassAttributes* conf = hc.is_text() ? configured(*table, hc.as_text()) : nullptr;
  if (conf) {
    for (const auto& name : on_host.attribute_names())
      if (conf->type_of(name)) m.set(name, on_host.get(name));
  }
  return BaseObject::fromHash(audit, m);
}

}  // namespace vemocommon::objects
