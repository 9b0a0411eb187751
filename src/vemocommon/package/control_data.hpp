// The control data of a product package, as both control file forms read and write it.
#pragma once

#include <optional>
#include <vector>

#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::package {

struct ControlData {
  // A LocalbootProduct or NetbootProduct; empty until read or assigned.
  std::optional<objects::Product> product;
  std::vector<objects::ProductDependency> productDependencies;
  // UnicodeProductProperty or BoolProductProperty objects.
  std::vector<objects::ProductProperty> productProperties;
  // Maps with "package", "condition" and "version" (the two last may be null).
  std::vector<Map> packageDependencies;
  // The package's changelog (null when none was read).
  Value changelog;
};

}  // namespace vemocommon::package
