#include "vemocommon/objects/setters.hpp"

#include <algorithm>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::objects::detail {

void sort_values(List& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Value& a, const Value& b) { return a.compare(b) < 0; });
}

void sort_values_nulls_last(List& list) {
  auto nulls =
      std::stable_partition(list.begin(), list.end(), [](const Value& v) { return !v.is_null(); });
  std::stable_sort(list.begin(), nulls,
                   [](const Value& a, const Value& b) { return a.compare(b) < 0; });
}

Value sorted_list(Value list) {
  sort_values(list.as_list_mut());
  return list;
}

namespace {
Value unique_list(const Value& v) { return force("forceUniqueList")(force("forceList")(v)); }

std::size_t slot_or_throw(const BaseObject& o, std::string_view name) {
  const std::size_t s = o.cls().slot_of(name);
  if (s == ClassInfo::npos) throw KeyError("'" + std::string(name) + "'");
  return s;
}
}  // namespace

void normalise_value_lists(BaseObject& o) {
  const std::size_t ps = slot_or_throw(o, "possibleValues");
  const std::size_t ds = slot_or_throw(o, "defaultValues");
  const std::size_t ms = slot_or_throw(o, "multiValue");
  if (o.slot(ps).is_null()) o.store(ps, List{});
  Value possible = o.slot(ps);
  Value defaults = o.slot(ds);
  const bool have_possible = !possible.as_list().empty();
  const bool have_defaults = defaults.is_list() && !defaults.as_list().empty();
  if (have_possible && have_defaults) {
    List kept;
    for (const auto& d : defaults.as_list()) {
      const auto& pl = possible.as_list();
      if (std::find(pl.begin(), pl.end(), d) != pl.end()) kept.push_back(d);
    }
    defaults = Value(std::move(kept));
    o.store(ds, defaults);
  } else if (!have_possible && have_defaults) {
    possible = Value(List(defaults.as_list()));
    o.store(ps, possible);
  }
  if (defaults.is_list() && defaults.as_list().size() > 1) o.store(ms, true);
  o.store(ps, sorted_list(possible));
  if (!defaults.is_null()) o.store(ds, sorted_list(defaults));
}

void set_possible_values(BaseObject& o, std::size_t slot, const Value& v) {
  o.store(slot, unique_list(v));
  normalise_value_lists(o);
}

void set_default_values(BaseObject& o, std::size_t slot, const Value& v) {
  o.store(slot, unique_list(v));
  normalise_value_lists(o);
}

void set_multi_value(BaseObject& o, std::size_t slot, const Value& v) {
  o.store(slot, force("forceBool")(v));
  const Value& defaults = o.get("defaultValues");
  if (defaults.is_list() && defaults.as_list().size() > 1) o.store(slot, true);
}

void set_unicode_possible_values(BaseObject& o, std::size_t slot, const Value& v) {
  set_possible_values(o, slot, force("forceStringList")(v));
}

void set_unicode_default_values(BaseObject& o, std::size_t slot, const Value& v) {
  set_default_values(o, slot, force("forceStringList")(v));
}

void set_bool_possible_values(BaseObject& o, std::size_t slot, const Value&) {
  set_possible_values(o, slot, Value::list({true, false}));
}

void set_bool_default_values(BaseObject& o, std::size_t slot, const Value& v, const char* what) {
  Value values = force("forceUniqueList")(force("forceBoolList")(v));
  if (values.as_list().size() > 1)
    throw BackendBadValueError(std::string(what) +
                               " cannot have multiple default values: " + values.display());
  set_default_values(o, slot, values);
}

}  // namespace vemocommon::objects::detail

#include "vemocommon/types/utf8.hpp"

namespace vemocommon::objects::detail {
std::string cut_code_points(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) {
    if (!utf8::decode(text, i)) ++i;
  }
  return std::string(text.substr(0, i));
}
}  // namespace vemocommon::objects::detail
