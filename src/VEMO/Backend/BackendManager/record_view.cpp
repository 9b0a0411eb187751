#include "VEMO/Backend/BackendManager/record_view.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "VEMO/Backend/Base/config_data.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/objects/serialization.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Backend {

using vemocommon::BackendPermissionDeniedError;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
using vemocommon::objects::ClassInfo;

namespace {

auto& view_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string view_text(const Value& v) { return v.is_text() ? std::string(v.as_text()) : ""; }

bool has_name(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool limits_attributes(const AclEntrySpec& e) {
  return !e.allowAttributes.empty() || !e.denyAttributes.empty();
}

// Whether an entry's attribute lists let it show an attribute (of any record it reaches).
bool entry_shows(const AclEntrySpec& e, std::string_view name) {
  if (!e.allowAttributes.empty()) return has_name(e.allowAttributes, name);
  return !has_name(e.denyAttributes, name);
}

// The attributes that name the owner of a record, in the order in which they are looked for.
constexpr std::array<std::string_view, 6> OWNER_ATTRIBUTES = {"id",       "objectId", "hostId",
                                                              "clientId", "depotId",  "serverId"};

// Attributes every view shows of a data object: what names its class and what it cannot be
// built without.
std::set<std::string, std::less<>> always_shown(const ClassInfo* cls) {
  std::set<std::string, std::less<>> out;
  if (!cls) return out;
  out.insert("type");
  for (const auto& a : vemocommon::objects::mandatory_constructor_args(*cls)) out.insert(a);
  return out;
}

// The family whose records are of a class: the one whose base class it is or derives from.
const ObjectType* family_of(const ClassInfo& cls) {
  for (const ClassInfo* c = &cls; c; c = c->base)
    for (const ObjectType& type : objectTypes())
      if (c->name == type.class_name) return &type;
  return nullptr;
}

}  // namespace

bool dict_like(const Node& n) {
  return n.is_object() || n.is_map() || (n.is_value() && n.value().is_map());
}

Map dict_of(const Node& n) {
  if (n.is_object()) return n.object()->to_hash();
  return plain_value(n).as_map();
}

bool is_list_node(const Node& n) { return n.is_list() || (n.is_value() && n.value().is_list()); }

RecordView::RecordView(std::vector<const AclEntrySpec*> entries, std::string caller)
    : entries_(std::move(entries)), caller_(std::move(caller)) {}

RecordView RecordView::wholeOwnOnly() const {
  std::vector<const AclEntrySpec*> out;
  for (const AclEntrySpec* e : entries_)
    if (e->type == "self" && !limits_attributes(*e)) out.push_back(e);
  return RecordView(std::move(out), caller_);
}

RecordView RecordView::selfOnly() const {
  std::vector<const AclEntrySpec*> out;
  for (const AclEntrySpec* e : entries_)
    if (e->type == "self") out.push_back(e);
  return RecordView(std::move(out), caller_);
}

bool RecordView::grantsOwnWhole() const { return !wholeOwnOnly().empty(); }

bool RecordView::isCaller(std::string_view name) const {
  return !caller_.empty() && !name.empty() &&
         vemocommon::utils::lower_ascii(std::string(name)) ==
             vemocommon::utils::lower_ascii(caller_);
}

std::string_view RecordView::ownerAttribute(const ObjectType& family) {
  const auto& template_of = family.cls().hash_template;
  for (std::string_view owner : OWNER_ATTRIBUTES)
    if (template_of.find(owner)) {
      // A product's, a config's, a group's or a licence's id names the record, not a host: a
      // record named like the caller is not the caller's.
      if (owner == "id" && std::string_view(family.prefix) != "host") return {};
      return owner;
    }
  return {};
}

std::string RecordView::ownerOf(const Map& hash, const ObjectType* family) {
  if (family) {
    const std::string_view owner = ownerAttribute(*family);
    if (owner.empty()) return {};
    // A membership's object is a host only in a host group; in a product group it is a product.
    if (std::string_view(family->prefix) == "objectToGroup") {
      const Value* group_type = hash.find("groupType");
      if (!group_type || *group_type != Value("HostGroup")) return {};
    }
    const Value* v = hash.find(owner);
    return v ? view_text(*v) : std::string();
  }
  return {};
}

RecordView::Seen RecordView::of(const Map& hash, const ClassInfo* cls,
                                const std::string& owner) const {
  Seen seen;
  const bool own = isCaller(owner);
  for (const AclEntrySpec* e : entries_) {
    if (e->type == "self" && !own) continue;
    seen.reached = true;
    if (!limits_attributes(*e)) {
      seen.whole = true;
      for (const auto& [key, value] : hash) seen.attributes.insert(key.str());
      continue;
    }
    for (const auto& [key, value] : hash)
      if (entry_shows(*e, key.view())) seen.attributes.insert(key.str());
    // An allow list names attributes that a map without them still may be given.
    for (const auto& name : e->allowAttributes) seen.attributes.insert(name);
  }
  if (seen.reached)
    for (auto& a : always_shown(cls)) seen.attributes.insert(a);
  return seen;
}

std::vector<Node> RecordView::filterObjects(const Node::NodeList& objects, const ObjectType* family,
                                            bool removalError, const std::string& default_owner,
                                            std::string_view owner_key) const {
  std::vector<Node> out;
  std::size_t removed = 0;
  for (const Node& object : objects) {
    const Map hash = dict_of(object);
    const ClassInfo* cls = object.is_object() ? &object.object()->cls() : nullptr;
    const ObjectType* own_family = family;
    if (cls && !own_family) own_family = family_of(*cls);
    std::string owner = ownerOf(hash, own_family);
    if (!own_family && !owner_key.empty())
      if (const Value* v = hash.find(owner_key)) owner = view_text(*v);
    if (owner.empty()) owner = default_owner;
    const Seen seen = of(hash, cls, owner);
    // An empty map that an entry reaches (the answer of a call that had nothing to say) stays.
    if (!seen.reached || (seen.attributes.empty() && !hash.empty())) {
      ++removed;
      continue;
    }
    Map reduced;
    for (const auto& [key, value] : hash)
      if (seen.shows(key.view())) reduced.set(key.str(), value);
    if (cls)
      out.push_back(Node(BaseObject::fromHash(*cls, reduced)));
    else
      out.push_back(Node(Value(reduced)));
  }
  if (removed)
    view_log().warning("%s objects removed by acl, %s objects left", static_cast<int64_t>(removed),
                       static_cast<int64_t>(out.size()));
  if (out.empty() && removalError) throw BackendPermissionDeniedError("Access denied");
  return out;
}

Node RecordView::filterArgument(const Node& value, const ObjectType* family, bool whole) const {
  const Node::NodeList items = node_list(value);
  const auto objects = std::count_if(items.begin(), items.end(), dict_like);
  if (objects == 0) return value;
  // A list that mixes objects with other values would carry the others past the filter.
  if (objects != static_cast<std::ptrdiff_t>(items.size()))
    throw BackendPermissionDeniedError("Access denied");
  std::vector<Node> out = filterObjects(items, family, true, {}, {});
  if (whole && out.size() != items.size()) throw BackendPermissionDeniedError("Access denied");
  return is_list_node(value) ? Node::list(std::move(out)) : out.front();
}

Node RecordView::filterResult(const Node& result, const ObjectType* family,
                              const std::string& default_owner, std::string_view owner_key) const {
  const Node::NodeList items = node_list(result);
  if (items.empty() || !dict_like(items.front())) return result;
  std::vector<Node> out = filterObjects(items, family, false, default_owner, owner_key);
  if (is_list_node(result)) return Node::list(std::move(out));
  // A single result that the filter removed whole is refused: null would read as an answer.
  if (out.empty()) throw BackendPermissionDeniedError("Access denied");
  return out.front();
}

bool RecordView::namesOnlyCaller(const Node& value) const {
  Value v;
  try {
    v = plain_value(value);
  } catch (const vemocommon::Error&) {
    return false;
  }
  const auto names = [&](const Value& item) {
    return item.is_text() && isCaller(item.as_text()) &&
           item.as_text().find('*') == std::string_view::npos;
  };
  return v.is_list()
             ? !v.as_list().empty() && std::all_of(v.as_list().begin(), v.as_list().end(), names)
             : names(v);
}

bool RecordView::selectsHostGroups(const std::vector<std::pair<std::string, Node>>& arguments) {
  return std::any_of(arguments.begin(), arguments.end(), [](const auto& item) {
    try {
      return item.first == "groupType" && plain_value(item.second) == Value("HostGroup");
    } catch (const vemocommon::Error&) {
      return false;
    }
  });
}

void RecordView::checkFilter(const std::vector<std::pair<std::string, Node>>& filter,
                             const ObjectType* family) const {
  if (filter.empty()) return;
  const auto shown = always_shown(family ? &family->cls() : nullptr);
  const std::string_view owner = family ? ownerAttribute(*family) : std::string_view();
  // Every entry under the owner's name must name the caller: of a key given twice, the store
  // keeps one, which need not be the one judged. A membership of a product group names a
  // product, and a selection that leaves the group type open may reach those too.
  const bool owner_given = std::any_of(filter.begin(), filter.end(),
                                       [&](const auto& item) { return item.first == owner; });
  const bool own_selection =
      !owner.empty() && owner_given &&
      std::all_of(
          filter.begin(), filter.end(),
          [&](const auto& item) { return item.first != owner || namesOnlyCaller(item.second); }) &&
      (std::string_view(family->prefix) != "objectToGroup" || selectsHostGroups(filter));
  for (const auto& [key, value] : filter) {
    // Null and an empty list select nothing out (they match every value).
    try {
      const Value v = plain_value(value);
      if (v.is_null() || (v.is_list() && v.as_list().empty())) continue;
    } catch (const vemocommon::Error&) {
    }
    if (shown.contains(key)) continue;
    bool granted = false;
    for (const AclEntrySpec* e : entries_) {
      if (e->type == "self") {
        // `self` shows what it shows of the caller's own records only.
        if (own_selection && (!limits_attributes(*e) || entry_shows(*e, key))) granted = true;
      } else if (entry_shows(*e, key)) {
        granted = true;
      }
    }
    if (!granted) throw BackendPermissionDeniedError("Access to attribute '" + key + "' denied");
  }
}

Node RecordView::idents(const Node& maps, const ObjectType& family, const std::string& form) const {
  List out;
  std::size_t removed = 0;
  const ClassInfo& cls = family.cls();
  for (const Node& item : node_list(maps)) {
    const Value ident = plain_value(item);
    if (!ident.is_map()) {
      ++removed;
      continue;
    }
    const Seen seen = of(ident.as_map(), &cls, ownerOf(ident.as_map(), &family));
    // An ident is shown whole or not at all: a part of it would name the record no better, and
    // a device's ident holds attributes that a grant may hide.
    const bool whole =
        seen.reached && std::all_of(ident.as_map().begin(), ident.as_map().end(),
                                    [&](const auto& kv) { return seen.shows(kv.first.view()); });
    if (!whole) {
      ++removed;
      continue;
    }
    if (form == "dict" || form == "hash") {
      out.push_back(ident);
      continue;
    }
    List parts;
    for (const auto& [key, value] : ident.as_map()) parts.push_back(value);
    if (form == "list" || form == "tuple") {
      out.push_back(Value(std::move(parts)));
      continue;
    }
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
      text += (i ? cls.ident_separator : std::string()) + view_text(parts[i]);
    out.push_back(Value(std::move(text)));
  }
  if (removed)
    view_log().warning("%s objects removed by acl, %s objects left", static_cast<int64_t>(removed),
                       static_cast<int64_t>(out.size()));
  return Node(Value(std::move(out)));
}

std::vector<ObjectPtr> RecordView::updatesOf(const std::vector<ObjectPtr>& objects,
                                             const std::vector<ObjectPtr>& stored) const {
  // A host group and a product group may share an id: an ident names records of more than one
  // class.
  std::unordered_multimap<Value, ObjectPtr> by_ident;
  for (const auto& record : stored)
    if (!record->isGeneratedDefault()) by_ident.emplace(record->getIdent("dict"), record);
  std::vector<ObjectPtr> out;
  for (const auto& object : objects) {
    const auto [first, last] = by_ident.equal_range(object->getIdent("dict"));
    // Not stored: an update would make it, from what the grant lets through and the defaults.
    if (first == last) throw BackendPermissionDeniedError("Access denied");
    // A record keeps its class. An object of a class the record's is derived from (the family's
    // base class that an object without a type takes) names no other: the record is updated in
    // its own class. An object that could be either of two records names neither.
    const BaseObject* found = nullptr;
    for (auto it = first; it != last; ++it)
      if (it->second->is_instance_of(object->cls())) {
        if (found) throw BackendPermissionDeniedError("Access denied");
        found = it->second.get();
      }
    if (!found)
      throw BackendPermissionDeniedError("Cannot update instance of " + first->second->cls().name +
                                         " with instance of " + object->cls().name);
    const BaseObject& record = *found;
    const Map stored_hash = record.to_hash();
    const ObjectType* family = family_of(record.cls());
    const Seen seen = of(stored_hash, &record.cls(), ownerOf(stored_hash, family));
    // A write leaves nothing out that it was asked to write: it is refused whole.
    if (!seen.reached) throw BackendPermissionDeniedError("Access denied");
    const auto ident = record.getIdentAttributes();
    const auto kept = always_shown(&record.cls());
    Map write;
    for (const auto& [key, value] : stored_hash) {
      if (key.view() == "type" || key.view() == "ident") continue;
      if (has_name(ident, key.view()) || kept.contains(key.view())) {
        write.set(key.str(), value);
      } else if (seen.shows(key.view()) && object->has(key.view()) &&
                 !object->get(key.view()).is_null()) {
        write.set(key.str(), object->get(key.view()));
      } else {
        write.set(key.str(), Value());
      }
    }
    out.push_back(std::make_shared<BaseObject>(BaseObject::fromHash(record.cls(), write)));
  }
  if (out.empty()) throw BackendPermissionDeniedError("Access denied");
  return out;
}

}  // namespace VEMO::Backend
