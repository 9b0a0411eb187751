// The least backend interface that the management library's own modules call: the storage
// operations of product properties and products on depots, and the way from a wrapping backend
// to the dispatcher below it. The base answers with empty results; storage backends override.
#pragma once

#include <string>
#include <vector>

#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Backend {

class Backend {
 public:
  virtual ~Backend();

  // Attribute or filter names that ProductProperty lacks: BackendBadValueError.
  virtual std::vector<vemocommon::objects::ProductProperty> productProperty_getObjects(
      const std::vector<std::string>& attributes = {}, const vemocommon::Map& filter = {});
  // Anything but a ProductProperty: BackendBadValueError.
  virtual void productProperty_updateObject(const vemocommon::objects::BaseObject& productProperty);
  virtual std::vector<vemocommon::objects::ProductOnDepot> productOnDepot_getObjects(
      const std::vector<std::string>& attributes = {}, const vemocommon::Map& filter = {});

  // The first dispatcher on the chain of wrapped backends from this one, or null.
  Backend* _get_backend_dispatcher();

 protected:
  // The backend this one wraps, or null.
  virtual Backend* wrappedBackend() const { return nullptr; }
  virtual bool isBackendDispatcher() const { return false; }
  // The checks of every getObjects: BackendBadValueError naming the first unknown name.
  static void checkObjectQuery(const vemocommon::objects::ClassInfo& cls,
                               const std::vector<std::string>& attributes,
                               const vemocommon::Map& filter);
};

}  // namespace VEMO::Backend
