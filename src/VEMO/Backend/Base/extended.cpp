#include "VEMO/Backend/Base/extended.hpp"

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::Map;
using vemocommon::Value;

namespace {

auto& ext_log() { return vemocommon::logging::get_logger("vemo.general"); }

}  // namespace

std::pair<std::string, std::string> get_function_signature_and_args(const MethodDescription& d) {
  std::string signature = "(";
  std::string args;
  const auto names = d.call_args();
  const auto join = [](std::string& s, const std::string& part) {
    if (!s.empty() && s.back() != '(') s += ", ";
    s += part;
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string part = names[i];
    std::string annotation;
    for (const auto& [param, type] : d.annotations)
      if (param == names[i]) annotation = type;
    const auto fallback = d.call_default(i);
    if (!annotation.empty()) part += ": " + annotation;
    if (fallback) part += (annotation.empty() ? "=" : " = ") + fallback->display();
    join(signature, part);
    join(args, names[i] + "=" + names[i]);
  }
  if (d.varargs) {
    join(signature, "*" + *d.varargs);
    join(args, "*" + *d.varargs);
  }
  if (d.keywords) {
    join(signature, "**" + *d.keywords);
    join(args, "**" + *d.keywords);
  }
  return {signature + ")", args};
}

ExtendedBackend::ExtendedBackend(Backend* backend, bool overwrite, const BackendArgs& args)
    : Backend(args), _backend(backend) {
  if (_getContext() == this && _backend) {
    ext_log().info("Setting context to backend %s", _backend->str());
    _setContext(_backend);
  }
  _overwrite = vemocommon::types::forceBool(Value(overwrite));
  _createInstanceMethods();
}

void ExtendedBackend::_createInstanceMethods() {
  // Run again by a subclass, whose own methods the constructor of this class could not see yet.
  for (const auto& name : forwarded_) instanceMethods().erase(name);
  forwarded_.clear();
  if (!_backend) return;
  for (const Method* m : _backend->methods()) {
    const MethodDescription& d = m->description();
    if (d.no_export || d.name.starts_with('_')) continue;
    if (classMethods().find(d.name)) {
      if (_overwrite) {
        ext_log().debug("%s: not overwriting own method %s", str(), d.name);
        continue;
      }
      ext_log().debug("%s: overwriting own method %s", str(), d.name);
    }
    std::string name = d.name;
    forwarded_.push_back(name);
    instanceMethods().set(d, [name](Backend& self, const BoundCall& call) {
      return static_cast<ExtendedBackend&>(self)._executeMethod(name, call);
    });
  }
}

Node ExtendedBackend::_executeMethod(std::string_view methodName, const BoundCall& call) {
  if (ext_log().is_enabled_for(vemocommon::logging::DEBUG))
    ext_log().debug("ExtendedBackend %s: executing %s on backend %s", str(),
                    std::string(methodName), _backend->str());
  return _backend->call(methodName, call.args(), call.kwargs());
}

Map ExtendedBackend::backend_info() {
  if (_backend) return vemocommon::types::forceDict(plain_value(_backend->call("backend_info")));
  return Backend::backend_info();
}

void ExtendedBackend::backend_setOptions(const Value& options) {
  Backend::backend_setOptions(options);
  if (_backend) _backend->call("backend_setOptions", {Node(options)});
}

Map ExtendedBackend::backend_getOptions() {
  Map options = Backend::backend_getOptions();
  if (_backend)
    options.update(vemocommon::types::forceDict(plain_value(_backend->call("backend_getOptions"))));
  return options;
}

void ExtendedBackend::backend_exit() {
  if (!_backend) return;
  ext_log().debug("Calling backend_exit() on backend %s", _backend->str());
  _backend->call("backend_exit");
}

}  // namespace VEMO::Backend
