// The API layer of the management data: a forwarding layer over one data backend (a storage
// backend or a dispatcher) that adds, per object type, the methods callers use (idents, create
// and update of lists, typed creates, delete by key) and the rules that span several types:
// generated default records, the mapping of clients to depots, products on depots holding one
// version, and the version rule of installed products. It reaches storage only through the
// storage contract.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VEMO/Backend/Base/config_data.hpp"
#include "VEMO/Backend/Base/extended.hpp"

namespace VEMO::Backend {

// What the generic members of one object type read and write.
struct ApiFamily {
  const ObjectType* type;
  // The attributes the ident read asks for; empty: every attribute (hardware records, whose
  // ident comes from the audit configuration).
  std::vector<std::string> ident_read;
  // The update's existence filter, taken from the object.
  std::vector<std::string> existence;
  // The read-back filter after each write; empty: by id, once after all writes.
  std::vector<std::string> read_back;
  enum class Exists { filter, never, ident };
  // never: an update always inserts; ident: the object's own ident attributes.
  Exists exists = Exists::filter;
  // Hardware families: create and update return [] whatever the options say.
  bool returns_nothing = false;
  // When the option is on, create and update lists pass through the hook method first.
  const char* list_option = nullptr;
  const char* list_hook = nullptr;
  const char* prefix() const { return type->prefix; }
};
// The info texts of a family's create, update and update-of-an-absent-object lines, each with
// the object's text form for %s.
struct FamilyLogTexts {
  const char* create = "Creating %s";
  const char* update = "Updating %s";
  const char* absent = "%s does not exist, creating";
};
const FamilyLogTexts& familyLogTexts(std::string_view prefix);

// The 21 families in the order of the storage contract's types.
const std::vector<ApiFamily>& apiFamilies();
const ApiFamily& apiFamily(std::string_view prefix);

// The value rule of a non-editable property with possible values: each value stays when it is
// possible, a Bool property's value becomes its boolean form when that is possible, a Unicode
// property's value becomes the first possible value equal to it lower-cased; the rest is dropped.
// The corrected values, or nothing when no value changed.
std::optional<vemocommon::List> correctPropertyValues(
    const vemocommon::objects::BaseObject& property, const vemocommon::List& values);

class ExtendedConfigDataBackend : public ExtendedBackend {
 public:
  // The options the layer adds, each false unless set.
  static const std::vector<std::string>& optionNames();

  // Hands the data backend's hardware audit configuration, when it offers one, to the
  // process-wide attribute tables of the two hardware classes.
  explicit ExtendedConfigDataBackend(Backend* configDataBackend, bool overwrite = true,
                                     const BackendArgs& args = {});
  std::string className() const override { return "ExtendedConfigDataBackend"; }
  const MethodTable& classMethods() const override { return methodTable(); }
  static const MethodTable& methodTable();
  std::string str() const override;
  Node _executeMethod(std::string_view methodName, const BoundCall& call) override;

  // ---- the per-type pattern
  vemocommon::List getIdents(const ApiFamily& family, const std::string& returnType,
                             const vemocommon::Map& filter);
  std::vector<ObjectPtr> createObjects(const ApiFamily& family, const Node& objects);
  std::vector<ObjectPtr> updateObjects(const ApiFamily& family, const Node& objects);
  // The writes of an update list, each record updated where it is stored, else made.
  std::vector<ObjectPtr> updateEach(const ApiFamily& family, const std::vector<ObjectPtr>& list);
  // Null keys (and, with emptyTextMatchesAll, empty ones) match every value.
  Node deleteByKey(const ApiFamily& family, vemocommon::Map keys, bool emptyTextMatchesAll);

  // ---- config states and the depot of a client
  std::vector<ObjectPtr> configState_getObjects(const std::vector<std::string>& attributes,
                                                const vemocommon::Map& filter);
  bool _configStateMatchesDefault(const Node& configState);
  void _configState_checkValid(const Node& configState);
  void configState_insertObject(const Node& configState);
  Node configState_updateObject(const Node& configState);
  vemocommon::List configState_getClientToDepotserver(const vemocommon::Value& depotIds,
                                                      const vemocommon::Value& clientIds,
                                                      bool masterOnly,
                                                      const vemocommon::Value& productIds);

  // ---- products on depots
  void productOnDepot_insertObject(const Node& productOnDepot);
  Node productOnDepot_deleteObjects(const Node& productOnDepots);
  void _adjustProductPropertyStates(const Node& productProperty);

  // ---- products on clients and property states
  // The attribute list grows by the state attributes the defaults need (the caller's list).
  std::vector<ObjectPtr> productOnClientObjects(std::vector<std::string>& attributes,
                                                const vemocommon::Map& filter);
  std::vector<ObjectPtr> productOnClient_getObjects(std::vector<std::string> attributes,
                                                    const vemocommon::Map& filter) {
    return productOnClientObjects(attributes, filter);
  }
  Node productOnClient_insertObject(const Node& productOnClient);
  Node productOnClient_updateObject(const Node& productOnClient);
  // Hooks: identity here; the layer calls them by name, so a replacement is what runs.
  std::vector<ObjectPtr> productOnClient_generateSequence(const Node& productOnClients);
  std::vector<ObjectPtr> productOnClient_addDependencies(const Node& productOnClients);
  using ClientFunction =
      std::function<std::vector<ObjectPtr>(const std::vector<ObjectPtr>& productOnClients,
                                           const std::vector<ObjectPtr>& availableProducts,
                                           const std::vector<ObjectPtr>& productDependencies)>;
  // Calls `function` per client with a valid depot: its records, the products of its depot and
  // their dependencies (with the required products' dependencies, transitively).
  std::vector<ObjectPtr> _productOnClient_processWithFunction(const Node& productOnClients,
                                                              const ClientFunction& function);
  std::vector<ObjectPtr> productPropertyState_getObjects(const std::vector<std::string>& attributes,
                                                         const vemocommon::Map& filter);

  // ---- licences
  // The client's licence in the pool named or found by product or Windows software id: the one
  // it holds, else a new one. Assignments from one pool are serialised within the process.
  ObjectPtr licenseOnClient_getOrCreateObject(const vemocommon::Value& clientId,
                                              const vemocommon::Value& licensePoolId,
                                              const vemocommon::Value& productId,
                                              const vemocommon::Value& windowsSoftwareId);
  // [software licence id, licence key]; the key may be empty.
  vemocommon::List _getUsableSoftwareLicense(const vemocommon::Value& clientId,
                                             const vemocommon::Value& licensePoolId);

  // ---- inventory
  Node auditSoftwareOnClient_setObsolete(const vemocommon::Value& clientId);
  Node auditHardwareOnHost_setObsolete(const vemocommon::Value& hostId);
  // Stamps lastseen and state 1, then the data backend's update.
  void auditHardwareOnHost_updateObject(const Node& auditHardwareOnHost);
  std::vector<ObjectPtr> auditHardwareOnHost_updateObjects(const Node& auditHardwareOnHosts);

  // ---- hosts
  void host_renameVemoClient(const vemocommon::Value& id, const vemocommon::Value& newId);
  void host_renameVemoDepotserver(const vemocommon::Value& oldId, const vemocommon::Value& newId);

 protected:
  bool option(std::string_view name) const;
  // A method of the data backend.
  Node data(const std::string& method, const CallArgs& args = {}, const CallKwargs& kwargs = {});
  std::vector<ObjectPtr> dataObjects(const std::string& prefix,
                                     const std::vector<std::string>& attributes,
                                     const vemocommon::Map& filter);
  // The generated defaults as asked by the caller, not by the shared option.
  std::vector<ObjectPtr> configStateObjects(const std::vector<std::string>& attributes,
                                            const vemocommon::Map& filter, bool addDefaults);
  vemocommon::List clientToDepot(const vemocommon::Value& depotIds,
                                 const vemocommon::Value& clientIds, bool masterOnly,
                                 const vemocommon::Value& productIds);

 private:
  // The members of the licence, inventory and host families, into the class table.
  static void addLicenseMethods(MethodTable& table);
  static void addAuditMethods(MethodTable& table);
  static void addHostMethods(MethodTable& table);
  Node productOnClientWrite(const Node& productOnClient, bool update);
  std::vector<ObjectPtr> passThroughHook(const ApiFamily& family, std::vector<ObjectPtr> objects);
  Node writtenResult(const ApiFamily& family, const std::vector<ObjectPtr>& written,
                     std::vector<ObjectPtr>& collected);
};

}  // namespace VEMO::Backend
