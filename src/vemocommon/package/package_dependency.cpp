#include "vemocommon/package/package_dependency.hpp"

namespace vemocommon::package {

using types::Field;
using types::FieldType;

const types::RecordSchema& PackageDependency::schema() {
  static const types::RecordSchema s = [] {
    types::RecordSchema r;
    r.name = "PackageDependency";
    r.fields = {
        Field{.name = "package", .type = FieldType::text()},
        Field{.name = "version",
              .type = FieldType::text().or_null(),
              .make_default = types::constant(Value())},
        Field{.name = "condition",
              .type = FieldType::text().or_null(),
              .make_default = types::constant(Value())},
    };
    return r;
  }();
  return s;
}

PackageDependency::PackageDependency(const Map& values) : Record(schema(), values) {}

PackageDependency::PackageDependency(std::string package, std::optional<std::string> version,
                                     std::optional<std::string> condition)
    : Record(schema(), Map{{"package", Value(std::move(package))},
                           {"version", version ? Value(std::move(*version)) : Value()},
                           {"condition", condition ? Value(std::move(*condition)) : Value()}}) {}

std::optional<std::string> PackageDependency::optional_text(std::string_view name) const {
  const Value& v = get(name);
  if (v.is_null()) return std::nullopt;
  return v.text();
}

}  // namespace vemocommon::package
