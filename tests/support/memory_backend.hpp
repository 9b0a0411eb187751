// A backend that keeps product properties and products on depots in memory, for the tests and
// the probe of the code that writes through a backend; it records what it was asked and
// stored. Header-only: the probe includes it without the test support library.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "VEMO/Backend/Base/backend.hpp"

namespace support {

class MemoryBackend : public VEMO::Backend::Backend {
 public:
  std::vector<vemocommon::objects::ProductProperty> properties;
  std::vector<vemocommon::objects::ProductOnDepot> onDepot;
  std::vector<vemocommon::Map> depotFilters;
  std::vector<std::string> updates;  // property ids, in the order stored
  bool dispatcher = false;
  Backend* wrapped = nullptr;

  std::vector<vemocommon::objects::ProductProperty> productProperty_getObjects(
      const std::vector<std::string>& a, const vemocommon::Map& filter) override {
    Backend::productProperty_getObjects(a, filter);
    std::vector<vemocommon::objects::ProductProperty> out;
    for (const auto& p : properties)
      if (matches(p, filter)) out.push_back(p);
    return out;
  }
  void productProperty_updateObject(const vemocommon::objects::BaseObject& object) override {
    Backend::productProperty_updateObject(object);
    for (auto& p : properties)
      if (p.ident_text() == object.ident_text())
        p = object.as<vemocommon::objects::ProductProperty>();
    updates.push_back(object.get("propertyId").text());
  }
  std::vector<vemocommon::objects::ProductOnDepot> productOnDepot_getObjects(
      const std::vector<std::string>& a, const vemocommon::Map& filter) override {
    Backend::productOnDepot_getObjects(a, filter);
    depotFilters.push_back(filter);
    std::vector<vemocommon::objects::ProductOnDepot> out;
    for (const auto& p : onDepot)
      if (matches(p, filter)) out.push_back(p);
    return out;
  }
  vemocommon::objects::ProductProperty& property(const std::string& id,
                                                 const std::string& version = "1.0") {
    for (auto& p : properties)
      if (p.getPropertyId().text() == id && p.getProductVersion().text() == version) return p;
    throw std::runtime_error("no property " + id);
  }

 protected:
  Backend* wrappedBackend() const override { return wrapped; }
  bool isBackendDispatcher() const override { return dispatcher; }

 private:
  static bool matches(const vemocommon::objects::BaseObject& o, const vemocommon::Map& filter) {
    for (const auto& [key, value] : filter)
      if (!(o.get(key.view()) == value)) return false;
    return true;
  }
};

}  // namespace support
