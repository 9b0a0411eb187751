// The object families of the storage contract on their tables.
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>

#include "VEMO/Backend/SQL/sql_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/row_objects.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/json.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
using vemocommon::objects::ClassInfo;
namespace types = vemocommon::types;

namespace {

auto& storage_log() { return vemocommon::logging::get_logger("vemo.general"); }

struct Family {
  const char* prefix;
  const char* table;
  const char* getting;  // nullptr: the read logs nothing
  const char* deleting;
};

const Family FAMILIES[] = {
    {"host", "HOST", "hosts", "host"},
    {"config", "CONFIG", "configs", "config"},
    {"configState", "CONFIG_STATE", "configStates", "configState"},
    {"product", "PRODUCT", "products", "product"},
    {"productProperty", "PRODUCT_PROPERTY", "product properties", "product property"},
    {"productDependency", "PRODUCT_DEPENDENCY", "product dependencies", "product dependency"},
    {"productOnDepot", "PRODUCT_ON_DEPOT", nullptr, "productOnDepot"},
    {"productOnClient", "PRODUCT_ON_CLIENT", "productOnClients", "productOnClient"},
    {"productPropertyState", "PRODUCT_PROPERTY_STATE", "productPropertyStates",
     "productPropertyState"},
    {"group", "GROUP", "groups", "group"},
    {"objectToGroup", "OBJECT_TO_GROUP", "objectToGroups", "objectToGroup"},
    {"licenseContract", "LICENSE_CONTRACT", "licenseContracts", "licenseContract"},
    {"softwareLicense", "SOFTWARE_LICENSE", "softwareLicenses", "softwareLicense"},
    {"licensePool", "LICENSE_POOL", "licensePools", "licensePool"},
    {"softwareLicenseToLicensePool", "SOFTWARE_LICENSE_TO_LICENSE_POOL",
     "softwareLicenseToLicensePool", "softwareLicenseToLicensePool"},
    {"licenseOnClient", "LICENSE_ON_CLIENT", "licenseOnClient", "licenseOnClient"},
    {"auditSoftware", "SOFTWARE", "auditSoftware", "auditSoftware"},
    {"auditSoftwareToLicensePool", "AUDIT_SOFTWARE_TO_LICENSE_POOL", "auditSoftwareToLicensePool",
     "auditSoftwareToLicensePool"},
    {"auditSoftwareOnClient", "SOFTWARE_CONFIG", "auditSoftwareOnClient", "auditSoftwareOnClient"},
};

const Family& familyOf(const ObjectType& type) {
  for (const auto& f : FAMILIES)
    if (std::string_view(f.prefix) == type.prefix) return f;
  throw vemocommon::BackendError(std::string("No table for ") + type.prefix);
}

bool is(const ObjectType& t, std::string_view prefix) { return prefix == t.prefix; }
bool hardware(const ObjectType& t) {
  return is(t, "auditHardware") || is(t, "auditHardwareOnHost");
}

// Attributes of the classes that have no column of their own.
const std::vector<std::string>& sideAttributes(const ObjectType& t) {
  static const std::vector<std::string> none, config{"possibleValues", "defaultValues"},
      product{"windowsSoftwareIds", "productClassIds"}, pool{"productIds"}, host{"systemUUID"};
  if (is(t, "config") || is(t, "productProperty")) return config;
  if (is(t, "product")) return product;
  if (is(t, "licensePool")) return pool;
  if (is(t, "host")) return host;
  return none;
}

bool storesValuesAsJson(const ObjectType& t) {
  return is(t, "configState") || is(t, "productPropertyState");
}

List list_of(const Value& v) { return v.is_null() ? List{} : types::forceList(v); }

BoundSQL equals(std::initializer_list<std::pair<const char*, Value>> terms) {
  BoundSQL out;
  int i = 0;
  for (const auto& [column, value] : terms) {
    const std::string p = std::string("__k") + std::to_string(i++);
    out.text += (out.text.empty() ? "`" : " and `") + std::string(column) + "` = :" + p;
    out.params.set(p, value);
  }
  return out;
}

}  // namespace

std::timed_mutex& tableInsertLock(const std::string& table) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::timed_mutex>> locks;
  std::lock_guard g(guard);
  auto& slot = locks[table];
  if (!slot) slot = std::make_unique<std::timed_mutex>();
  return *slot;
}

std::unique_lock<std::timed_mutex> serializeInsert(Session& session, const std::string& table) {
  // The transaction first (on SQLite it holds the database's write lock from its start): a
  // thread that holds the lock of a table then always holds its transaction already, so that a
  // call that keeps its transaction open across many writes never waits on a lock whose holder
  // waits for that transaction.
  session.connection();
  std::unique_lock<std::timed_mutex> lock(tableInsertLock(table), std::defer_lock);
  if (!session.held()) {
    lock.lock();
    return lock;
  }
  // A call's transaction may hold rows (MySQL) that the holder of the lock waits for: the call
  // gives up in time, its writes undone, and the other writer goes on.
  if (!lock.try_lock_for(std::chrono::seconds(10)))
    throw vemocommon::BackendTemporaryError("Timed out waiting to insert into " + table);
  return lock;
}

namespace {

// Replaces the side rows of an object (the rows of all versions for Windows software ids).
// The key of the value rows of a config or a product property, from the attributes that
// `get` gives under their column names.
template <typename Get>
BoundSQL valueRowsKey(const ObjectType& t, Get get) {
  if (is(t, "config")) return equals({{"configId", get("configId")}});
  return equals({{"productId", get("productId")},
                 {"productVersion", get("productVersion")},
                 {"packageVersion", get("packageVersion")},
                 {"propertyId", get("propertyId")}});
}

BoundSQL valueRowsKey(const ObjectType& t, const BaseObject& o) {
  return valueRowsKey(t, [&](std::string_view column) {
    return o.get(column == "configId" ? std::string_view("id") : column);
  });
}

// The stored values of a config or product property as (possible, default) lists.
std::pair<List, List> storedValues(SQL& sql, Session& session, const ObjectType& t,
                                   const BoundSQL& key) {
  List possible, defaults;
  for (const auto& r :
       sql.getRows(session,
                   std::string("select `value`, `isDefault` from `") +
                       (is(t, "config") ? "CONFIG_VALUE" : "PRODUCT_PROPERTY_VALUE") + "` where " +
                       key.text,
                   key.params)) {
    possible.push_back(r[0]);
    if (r[1].truthy()) defaults.push_back(r[0]);
  }
  return {possible, defaults};
}

void writeSideRows(SQL& sql, Session& session, const ObjectType& t, const BaseObject& o,
                   const Map& side) {
  if (is(t, "config") || is(t, "productProperty")) {
    const bool config = is(t, "config");
    const BoundSQL key = valueRowsKey(t, o);
    const char* table = config ? "CONFIG_VALUE" : "PRODUCT_PROPERTY_VALUE";
    sql.delete_(session, table, key);
    const List defaults = list_of(side.get("defaultValues", Value()));
    for (const auto& value : list_of(side.get("possibleValues", Value()))) {
      Map row = key.params;
      Map named;
      std::size_t i = 0;
      for (const auto& [p, v] : row) {
        (void)p;
        static const char* config_cols[] = {"configId"};
        static const char* prop_cols[] = {"productId", "productVersion", "packageVersion",
                                          "propertyId"};
        named.set(config ? config_cols[i] : prop_cols[i], v);
        ++i;
      }
      named.set("value", value);
      named.set("isDefault",
                Value(std::find(defaults.begin(), defaults.end(), value) != defaults.end()));
      sql.insert(session, table, named);
    }
  } else if (is(t, "product")) {
    sql.delete_(session, "WINDOWS_SOFTWARE_ID_TO_PRODUCT", equals({{"productId", o.get("id")}}));
    for (const auto& id : list_of(side.get("windowsSoftwareIds", Value())))
      sql.insert(session, "WINDOWS_SOFTWARE_ID_TO_PRODUCT",
                 Map{{"windowsSoftwareId", id}, {"productId", o.get("id")}});
  } else if (is(t, "licensePool")) {
    sql.delete_(session, "PRODUCT_ID_TO_LICENSE_POOL", equals({{"licensePoolId", o.get("id")}}));
    for (const auto& id : list_of(side.get("productIds", Value())))
      sql.insert(session, "PRODUCT_ID_TO_LICENSE_POOL",
                 Map{{"productId", id}, {"licensePoolId", o.get("id")}});
  }
}

}  // namespace

namespace {

// The row of an object with its side attributes taken out.
std::pair<Map, Map> rowAndSide(const SQLBackend& backend, const ObjectType& t,
                               const BaseObject& object) {
  Map row = backend._objectToDatabaseHash(object);
  Map side;
  for (const auto& a : sideAttributes(t))
    if (auto v = row.pop(a)) side.set(a, std::move(*v));
  // A null stays null: an update leaves out what the caller left null, and "null" as text is
  // no null to it.
  if (storesValuesAsJson(t))
    if (Value* v = row.find("values"); v && !v->is_null())
      *v = Value(vemocommon::utils::json_encode_ascii(*v));
  return {row, side};
}

void checkHardwareAddress(SQL& sql, Session& session, const BaseObject& host) {
  const Value& address = host.get("hardwareAddress");
  if (!address.is_text() || address.as_text().empty() || address.as_text().starts_with("00:00:00"))
    return;
  // No writer of another process on the database checks its host between this check and this
  // write either: the database holds the turn until the transaction ends.
  sql.lockUntilEnd(session, "hardware-addresses");
  const List found = sql.getRow(
      session,
      "select `hostId` from `HOST` where `hostId` != :__host and `hardwareAddress` = :__mac "
      "limit 1",
      Map{{"__host", host.get("id")}, {"__mac", address}});
  if (!found.empty())
    throw vemocommon::BackendBadValueError("Hardware address '" + address.text() +
                                           "' is already used by host '" + found[0].text() + "'");
}

// Whatever the integrity option says: a state of an object that is no host has no owner.
// The id matches exactly: a "*" in it is no pattern.
void checkObjectIsHost(SQL& sql, Session& session, const BaseObject& state) {
  const Value& objectId = state.get("objectId");
  const BoundSQL where = equals({{"hostId", objectId}});
  if (sql.getRow(session, "select `hostId` from `HOST` where " + where.text + " limit 1",
                 where.params)
          .empty())
    throw vemocommon::BackendReferentialIntegrityError(
        "Object '" + (objectId.is_text() ? std::string(objectId.as_text()) : objectId.text()) +
        "' does not exist");
}

}  // namespace

void SQLBackend::insertObject(const ObjectType& type, BaseObject& object) {
  if (hardware(type)) {
    ConfigDataBackend::insertObject(type, object);
    insertHardware(object);
    return;
  }
  ConfigDataBackend::insertObject(type, object);
  const Family& family = familyOf(type);
  auto [row, side] = rowAndSide(*this, type, object);
  BoundSQL where;
  if (is(type, "productOnDepot") || is(type, "productOnClient")) {
    const std::string other = is(type, "productOnDepot") ? "depotId" : "clientId";
    where = equals({{"productId", object.get("productId")}, {other.c_str(), object.get(other)}});
  } else {
    where = _uniqueCondition(object);
  }
  auto scope = sql_->session();
  Session& session = scope.session();
  // Two threads of this process inserting one new object would both find no row.
  const auto serial = serializeInsert(session, family.table);
  if (is(type, "host") && unique_hardware_addresses_) checkHardwareAddress(*sql_, session, object);
  if (is(type, "productPropertyState")) checkObjectIsHost(*sql_, session, object);
  const List existing =
      sql_->getRow(session, "select * from `" + std::string(family.table) + "` where " + where.text,
                   where.params);
  if (!existing.empty())
    sql_->update(session, family.table, where, row, true);
  else
    sql_->insert(session, family.table, row);
  writeSideRows(*sql_, session, type, object, side);
}

namespace {

// Whether an object of class `given` updates a record stored as `stored`: an object of the
// stored class or of one derived from it (as the object model updates), or one of a class the
// stored class derives from, which carries no class of its own (an object without a type, of
// the family's class) and leaves the record in its class.
bool updates(const ClassInfo& given, const ClassInfo& stored) {
  return given.is_subclass_of(stored) || stored.is_subclass_of(given);
}

// The stored types of the records an object of `cls` may update: its own class, its bases up
// to the family's class and every class derived from it. A row without a type reads as the
// family's class.
List classesUpdatableBy(const ClassInfo& cls, const ClassInfo& family) {
  List out;
  for (const ClassInfo* c = &cls; c; c = c->base) {
    out.push_back(Value(c->name));
    if (c == &family) break;
  }
  std::vector<const ClassInfo*> derived(cls.sub_classes.begin(), cls.sub_classes.end());
  for (std::size_t i = 0; i < derived.size(); ++i) {
    if (std::find(out.begin(), out.end(), Value(derived[i]->name)) != out.end()) continue;
    out.push_back(Value(derived[i]->name));
    derived.insert(derived.end(), derived[i]->sub_classes.begin(), derived[i]->sub_classes.end());
  }
  out.push_back(Value());
  return out;
}

// The rows of the object's ident whatever their class (the group table keeps a host group and a
// product group of one id apart).
BoundSQL identCondition(const SQLBackend& backend, const BaseObject& object) {
  Map values;
  const ClassInfo& cls = object.cls();
  for (const auto& arg : cls.mandatory_args)
    values.set(SQLBackend::_objectAttributeToDatabaseAttribute(cls, arg), object.get(arg));
  return backend.exactCondition(values);
}

// The side rows an update carries: a list it leaves null keeps its stored values. Default
// values given alone join the stored possible values, which hold every default.
void updateSideRows(SQL& sql, Session& session, const ObjectType& t, const BaseObject& o,
                    const Map& side) {
  const auto given = [&](const char* attribute) {
    const Value* v = side.find(attribute);
    return v && !v->is_null();
  };
  if (is(t, "config") || is(t, "productProperty")) {
    const bool possibleGiven = given("possibleValues"), defaultsGiven = given("defaultValues");
    if (!possibleGiven && !defaultsGiven) return;
    List possible, defaults;
    if (!possibleGiven || !defaultsGiven)
      std::tie(possible, defaults) = storedValues(sql, session, t, valueRowsKey(t, o));
    // The column holds text: a stored value is matched to a given one by the text it was stored
    // as (a boolean's "1"), and takes the given one's type.
    const auto stored_as = [](const Value& v) {
      if (v.is_bool()) return std::string(v.as_bool() ? "1" : "0");
      return v.is_text() ? std::string(v.as_text()) : v.text();
    };
    const auto in_given = [&](const List& given, const Value& stored) -> const Value* {
      for (const auto& g : given)
        if (stored_as(g) == stored_as(stored)) return &g;
      return nullptr;
    };
    if (possibleGiven) {
      const List given = list_of(side.get("possibleValues", Value()));
      if (!defaultsGiven) {
        List kept;
        for (const auto& d : defaults)
          if (const Value* g = in_given(given, d)) kept.push_back(*g);
        defaults = std::move(kept);
      }
      possible = given;
    }
    if (defaultsGiven) {
      defaults = list_of(side.get("defaultValues", Value()));
      if (!possibleGiven) {
        for (auto& p : possible)
          if (const Value* g = in_given(defaults, p)) p = *g;
        for (const auto& d : defaults)
          if (!in_given(possible, d)) possible.push_back(d);
      }
    }
    writeSideRows(sql, session, t, o,
                  Map{{"possibleValues", Value(std::move(possible))},
                      {"defaultValues", Value(std::move(defaults))}});
  } else if ((is(t, "product") && given("windowsSoftwareIds")) ||
             (is(t, "licensePool") && given("productIds"))) {
    writeSideRows(sql, session, t, o, side);
  }
}

}  // namespace

void SQLBackend::updateObject(const ObjectType& type, BaseObject& object) {
  ConfigDataBackend::updateObject(type, object);
  if (hardware(type)) {
    updateHardware(object);
    return;
  }
  const Family& family = familyOf(type);
  const ClassInfo& familyClass = type.cls();
  const bool classed = !familyClass.sub_classes.empty();
  auto scope = sql_->session();
  Session& session = scope.session();
  // An object of a class that the stored record's derives from (an object without a type is of
  // the family's class) writes its values as the stored class forces them.
  std::optional<BaseObject> inClass;
  if (classed && !object.cls().sub_classes.empty()) {
    const BoundSQL ident = identCondition(*this, object);
    const auto types = sql_->getRows(
        session, "select `type` from `" + std::string(family.table) + "` where " + ident.text,
        ident.params);
    const ClassInfo* stored = types.size() == 1 && !types[0][0].is_null()
                                  ? vemocommon::objects::find_object_type(types[0][0].text())
                                  : nullptr;
    if (stored && stored != &object.cls() && stored->is_subclass_of(object.cls()))
      inClass = inStoredClass(*stored, object);
  }
  const BaseObject& given = inClass ? *inClass : object;
  auto [row, side] = rowAndSide(*this, type, given);
  // An update never changes the class of a record: the stored type stays.
  row.erase("type");
  // A software item belongs to one pool at most (the pool is no part of the table's key): the
  // update finds its row by the software alone, so that it can move the item to another pool.
  BoundSQL where = is(type, "auditSoftwareToLicensePool")
                       ? equals({{"name", object.get("name")},
                                 {"version", object.get("version")},
                                 {"subVersion", object.get("subVersion")},
                                 {"language", object.get("language")},
                                 {"architecture", object.get("architecture")}})
                       : _uniqueCondition(object);
  // In a family of several classes the row changes only when the object's class updates the
  // stored class; the test is part of the statement, so no other writer comes between test and
  // write.
  if (classed)
    where = where.join(
        _filterToSql(Map{{"type", Value(classesUpdatableBy(given.cls(), familyClass))}}), "and");
  if (is(type, "host") && unique_hardware_addresses_) checkHardwareAddress(*sql_, session, given);
  const int64_t matched = sql_->update(session, family.table, where, row, false);
  if (matched == 0) {
    // Nothing of the object's class is stored: a record of another class is refused as the
    // object model refuses it, no record is made. The transaction still holds what the update
    // looked at, so the row read here is the one the update passed over.
    if (!classed) return;
    const BoundSQL ident = identCondition(*this, object);
    for (const auto& r : sql_->getRows(
             session, "select `type` from `" + std::string(family.table) + "` where " + ident.text,
             ident.params)) {
      const std::string stored = r[0].is_null() ? familyClass.name : r[0].text();
      const ClassInfo* storedClass = vemocommon::objects::find_object_type(stored);
      if (!storedClass || !updates(object.cls(), *storedClass))
        throw vemocommon::TypeError("Cannot update instance of " + stored + " with instance of " +
                                    object.getType());
    }
    return;
  }
  updateSideRows(*sql_, session, type, given, side);
}

std::vector<Map> SQLBackend::getHashes(const ObjectType& type,
                                       const std::vector<std::string>& attributes,
                                       const Map& filter) {
  const Family& family = familyOf(type);
  auto [attrs, f] = _adjustAttributes(type.cls(), attributes, filter);
  auto scope = sql_->reading();
  const BoundSQL query = _createQuery(family.table, attrs, f);
  return sql_->getSet(scope.session(), query.text, query.params);
}

std::vector<ObjectPtr> SQLBackend::getObjects(const ObjectType& type,
                                              const std::vector<std::string>& attributes,
                                              const Map& filter) {
  std::vector<ObjectPtr> out;
  if (is(type, "auditHardware") || is(type, "auditHardwareOnHost")) {
    ConfigDataBackend::getObjects(type, {}, filter);
    const bool device = is(type, "auditHardware");
    storage_log().info(
        device ? "Getting auditHardwares, filter: %s" : "Getting auditHardwareOnHosts, filter: %s",
        Value(filter).text());
    const auto hashes = device ? searchHardware(false, attributes, filter, nullptr)
                               : searchHardwareOnHost(attributes, filter);
    for (const auto& h : hashes)
      out.push_back(std::make_shared<BaseObject>(BaseObject::fromHash(type.cls(), h)));
    return out;
  }
  ConfigDataBackend::getObjects(type, {}, filter);
  const Family& family = familyOf(type);
  if (family.getting)
    storage_log().info(std::string("Getting ") + family.getting + ", filter: %s",
                       Value(filter).text());
  const ClassInfo& cls = type.cls();
  if (is(type, "auditSoftware") || is(type, "auditSoftwareToLicensePool") ||
      is(type, "auditSoftwareOnClient")) {
    for (auto& h : getHashes(type, attributes, filter))
      out.push_back(std::make_shared<BaseObject>(BaseObject::fromHash(cls, h)));
    return out;
  }
  // Named references, not a structured binding: the lambda below captures the filter, which
  // clang before 16 refuses for a binding.
  auto adjusted = _adjustAttributes(cls, attributes, filter);
  auto& attrs = adjusted.first;
  auto& f = adjusted.second;
  auto scope = sql_->reading();
  Session& session = scope.session();

  // Filters on side tables become filters on the ids.
  auto narrow = [&](const char* table, const char* idColumn, const char* attribute,
                    bool defaults) -> bool {
    const Value* wanted = f.find(attribute);
    if (!wanted) return true;
    const Value w = *wanted;
    f.erase(attribute);
    if (list_of(w).empty()) return true;
    Map sideFilter;
    if (const Value* ids = f.find(idColumn)) sideFilter.set(idColumn, *ids);
    sideFilter.set(is(type, "licensePool") ? "productId" : "value", w);
    if (defaults) sideFilter.set("isDefault", Value(true));
    const BoundSQL where = _filterToSql(sideFilter);
    List ids;
    for (const auto& r : sql_->getRows(
             session,
             "select `" + std::string(idColumn) + "` from `" + table + "` where " + where.text,
             where.params))
      ids.push_back(r[0]);
    if (ids.empty()) return false;
    f.set(idColumn, Value(std::move(ids)));
    return true;
  };
  if (is(type, "config")) {
    if (!narrow("CONFIG_VALUE", "configId", "defaultValues", true)) return out;
    if (!narrow("CONFIG_VALUE", "configId", "possibleValues", false)) return out;
  } else if (is(type, "licensePool")) {
    if (!narrow("PRODUCT_ID_TO_LICENSE_POOL", "licensePoolId", "productIds", false)) return out;
  } else if (is(type, "host")) {
    if (const Value* t = f.find("type"); t && !t->is_null()) {
      List types = list_of(*t);
      const auto has = [&](const char* n) {
        return std::find(types.begin(), types.end(), Value(n)) != types.end();
      };
      if (has("VemoDepotserver") && !has("VemoConfigserver")) {
        types.push_back(Value("VemoConfigserver"));
        f.set("type", Value(std::move(types)));
      }
    }
  }
  const auto& sides = sideAttributes(type);
  std::vector<std::string> columns;
  bool wantSides = attrs.empty();
  for (const auto& a : attrs) {
    if (std::find(sides.begin(), sides.end(), a) != sides.end()) {
      wantSides = true;
      continue;
    }
    columns.push_back(a);
  }
  // Filters on attributes with no column (productClassIds, systemUUID) select nothing of a
  // table: a non-empty one leaves no row.
  for (const auto& a : sides)
    if (const Value* v = f.find(a)) {
      if (!list_of(*v).empty()) return out;
      f.erase(a);
    }
  const BoundSQL query = _createQuery(family.table, columns, f);
  const bool hasId = _objectAttributeToDatabaseAttribute(cls, "id") != "id";
  const auto convert = [&](Map& row) {
    if (storesValuesAsJson(type))
      if (Value* v = row.find("values"); v && v->is_text())
        *v = vemocommon::utils::json_decode(v->as_text());
    if (is(type, "config") || is(type, "productProperty")) {
      List possible, defaults;
      if (wantSides)
        std::tie(possible, defaults) = storedValues(
            *sql_, session, type,
            valueRowsKey(type, [&](std::string_view column) { return row.get(column, Value()); }));
      row.set("possibleValues", Value(std::move(possible)));
      row.set("defaultValues", Value(std::move(defaults)));
    } else if (is(type, "product")) {
      List ids;
      if (wantSides) {
        const BoundSQL key = equals({{"productId", row.get("productId", Value())}});
        for (const auto& r : sql_->getRows(
                 session,
                 "select `windowsSoftwareId` from `WINDOWS_SOFTWARE_ID_TO_PRODUCT` where " +
                     key.text,
                 key.params))
          ids.push_back(r[0]);
      }
      row.set("windowsSoftwareIds", Value(std::move(ids)));
      row.set("productClassIds", Value(List{}));
    } else if (is(type, "licensePool")) {
      List ids;
      if (wantSides) {
        const BoundSQL key = equals({{"licensePoolId", row.get("licensePoolId", Value())}});
        for (const auto& r : sql_->getRows(
                 session, "select `productId` from `PRODUCT_ID_TO_LICENSE_POOL` where " + key.text,
                 key.params))
          ids.push_back(r[0]);
      }
      row.set("productIds", Value(std::move(ids)));
    }
    if (hasId) row = _adjustResult(cls, std::move(row));
    out.push_back(std::make_shared<BaseObject>(BaseObject::fromHash(cls, row)));
    // The rows read so far are not kept beside their objects.
    row = Map();
  };
  if (is(type, "config") || is(type, "productProperty") || is(type, "product") ||
      is(type, "licensePool")) {
    // Their side rows are read per row, on the same connection, which a MySQL connection
    // cannot do while it streams another result: these rows are collected first.
    std::vector<Map> rows = sql_->getSet(session, query.text, query.params);
    for (auto& row : rows) convert(row);
  } else {
    // The rest stream: each row becomes its object as it comes, without a map per row.
    std::unique_ptr<vemocommon::objects::RowObjects> rows;
    std::size_t json_at = Map::npos;
    sql_->forEachValues(
        session, query.text, query.params,
        [&](const std::vector<std::string>& names, std::span<Value> row) {
          if (!rows) {
            std::vector<std::string> columns = names;
            const std::string idColumn = _objectAttributeToDatabaseAttribute(cls, "id");
            for (std::size_t i = 0; i < columns.size(); ++i) {
              if (storesValuesAsJson(type) && columns[i] == "values") json_at = i;
              if (hasId && columns[i] == idColumn) columns[i] = "id";
            }
            rows = std::make_unique<vemocommon::objects::RowObjects>(cls, std::move(columns));
          }
          if (json_at != Map::npos && row[json_at].is_text())
            row[json_at] = vemocommon::utils::json_decode(row[json_at].as_text());
          out.push_back(rows->make_shared(row));
        });
  }
  return out;
}

void SQLBackend::deleteObjects(const ObjectType& type, const std::vector<ObjectPtr>& objects) {
  ConfigDataBackend::deleteObjects(type, objects);
  if (is(type, "auditHardware")) return deleteHardware(objects);
  if (is(type, "auditHardwareOnHost")) return deleteHardwareOnHost(objects);
  const Family& family = familyOf(type);
  auto scope = sql_->session();
  Session& session = scope.session();
  for (const auto& object : objects) {
    storage_log().info(std::string("Deleting ") + family.deleting + " %s", object->str());
    if (is(type, "config") || is(type, "productProperty") || is(type, "licensePool"))
      writeSideRows(*sql_, session, type, *object, Map{});
    sql_->delete_(session, family.table, _uniqueCondition(*object));
    if (is(type, "product")) {
      // The ids belong to every version: they go with the last one.
      const BoundSQL key = equals({{"productId", object->get("id")}});
      if (sql_->getRow(session, "select 1 from `PRODUCT` where " + key.text + " limit 1",
                       key.params)
              .empty())
        sql_->delete_(session, "WINDOWS_SOFTWARE_ID_TO_PRODUCT", key);
    }
    if (is(type, "host")) {
      std::vector<ObjectPtr> found;
      for (auto& h : searchHardwareOnHost({}, Map{{"hostId", object->get("id")}}))
        found.push_back(std::make_shared<BaseObject>(
            BaseObject::fromHash(vemocommon::objects::get_object_type("AuditHardwareOnHost"), h)));
      if (!found.empty()) deleteHardwareOnHost(found);
    }
  }
}

}  // namespace VEMO::Backend
