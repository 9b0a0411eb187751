// Inventoried hardware in two tables per class (devices, and their sightings on hosts), and the
// raw read-only queries of callers.
#include <algorithm>
#include <set>

#include "VEMO/Backend/SQL/sql_backend.hpp"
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

auto& hw_log() { return vemocommon::logging::get_logger("vemo.general"); }

// "*" as the only wildcard over a whole class name.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_host_attribute(std::string_view a) {
  return a == "hostId" || a == "state" || a == "firstseen" || a == "lastseen";
}

// A column that holds text. Its empty text and NULL are one value to this store: an inventory
// leaves out what a device does not tell, an ident shows such a value as the empty text, and
// the file store keeps both as one.
bool holds_text(const HardwareValue& v) {
  std::string type = v.type;
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type.find("char") != std::string::npos || type.find("text") != std::string::npos;
}

bool blank(const Value& v) { return v.is_null() || (v.is_text() && v.as_text().empty()); }

// A row's values as the store keeps them: no empty text in a text column.
void blank_to_null(const HardwareClass& cls, Map& row) {
  for (auto& [key, value] : row)
    if (value.is_text() && value.as_text().empty())
      if (const HardwareValue* v = cls.find(key.view()); v && holds_text(*v)) value = Value();
}

}  // namespace

// What a hardware search asks of each class's tables: the filter without the keys that chose
// the classes, and the attributes without the class itself.
static std::vector<std::string> hardware_search_terms(
    Map& filter, const std::vector<std::string>& attributesIn) {
  filter.erase("hardwareClass");
  filter.erase("type");
  std::vector<std::string> attributes;
  for (const auto& a : attributesIn)
    if (a != "hardwareClass") attributes.push_back(a);
  return attributes;
}

std::vector<const HardwareClass*> SQLBackend::chooseClasses(const Map& filter) const {
  std::vector<const HardwareClass*> out;
  const Value* wanted = filter.find("hardwareClass");
  List patterns;
  if (wanted && !wanted->is_null()) patterns = types::forceList(*wanted);
  for (const auto& cls : hardware_) {
    if (patterns.empty()) {
      out.push_back(&cls);
      continue;
    }
    for (const auto& p : patterns)
      if (p.is_text() && wildcard_match(p.as_text(), cls.name)) {
        out.push_back(&cls);
        break;
      }
  }
  return out;
}

const HardwareClass& SQLBackend::hardwareClassOf(const Map& hash) const {
  const std::string name = hash.get("hardwareClass", Value()).text();
  for (const auto& cls : hardware_)
    if (cls.name == name) return cls;
  throw vemocommon::BackendConfigurationError("Hardware class '" + name +
                                              "' not found in hardware configuration");
}

std::pair<Map, Map> SQLBackend::splitHardwareOnHost(const Map& hash) const {
  const HardwareClass& cls = hardwareClassOf(hash);
  Map device{{"type", Value("AuditHardware")}}, host;
  for (const auto& [key, value] : hash) {
    const std::string k(key.view());
    if (k == "type") continue;
    if (is_host_attribute(k)) {
      host.set(k, value);
    } else if (k == "hardwareClass") {
      device.set(k, value);
      host.set(k, value);
    } else {
      const HardwareValue* v = cls.find(k);
      if (!v)
        throw vemocommon::BackendConfigurationError(
            "Attribute '" + k + "' not found in config of hardware class '" + cls.name + "'");
      (v->scope == "g" ? device : host).set(k, value);
    }
  }
  return {device, host};
}

std::vector<Map> SQLBackend::searchHardware(bool returnIds,
                                            const std::vector<std::string>& attributesIn,
                                            Map filter, std::vector<int64_t>* ids, bool exact) {
  std::vector<Map> out;
  const auto classes = chooseClasses(filter);
  if (classes.empty()) return out;
  auto attributes = hardware_search_terms(filter, attributesIn);
  for (const auto& a : attributes)
    if (!filter.contains(a)) filter.set(a, Value());
  if (returnIds && !attributes.empty()) attributes.push_back("hardware_id");
  auto scope = sql_->reading();
  Session& session = scope.session();
  for (const HardwareClass* cls : classes) {
    Map classFilter;
    bool skip = false;
    for (const auto& [key, value] : filter) {
      const HardwareValue* v = cls->find(key.view());
      if (!v) {
        hw_log().debug("Skipping hardwareClass '%s', because of missing info for attribute '%s'",
                       cls->name, std::string(key.view()));
        skip = true;
        break;
      }
      if (v->scope == "i") continue;
      if (exact)
        classFilter.set(key, value);
      else if (!value.is_null())
        classFilter.set(key, Value(types::forceList(value)));
    }
    if (skip || (classFilter.empty() && !filter.empty() &&
                 std::any_of(filter.begin(), filter.end(),
                             [](const auto& e) { return !e.second.is_null(); })))
      continue;
    std::vector<std::string> columns;
    for (const auto& a : attributes)
      if (a == "hardware_id" || cls->find(a)) columns.push_back(a);
    BoundSQL query = _createQuery("HARDWARE_DEVICE_" + cls->name, columns, Map{});
    if (BoundSQL where = hardwareCondition(*cls, classFilter, exact); !where.empty()) {
      query.text += " where " + where.text;
      query.params = std::move(where.params);
    }
    for (auto& row : sql_->getSet(session, query.text, query.params)) {
      if (returnIds) {
        if (ids) ids->push_back(row.get("hardware_id", Value()).as_int());
        continue;
      }
      row.erase("hardware_id");
      row.set("hardwareClass", Value(cls->name));
      for (const auto& v : cls->values)
        if (v.scope != "i" && !row.contains(v.name)) row.set(v.name, Value());
      row.set("type", Value("AuditHardware"));
      out.push_back(std::move(row));
    }
  }
  return out;
}

BoundSQL SQLBackend::hardwareCondition(const HardwareClass& cls, const Map& values,
                                       bool exact) const {
  BoundSQL out;
  for (const auto& [key, value] : values) {
    const Map one{{key, value}};
    const HardwareValue* column = cls.find(key.view());
    const bool list = value.is_list();
    // A null of a caller's filter asks for nothing; anything else but a list is one value.
    if (!column || !holds_text(*column) || (!list && !blank(value)) ||
        (!exact && value.is_null())) {
      out = out.join(exact ? exactCondition(one) : _filterToSql(one), "and");
      continue;
    }
    // Rows written before the store kept an empty text as NULL may still hold one.
    const std::string name = "`" + std::string(key.view()) + "`";
    const std::string empty = name + " is NULL or " + name + " = ''";
    if (!list) {
      out = out.join(BoundSQL{"(" + empty + ")", {}}, "and");
      continue;
    }
    List others;
    bool blanks = false;
    for (const auto& item : value.as_list())
      if (blank(item))
        blanks = true;
      else
        others.push_back(item);
    BoundSQL rest = _filterToSql(Map{{key, Value(std::move(others))}});
    if (!blanks) {
      out = out.join(rest, "and");
      continue;
    }
    rest.text = rest.empty() ? "(" + empty + ")" : "(" + rest.text + " or " + empty + ")";
    out = out.join(rest, "and");
  }
  return out;
}

std::vector<int64_t> SQLBackend::hardwareIds(const Map& deviceHash) {
  std::vector<int64_t> ids;
  searchHardware(true, {}, deviceHash, &ids, true);
  return ids;
}

BoundSQL SQLBackend::hardwareOnHostCondition(const Map& hash) {
  const HardwareClass& cls = hardwareClassOf(hash);
  auto [device, host] = splitHardwareOnHost(hash);
  host.erase("hardwareClass");
  // The sighting's own values narrow the rows where they are given (an insert, whose base sets
  // them, stores an identical sighting once); left null they are no part of the record's ident:
  // a delete by the ident alone, as clients and scripts send it, finds every sighting of it.
  for (const char* sighting : {"state", "firstseen", "lastseen"})
    if (const Value* v = host.find(sighting); v && v->is_null()) host.erase(sighting);
  BoundSQL where = hardwareCondition(cls, host, true);
  const auto ids = hardwareIds(device);
  if (ids.empty()) {
    hw_log().error("Building unique AuditHardwareOnHost constraint impossible!");
    throw vemocommon::BackendReferentialIntegrityError("Hardware device '" + Value(device).text() +
                                                       "' not found");
  }
  List idList;
  for (auto id : ids) idList.push_back(Value(id));
  // A list of numbers: one "=" term each, never an IN list of texts.
  const BoundSQL idCondition = _filterToSql(Map{{"hardware_id", Value(std::move(idList))}});
  if (where.empty()) return idCondition;
  BoundSQL out{where.text + " and (" + idCondition.text + ")", where.params};
  for (const auto& [k, v] : idCondition.params) out.params.set(k, v);
  return out;
}

void SQLBackend::insertHardware(BaseObject& object) {
  Map hash = object.to_hash();
  if (object.getType() == "AuditHardware") {
    hw_log().info("Inserting auditHardware: %s", object.str());
    const HardwareClass& cls = hardwareClassOf(hash);
    if (!hardwareIds(hash).empty()) return;
    hash.erase("hardwareClass");
    hash.erase("type");
    blank_to_null(cls, hash);
    auto scope = sql_->session();
    sql_->insert(scope.session(), "HARDWARE_DEVICE_" + cls.name, hash);
    return;
  }
  const HardwareClass& cls = hardwareClassOf(hash);
  const BoundSQL where = hardwareOnHostCondition(hash);
  auto [device, host] = splitHardwareOnHost(hash);
  const std::string table = "HARDWARE_CONFIG_" + cls.name;
  auto scope = sql_->session();
  Session& session = scope.session();
  const auto serial = serializeInsert(session, table);
  if (!sql_->getRow(session, "select `config_id` from `" + table + "` where " + where.text,
                    where.params)
           .empty())
    return;
  host.erase("hardwareClass");
  host.erase("type");
  blank_to_null(cls, host);
  host.set("hardware_id", Value(hardwareIds(device).front()));
  sql_->insert(session, table, host);
}

void SQLBackend::updateHardware(BaseObject& object) {
  Map hash = object.to_hash();
  if (object.getType() == "AuditHardware") {
    hw_log().info("Updating auditHardware: %s", object.str());
    if (hardwareIds(hash).empty())
      throw vemocommon::BackendMissingDataError("AuditHardware '" + object.ident_text() +
                                                "' not found");
    return;
  }
  hw_log().info("Updating auditHardwareOnHost: %s", object.str());
  Map values;
  for (const char* a : {"state", "lastseen", "firstseen"})
    if (auto v = hash.pop(a); v && !v->is_null()) values.set(a, *v);
  if (values.empty()) return;
  const HardwareClass& cls = hardwareClassOf(hash);
  const BoundSQL where = hardwareOnHostCondition(hash);
  auto scope = sql_->session();
  sql_->update(scope.session(), "HARDWARE_CONFIG_" + cls.name, where, values);
}

std::vector<Map> SQLBackend::searchHardwareOnHost(const std::vector<std::string>& attributesIn,
                                                  Map filter) {
  std::vector<Map> out;
  const auto classes = chooseClasses(filter);
  if (classes.empty()) return out;
  const auto attributes = hardware_search_terms(filter, attributesIn);
  auto scope = sql_->reading();
  Session& session = scope.session();
  for (const HardwareClass* cls : classes) {
    Map hostFilter, deviceFilter;
    bool skip = false;
    for (const auto& a : attributes)
      if (!is_host_attribute(a) && !cls->find(a)) skip = true;
    for (const auto& [key, value] : filter) {
      const std::string k(key.view());
      const HardwareValue* v = cls->find(k);
      if (is_host_attribute(k) || (v && v->scope == "i")) {
        if (!value.is_null()) hostFilter.set(k, Value(types::forceList(value)));
      } else if (v) {
        deviceFilter.set(k, value);
      } else {
        hw_log().debug("Skipping hardwareClass '%s', because of missing info for attribute '%s'",
                       cls->name, k);
        skip = true;
      }
    }
    if (skip) continue;
    if (!deviceFilter.empty()) {
      deviceFilter.set("hardwareClass", Value(cls->name));
      std::vector<int64_t> ids;
      searchHardware(true, {}, deviceFilter, &ids, true);
      if (ids.empty()) continue;
      List idList;
      for (auto id : ids) idList.push_back(Value(id));
      hostFilter.set("hardware_id", Value(std::move(idList)));
    }
    std::vector<std::string> columns;
    for (const auto& a : attributes)
      if (is_host_attribute(a) || (cls->find(a) && cls->find(a)->scope == "i"))
        columns.push_back(a);
    // A record is made with its host whatever is asked for.
    if (!columns.empty() && std::find(columns.begin(), columns.end(), "hostId") == columns.end())
      columns.push_back("hostId");
    if (!columns.empty()) columns.push_back("hardware_id");
    BoundSQL query = _createQuery("HARDWARE_CONFIG_" + cls->name, columns, Map{});
    if (BoundSQL where = hardwareCondition(*cls, hostFilter, false); !where.empty()) {
      query.text += " where " + where.text;
      query.params = std::move(where.params);
    }
    for (auto& hostRow : sql_->getSet(session, query.text, query.params)) {
      const Value id = hostRow.get("hardware_id", Value());
      const auto deviceRows = sql_->getSet(
          session, "select * from `HARDWARE_DEVICE_" + cls->name + "` where `hardware_id` = :__id",
          Map{{"__id", id}});
      if (deviceRows.empty()) {
        hw_log().error("Hardware device of class '%s' with hardware_id '%s' not found", cls->name,
                       id.text());
        continue;
      }
      Map merged = deviceRows.front();
      for (const auto& [k, v] : hostRow) merged.set(k, v);
      merged.set("hardwareClass", Value(cls->name));
      merged.erase("hardware_id");
      merged.erase("config_id");
      for (const auto& v : cls->values)
        if (!merged.contains(v.name)) merged.set(v.name, Value());
      merged.set("type", Value("AuditHardwareOnHost"));
      out.push_back(std::move(merged));
    }
  }
  return out;
}

void SQLBackend::deleteHardware(const std::vector<ObjectPtr>& objects) {
  auto scope = sql_->session();
  Session& session = scope.session();
  for (const auto& o : objects) {
    hw_log().info("Deleting auditHardware: %s", o->str());
    Map hash = o->to_hash();
    const HardwareClass& cls = hardwareClassOf(hash);
    for (auto id : hardwareIds(hash))
      sql_->delete_(session, "HARDWARE_CONFIG_" + cls.name,
                    BoundSQL{"`hardware_id` = :__id", Map{{"__id", Value(id)}}});
    hash.erase("hardwareClass");
    hash.erase("type");
    // A "*" in a stored value is the character itself, as in insert and update.
    BoundSQL where = hardwareCondition(cls, hash, true);
    if (where.empty()) where.text = "1 = 1";
    sql_->delete_(session, "HARDWARE_DEVICE_" + cls.name, where);
  }
}

void SQLBackend::deleteHardwareOnHost(const std::vector<ObjectPtr>& objects) {
  auto scope = sql_->session();
  Session& session = scope.session();
  for (const auto& o : objects) {
    hw_log().info("Deleting auditHardwareOnHost: %s", o->str());
    const Map hash = o->to_hash();
    const HardwareClass& cls = hardwareClassOf(hash);
    sql_->delete_(session, "HARDWARE_CONFIG_" + cls.name, hardwareOnHostCondition(hash));
  }
}

// ---- raw queries

std::unique_ptr<RawRows> SQLBackend::rawRows(const std::string& query) {
  onlyAllowSelect(query);
  std::unique_ptr<RawRows> rows(new RawRows());
  rows->timer_ = std::make_unique<timeQuery>(query);
  if (sql_->log_queries) hw_log().info("%s", query);
  // A connection of its own, read-only at the engine, discarded afterwards: whatever the text
  // asks for, it changes nothing and leaves no setting behind.
  rows->conn_ = sql_->readOnlyConnection();
  if (!rows->conn_) throw vemocommon::BackendError("Raw queries need a read-only connection");
  rows->statement_ = rows->conn_->prepare(query);
  if (!rows->statement_->readOnly())
    throw vemocommon::ValueError("Only queries to SELECT/SHOW/PRAGMA data are allowed.");
  for (int i = 0; i < rows->statement_->columnCount(); ++i)
    rows->names_.push_back(rows->statement_->columnName(i));
  return rows;
}

RawRows::~RawRows() {
  // The statement before the connection it runs on.
  statement_.reset();
  conn_.reset();
}

bool RawRows::next(List& values) {
  if (!statement_ || !statement_->step()) {
    statement_.reset();
    return false;
  }
  values.clear();
  for (int i = 0; i < statement_->columnCount(); ++i) {
    Value v = statement_->column(i);
    if (v.is_datetime()) {
      const auto& d = v.as_datetime();
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02u:%02u:%02u", d.year, d.month, d.day,
                    d.hour, d.minute, d.second);
      v = Value(std::string(buffer));
    }
    values.push_back(std::move(v));
  }
  return true;
}

void SQLBackend::forEachRawRow(
    const std::string& query,
    const std::function<void(const std::vector<std::string>&, List&)>& row) {
  const auto rows = rawRows(query);
  List values;
  while (rows->next(values)) row(rows->names(), values);
}

Value SQLBackend::getData(const Value& query) {
  List rows;
  forEachRawRow(types::forceUnicode(query), [&](const std::vector<std::string>& names, List& row) {
    Map m;
    for (std::size_t i = 0; i < names.size(); ++i) m.set(names[i], std::move(row[i]));
    rows.push_back(Value(std::move(m)));
  });
  return Value(std::move(rows));
}

Value SQLBackend::getRawData(const Value& query) {
  List rows;
  forEachRawRow(types::forceUnicode(query),
                [&](const std::vector<std::string>&, List& row) { rows.push_back(Value(row)); });
  return Value(std::move(rows));
}

}  // namespace VEMO::Backend
