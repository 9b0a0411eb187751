// A forwarding layer that tells registered listeners about every successful insert, update and
// delete that passes through it.
#pragma once

#include <string>
#include <vector>

#include "VEMO/Backend/Base/extended.hpp"

namespace VEMO::Backend {

class ModificationTrackingBackend;

class BackendModificationListener {
 public:
  virtual ~BackendModificationListener() = default;
  virtual void objectInserted(ModificationTrackingBackend& backend, const Node& object);
  virtual void objectUpdated(ModificationTrackingBackend& backend, const Node& object);
  virtual void objectsDeleted(ModificationTrackingBackend& backend, const Node& objects);
  virtual void backendModified(ModificationTrackingBackend& backend);
};

class ModificationTrackingBackend : public ExtendedBackend {
 public:
  explicit ModificationTrackingBackend(Backend* backend, bool overwrite = true,
                                       const BackendArgs& args = {});
  std::string className() const override { return "ModificationTrackingBackend"; }

  // Each listener once, in registration order; the caller keeps it alive while registered.
  void addBackendChangeListener(BackendModificationListener* listener);
  void removeBackendChangeListener(BackendModificationListener* listener);
  const std::vector<BackendModificationListener*>& listeners() const { return listeners_; }

  Node _executeMethod(std::string_view methodName, const BoundCall& call) override;

 private:
  std::vector<BackendModificationListener*> listeners_;
};

}  // namespace VEMO::Backend
