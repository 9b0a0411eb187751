// What a partial grant lets its holder see and set of each record. The entries of the matching
// rule that gave access are judged record by record: `self` counts for the caller's own records
// only (every attribute without an attribute list, else the listed ones), any other entry for
// every record it reaches, with its attributes; the type and the class's mandatory constructor
// arguments are always shown. Reads show and select by that view alone, a write under it sets only
// the view's attributes of records that are stored, and whole records are made or removed only
// where the view is the caller's own record whole.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VEMO/Backend/BackendManager/acl_entry.hpp"
#include "VEMO/Backend/Base/backend.hpp"

namespace VEMO::Backend {

struct ObjectType;

// The shapes in which objects arrive and leave: data objects, maps, lists of them.
bool dict_like(const Node& n);
vemocommon::Map dict_of(const Node& n);
bool is_list_node(const Node& n);

class RecordView {
 public:
  RecordView(std::vector<const AclEntrySpec*> entries, std::string caller);

  // The same grant with only the entries that count for the caller's own records as a whole
  // (`self` without attributes), or only the `self` entries.
  RecordView wholeOwnOnly() const;
  RecordView selfOnly() const;
  bool empty() const { return entries_.empty(); }
  bool grantsOwnWhole() const;
  const std::string& caller() const { return caller_; }
  const std::vector<const AclEntrySpec*>& entries() const { return entries_; }
  // Whether a name is the caller's (host ids compare in lower case).
  bool isCaller(std::string_view name) const;
  // Whether an argument names the caller and nobody else: null, an empty list (every host), a
  // wildcard or another name does not.
  bool namesOnlyCaller(const Node& value) const;
  // Whether the arguments keep to memberships of host groups: in a product group a membership's
  // object is a product, not a host.
  static bool selectsHostGroups(const std::vector<std::pair<std::string, Node>>& arguments);

  // The owner of a record of `family`: the host its owner attribute names. Records of families
  // whose `id` is no host have none, and so has a map of no family (null): what a payload says
  // of whom it concerns is no judgement.
  static std::string ownerOf(const vemocommon::Map& hash, const ObjectType* family);
  // The attribute that names the owner of a family's records; empty when they have none.
  static std::string_view ownerAttribute(const ObjectType& family);

  struct Seen {
    // Whether any entry reaches the record at all.
    bool reached = false;
    // The caller's own record, whole.
    bool whole = false;
    std::set<std::string, std::less<>> attributes;
    bool shows(std::string_view name) const { return whole || attributes.contains(name); }
  };
  // What the grant shows of one record (its dictionary form, its class when it is a data object).
  Seen of(const vemocommon::Map& hash, const vemocommon::objects::ClassInfo* cls,
          const std::string& owner) const;

  // The filtering of arguments and results: objects that no entry reaches are removed, the
  // attributes that the view does not show are dropped. An argument whose objects are all removed
  // is refused; a single result removed whole too (null would read as an answer).
  // `whole`: every object must pass, or the call is refused (a write that leaves out what it
  // may not write would still do the rest).
  Node filterArgument(const Node& value, const ObjectType* family, bool whole) const;
  // An answer of maps of no family is judged by `owner_key`, the key that names whose each map
  // is, else taken as `default_owner`'s.
  Node filterResult(const Node& result, const ObjectType* family, const std::string& default_owner,
                    std::string_view owner_key = {}) const;
  // Refuses a selection by an attribute that the view does not show of every record it could
  // select: the records that come back would tell its value.
  void checkFilter(const std::vector<std::pair<std::string, Node>>& filter,
                   const ObjectType* family) const;
  // The idents (read as maps) of the records whose ident the view shows whole, in the form asked.
  Node idents(const Node& maps, const ObjectType& family, const std::string& form) const;

  // The objects an update under this view writes: each object of the call matched to its stored
  // record (`stored`, read by the caller below the layers that generate records), in the stored
  // record's class, with the record's ident and what the object sets of the view's attributes;
  // everything else null, which a store leaves as it is. Refused when an object names a record
  // that is not stored, of a class that the stored record is not, or that no entry reaches.
  std::vector<ObjectPtr> updatesOf(const std::vector<ObjectPtr>& objects,
                                   const std::vector<ObjectPtr>& stored) const;

 private:
  std::vector<Node> filterObjects(const Node::NodeList& objects, const ObjectType* family,
                                  bool removalError, const std::string& default_owner,
                                  std::string_view owner_key) const;

  std::vector<const AclEntrySpec*> entries_;
  std::string caller_;
};

}  // namespace VEMO::Backend
