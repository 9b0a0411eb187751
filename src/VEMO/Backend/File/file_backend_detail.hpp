// Helpers shared by the file backend's layout, ident listing, reader, writer and lifecycle; not
// part of the library's interface.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VEMO/Util/File/ini_file.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/objects/base_object.hpp"

namespace VEMO::Backend::file_detail {

using VEMO::Util::File::IniData;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
using vemocommon::objects::ClassInfo;

inline auto& file_log() { return vemocommon::logging::get_logger("vemo.general"); }

inline bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
// Nothing under the name (a name that leads nowhere is missing too), as opposed to a file
// that is there but cannot be read.
inline bool is_missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}
inline bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline bool in(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

inline bool is_host_type(std::string_view t) {
  return in(t, {"VemoClient", "VemoDepotserver", "VemoConfigserver"});
}
inline bool is_config_type(std::string_view t) {
  return in(t, {"Config", "UnicodeConfig", "BoolConfig"});
}
inline bool is_product_type(std::string_view t) {
  return in(t, {"Product", "LocalbootProduct", "NetbootProduct"});
}
inline bool is_property_type(std::string_view t) {
  return in(t, {"ProductProperty", "UnicodeProductProperty", "BoolProductProperty"});
}
inline bool is_group_type(std::string_view t) {
  return in(t, {"Group", "HostGroup", "ProductGroup"});
}
inline bool file_is_state_type(std::string_view t) {
  return in(t, {"ProductOnClient", "ProductOnDepot", "ConfigState", "ProductPropertyState"});
}

inline std::string file_text_of(const Value& v) { return v.is_null() ? std::string() : v.text(); }

// A map's text value, or empty.
inline std::string map_text(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  return v ? file_text_of(*v) : std::string();
}

// Fills the one placeholder of a section or key name from the object map. The names come from
// the mapping table, a few dozen texts: each is split once per thread, not once per object.
std::string fill(const std::string& pattern, const Map& object);

inline std::string shorten_states_section(const std::string& section) {
  if (section == "LocalbootProduct_product_states") return "localboot_product_states";
  if (section == "NetbootProduct_product_states") return "netboot_product_states";
  return section;
}

inline BaseObject build(const ClassInfo& cls, const Map& map) {
  Map copy = map;
  copy.erase("type");
  return BaseObject::fromHash(cls, copy);
}

std::shared_ptr<IniData> file_parse_ini(const std::string& path);

// The class of a config or property read back, from its possible values (its class is kept
// nowhere else): `plain` without any, `boolean` for exactly true and false when neither editable
// nor multi-valued, `unicode` otherwise.
const ClassInfo& class_from_values(const Map& map, const char* plain, const char* unicode,
                                   const char* boolean);

// An update's values over what is stored: a null value leaves the stored one.
inline Map file_updated(Map stored, const Map& update) {
  for (const auto& [k, v] : update)
    if (!v.is_null()) stored.set(k, v);
  return stored;
}

// Whether `obj` may update a stored record of class `stored`: an object of that class (or of one
// derived from it), or of a class the stored one derives from (an object without a type is of
// the family's base class), which changes the record in the record's own class.
bool updates_in_class(const ClassInfo& stored, const BaseObject& obj);
// The object model's refusal of an update by an object of another class.
void refuse_other_class(const ClassInfo& stored, const BaseObject& obj);
// The same refusal where the values of an update would make a record that reads back as another
// class than the stored one: a config or property keeps its class nowhere but in its values.
void refuse_class_change(const ClassInfo& stored, const ClassInfo& now);

// The class of the record of `object` (a dictionary form) that an INI file of its type holds
// (one whose name the file rule gave for it), or null when the file holds none: the host files
// are their records.
const ClassInfo* stored_in_ini(const std::string& objType, const IniData& data, const Map& object,
                               const std::string& serverId);

// A membership of a group that the group file does not hold is refused: the file keeps a
// membership as a key of its group's section, and that section is the group.
[[noreturn]] void refuse_membership(const BaseObject& link);

// The class of a product property as it reads back.
const ClassInfo& property_class(const BaseObject& property);

// The class an update rebuilds a config or property in whose stored values tell no class (none
// are stored, so it reads back as the family's plain class, whatever class it was made as): the
// update's own class where that is one below the plain class, else the one the values of the
// updated record tell. Null where the stored values tell the class, which the update keeps.
const ClassInfo* class_left_to_update(const ClassInfo& stored, const BaseObject& obj,
                                      const Map& updated);

// The values an update by `obj` leaves in the section of its config in config.ini: the stored
// ones with the update's laid over them, made by the stored class (so that a text config left
// without possible values takes its defaults as them, as the class does), or where no values
// are stored by the class the update gives (`class_left_to_update`); nullopt when the file holds
// no such config. Raises the type error where the record would read back as another class than
// the one its stored values tell.
std::optional<Map> config_update_values(const IniData& data, const BaseObject& obj);

// A stored list entry (a product property or dependency) updated by `obj`'s non-null values
// (`object`), in the class the entry reads back as, which the update must keep.
template <typename Entry, typename ClassOf>
BaseObject kept_in_class(const Entry& entry, const BaseObject& obj, const Map& object,
                         ClassOf&& class_of) {
  const ClassInfo& stored = class_of(entry);
  refuse_other_class(stored, obj);
  const Map updated = file_updated(entry.to_hash(), object);
  if (const ClassInfo* own = class_left_to_update(stored, obj, updated))
    return build(*own, updated);
  BaseObject kept = build(stored, updated);
  refuse_class_change(stored, class_of(kept));
  return kept;
}

}  // namespace VEMO::Backend::file_detail
