#include "VEMO/Backend/Base/backend.hpp"

#include <unordered_set>

#include "vemocommon/exceptions/exceptions.hpp"

namespace VEMO::Backend {

using vemocommon::objects::ProductOnDepot;
using vemocommon::objects::ProductProperty;

Backend::~Backend() = default;

void Backend::checkObjectQuery(const vemocommon::objects::ClassInfo& cls,
                               const std::vector<std::string>& attributes,
                               const vemocommon::Map& filter) {
  const auto& known = vemocommon::objects::get_possible_class_attributes(cls);
  for (const auto& a : attributes)
    if (!known.count(a))
      throw vemocommon::BackendBadValueError("Invalid attribute '" + a + "' for class " + cls.name);
  for (const auto& [key, value] : filter) {
    const std::string name = key.str();
    if (name != "type" && !known.count(name))
      throw vemocommon::BackendBadValueError("Invalid filter attribute '" + name + "' for class " +
                                             cls.name);
  }
}

std::vector<ProductProperty> Backend::productProperty_getObjects(
    const std::vector<std::string>& attributes, const vemocommon::Map& filter) {
  checkObjectQuery(ProductProperty::info(), attributes, filter);
  return {};
}

void Backend::productProperty_updateObject(const vemocommon::objects::BaseObject& productProperty) {
  if (!productProperty.is_instance_of(ProductProperty::info()))
    throw vemocommon::BackendBadValueError("Not a ProductProperty: " + productProperty.getType());
}

std::vector<ProductOnDepot> Backend::productOnDepot_getObjects(
    const std::vector<std::string>& attributes, const vemocommon::Map& filter) {
  checkObjectQuery(ProductOnDepot::info(), attributes, filter);
  return {};
}

Backend* Backend::_get_backend_dispatcher() {
  for (Backend* b = this; b; b = b->wrappedBackend())
    if (b->isBackendDispatcher()) return b;
  return nullptr;
}

}  // namespace VEMO::Backend
