// The forwarding layer: a backend that wraps one other backend and publishes every public
// method of it as its own, so that a layer adds or replaces a few methods and lets the others
// pass. The forwarders are installed once, at construction, on the instance; each carries the
// wrapped method's record and sends its call to _executeMethod, which finds the target by name
// on the wrapped backend at the time of the call.
#pragma once

#include <string>
#include <utility>

#include "VEMO/Backend/Base/backend.hpp"

namespace VEMO::Backend {

// The parameter list as published, without the instance parameter ("(attributes=[],
// **filter)"), and the arguments a forwarder passes on ("attributes=attributes, **filter").
std::pair<std::string, std::string> get_function_signature_and_args(const MethodDescription& d);

class ExtendedBackend : public Backend {
 public:
  // The layer keeps `backend` (not owned) for its whole life. Without a context in `args` the
  // wrapped backend becomes the context.
  explicit ExtendedBackend(Backend* backend, bool overwrite = true, const BackendArgs& args = {});
  std::string className() const override { return "ExtendedBackend"; }

  // Fills the forwarding table from the wrapped backend's public methods.
  void _createInstanceMethods();
  // One forwarded call: the method of that name on the wrapped backend, now.
  virtual Node _executeMethod(std::string_view methodName, const BoundCall& call);

  vemocommon::Map backend_info() override;
  void backend_setOptions(const vemocommon::Value& options) override;
  vemocommon::Map backend_getOptions() override;
  void backend_exit() override;

  Backend* wrappedBackend() const override { return _backend; }
  Backend* _backend;
  bool _overwrite;

 private:
  std::vector<std::string> forwarded_;
};

}  // namespace VEMO::Backend
