#include "VEMO/System/Posix/hardware_inventory.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "VEMO/System/Posix/hardware_chain.hpp"
#include "VEMO/System/Posix/hardware_values.hpp"
#include "VEMO/System/Posix/uefi.hpp"
#include "VEMO/System/system.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/types/unicode_text.hpp"

namespace VEMO::System::Linux {

namespace {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

auto& inventory_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string strip(std::string_view s) { return vemocommon::types::unicode_strip(s); }

std::vector<std::string> split_all(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    const auto p = text.find(sep, from);
    if (p == std::string_view::npos) {
      out.emplace_back(text.substr(from));
      return out;
    }
    out.emplace_back(text.substr(from, p - from));
    from = p + sep.size();
  }
}

// "name.chain" at the first "."; no "." gives no chain.
std::pair<std::string, std::optional<std::string>> name_and_chain(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return {std::string(text), std::nullopt};
  return {std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))};
}

bool text_value_empty(const Value& v) {
  return v.is_null() || (v.is_text() && v.as_text().empty());
}

bool chain_true(const Value& value, const std::string& chain) {
  return chainResultTrue(applyOperationChain(value, chain, ChainStart::Method));
}

std::string id_head(const XmlElement& e) {
  const std::string* id = e.attribute("id");
  if (!id) return {};
  return id->substr(0, id->find(':'));
}

class ClassMapper {
 public:
  ClassMapper(const HardwareAuditConfig& config, HardwareTables& tables)
      : config_(config), tables_(tables), nodes_(tables.lshw.nodes()) {}

  Map run() {
    for (const auto& cls : config_.classes) {
      if (cls.Vemo.empty() || cls.Linux.empty()) continue;
      auto rules = split_all(cls.Linux, ";");
      // The dmidecode merge into the device of the lshw rule rests on this order.
      std::sort(rules.begin(), rules.end(), std::greater<>());
      std::optional<std::size_t> lshw_found;
      for (const auto& rule : rules) {
        inventory_log().debug("Processing class '%s' : '%s'", cls.Vemo, rule);
        if (rule.starts_with("[lshw]")) {
          lshw_found = lshw_rule(cls, std::string_view(rule).substr(6));
        } else if (rule.starts_with("[dmidecode]")) {
          dmi_rule(cls, std::string_view(rule).substr(11), lshw_found.value_or(0) == 1);
        } else if (rule.starts_with("[hdaudio]")) {
          hdaudio_rule(cls);
        } else if (rule.starts_with("[lsusb]")) {
          usb_rule(cls);
        }
      }
    }
    foldEqualHardwareEntries(values_, config_);
    addScanProperties(values_);
    inventory_log().debug("Result of hardware inventory: %s", Value(values_).display());
    return std::move(values_);
  }

 private:
  List& class_list(const std::string& cls) {
    Value& v = values_[cls];
    if (!v.is_list()) v = Value(List{});
    return v.as_list_mut();
  }

  void enrich_from_pci(XmlElement* node) {
    if (!enriched_.insert(node).second) return;
    for (const auto& child : node->children) {
      if (child->name != "businfo") continue;
      const std::string bus = strip(child->text);
      if (!bus.starts_with("pci@")) return;
      std::string key = bus.substr(4);
      if (key.starts_with("0000:")) key = key.substr(5);
      const Value* record = tables_.pci.find(key);
      if (!record || !record->is_map()) return;
      for (const auto& [name, value] : record->as_map())
        node->add_text_child(std::string(name.view()), value.text());
      return;
    }
  }

  bool lshw_filter_passes(const XmlElement& node, const std::string& filter) {
    const auto [attr, chain] = name_and_chain(filter);
    const std::string chain_text = chain.value_or("");
    const std::string* own = node.attribute(attr);
    if (own && !own->empty()) return chain_true(Value(*own), chain_text);
    for (const auto& child : node.children) {
      if (child->name == attr && chain_true(Value(strip(child->text)), chain_text)) return true;
      const std::string* a = child->attribute(attr);
      if (a && !a->empty()) {
        try {
          if (chain_true(Value(*a), chain_text)) return true;
        } catch (const std::exception&) {
          // A child that cannot answer the filter does not let the node pass.
        }
      }
    }
    return false;
  }

  std::size_t lshw_rule(const HardwareClassConfig& cls, std::string_view selectors) {
    std::vector<XmlElement*> devices;
    for (const auto& selector : split_all(selectors, "|")) {
      const auto c1 = selector.find(':');
      const std::string class_pattern = selector.substr(0, c1);
      std::optional<std::string> id_pattern, filter;
      if (c1 != std::string::npos) {
        const auto c2 = selector.find(':', c1 + 1);
        id_pattern = selector.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1);
        if (c2 != std::string::npos) filter = selector.substr(c2 + 1);
      }
      const vemocommon::types::Regex class_re(class_pattern);
      std::vector<XmlElement*> candidates;
      for (XmlElement* node : nodes_) {
        const std::string* c = node->attribute("class");
        if (c && class_re.search(*c)) {
          candidates.push_back(node);
          if (class_pattern == "system") break;
        }
      }
      for (XmlElement* node : candidates) enrich_from_pci(node);
      if (!id_pattern) {
        devices.insert(devices.end(), candidates.begin(), candidates.end());
        continue;
      }
      const vemocommon::types::Regex id_re(*id_pattern);
      for (XmlElement* node : candidates) {
        const std::string* id = node->attribute("id");
        if (id && id_re.search(*id) && (!filter || lshw_filter_passes(*node, *filter)))
          devices.push_back(node);
        const std::string* c = node->attribute("class");
        if (!filter && c && id_re.search(*c)) devices.push_back(node);
      }
    }
    List& list = class_list(cls.Vemo);
    for (XmlElement* device : devices) {
      list.emplace_back(Map{});
      if (cls.Values.empty()) break;
      for (const auto& attr : cls.Values) {
        if (attr.Vemo.empty() || attr.Linux.empty()) continue;
        list.back().as_map_mut().set(attr.Vemo, lshw_value(*device, attr.Linux));
      }
    }
    return devices.size();
  }

  Value lshw_value(XmlElement& device, const std::string& source) {
    std::vector<XmlElement*> current{&device};
    Value value("");
    for (const auto& raw : split_all(source, "||")) {
      const std::string alternative = strip(raw);
      std::optional<std::string> chain;
      for (const auto& part_text : split_all(alternative, "/")) {
        auto [part, part_chain] = name_and_chain(part_text);
        if (part_chain) chain = part_chain;
        std::vector<XmlElement*> next;
        for (XmlElement* e : current)
          for (auto& c : e->children)
            if (c->name == part || id_head(*c) == part) next.push_back(c.get());
        if (next.empty())
          for (XmlElement* e : current)
            for (auto& c : e->children) {
              const std::string* k = c->attribute("class");
              if (k && *k == part) next.push_back(c.get());
            }
        if (next.empty()) {
          inventory_log().warning("Attribute part '%s' not found", part);
          break;
        }
        current = std::move(next);
      }
      std::string text;
      for (XmlElement* e : current) {
        std::string got;
        if (const std::string* a = e->attribute(alternative)) got = strip(*a);
        if (got.empty())
          if (const std::string* v = e->attribute("value")) got = strip(*v);
        if (got.empty()) got = strip(e->text);
        if (!got.empty()) text = got;
      }
      value = Value(text);
      if (chain && !text.empty()) {
        try {
          value = applyOperationChain(value, *chain, ChainStart::Method);
        } catch (const std::exception& e) {
          inventory_log().error("Failed to excecute '%s.%s': %s", text, *chain,
                                std::string(e.what()));
          value = Value(text);
        }
      }
      if (chainResultTrue(value)) break;
    }
    return value;
  }

  void dmi_rule(const HardwareClassConfig& cls, std::string_view selectors, bool merge_into_lshw) {
    class_list(cls.Vemo);
    for (const auto& selector : split_all(selectors, "|")) {
      const auto colon = selector.find(':');
      const std::string title = selector.substr(0, colon);
      std::optional<std::pair<std::string, std::optional<std::string>>> filter;
      if (colon != std::string::npos) filter = name_and_chain(selector.substr(colon + 1));
      const Value* records = tables_.dmi.find(title);
      if (!records || !records->is_list()) continue;
      for (const auto& record_value : records->as_list()) {
        if (!record_value.is_map()) continue;
        const Map& record = record_value.as_map();
        if (filter) {
          const Value* v = record.find(filter->first);
          if (v && !text_value_empty(*v) &&
              !chain_true(Value(v->text()), filter->second.value_or("")))
            continue;
        }
        Map device;
        for (const auto& attr : cls.Values) {
          if (attr.Linux.empty()) continue;
          for (const auto& raw : split_all(attr.Linux, "||")) {
            const auto [option, chain] = name_and_chain(strip(raw));
            const Value* got = record.find(option);
            Value& slot = device[attr.Vemo];
            if (chain) {
              try {
                slot = applyOperationChain(got ? *got : Value(""), *chain, ChainStart::Method);
              } catch (const std::exception& e) {
                inventory_log().error("Failed to excecute '%s.%s': %s", option, *chain,
                                      std::string(e.what()));
                if (!chainResultTrue(slot)) slot = Value("");
              }
            } else if (!chainResultTrue(slot)) {
              slot = got ? *got : Value();
            }
            if (chainResultTrue(slot)) break;
          }
        }
        List& list = class_list(cls.Vemo);
        if (merge_into_lshw && !list.empty()) {
          Map& first = list.front().as_map_mut();
          for (const auto& [k, v] : device)
            if (chainResultTrue(v)) first.set(k, v);
        } else {
          list.emplace_back(std::move(device));
        }
      }
    }
  }

  void hdaudio_rule(const HardwareClassConfig& cls) {
    List entries;
    for (const auto& [key, codec] : tables_.hdaudio) {
      Map entry;
      for (const auto& attr : cls.Values) {
        if (attr.Linux.empty() || !codec.is_map()) continue;
        if (const Value* v = codec.as_map().find(attr.Linux)) entry.set(attr.Vemo, *v);
      }
      entries.emplace_back(std::move(entry));
    }
    values_.set(cls.Vemo, Value(std::move(entries)));
  }

  static Value joined(const Value& v) {
    if (!v.is_list()) return v;
    std::string out;
    bool first = true;
    for (const auto& item : v.as_list()) {
      if (!item.is_text())
        throw vemocommon::TypeError("a list of " + std::string(item.type_name()) +
                                    " cannot be joined");
      if (!first) out += ", ";
      out += item.as_text();
      first = false;
    }
    return Value(out);
  }

  Value usb_value(const Value& device, const std::string& path) {
    try {
      Value current = device;
      for (const auto& part : split_all(path, "/")) {
        const auto [key, chain] = name_and_chain(part);
        const Value* next = current.is_map() ? current.as_map().find(key) : nullptr;
        if (!next) {
          inventory_log().error("Key '%s' not found", key);
          return Value("");
        }
        current = joined(*next);
        if (chain) current = applyOperationChain(current, *chain, ChainStart::Method);
      }
      return current;
    } catch (const std::exception& e) {
      inventory_log().warning("%s", std::string(e.what()));
      return Value("");
    }
  }

  void usb_rule(const HardwareClassConfig& cls) {
    List entries;
    for (const auto& [key, device] : tables_.usb) {
      Map entry;
      for (const auto& attr : cls.Values)
        if (!attr.Linux.empty()) entry.set(attr.Vemo, usb_value(device, attr.Linux));
      entries.emplace_back(std::move(entry));
    }
    values_.set(cls.Vemo, Value(std::move(entries)));
  }

  const HardwareAuditConfig& config_;
  HardwareTables& tables_;
  std::vector<XmlElement*> nodes_;
  std::set<XmlElement*> enriched_;
  Map values_;
};

}  // namespace

Map mapHardwareClasses(const HardwareAuditConfig& config, HardwareTables& tables) {
  return ClassMapper(config, tables).run();
}

Map hardwareInventory(const HardwareAuditConfig& config, Util::Message::ProgressSubject*) {
  if (config.empty()) {
    inventory_log().error("hardwareInventory: no config given");
    return {};
  }
  HardwareTables tables = collectHardwareTables();
  return mapHardwareClasses(config, tables);
}

std::vector<vemocommon::objects::BaseObject> auditHardware(
    const Value& config, const Value& hostId, Util::Message::ProgressSubject* progressSubject) {
  return System::auditHardware(config, hostId, progressSubject,
                               [](const HardwareAuditConfig& c) { return hardwareInventory(c); });
}

}  // namespace VEMO::System::Linux

namespace VEMO::System::Posix {

using vemocommon::Map;
using vemocommon::Value;

Map hardwareInventory(const HardwareAuditConfig& config,
                      Util::Message::ProgressSubject* progressSubject) {
  return posixLayer().hardwareInventory(config, progressSubject);
}

std::vector<vemocommon::objects::BaseObject> auditHardware(
    const Value& config, const Value& hostId, Util::Message::ProgressSubject* progressSubject) {
  const PosixLayer& layer = posixLayer();
  return System::auditHardware(
      config, hostId, progressSubject,
      [&](const HardwareAuditConfig& c) { return layer.hardwareInventory(c, progressSubject); },
      [&](const HardwareAuditConfig& c, Map values) {
        return hardwarePredefinedInventory(c, std::move(values), layer.firmwareFacts());
      });
}

}  // namespace VEMO::System::Posix
