// A storage backend that keeps every object type in memory, for the tests and the probe (module
// name "Memory"): it fulfils the storage contract through the data backend base (checks,
// defaults and cascades first) and records what it was asked and stored. Safe to call from
// several threads; the store's lock is never held across a call of the base or the context,
// which may call back in. Header-only: the probe includes it without the test support library.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "VEMO/Backend/Base/config_data.hpp"

namespace support {

class MemoryBackend : public VEMO::Backend::ConfigDataBackend {
 public:
  using BaseObject = vemocommon::objects::BaseObject;
  using ObjectPtr = vemocommon::objects::ObjectPtr;
  using ObjectType = VEMO::Backend::ObjectType;

  explicit MemoryBackend(const VEMO::Backend::BackendArgs& args = memoryArgs())
      : ConfigDataBackend(args) {}
  static VEMO::Backend::BackendArgs memoryArgs() {
    VEMO::Backend::BackendArgs args;
    args.options.set("depotId", vemocommon::Value("depot.example.org"));
    return args;
  }
  std::string className() const override { return "MemoryBackend"; }

  // Recording, for the tests that look at what the code under test asked for.
  bool dispatcher = false;
  Backend* wrapped = nullptr;

  // Stores an object as it is: no defaults, no checks, not even against a stored ident
  // (fixtures that need duplicates).
  void seed(const BaseObject& object) {
    const auto* type = typeOf(object);
    std::lock_guard guard(lock_);
    store_[type->prefix].push_back(std::make_shared<BaseObject>(object));
  }
  // The stored objects of a type, in insertion order.
  std::vector<BaseObject> stored(const std::string& prefix) const {
    std::lock_guard guard(lock_);
    std::vector<BaseObject> out;
    if (auto it = store_.find(prefix); it != store_.end())
      for (const auto& o : it->second) out.push_back(*o);
    return out;
  }
  // The filters of the reads of a type, in call order.
  std::vector<vemocommon::Map> filtersOf(const std::string& prefix) const {
    std::lock_guard guard(lock_);
    std::vector<vemocommon::Map> out;
    for (const auto& [p, filter] : reads_)
      if (p == prefix) out.push_back(filter);
    return out;
  }
  // An attribute of every updated object of a type, in call order.
  std::vector<std::string> updatedIds(const std::string& prefix, const std::string& attribute) {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& [p, object] : updated_)
      if (p == prefix) out.push_back(object.get(attribute).text());
    return out;
  }
  vemocommon::objects::ProductProperty property(const std::string& id,
                                                const std::string& version = "1.0") const {
    for (const auto& p : stored("productProperty"))
      if (p.get("propertyId").text() == id && p.get("productVersion").text() == version)
        return p.as<vemocommon::objects::ProductProperty>();
    throw std::runtime_error("no property " + id);
  }

  void insertObject(const ObjectType& type, BaseObject& object) override {
    ConfigDataBackend::insertObject(type, object);
    std::lock_guard guard(lock_);
    put(type.prefix, object);
  }
  void updateObject(const ObjectType& type, BaseObject& object) override {
    ConfigDataBackend::updateObject(type, object);
    std::lock_guard guard(lock_);
    updated_.emplace_back(type.prefix, object);
    // Stored objects are never changed in place: readers outside the lock keep what they took.
    // Every stored object of the ident is changed before any is put back, so that one the
    // object model refuses to update (another class) leaves all of them as they were. An
    // object of no stored ident changes nothing: an update never stores a new object.
    auto& list = store_[type.prefix];
    const std::string ident = object.ident_text();
    std::vector<std::pair<std::size_t, ObjectPtr>> changed;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i]->ident_text() == ident) {
        auto copy = std::make_shared<BaseObject>(*list[i]);
        updateKeepingClass(*copy, object);
        changed.emplace_back(i, std::move(copy));
      }
    for (auto& [i, o] : changed) list[i] = std::move(o);
  }
  std::vector<ObjectPtr> getObjects(const ObjectType& type,
                                    const std::vector<std::string>& attributes,
                                    const vemocommon::Map& filter) override {
    ConfigDataBackend::getObjects(type, attributes, filter);
    std::vector<ObjectPtr> candidates;
    {
      std::lock_guard guard(lock_);
      reads_.emplace_back(type.prefix, filter);
      if (auto it = store_.find(type.prefix); it != store_.end()) candidates = it->second;
    }
    std::vector<ObjectPtr> out;
    for (const auto& o : candidates) {
      if (!_objectHashMatches(o->to_hash(), filter)) continue;
      auto copy = std::make_shared<BaseObject>(*o);
      if (!attributes.empty()) {
        const auto ident = copy->getIdentAttributes();
        for (const auto& name : copy->attribute_names())
          if (std::find(attributes.begin(), attributes.end(), name) == attributes.end() &&
              std::find(ident.begin(), ident.end(), name) == ident.end())
            copy->set_raw(name, vemocommon::Value());
      }
      out.push_back(std::move(copy));
    }
    return out;
  }
  void deleteObjects(const ObjectType& type, const std::vector<ObjectPtr>& objects) override {
    ConfigDataBackend::deleteObjects(type, objects);
    std::lock_guard guard(lock_);
    auto& list = store_[type.prefix];
    for (const auto& gone : objects) {
      const std::string ident = gone->ident_text();
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const ObjectPtr& o) { return o->ident_text() == ident; }),
                 list.end());
    }
  }

  Backend* wrappedBackend() const override { return wrapped; }
  bool isBackendDispatcher() const override { return dispatcher; }

 private:
  static const ObjectType* typeOf(const BaseObject& object) {
    const auto* type = VEMO::Backend::findObjectType(object.getBackendMethodPrefix());
    if (!type) throw std::runtime_error("no object type for " + object.getType());
    return type;
  }
  // An object of a class the stored one derives from (one without a type: the family's class)
  // carries no class of its own: its values, as the stored class forces them, update the stored
  // object, which keeps its class. Any other class updates as the object model says (refused
  // unless the stored class's).
  static void updateKeepingClass(BaseObject& stored, const BaseObject& object) {
    if (object.is_instance_of(stored.cls()) || !stored.is_instance_of(object.cls())) {
      stored.update(object, false);
      return;
    }
    stored.update(ConfigDataBackend::inStoredClass(stored.cls(), object), false);
  }
  // Replaces the stored object of the same ident, or appends.
  void put(const std::string& prefix, const BaseObject& object) {
    auto& list = store_[prefix];
    const std::string ident = object.ident_text();
    for (auto& o : list)
      if (o->ident_text() == ident) {
        o = std::make_shared<BaseObject>(object);
        return;
      }
    list.push_back(std::make_shared<BaseObject>(object));
  }

  mutable std::mutex lock_;
  std::map<std::string, std::vector<ObjectPtr>> store_;
  std::vector<std::pair<std::string, vemocommon::Map>> reads_;
  std::vector<std::pair<std::string, BaseObject>> updated_;
};

}  // namespace support
