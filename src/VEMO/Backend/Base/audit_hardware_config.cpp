// The hardware audit configuration as the backends hand it out: the server's class records with
// the display texts of a language and the attributes of their super classes. The file is read
// by the inventory's reader (one grammar for both); what is added here is the structural
// classes, inheritance and the locale.
#include <filesystem>

#include "VEMO/Backend/Base/config_data.hpp"
#include "VEMO/System/Posix/hardware_config.hpp"
#include "VEMO/Util/File/file.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

namespace {

auto& audit_log() { return vemocommon::logging::get_logger("vemo.general"); }

// Inheritance deeper than this is a loop in the file (a class that is its own super class);
// more resolutions than this for one class are a file that multiplies its super classes.
constexpr int kMaxInheritanceDepth = 64;
constexpr int kMaxResolutions = 10000;

std::string audit_text(const Value& v) { return v.is_text() ? std::string(v.as_text()) : v.text(); }

const Map& map_at(const Map& m, std::string_view key) {
  const Value& v = m.at(key);
  if (!v.is_map()) throw vemocommon::ValueError("'" + std::string(key) + "' is not a map");
  return v.as_map();
}

const List& list_at(const Map& m, std::string_view key) {
  const Value& v = m.at(key);
  if (!v.is_list()) throw vemocommon::ValueError("'" + std::string(key) + "' is not a list");
  return v.as_list();
}

std::string class_name(const Value& record) {
  return audit_text(map_at(record.as_map(), "Class").at("Vemo"));
}

bool has_ui(const Map& attribute) {
  const Value* ui = attribute.find("UI");
  return ui && ui->truthy();
}

Map read_locale(const std::string& path, const std::string& language) {
  Map locale;
  try {
    VEMO::Util::File::ConfigFile file{Value(path)};
    for (const std::string& line : file.parse()) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) {
        audit_log().trace("Failed to read translation: %s", line);
        continue;
      }
      locale.set(vemocommon::utils::trim(std::string_view(line).substr(0, eq)),
                 Value(vemocommon::utils::trim(std::string_view(line).substr(eq + 1))));
    }
  } catch (const std::exception& e) {
    audit_log().debug("Failed to read translation file for language %s: %s", language, e.what());
  }
  return locale;
}

// Gives `record` the attributes of its super classes, the first found record of each name,
// resolved depth first; each later super class's attributes go in front.
void inherit(Map& record, const List& all, int depth, int& budget) {
  if (--budget < 0) throw vemocommon::ValueError("Too many super classes to resolve");
  if (depth > kMaxInheritanceDepth)
    throw vemocommon::ValueError("Super classes nested too deep at class '" +
                                 class_name(Value(record)) + "'");
  const Map& cls = map_at(record, "Class");
  const Value* supers = cls.find("Super");
  if (!supers || !supers->is_list()) return;
  const std::string name = audit_text(cls.at("Vemo"));
  const List superNames = supers->as_list();
  for (const Value& superName : superNames) {
    const Value* found = nullptr;
    for (const Value& candidate : all)
      if (candidate.is_map() && class_name(candidate) == audit_text(superName)) {
        found = &candidate;
        break;
      }
    if (!found) {
      audit_log().error("Super class '%s' of class '%s' not found", audit_text(superName), name);
      continue;
    }
    Map base = found->as_map();
    inherit(base, all, depth + 1, budget);
    List own = list_at(record, "Values");
    List merged;
    for (const Value& attribute : list_at(base, "Values")) {
      const Value attrName = attribute.as_map().at("Vemo");
      auto it = std::find_if(own.begin(), own.end(),
                             [&](const Value& a) { return a.as_map().at("Vemo") == attrName; });
      if (it == own.end()) {
        merged.push_back(attribute);
        continue;
      }
      Value mine = *it;
      if (!has_ui(mine.as_map())) {
        const Value* ui = attribute.as_map().find("UI");
        mine.as_map_mut().set("UI", ui ? *ui : Value(""));
      }
      merged.push_back(std::move(mine));
      own.erase(it);
    }
    for (Value& rest : own) merged.push_back(std::move(rest));
    record.set("Values", Value(std::move(merged)));
  }
}

}  // namespace

List ConfigDataBackend::auditHardware_getConfig(const std::optional<std::string>& given) {
  const std::string& configFile = audit_config_file_;
  if (configFile.ends_with(".json")) {
    if (!std::filesystem::exists(configFile)) {
      audit_log().info("Audit hardware configuration file '%s' does not exist", configFile);
      return {};
    }
    try {
      const Value list = VEMO::System::readHardwareAuditConfig(configFile).source;
      return list.is_list() ? list.as_list() : List{};
    } catch (const std::exception& e) {
      audit_log().error("Failed to read audit hardware configuration from file '%s': %s",
                        configFile, e.what());
      return {};
    }
  }

  std::string language = given && !given->empty() ? *given : "en_US";
  language = vemocommon::types::forceLanguageCode(Value(language));
  std::replace(language.begin(), language.end(), '-', '_');
  std::string localeFile = audit_locales_dir_ + "/" + language;
  if (!std::filesystem::is_regular_file(localeFile)) {
    audit_log().debug("No translation file found for language %s, falling back to en_US", language);
    language = "en_US";
    localeFile = audit_locales_dir_ + "/" + language;
  }
  const Map locale = read_locale(localeFile, language);

  List result;
  try {
    List classes = VEMO::System::readHardwareAuditConfig(configFile).source.as_list();
    for (Value& record : classes) {
      Map& r = record.as_map_mut();
      Map cls = map_at(r, "Class");
      const std::string name = audit_text(cls.at("Vemo"));
      const bool structural = audit_text(cls.at("Type")) == "STRUCTURAL";
      if (structural) {
        const Value* ui = locale.find(name);
        if (ui && ui->truthy()) {
          cls.set("UI", *ui);
        } else {
          audit_log().debug("No translation for class '%s' found", name);
          cls.set("UI", Value(name));
        }
        r.set("Class", Value(std::move(cls)));
      }
      List values = list_at(r, "Values");
      for (Value& attribute : values) {
        if (!attribute.is_map()) throw vemocommon::ValueError("an attribute is not a map");
        const std::string key = name + "." + audit_text(attribute.as_map().at("Vemo"));
        if (const Value* ui = locale.find(key)) attribute.as_map_mut().set("UI", *ui);
      }
      r.set("Values", Value(std::move(values)));
    }
    for (const Value& record : classes) {
      const Map& cls = map_at(record.as_map(), "Class");
      if (audit_text(cls.at("Type")) != "STRUCTURAL") continue;
      const std::string name = audit_text(cls.at("Vemo"));
      audit_log().debug("Found STRUCTURAL hardware class '%s'", name);
      try {
        Map copy = record.as_map();
        Map copyClass = cls;
        if (copyClass.contains("Super")) {
          int budget = kMaxResolutions;
          inherit(copy, classes, 0, budget);
          copyClass.erase("Super");
        }
        copyClass.erase("Type");
        copy.set("Class", Value(std::move(copyClass)));
        List values = list_at(copy, "Values");
        for (Value& attribute : values) {
          if (has_ui(attribute.as_map())) continue;
          const std::string attrName = audit_text(attribute.as_map().at("Vemo"));
          audit_log().debug(
              "No translation found for hardware audit configuration property '%s.%s' in %s", name,
              attrName, localeFile);
          attribute.as_map_mut().set("UI", Value(attrName));
        }
        copy.set("Values", Value(std::move(values)));
        result.push_back(Value(std::move(copy)));
      } catch (const std::exception& e) {
        audit_log().error("Error in config file '%s': %s", configFile, e.what());
      }
    }
  } catch (const std::exception& e) {
    audit_log().warning("Failed to read audit hardware configuration from file '%s': %s",
                        configFile, e.what());
  }
  return result;
}

}  // namespace VEMO::Backend
