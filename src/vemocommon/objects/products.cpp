// Products and product properties.
#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/objects/setters.hpp"

namespace vemocommon::objects::detail {

namespace {

void set_sorted_strings(BaseObject& o, std::size_t slot, const Value& v) {
  o.store(slot, sorted_list(force("forceStringList")(v)));
}

void set_pxe_config_template(BaseObject& o, std::size_t slot, const Value& v) {
  o.store(slot, v.truthy() ? v : Value());
}

void set_bool_property_defaults(BaseObject& o, std::size_t slot, const Value& v) {
  set_bool_default_values(o, slot, v, "Bool product property");
}

// A boolean property is never editable.
void set_never_editable(BaseObject& o, std::size_t slot, const Value&) { o.store(slot, false); }

std::string product_string_form(const BaseObject& o) {
  return string_frame(o, {quoted_item(o, "id"), quoted_item(o, "name"),
                          quoted_item(o, "productVersion"), quoted_item(o, "packageVersion")});
}

std::vector<std::string> property_id_items(const BaseObject& o) {
  return {quoted_item(o, "productId"), quoted_item(o, "productVersion"),
          quoted_item(o, "packageVersion"), quoted_item(o, "propertyId")};
}

std::string property_string_form(const BaseObject& o) {
  auto items = property_id_items(o);
  for (const char* n : {"description", "defaultValues", "possibleValues"})
    if (o.get(n).truthy()) items.push_back(quoted_item(o, n));
  for (const char* n : {"editable", "multiValue"})
    if (!o.get(n).is_null()) items.push_back(quoted_item(o, n));
  return string_frame(o, items);
}

std::string bool_property_string_form(const BaseObject& o) {
  auto items = property_id_items(o);
  for (const char* n : {"description", "defaultValues"})
    if (o.get(n).truthy()) items.push_back(quoted_item(o, n));
  return string_frame(o, items);
}

}  // namespace

void define_products(Registry& r) {
  ClassInfo& product = r.define("Product", "Entity");
  product.backend_method_prefix = "product";
  product.foreign_id_attributes = {"productId"};
  product.args = {M("id"),
                  M("productVersion"),
                  M("packageVersion"),
                  O("name"),
                  O("licenseRequired"),
                  O("setupScript"),
                  O("uninstallScript"),
                  O("updateScript"),
                  O("alwaysScript"),
                  O("onceScript"),
                  O("customScript"),
                  O("userLoginScript"),
                  O("priority"),
                  O("description"),
                  O("advice"),
                  O("changelog"),
                  O("productClassIds"),
                  O("windowsSoftwareIds")};
  product.attrs = {A("name", "forceString"),
                   A("licenseRequired", "forceBool"),
                   A("setupScript", "forceFilename"),
                   A("uninstallScript", "forceFilename"),
                   A("updateScript", "forceFilename"),
                   A("alwaysScript", "forceFilename"),
                   A("onceScript", "forceFilename"),
                   A("customScript", "forceFilename"),
                   A("userLoginScript", "forceFilename"),
                   A("priority", "forceProductPriority"),
                   A("description", "forceString"),
                   A("advice", "forceString"),
                   A("changelog", "forceString"),
                   S("productClassIds", set_sorted_strings),
                   S("windowsSoftwareIds", set_sorted_strings),
                   A("id", "forceProductId"),
                   A("productVersion", "forceProductVersion"),
                   A("packageVersion", "forcePackageVersion")};
  product.defaults = {D("name", ""),
                      D("licenseRequired", false),
                      D("setupScript", ""),
                      D("uninstallScript", ""),
                      D("updateScript", ""),
                      D("alwaysScript", ""),
                      D("onceScript", ""),
                      D("customScript", ""),
                      D("userLoginScript", ""),
                      D("priority", 0),
                      D("description", ""),
                      D("advice", ""),
                      D("changelog", ""),
                      D("productClassIds", List{}),
                      D("windowsSoftwareIds", List{})};
  product.string_form = product_string_form;

  r.define("LocalbootProduct", "Product");

  ClassInfo& netboot = r.define("NetbootProduct", "Product");
  netboot.args.clear();
  for (const auto& a : product.args)
    if (a.name != "userLoginScript") netboot.args.push_back(a);
  netboot.args.push_back(O("pxeConfigTemplate", ""));
  netboot.attrs = inherit(product, {S("pxeConfigTemplate", set_pxe_config_template)});

  ClassInfo& property = r.define("ProductProperty", "Entity");
  property.backend_method_prefix = "productProperty";
  property.args = {M("productId"),     M("productVersion"), M("packageVersion"),
                   M("propertyId"),    O("description"),    O("possibleValues"),
                   O("defaultValues"), O("editable"),       O("multiValue")};
  property.attrs = {A("description", "forceString"),
                    S("possibleValues", set_possible_values),
                    S("defaultValues", set_default_values),
                    A("editable", "forceBool"),
                    S("multiValue", set_multi_value),
                    A("productId", "forceProductId"),
                    A("productVersion", "forceProductVersion"),
                    A("packageVersion", "forcePackageVersion"),
                    A("propertyId", "forceProductPropertyId")};
  property.defaults = {D("description", ""), D("possibleValues", List{}),
                       D("defaultValues", List{}), D("editable", true), D("multiValue", false)};
  property.string_form = property_string_form;

  ClassInfo& unicode = r.define("UnicodeProductProperty", "ProductProperty");
  unicode.attrs = replace(property.attrs, {S("possibleValues", set_unicode_possible_values),
                                           S("defaultValues", set_unicode_default_values)});

  ClassInfo& boolean = r.define("BoolProductProperty", "ProductProperty");
  boolean.args = {M("productId"),  M("productVersion"), M("packageVersion"),
                  M("propertyId"), O("description"),    O("defaultValues")};
  boolean.attrs = replace(property.attrs, {S("possibleValues", set_bool_possible_values),
                                           S("defaultValues", set_bool_property_defaults),
                                           S("editable", set_never_editable)});
  boolean.steps = {BuildStep{"productId", 0, nullptr},
                   BuildStep{"productVersion", 1, nullptr},
                   BuildStep{"packageVersion", 2, nullptr},
                   BuildStep{"propertyId", 3, nullptr},
                   BuildStep{"description", 4, nullptr},
                   BuildStep{"possibleValues", -1, Value::list({true, false})},
                   BuildStep{"defaultValues", 5, nullptr},
                   BuildStep{"editable", -1, false},
                   BuildStep{"multiValue", -1, false}};
  boolean.defaults = {D("defaultValues", Value::list({false}), false)};
  for (const auto& d : property.defaults) boolean.defaults.push_back(d);
  boolean.string_form = bool_property_string_form;
}

}  // namespace vemocommon::objects::detail
