// The base of every backend of the management library's data layer: keyword options, the option
// defaults and their store, the context backend through which a backend calls further methods,
// the published method description, and the filter matching of in-memory stores. Backend
// methods are called by name through the method table (method_table.hpp); the typed members
// here are the table's entries and the conveniences of C++ callers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VEMO/Backend/Base/method_table.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Backend {

// The options of one backend: defaults per class, changed values in a store that is a map of
// the options object's own or a function that returns the map to use on every access.
class BackendOptions {
 public:
  using StoreFunction = std::function<vemocommon::Map&()>;
  // A store that lives outside the options object (a script's own map, or the map its function
  // hands out): read whole on every access, written entry by entry, so the owner sees each
  // change in its own map.
  struct ExternalStore {
    std::function<vemocommon::Map()> read;
    std::function<void(const std::string& name, const vemocommon::Value& value)> write;
  };
  BackendOptions();

  void add_default(const std::string& name, vemocommon::Value value);
  void set_store(std::shared_ptr<vemocommon::Map> store);
  void set_store(StoreFunction store);
  void set_store(std::shared_ptr<const ExternalStore> store);

  // The stored value, else the default; KeyError for a name that is neither.
  vemocommon::Value get(std::string_view name) const;
  void set(const std::string& name, vemocommon::Value value);
  bool contains(std::string_view name) const { return defaults_.contains(name); }
  std::vector<std::string> keys() const;
  // The defaults overlaid with every entry of the store.
  vemocommon::Map items() const;
  vemocommon::Map copy() const { return items(); }
  const vemocommon::Map& defaults() const { return defaults_; }

 private:
  vemocommon::Map& store() const;
  vemocommon::Map defaults_;
  std::shared_ptr<vemocommon::Map> own_;
  StoreFunction function_;
  std::shared_ptr<const ExternalStore> external_;
};

// What a backend is built with: the keyword options (keys in any case) and what is no value.
struct BackendArgs {
  BackendArgs() = default;
  explicit BackendArgs(vemocommon::Map keywordOptions, Backend* contextBackend = nullptr)
      : options(std::move(keywordOptions)), context(contextBackend) {}
  vemocommon::Map options;
  // The context backend; none: the backend itself.
  Backend* context = nullptr;
  std::shared_ptr<vemocommon::Map> option_store;
  BackendOptions::StoreFunction option_store_function;
  std::shared_ptr<const BackendOptions::ExternalStore> option_store_external;
  // Where the per-type log files live; empty: the system's log directory.
  std::string log_root;
};

class Backend {
 public:
  explicit Backend(const BackendArgs& args = {});
  virtual ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // ---- calling by name
  // The method of that name (the instance's own first, then the class's), or nullptr.
  const Method* findMethod(std::string_view name) const;
  // AttributeError "'<Class>' object has no attribute '<name>'" when there is none; the
  // binder's TypeError for arguments the method does not take.
  Node call(std::string_view name, const CallArgs& args = {}, const CallKwargs& kwargs = {});
  // Every method, the instance's overlay shadowing the class's, in code-point order of name.
  std::vector<const Method*> methods() const;
  // The table of the backend's class.
  virtual const MethodTable& classMethods() const;
  static const MethodTable& methodTable();
  virtual std::string className() const { return "Backend"; }

  // ---- the operations every backend has
  virtual void backend_setOptions(const vemocommon::Value& options);
  virtual vemocommon::Map backend_getOptions();
  vemocommon::List backend_getInterface();
  virtual vemocommon::Map backend_info();
  virtual void backend_exit();
  virtual void _init_backend(Backend* configDataBackend);
  void _setContext(Backend* context);
  Backend* _getContext() const { return context_; }
  Backend& context() const { return *context_; }
  // Whether the dictionary form passes the filter; BackendError when a test fails.
  static bool _objectHashMatches(const vemocommon::Map& objHash, const vemocommon::Map& filter);

  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  BackendOptions& options() { return options_; }
  const BackendOptions& options() const { return options_; }
  // "<Class(name='n')>" or "<Class()>".
  virtual std::string str() const;

  // ---- conveniences over the table for C++ callers
  std::vector<vemocommon::objects::ProductProperty> productProperty_getObjects(
      const std::vector<std::string>& attributes = {}, const vemocommon::Map& filter = {});
  void productProperty_updateObject(const vemocommon::objects::BaseObject& productProperty);
  std::vector<vemocommon::objects::ProductOnDepot> productOnDepot_getObjects(
      const std::vector<std::string>& attributes = {}, const vemocommon::Map& filter = {});
  // `<prefix>_getObjects` through the table, the results as objects.
  std::vector<ObjectPtr> getObjectsOf(const std::string& prefix,
                                      const std::vector<std::string>& attributes = {},
                                      const vemocommon::Map& filter = {});
  // The same read narrowed to the objects whose attributes equal the filter's values (one of a
  // list's; null or an empty list places no condition): for filters made from stored values,
  // where a "*" or a leading comparison is part of the value and no pattern.
  std::vector<ObjectPtr> getExactObjectsOf(const std::string& prefix,
                                           const std::vector<std::string>& attributes,
                                           const vemocommon::Map& filter);
  static bool _objectHashEquals(const vemocommon::Map& objHash, const vemocommon::Map& filter);

  // The first dispatcher on the chain of wrapped backends from this one, or null.
  Backend* _get_backend_dispatcher();
  // The backend this one wraps, or null.
  virtual Backend* wrappedBackend() const { return nullptr; }
  virtual bool isBackendDispatcher() const { return false; }

 protected:
  // The instance's own methods, installed while it is built. The first call by name freezes
  // them (RuntimeError afterwards), so that calls from several threads read a fixed table.
  MethodTable& instanceMethods();
  // For destructors that must release what the methods hold.
  void dropInstanceMethods() { overlay_ = MethodTable(); }
  // Methods a backend gains after its table is fixed (a remote service that publishes more on a
  // later connection): found after the instance's own and before the class's. An entry, once
  // handed out, lives as long as the backend.
  virtual const Method* lateMethod(std::string_view) const { return nullptr; }
  virtual std::vector<const Method*> lateMethods() const { return {}; }

  // Keyword options with lower-cased keys, for the derived constructors.
  const vemocommon::Map& lowerOptions() const { return lower_options_; }

 private:
  std::optional<std::string> name_, username_, password_;
  Backend* context_;
  BackendOptions options_;
  MethodTable overlay_;
  std::atomic<bool> frozen_{false};
  vemocommon::Map lower_options_;
};

// The method description list of a backend: one record per public method, sorted by name.
vemocommon::List describeInterface(Backend& backend);

// A scope that calls backend_exit on leaving, whatever ends it.
class BackendScope {
 public:
  explicit BackendScope(Backend& backend) : backend_(backend) {}
  ~BackendScope();
  Backend& operator*() const { return backend_; }
  Backend* operator->() const { return &backend_; }

 private:
  Backend& backend_;
};

// Applies options for the length of a scope and restores the ones it found, whatever ends it.
class temporaryBackendOptions {
 public:
  temporaryBackendOptions(Backend& backend, const vemocommon::Map& options);
  ~temporaryBackendOptions();
  temporaryBackendOptions(const temporaryBackendOptions&) = delete;
  temporaryBackendOptions& operator=(const temporaryBackendOptions&) = delete;

 private:
  Backend& backend_;
  Node saved_;
};

// A result holder that another thread fills: the producer sets the result or the error and
// calls _gotResult; waiters block in waitForResult.
class DeferredCall {
 public:
  using Callback = std::function<void(DeferredCall&, const CallArgs&, const CallKwargs&)>;
  explicit DeferredCall(Callback callback = nullptr) : callback(std::move(callback)) {}

  std::exception_ptr error;
  Node result;
  Callback callback;
  CallArgs callbackArgs;
  CallKwargs callbackKwargs;

  void setCallback(Callback cb, CallArgs args = {}, CallKwargs kwargs = {});
  void _gotResult();
  bool finished() const;
  // Blocks until finished; rethrows the stored error, else returns the result.
  Node waitForResult();

 private:
  mutable std::mutex lock_;
  std::condition_variable done_;
  bool finished_ = false;
};

}  // namespace VEMO::Backend
