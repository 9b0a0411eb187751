// Configs and config states.
#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/objects/setters.hpp"

namespace vemocommon::objects::detail {

namespace {

void set_bool_config_defaults(BaseObject& o, std::size_t slot, const Value& v) {
  set_bool_default_values(o, slot, v, "Bool config");
}

void set_state_values(BaseObject& o, std::size_t slot, const Value& v) {
  o.store(slot, force("forceList")(v));
  Value values = o.slot(slot);
  sort_values_nulls_last(values.as_list_mut());
  o.store(slot, std::move(values));
}

std::string config_string_form(const BaseObject& o) {
  return string_frame(
      o, {quoted_item(o, "id"), quoted_item(o, "description"), bare_item(o, "possibleValues"),
          bare_item(o, "defaultValues"), bare_item(o, "editable"), bare_item(o, "multiValue")});
}

std::string bool_config_string_form(const BaseObject& o) {
  return string_frame(
      o, {quoted_item(o, "id"), quoted_item(o, "description"), bare_item(o, "defaultValues")});
}

std::string config_state_string_form(const BaseObject& o) {
  return string_frame(
      o, {quoted_item(o, "configId"), quoted_item(o, "objectId"), bare_item(o, "values")});
}

}  // namespace

void define_configs(Registry& r) {
  ClassInfo& config = r.define("Config", "Entity");
  config.backend_method_prefix = "config";
  config.foreign_id_attributes = {"configId"};
  config.args = {M("id"),       O("description"), O("possibleValues"), O("defaultValues"),
                 O("editable"), O("multiValue")};
  config.attrs = {A("description", "forceString"),        S("possibleValues", set_possible_values),
                  S("defaultValues", set_default_values), A("editable", "forceBool"),
                  S("multiValue", set_multi_value),       A("id", "forceConfigId")};
  // Assigned as they are: no setter, no normalisation.
  config.defaults = {D("possibleValues", List{}, false), D("defaultValues", List{}, false),
                     D("editable", true, false), D("multiValue", false, false)};
  config.string_form = config_string_form;

  ClassInfo& unicode = r.define("UnicodeConfig", "Config");
  unicode.args = {M("id"),       O("description", ""), O("possibleValues"), O("defaultValues"),
                  O("editable"), O("multiValue")};
  unicode.attrs = replace(config.attrs, {S("possibleValues", set_unicode_possible_values),
                                         S("defaultValues", set_unicode_default_values)});

  ClassInfo& boolean = r.define("BoolConfig", "Config");
  boolean.args = {M("id"), O("description"), O("defaultValues")};
  boolean.attrs = replace(config.attrs, {S("possibleValues", set_bool_possible_values),
                                         S("defaultValues", set_bool_config_defaults)});
  boolean.steps = {BuildStep{"id", 0, nullptr},
                   BuildStep{"description", 1, nullptr},
                   BuildStep{"possibleValues", -1, Value::list({true, false})},
                   BuildStep{"defaultValues", 2, nullptr},
                   BuildStep{"editable", -1, false},
                   BuildStep{"multiValue", -1, false}};
  boolean.defaults = {D("defaultValues", Value::list({false}), false)};
  for (const auto& d : config.defaults) boolean.defaults.push_back(d);
  boolean.string_form = bool_config_string_form;

  ClassInfo& state = r.define("ConfigState", "Relationship");
  state.backend_method_prefix = "configState";
  state.args = {M("configId"), M("objectId"), O("values")};
  state.attrs = {S("values", set_state_values), A("configId", "forceConfigId"),
                 A("objectId", "forceObjectId")};
  state.defaults = {D("values", List{})};
  state.string_form = config_state_string_form;
}

}  // namespace vemocommon::objects::detail
