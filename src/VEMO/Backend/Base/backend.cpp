#include "VEMO/Backend/Base/backend.hpp"

#include <algorithm>

#include "VEMO/version.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
using vemocommon::objects::ProductOnDepot;
using vemocommon::objects::ProductProperty;

namespace {

auto& backend_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Python's type text, for the option type message.
std::string python_type(const Value& v) { return std::string("<class '") + v.type_name() + "'>"; }

std::optional<std::string> optional_text(const Map& options, std::string_view key) {
  const Value* v = options.find(key);
  if (!v || v->is_null()) return std::nullopt;
  return vemocommon::types::forceUnicode(*v);
}

}  // namespace

// ---- options

BackendOptions::BackendOptions() : own_(std::make_shared<Map>()) {}

void BackendOptions::add_default(const std::string& name, Value value) {
  defaults_.set(name, std::move(value));
}

void BackendOptions::set_store(std::shared_ptr<Map> store) {
  own_ = store ? std::move(store) : std::make_shared<Map>();
  function_ = nullptr;
  external_ = nullptr;
}

void BackendOptions::set_store(StoreFunction store) {
  function_ = std::move(store);
  external_ = nullptr;
}

void BackendOptions::set_store(std::shared_ptr<const ExternalStore> store) {
  external_ = std::move(store);
  function_ = nullptr;
}

Map& BackendOptions::store() const { return function_ ? function_() : *own_; }

Value BackendOptions::get(std::string_view name) const {
  if (external_) {
    const Map stored = external_->read();
    if (const Value* v = stored.find(name)) return *v;
  } else if (const Value* v = store().find(name)) {
    return *v;
  }
  if (const Value* v = defaults_.find(name)) return *v;
  throw vemocommon::KeyError("'" + std::string(name) + "'");
}

void BackendOptions::set(const std::string& name, Value value) {
  if (external_)
    external_->write(name, value);
  else
    store().set(name, std::move(value));
}

std::vector<std::string> BackendOptions::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : defaults_) out.push_back(k.str());
  return out;
}

Map BackendOptions::items() const {
  Map out = defaults_;
  out.update(external_ ? external_->read() : store());
  return out;
}

// ---- the backend

const MethodTable& Backend::methodTable() {
  static const MethodTable table = [] {
    MethodTable t;
    t.add<&Backend::backend_setOptions>("backend_setOptions", {{"options"}}, {}, {},
                                        "Sets the options given in a map; names the backend "
                                        "does not know and values of another type are ignored.")
        .add<&Backend::backend_getOptions>("backend_getOptions", {}, {}, {},
                                           "The current options of the backend.")
        .add<&Backend::backend_getInterface>("backend_getInterface", {}, {}, {},
                                             "The description of the backend's public methods.")
        .add<&Backend::backend_info>("backend_info", {}, {}, {},
                                     "Facts about the backend: the library version.")
        .add<&Backend::backend_exit>("backend_exit", {}, {}, {},
                                     "Closes connections and releases resources.");
    return t;
  }();
  return table;
}

const MethodTable& Backend::classMethods() const { return methodTable(); }

Backend::Backend(const BackendArgs& args) : context_(this) {
  for (const auto& [key, value] : args.options) lower_options_.set(lower(key.view()), value);
  name_ = optional_text(lower_options_, "name");
  username_ = optional_text(lower_options_, "username");
  password_ = optional_text(lower_options_, "password");
  if (args.context) {
    context_ = args.context;
    backend_log().info("Backend context was set to %s", context_->str());
  }
  if (args.option_store_external) {
    options_.set_store(args.option_store_external);
  } else if (args.option_store_function) {
    options_.set_store(args.option_store_function);
  } else if (args.option_store) {
    options_.set_store(args.option_store);
  } else {
    const Value* store = lower_options_.find("option_store");
    if (!store) store = lower_options_.find("optionstore");
    if (store && store->is_map()) options_.set_store(std::make_shared<Map>(store->as_map()));
  }
}

Backend::~Backend() = default;

const Method* Backend::findMethod(std::string_view name) const {
  if (!overlay_.empty())
    if (const Method* m = overlay_.find(name)) return m;
  if (const Method* m = lateMethod(name)) return m;
  return classMethods().find(name);
}

MethodTable& Backend::instanceMethods() {
  if (frozen_.load(std::memory_order_relaxed))
    throw vemocommon::RuntimeError("The methods of " + str() + " are fixed once it is called");
  return overlay_;
}

Node Backend::call(std::string_view name, const CallArgs& args, const CallKwargs& kwargs) {
  if (!frozen_.load(std::memory_order_relaxed)) frozen_.store(true, std::memory_order_relaxed);
  const Method* m = findMethod(name);
  if (!m)
    throw vemocommon::AttributeError("'" + className() + "' object has no attribute '" +
                                     std::string(name) + "'");
  const BoundCall bound(m->signature, args, kwargs);
  return m->invoke(*this, bound);
}

std::vector<const Method*> Backend::methods() const {
  std::vector<const Method*> out = overlay_.sorted();
  const std::vector<const Method*> late = lateMethods();
  const auto isLate = [&late](const std::string& name) {
    return std::any_of(late.begin(), late.end(),
                       [&name](const Method* m) { return m->name() == name; });
  };
  for (const Method* m : late)
    if (!overlay_.find(m->name())) out.push_back(m);
  for (const Method* m : classMethods().sorted())
    if (!overlay_.find(m->name()) && !isLate(m->name())) out.push_back(m);
  std::sort(out.begin(), out.end(),
            [](const Method* a, const Method* b) { return a->name() < b->name(); });
  return out;
}

void Backend::backend_setOptions(const Value& given) {
  const Map options = vemocommon::types::forceDict(given);
  for (const auto& [key, value] : options) {
    if (!options_.contains(key.view())) continue;
    const Value current = options_.get(key.view());
    if (current.kind() != value.kind()) {
      backend_log().debug("Wrong type %s for option %s, expecting type %s", python_type(value),
                          key.str(), python_type(current));
      continue;
    }
    options_.set(key.str(), value);
  }
}

Map Backend::backend_getOptions() { return options_.copy(); }

List Backend::backend_getInterface() { return describeInterface(*this); }

Map Backend::backend_info() { return Map{{"vemoVersion", Value(std::string(VEMO::VERSION))}}; }

void Backend::backend_exit() {}

void Backend::_init_backend(Backend*) {}

void Backend::_setContext(Backend* context) { context_ = context ? context : this; }

std::string Backend::str() const {
  if (name_) return "<" + className() + "(name='" + *name_ + "')>";
  return "<" + className() + "()>";
}

std::vector<ProductProperty> Backend::productProperty_getObjects(
    const std::vector<std::string>& attributes, const Map& filter) {
  std::vector<ProductProperty> out;
  for (const auto& o : getObjectsOf("productProperty", attributes, filter))
    out.push_back(o->as<ProductProperty>());
  return out;
}

void Backend::productProperty_updateObject(const BaseObject& productProperty) {
  call("productProperty_updateObject", {Node(productProperty)});
}

std::vector<ProductOnDepot> Backend::productOnDepot_getObjects(
    const std::vector<std::string>& attributes, const Map& filter) {
  std::vector<ProductOnDepot> out;
  for (const auto& o : getObjectsOf("productOnDepot", attributes, filter))
    out.push_back(o->as<ProductOnDepot>());
  return out;
}

std::vector<ObjectPtr> Backend::getObjectsOf(const std::string& prefix,
                                             const std::vector<std::string>& attributes,
                                             const Map& filter) {
  CallKwargs kwargs;
  kwargs.reserve(filter.size());
  for (const auto& [k, v] : filter) kwargs.emplace_back(k.str(), Node(v));
  const Node result = call(prefix + "_getObjects",
                           {Node(Value(List(attributes.begin(), attributes.end())))}, kwargs);
  const auto* cls = vemocommon::objects::find_class_of_prefix(prefix);
  if (!cls) throw vemocommon::ValueError("No data class has the method prefix '" + prefix + "'");
  return force_object_list(result, cls->name);
}

Backend* Backend::_get_backend_dispatcher() {
  for (Backend* b = this; b; b = b->wrappedBackend())
    if (b->isBackendDispatcher()) return b;
  return nullptr;
}

List describeInterface(Backend& backend) {
  List out;
  for (const Method* m : backend.methods()) {
    const MethodDescription& d = m->description();
    if (d.name.starts_with('_') || d.no_export) continue;
    backend_log().trace("%s interface method: name %s, params %s", backend.className(), d.name,
                        Value(List(d.params.begin(), d.params.end())));
    out.push_back(d.to_value());
  }
  return out;
}

BackendScope::~BackendScope() {
  try {
    backend_.call("backend_exit");
  } catch (const std::exception& e) {
    backend_log().error("backend_exit of %s failed: %s", backend_.str(), e.what());
  }
}

temporaryBackendOptions::temporaryBackendOptions(Backend& backend, const Map& options)
    : backend_(backend), saved_(backend.call("backend_getOptions")) {
  backend_.call("backend_setOptions", {Node(Value(options))});
}

temporaryBackendOptions::~temporaryBackendOptions() {
  try {
    backend_.call("backend_setOptions", {saved_});
  } catch (const std::exception& e) {
    backend_log().error("Failed to restore the options of %s: %s", backend_.str(), e.what());
  }
}

void DeferredCall::setCallback(Callback cb, CallArgs args, CallKwargs kwargs) {
  callback = std::move(cb);
  callbackArgs = std::move(args);
  callbackKwargs = std::move(kwargs);
}

void DeferredCall::_gotResult() {
  {
    std::lock_guard guard(lock_);
    finished_ = true;
  }
  done_.notify_all();
  if (callback) callback(*this, callbackArgs, callbackKwargs);
}

bool DeferredCall::finished() const {
  std::lock_guard guard(lock_);
  return finished_;
}

Node DeferredCall::waitForResult() {
  std::unique_lock guard(lock_);
  done_.wait(guard, [&] { return finished_; });
  guard.unlock();
  if (error) std::rethrow_exception(error);
  return result;
}

}  // namespace VEMO::Backend
