// The API layer's group and licence families: their log texts and the assignment of a licence of
// a pool to a client. Licence keys are handed out here and never logged.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
namespace types = vemocommon::types;

namespace {

auto& licence_log() { return vemocommon::logging::get_logger("vemo.general"); }

// One mutex per pool id for the life of the process: the count of a licence's installations and
// the insert of the new assignment must not interleave with another assignment from the pool.
// Another process writing the same store is not held back by it.
std::mutex& pool_mutex(const std::string& poolId) {
  static std::mutex registry_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> pools;
  std::lock_guard guard(registry_lock);
  auto& slot = pools[poolId];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool licence_blank(const Value& v) { return v.is_null() || (v.is_text() && v.as_text().empty()); }

std::string licence_text(const BaseObject& o, const char* attribute) {
  if (!o.has(attribute)) return {};
  const Value& v = o.get(attribute);
  return v.is_null() ? std::string() : v.text();
}

CallKwargs licence_kwargs(std::initializer_list<std::pair<const char*, Value>> items) {
  CallKwargs out;
  for (const auto& [k, v] : items) out.emplace_back(k, Node(v));
  return out;
}

}  // namespace

const FamilyLogTexts& familyLogTexts(std::string_view prefix) {
  static const FamilyLogTexts plain;
  static const std::map<std::string, FamilyLogTexts, std::less<>> texts = {
      {"group",
       {"Creating group '%s'", "Updating group '%s'", "Group '%s' does not exist, creating"}},
      {"objectToGroup",
       {"Creating objectToGroup %s", "Updating objectToGroup %s",
        "ObjectToGroup %s does not exist, creating"}},
      {"licenseContract",
       {"Creating licenseContract %s", "Updating licenseContract '%s'",
        "LicenseContract %s does not exist, creating"}},
      // (sic) in the absent text: tools that read the log match it as it stands.
      {"softwareLicense",
       {"Creating softwareLicense '%s'", "Updating softwareLicense '%s'",
        "ProducSoftwareLicenset %s does not exist, creating"}},
      {"licensePool",
       {"Creating licensePool '%s'", "Updating licensePool '%s'",
        "LicensePool %s does not exist, creating"}},
      {"softwareLicenseToLicensePool",
       {"Creating softwareLicenseToLicensePool %s", "Updating %s",
        "SoftwareLicenseToLicensePool %s does not exist, creating"}},
      {"licenseOnClient",
       {"Creating licenseOnClient %s", "Updating licenseOnClient %s",
        "LicenseOnClient %s does not exist, creating"}},
      {"auditHardwareOnHost",
       {"Creating %s", "Updating %s", "AuditHardwareOnHost %s does not exist, creating"}},
  };
  const auto it = texts.find(prefix);
  return it == texts.end() ? plain : it->second;
}

void ExtendedConfigDataBackend::addLicenseMethods(MethodTable& t) {
  using Self = ExtendedConfigDataBackend;
  t.add<&Self::licenseOnClient_getOrCreateObject>("licenseOnClient_getOrCreateObject",
                                                  {{"clientId"},
                                                   {"licensePoolId", Value()},
                                                   {"productId", Value()},
                                                   {"windowsSoftwareId", Value()}})
      .add<&Self::_getUsableSoftwareLicense>("_getUsableSoftwareLicense",
                                             {{"clientId"}, {"licensePoolId"}});
}

ObjectPtr ExtendedConfigDataBackend::licenseOnClient_getOrCreateObject(
    const Value& clientId, const Value& licensePoolId, const Value& productId,
    const Value& windowsSoftwareId) {
  using vemocommon::LicenseConfigurationError;
  const std::string client = types::forceHostId(clientId);
  std::string pool;
  if (!licence_blank(licensePoolId)) {
    pool = types::forceLicensePoolId(licensePoolId);
  } else if (!licence_blank(productId) || !licence_blank(windowsSoftwareId)) {
    List candidates;
    Value shownProduct = productId;
    if (!licence_blank(productId)) {
      shownProduct = Value(types::forceProductId(productId));
      candidates = plain_value(call("licensePool_getIdents", {},
                                    licence_kwargs({{"productIds", shownProduct}})))
                       .as_list();
    } else {
      // The records hold the id lower-cased, as the object model keeps it.
      const auto software = force_object_list(
          call("auditSoftware_getObjects", {},
               licence_kwargs(
                   {{"windowsSoftwareId", Value(types::forceUnicodeLower(windowsSoftwareId))}})),
          "AuditSoftware");
      for (const auto& s : software) {
        Map filter;
        for (const char* k : {"name", "version", "subVersion", "language", "architecture"})
          filter.set(k, s->get(k));
        // The software's own values: exactly, a name "*" being no pattern.
        const auto mapped = _backend->getExactObjectsOf("auditSoftwareToLicensePool", {}, filter);
        if (mapped.empty()) continue;
        const Value id = mapped.front()->get("licensePoolId");
        if (std::find(candidates.begin(), candidates.end(), id) == candidates.end())
          candidates.push_back(id);
      }
    }
    const std::string which = "product id '" + shownProduct.text() + "', windowsSoftwareId '" +
                              windowsSoftwareId.text() + "'";
    if (candidates.empty())
      throw LicenseConfigurationError("No license pool for " + which + " found");
    if (candidates.size() > 1)
      throw LicenseConfigurationError("Multiple license pools for " + which +
                                      " found: " + Value(candidates).display());
    pool = candidates.front().text();
  } else {
    throw vemocommon::ValueError(
        "You have to specify one of: licensePoolId, productId, "
        "windowsSoftwareId");
  }
  if (plain_value(call("licensePool_getIdents", {}, licence_kwargs({{"id", Value(pool)}})))
          .as_list()
          .empty())
    throw LicenseConfigurationError("License pool '" + pool + "' not found");

  std::lock_guard held(pool_mutex(pool));
  const auto assigned = dataObjects(
      "licenseOnClient", {}, Map{{"licensePoolId", Value(pool)}, {"clientId", Value(client)}});
  if (!assigned.empty()) {
    licence_log().info("Using already assigned license '%s' for client '%s', license pool '%s'",
                       licence_text(*assigned.front(), "softwareLicenseId"), client, pool);
    return assigned.front();
  }
  const List usable = _getUsableSoftwareLicense(Value(client), Value(pool));
  const Value& licenseId = usable[0];
  const Value& key = usable[1];
  if (licence_blank(key)) licence_log().info("License available but no license key found");
  licence_log().info("Using software license id '%s' for client '%s', license pool '%s'",
                     licenseId.text(), client, pool);
  const auto& cls = vemocommon::objects::get_object_type("LicenseOnClient");
  auto record =
      std::make_shared<BaseObject>(BaseObject::fromHash(cls, Map{{"softwareLicenseId", licenseId},
                                                                 {"licensePoolId", Value(pool)},
                                                                 {"clientId", Value(client)},
                                                                 {"licenseKey", key},
                                                                 {"notes", Value()}}));
  call("licenseOnClient_createObjects", {Node(ObjectPtr(record))});
  return record;
}

List ExtendedConfigDataBackend::_getUsableSoftwareLicense(const Value& clientId,
                                                          const Value& licensePoolId) {
  const std::string client = types::forceHostId(clientId);
  const std::string pool = types::forceLicensePoolId(licensePoolId);
  const auto assigned = dataObjects(
      "licenseOnClient", {}, Map{{"licensePoolId", Value(pool)}, {"clientId", Value(client)}});
  if (!assigned.empty())
    return List{assigned.front()->get("softwareLicenseId"),
                Value(licence_text(*assigned.front(), "licenseKey"))};

  const auto members =
      dataObjects("softwareLicenseToLicensePool", {}, Map{{"licensePoolId", Value(pool)}});
  if (members.empty()) throw vemocommon::LicenseMissingError("No licenses in pool '" + pool + "'");
  List ids;
  for (const auto& m : members) ids.push_back(m->get("softwareLicenseId"));
  std::set<std::string> inPool;
  for (const auto& id : ids) inPool.insert(id.text());

  // A licence bound to this client wins: one read by host, kept when it is in the pool.
  std::string chosen;
  for (const auto& l : dataObjects("softwareLicense", {}, Map{{"boundToHost", Value(client)}})) {
    if (!inPool.contains(licence_text(*l, "id"))) continue;
    licence_log().info("Using license bound to host: %s", l->str());
    chosen = licence_text(*l, "id");
    break;
  }
  // Otherwise the first free one bound to no host, in the data backend's order slice after
  // slice, each slice with the installations of its limited licences (over all pools and
  // clients) in one read: an assignment stops at the slice that has a free licence.
  constexpr std::size_t SLICE = 200;
  for (std::size_t at = 0; chosen.empty() && at < ids.size(); at += SLICE) {
    const List slice(ids.begin() + static_cast<std::ptrdiff_t>(at),
                     ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + SLICE)));
    const auto licenses = dataObjects("softwareLicense", {}, Map{{"id", Value(slice)}});
    List limited;
    for (const auto& l : licenses) {
      if (!licence_text(*l, "boundToHost").empty()) continue;
      const Value max = l->has("maxInstallations") ? l->get("maxInstallations") : Value();
      if (!max.is_null() && types::forceInt(max) != 0) limited.push_back(l->get("id"));
    }
    std::map<std::string, int64_t> installed;
    if (!limited.empty())
      for (const auto& r : dataObjects("licenseOnClient", {"softwareLicenseId"},
                                       Map{{"softwareLicenseId", Value(limited)}}))
        ++installed[licence_text(*r, "softwareLicenseId")];
    for (const auto& l : licenses) {
      if (!licence_text(*l, "boundToHost").empty()) continue;
      const Value max = l->has("maxInstallations") ? l->get("maxInstallations") : Value();
      const int64_t maxInstallations = max.is_null() ? 0 : types::forceInt(max);
      const std::string id = licence_text(*l, "id");
      licence_log().debug("Checking license '%s', maxInstallations %d", id, maxInstallations);
      bool free = maxInstallations == 0;
      if (!free) {
        const int64_t count = installed.contains(id) ? installed[id] : 0;
        licence_log().debug("Installations registered: %d", count);
        free = count < maxInstallations;
      }
      if (free) {
        licence_log().info("Found available license for pool '%s' and client '%s': %s", pool,
                           client, id);
        chosen = id;
        break;
      }
    }
  }
  if (chosen.empty())
    throw vemocommon::LicenseMissingError(
        "No license available for pool '" + pool + "' and client '" + client +
        "', or all remaining licenses are bound to a different host.");

  // The chosen licence's own key; failing that, any key the pool holds for another licence.
  std::string key;
  std::vector<std::string> others;
  bool own = false;
  for (const auto& m : members) {
    const std::string k = licence_text(*m, "licenseKey");
    if (k.empty()) continue;
    if (licence_text(*m, "softwareLicenseId") == chosen) {
      key = k;
      own = true;
      break;
    }
    others.push_back(k);
  }
  if (!own && !others.empty()) {
    licence_log().info("Randomly choosing license key");
    static std::mutex random_lock;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard guard(random_lock);
    key = others[std::uniform_int_distribution<std::size_t>(0, others.size() - 1)(random)];
  }
  return List{Value(chosen), Value(key)};
}

}  // namespace VEMO::Backend
