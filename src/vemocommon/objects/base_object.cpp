#include "vemocommon/objects/base_object.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>
#include <unordered_set>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/construction.hpp"
#include "vemocommon/objects/hardware.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/host_key.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::objects {

std::atomic<bool> copy_from_hash{false};

namespace {

const std::string kGeneratedDefault = "_is_generated_default";

// The text form of an ident value, as forceString gives it.
std::string ident_part(const Value* v) {
  if (!v || v->is_null()) return {};
  if (v->is_text()) return std::string(v->as_text());
  return Value(force("forceString")(*v)).text();
}

// Python's listing of missing argument names: 'a', 'a' and 'b', 'a', 'b', and 'c'.
std::string name_listing(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) {
      if (names.size() == 2)
        out += " and ";
      else
        out += (i + 1 == names.size()) ? ", and " : ", ";
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

// -------------------------------------------------------------------------------------------
// Construction

BaseObject::BaseObject(const ClassInfo& cls) : cls_(&cls) {
  slots_.reserve(cls.attrs.size());
  for (const auto& a : cls.attrs) slots_.push_back(a.initial);
}

const ClassInfo& BaseObject::info() { return get_object_type("BaseObject"); }

BaseObject::BaseObject(const ClassInfo& cls, const List& positional, const Map& named)
    : BaseObject(construct(cls, positional, named)) {}

BaseObject::BaseObject(FromBase, const BaseObject& other, const ClassInfo& wanted)
    : BaseObject(other) {
  if (!other.is_instance_of(wanted))
    throw TypeError("'" + other.getType() + "' object is not a '" + wanted.name + "'");
}

namespace detail {

BaseObject construct_bound(const ClassInfo& cls, std::span<const Value* const> bound,
                           CoercionMemo* memo) {
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < cls.args.size(); ++i)
    if (cls.args[i].mandatory && !bound[i]) missing.push_back(cls.args[i].name);
  if (!missing.empty()) {
    throw TypeError(cls.name + ".__init__() missing " + std::to_string(missing.size()) +
                    " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                    name_listing(missing));
  }
  BaseObject obj(cls);
  for (std::size_t i = 0; i < cls.steps.size(); ++i) {
    const BuildStep& step = cls.steps[i];
    const std::size_t slot = cls.step_slots[i];
    if (step.arg < 0) {
      obj.set_slot(slot, step.fixed);
      continue;
    }
    const ArgSpec& arg = cls.args[static_cast<std::size_t>(step.arg)];
    const Value* given = bound[static_cast<std::size_t>(step.arg)];
    const Value& v = given ? *given : arg.default_value;
    if (!(arg.mandatory || arg.always_set || !v.is_null())) continue;
    const AttrSpec& a = cls.attrs[slot];
    // Only plain coercions are remembered: they depend on the value alone, while a setter of
    // its own may read the other attributes.
    if (memo && !a.custom && a.coerce && v.is_text()) {
      const std::string_view text = v.as_text();
      auto& e = memo->entries[i * CoercionMemo::kWays + CoercionMemo::way(text)];
      if (e.in.is_text() && e.in.as_text() == text &&
          e.in.is_checked_utf8() == v.is_checked_utf8()) {
        obj.store(slot, e.out);
        continue;
      }
      Value out = a.coerce(v);  // a refused value is not remembered
      e.in = v;
      e.out = out;
      obj.store(slot, std::move(out));
      continue;
    }
    obj.set_slot(slot, v);
  }
  return obj;
}

// Binds one named argument; TypeError for a name the constructor does not take.
void bind_named(const ClassInfo& cls, std::span<const Value*> bound, std::string_view name,
                const Value& value) {
  auto it = cls.arg_slot.find(name);
  if (it == cls.arg_slot.end())
    throw TypeError(cls.name + ".__init__() got an unexpected keyword argument '" +
                    std::string(name) + "'");
  if (bound[it->second])
    throw TypeError(cls.name + ".__init__() got multiple values for argument '" +
                    std::string(name) + "'");
  bound[it->second] = &value;
}

}  // namespace detail

BaseObject BaseObject::construct(const ClassInfo& cls, const List& positional, const Map& named) {
  if (cls.hardware != HardwareKind::None) return detail::construct_hardware(cls, positional, named);
  if (positional.size() > cls.args.size()) {
    std::size_t mandatory = 0;
    for (const auto& a : cls.args) mandatory += a.mandatory ? 1 : 0;
    const std::size_t most = cls.args.size() + 1;
    std::string takes = mandatory == cls.args.size() ? std::to_string(most)
                                                     : "from " + std::to_string(mandatory + 1) +
                                                           " to " + std::to_string(most);
    throw TypeError(cls.name + ".__init__() takes " + takes + " positional argument" +
                    (most == 1 && mandatory == cls.args.size() ? "" : "s") + " but " +
                    std::to_string(positional.size() + 1) + " were given");
  }
  detail::BoundArgs args(cls.args.size());
  const std::span<const Value*> bound = args.view();
  for (std::size_t i = 0; i < positional.size(); ++i) bound[i] = &positional[i];
  for (const auto& [k, v] : named) detail::bind_named(cls, bound, k, v);
  return detail::construct_bound(cls, bound);
}

// -------------------------------------------------------------------------------------------
// Attributes

bool BaseObject::has(std::string_view name) const {
  return cls_->slot_of(name) != ClassInfo::npos || extras_.contains(name);
}

const Value& BaseObject::get(std::string_view name) const {
  const std::size_t s = cls_->slot_of(name);
  if (s != ClassInfo::npos) return slots_[s];
  if (const Value* v = extras_.find(name)) return *v;
  throw KeyError("'" + std::string(name) + "'");
}

void BaseObject::set_slot(std::size_t i, const Value& value) {
  const AttrSpec& a = cls_->attrs[i];
  if (a.custom)
    a.custom(*this, i, value);
  else if (a.coerce)
    slots_[i] = a.coerce(value);
  else if (!a.coercer.empty())
    slots_[i] = force(a.coercer)(value);  // raises: the coercion lacks this member
  else
    slots_[i] = value;
}

void BaseObject::set(std::string_view name, const Value& value) {
  const std::size_t s = cls_->slot_of(name);
  if (s != ClassInfo::npos) {
    set_slot(s, value);
    return;
  }
  extras_.set(std::string(name), value);
}

void BaseObject::set_raw(std::string_view name, Value value) {
  const std::size_t s = cls_->slot_of(name);
  if (s != ClassInfo::npos)
    slots_[s] = std::move(value);
  else
    extras_.set(std::string(name), std::move(value));
}

std::vector<std::string> BaseObject::attribute_names() const {
  std::vector<std::string> out;
  out.reserve(slots_.size() + extras_.size());
  for (const auto& a : cls_->attrs) out.push_back(a.name);
  for (const auto& [k, v] : extras_) out.push_back(k.str());
  return out;
}

// -------------------------------------------------------------------------------------------
// Ident, equality, hash

std::vector<std::string> BaseObject::getIdentAttributes() const {
  if (cls_->hardware != HardwareKind::None) return detail::hardware_ident_attributes(*this);
  return cls_->ident_attributes;
}

std::string BaseObject::ident_text() const {
  if (cls_->hardware != HardwareKind::None) {
    std::vector<std::string> parts;
    for (const auto& n : getIdentAttributes()) {
      const Value* v = has(n) ? &get(n) : nullptr;
      parts.push_back(ident_part(v));
    }
    return utils::join(parts, cls_->ident_separator);
  }
  // Sized once: the ident of a product state is longer than a text's inline buffer, and growing
  // it part by part costs an allocation per part.
  std::size_t size = 0;
  for (std::size_t s : cls_->ident_slots)
    size += cls_->ident_separator.size() + (slots_[s].is_text() ? slots_[s].as_text().size() : 0);
  std::string out;
  out.reserve(size);
  bool first = true;
  for (std::size_t s : cls_->ident_slots) {
    if (!first) out += cls_->ident_separator;
    first = false;
    const Value& v = slots_[s];
    if (v.is_text())
      out += v.as_text();
    else
      out += ident_part(&v);
  }
  return out;
}

Value BaseObject::getIdent(std::string_view returnType) const {
  std::string rt(force("forceStringLower")(Value(returnType)).as_text());
  if (rt != "list" && rt != "tuple" && rt != "dict" && rt != "hash") return Value(ident_text());
  const auto names = getIdentAttributes();
  if (rt == "dict" || rt == "hash") {
    Map m;
    for (const auto& n : names) m.set(n, ident_part(has(n) ? &get(n) : nullptr));
    return Value(std::move(m));
  }
  List l;
  for (const auto& n : names) l.emplace_back(ident_part(has(n) ? &get(n) : nullptr));
  return Value(std::move(l));
}

bool BaseObject::operator==(const BaseObject& other) const {
  if (!other.cls_->is_subclass_of(*cls_)) return false;
  if (isGeneratedDefault() || other.isGeneratedDefault()) return false;
  return ident_text() == other.ident_text();
}

std::size_t BaseObject::hash() const { return std::hash<std::string>{}(ident_text()); }

// -------------------------------------------------------------------------------------------
// Defaults, emptying, update, generated-default flag, clone

void BaseObject::setDefaults() {
  for (std::size_t i = 0; i < cls_->defaults.size(); ++i) {
    const DefaultSpec& d = cls_->defaults[i];
    const std::size_t s = cls_->default_slots[i];
    if (!slots_[s].is_null()) continue;
    // Generated time stamps and host keys are canonical already: no coercion to run.
    if (d.kind == DefaultKind::Now) {
      slots_[s] = utc_now_text();
    } else if (d.kind == DefaultKind::HostKey) {
      slots_[s] = new_host_key();
    } else if (d.via_setter) {
      set_slot(s, d.value);
    } else {
      slots_[s] = d.value;
    }
  }
}

void BaseObject::emptyValues(const Value& keepAttributes) {
  std::unordered_set<std::string> keep;
  if (!keepAttributes.is_null()) {
    const Value names = force("forceStringList")(keepAttributes);
    for (const auto& k : names.as_list()) keep.emplace(k.as_text());
  }
  for (const auto& n : getIdentAttributes()) keep.insert(n);
  keep.insert("type");
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (!keep.count(cls_->attrs[i].name)) slots_[i] = nullptr;
  for (auto& [k, v] : extras_)
    if (!keep.count(k.str())) v = nullptr;
}

void BaseObject::update(const BaseObject& other, bool updateWithNoneValues) {
  if (!other.is_instance_of(*cls_))
    throw TypeError("Cannot update instance of " + cls_->name + " with instance of " +
                    other.getType());
  Map h = other.to_hash();
  h.erase("type");
  for (const auto& [k, v] : h) {
    if (!updateWithNoneValues && v.is_null()) continue;
    set_raw(k, v);
  }
}

void BaseObject::setGeneratedDefault(const Value& flag) {
  extras_.set(kGeneratedDefault, force("forceBool")(flag));
}

bool BaseObject::isGeneratedDefault() const {
  if (extras_.empty()) return false;
  const Value* v = extras_.find(kGeneratedDefault);
  return v && v->truthy();
}

BaseObject BaseObject::clone(bool identOnly) const {
  if (!cls_->clonable) throw NotImplementedError("Method clone not implemented");
  Map h = to_hash();
  if (identOnly) {
    Map only;
    only.set("type", getType());
    for (const auto& n : getIdentAttributes()) only.set(n, h.get(n, nullptr));
    h = std::move(only);
  }
  h.erase(kGeneratedDefault);
  return fromHash(*cls_, h);
}

// -------------------------------------------------------------------------------------------
// Dictionary, serialised and JSON forms

Map BaseObject::to_hash() const {
  if (extras_.empty()) {
    Map m = cls_->hash_template;
    std::size_t i = 0;
    for (auto& [k, v] : m) {
      if (i == slots_.size()) break;
      v = slots_[i++];
    }
    return m;
  }
  Map m;
  m.reserve(slots_.size() + extras_.size() + 2);
  for (std::size_t i = 0; i < slots_.size(); ++i) m.set(cls_->attrs[i].name, slots_[i]);
  for (const auto& [k, v] : extras_) m.set(k, v);
  m.set("type", cls_->name);
  return m;
}

Map BaseObject::serialize() const {
  Map m;
  if (extras_.empty()) {
    m = cls_->serial_template;
    std::size_t i = 0;
    for (auto& [k, v] : m) {
      if (i < slots_.size())
        v = slots_[i];
      else if (i == slots_.size() + 1)
        v = ident_text();
      ++i;
    }
  } else {
    m = to_hash();
    // An attribute that happens to be named "ident" (kept by a hardware class that is not
    // configured) gives way: the computed ident is always the last entry.
    m.erase("ident");
    m.set("ident", ident_text());
  }
  for (auto& [k, v] : m)
    if (v.is_datetime()) v = v.as_datetime().isoformat();
  return m;
}

std::string BaseObject::to_json() const { return utils::json_encode(Value(serialize())); }

BaseObject BaseObject::fromHash(const ClassInfo& cls, const Map& map) {
  Map copy = map;
  return fromHash(cls, copy);
}

BaseObject BaseObject::fromHash(const ClassInfo& cls, Map& caller_map) {
  Map copy;
  Map* mp = &caller_map;
  if (copy_from_hash.load(std::memory_order_relaxed)) {
    copy = caller_map;
    mp = &copy;
  }
  Map& map = *mp;
  const ClassInfo* r = &cls;
  // Found by a scan, not by look-ups: a look-up makes a map of this size build its index.
  std::size_t type_at = Map::npos;
  bool has_ident = false;
  for (std::size_t i = 0; i < map.size(); ++i) {
    const MapKey& k = map.at_index(i).first;
    if (k.size() == 4 && k == "type") type_at = i;
    if (k.size() == 5 && k == "ident") has_ident = true;
  }
  if (type_at != Map::npos) {
    Value type = std::move(map.begin()[static_cast<std::ptrdiff_t>(type_at)].second);
    map.erase_at(type_at);
    // The hardware classes build themselves, whatever "type" names.
    if (cls.hardware != HardwareKind::None) return detail::hardware_from_hash(cls, map);
    // Most maps name the class they are read as: no registry look-up for those.
    if (type.is_text() && type.as_text() != cls.name)
      if (const ClassInfo* named = find_object_type(type.as_text())) r = named;
  }
  if (r->hardware != HardwareKind::None) return detail::hardware_from_hash(*r, map);
  if (has_ident) decode_ident(*r, map);
  detail::BoundArgs args(r->args.size());
  const std::span<const Value*> bound = args.view();
  for (const auto& [k, v] : map) {
    const int* slot = r->find_bind_slot(k);
    if (!slot) continue;                                 // no class of the family takes it
    if (*slot < 0) detail::bind_named(*r, bound, k, v);  // raises: not this class's
    bound[static_cast<std::size_t>(*slot)] = &v;
  }
  return detail::construct_bound(*r, bound);
}

// -------------------------------------------------------------------------------------------
// String forms

std::string string_frame(const BaseObject& object, const std::vector<std::string>& items) {
  std::string out = "<" + object.getType() + "(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + ")>";
}

std::string quoted_item(const BaseObject& object, std::string_view name) {
  return std::string(name) + "='" + object.get(name).text() + "'";
}

std::string bare_item(const BaseObject& object, std::string_view name) {
  return std::string(name) + "=" + object.get(name).text();
}

std::string BaseObject::str() const {
  if (cls_->string_form) return cls_->string_form(*this);
  std::vector<std::string> items;
  for (const auto& n : getIdentAttributes())
    if (has(n)) items.push_back(quoted_item(*this, n));
  return string_frame(*this, items);
}

// -------------------------------------------------------------------------------------------
// decode_ident, objects_differ

void decode_ident(const ClassInfo& cls, Map& map) {
  auto ident = map.pop("ident");
  if (!ident) return;
  if (ident->is_map()) {
    for (const auto& [k, v] : ident->as_map()) map.set(k, v);
    return;
  }
  const auto& keys = mandatory_constructor_args(cls);
  List values;
  if (ident->is_text()) {
    const std::string_view text = ident->as_text();
    // A class without ident attributes serialises the ident "": that is no field at all.
    if (!(text.empty() && keys.empty())) {
      std::size_t start = 0;
      while (true) {
        std::size_t pos = text.find(cls.ident_separator, start);
        if (pos == std::string::npos) {
          values.emplace_back(text.substr(start));
          break;
        }
        values.emplace_back(text.substr(start, pos - start));
        start = pos + cls.ident_separator.size();
      }
    }
  } else if (ident->is_list()) {
    values = ident->as_list();
  }
  if (values.size() != keys.size()) {
    List key_list;
    for (const auto& k : keys) key_list.emplace_back(k);
    throw ValueError("Ident " + ident->text() + " does not match class 'vemocommon.objects." +
                     cls.name + "' constructor arguments " + Value(std::move(key_list)).display());
  }
  for (std::size_t i = 0; i < keys.size(); ++i) map.set(keys[i], values[i]);
}

namespace {
bool values_differ(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) {
    // Signed and unsigned 64-bit integers are the same kind of value.
    if (!(a.is_int() && b.is_int())) return true;
  }
  if (a.is_map()) {
    const Map& ma = a.as_map();
    const Map& mb = b.as_map();
    if (ma.size() != mb.size()) return true;
    for (const auto& [k, v] : ma) {
      const Value* other = mb.find(k);
      if (!other || !(v == *other)) return true;
    }
    return false;
  }
  if (a.is_list()) {
    const List& la = a.as_list();
    const List& lb = b.as_list();
    if (la.size() != lb.size()) return true;
    for (const auto& item : la) {
      bool found = false;
      for (const auto& o : lb)
        if (item == o) {
          found = true;
          break;
        }
      if (!found) return true;
    }
    return false;
  }
  return !(a == b);
}
}  // namespace

bool objects_differ(const BaseObject& a, const BaseObject& b, const Value& exclude_attributes) {
  std::unordered_set<std::string> exclude;
  if (!exclude_attributes.is_null()) {
    const Value names = force("forceStringList")(exclude_attributes);
    for (const auto& k : names.as_list()) exclude.emplace(k.as_text());
  }
  if (a != b) return true;
  const Map ha = a.to_hash();
  const Map hb = b.to_hash();
  const Value none;
  for (const auto& [k, v] : ha) {
    if (exclude.count(k.str())) continue;
    const Value* other = hb.find(k);
    if (values_differ(v, other ? *other : none)) return true;
  }
  return false;
}

// -------------------------------------------------------------------------------------------
// Seams

// Formatting the time is most of what making a default time stamp costs, and objects are made
// by the hundred thousand within one second: the text of the current second is kept per thread.
// Keyed by the clock's own second, so an installed clock is followed exactly.
std::string utc_now_text() {
  using namespace std::chrono;
  thread_local int64_t second = INT64_MIN;
  thread_local std::string text;
  const int64_t now = floor<seconds>(utils::clock().now()).time_since_epoch().count();
  if (now != second) {
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text.assign(buf, static_cast<std::size_t>(n));
    second = now;
  }
  return text;
}

std::string new_host_key() { return utils::generate_vemo_host_key(); }

}  // namespace vemocommon::objects
