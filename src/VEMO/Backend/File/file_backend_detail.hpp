// Helpers shared by the file backend's layout, ident listing, reader, writer and lifecycle; not
// part of the library's interface.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <initializer_list>
#include <memory>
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

}  // namespace VEMO::Backend::file_detail
