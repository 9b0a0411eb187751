#include "VEMO/System/Posix/hardware_config.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "VEMO/System/root.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/literal_reader.hpp"

namespace VEMO::System {

namespace {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

std::string config_text(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  return v && v->is_text() ? std::string(v->as_text()) : std::string();
}

vemocommon::utils::LiteralReader hw_literal_reader(std::string_view text) {
  vemocommon::utils::LiteralSyntax syntax;
  syntax.python_texts = true;
  syntax.message = [](std::size_t line, const std::string& why) {
    return "Bad hardware audit configuration, line " + std::to_string(line) + ": " + why;
  };
  return vemocommon::utils::LiteralReader(text, 0, std::move(syntax));
}

}  // namespace

HardwareAuditConfig hardwareAuditConfig(const Value& list) {
  HardwareAuditConfig out;
  if (list.is_null()) return out;
  if (!list.is_list()) throw vemocommon::TypeError("The hardware audit configuration is no list");
  out.source = list;
  for (const auto& record : list.as_list()) {
    if (!record.is_map()) continue;
    HardwareClassConfig cls;
    if (const Value* c = record.as_map().find("Class"); c && c->is_map()) {
      cls.Vemo = config_text(c->as_map(), "Vemo");
      cls.Linux = config_text(c->as_map(), "Linux");
      cls.OSX = config_text(c->as_map(), "OSX");
    }
    if (const Value* values = record.as_map().find("Values"); values && values->is_list()) {
      for (const auto& v : values->as_list()) {
        if (!v.is_map()) continue;
        const Map& m = v.as_map();
        HardwareAttributeConfig attr{config_text(m, "Vemo"),   config_text(m, "Type"),
                                     config_text(m, "Linux"),  config_text(m, "OSX"),
                                     config_text(m, "Python"), config_text(m, "Condition")};
        const Value* p = m.find("predefined");
        attr.predefined = p && p->truthy();
        cls.Values.push_back(std::move(attr));
      }
    }
    out.classes.push_back(std::move(cls));
  }
  return out;
}

Value parseHardwareAuditConfigText(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto reader = hw_literal_reader(text);
  if (!reader.take_word("VEMO_HARDWARE_CLASSES")) reader.fail("VEMO_HARDWARE_CLASSES expected");
  if (!reader.take('=')) reader.fail("'=' expected");
  Value list = reader.value();
  if (!list.is_list()) reader.fail("the configuration is no list");
  if (!reader.at_end()) reader.fail("text after the list");
  return list;
}

Value parseHardwareConfigLiteral(std::string_view text) {
  auto reader = hw_literal_reader(text);
  Value v = reader.value();
  if (!reader.at_end()) reader.fail("text after the value");
  return v;
}

HardwareAuditConfig readHardwareAuditConfig(const std::string& path) {
  const std::string file = path.empty() ? rootPath(HARDWARE_AUDIT_CONFIG_FILE) : path;
  std::ifstream in(file, std::ios::binary);
  if (!in) vemocommon::OSError::raise_from_errno(errno ? errno : ENOENT, file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.ends_with(".json")) return hardwareAuditConfig(vemocommon::utils::json_decode(text));
  return hardwareAuditConfig(parseHardwareAuditConfigText(text));
}

}  // namespace VEMO::System
