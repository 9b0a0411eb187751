#include "VEMO/Backend/Base/modification_tracking.hpp"

#include <algorithm>

#include "vemocommon/logging/logging.hpp"

namespace VEMO::Backend {

namespace {
auto& tracking_log() { return vemocommon::logging::get_logger("vemo.general"); }
}  // namespace

void BackendModificationListener::objectInserted(ModificationTrackingBackend&, const Node&) {}
void BackendModificationListener::objectUpdated(ModificationTrackingBackend&, const Node&) {}
void BackendModificationListener::objectsDeleted(ModificationTrackingBackend&, const Node&) {}
void BackendModificationListener::backendModified(ModificationTrackingBackend&) {}

ModificationTrackingBackend::ModificationTrackingBackend(Backend* backend, bool overwrite,
                                                         const BackendArgs& args)
    : ExtendedBackend(backend, overwrite, args) {}

void ModificationTrackingBackend::addBackendChangeListener(BackendModificationListener* listener) {
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
    listeners_.push_back(listener);
}

void ModificationTrackingBackend::removeBackendChangeListener(
    BackendModificationListener* listener) {
  std::erase(listeners_, listener);
}

Node ModificationTrackingBackend::_executeMethod(std::string_view methodName,
                                                 const BoundCall& call) {
  tracking_log().debug("ModificationTrackingBackend %s: executing %s on backend %s", str(),
                       std::string(methodName), _backend->str());
  Node result = ExtendedBackend::_executeMethod(methodName, call);
  const auto underscore = methodName.find('_');
  if (underscore == std::string_view::npos) return result;
  const std::string_view action = methodName.substr(underscore + 1);
  using Send = void (*)(BackendModificationListener&, ModificationTrackingBackend&, const Node&);
  Send send = nullptr;
  if (action == "insertObject")
    send = [](BackendModificationListener& l, ModificationTrackingBackend& b, const Node& v) {
      l.objectInserted(b, v);
    };
  else if (action == "updateObject")
    send = [](BackendModificationListener& l, ModificationTrackingBackend& b, const Node& v) {
      l.objectUpdated(b, v);
    };
  else if (action == "deleteObjects")
    send = [](BackendModificationListener& l, ModificationTrackingBackend& b, const Node& v) {
      l.objectsDeleted(b, v);
    };
  if (!send) return result;
  const Node value = call.size() > 0 ? call[0] : Node();
  // A copy: a listener may register or remove listeners while it is told.
  const auto listeners = listeners_;
  for (auto* l : listeners) {
    try {
      send(*l, *this, value);
    } catch (const std::exception& e) {
      tracking_log().error("%s", std::string(e.what()));
    }
  }
  for (auto* l : listeners) {
    try {
      l->backendModified(*this);
    } catch (const std::exception& e) {
      tracking_log().error("%s", std::string(e.what()));
    }
  }
  return result;
}

}  // namespace VEMO::Backend
