#include "VEMO/System/Posix/hardware_listings.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pugixml.hpp>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/root.hpp"
#include "VEMO/Util/util.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/types/utf8.hpp"

namespace VEMO::System::Linux {

namespace {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::types::Regex;

auto& listings_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string trimmed(std::string_view s) { return vemocommon::types::unicode_strip(s); }

// lshw's XML nests one element per device level; a cap keeps a hostile document from
// exhausting the stack of the copy.
constexpr int MAX_XML_DEPTH = 256;

std::unique_ptr<XmlElement> copy_element(const pugi::xml_node& node, int depth) {
  if (depth > MAX_XML_DEPTH) throw vemocommon::ValueError("lshw output nested too deeply");
  auto out = std::make_unique<XmlElement>();
  out->name = node.name();
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    out->attributes.emplace_back(a.name(), a.value());
  const pugi::xml_node first = node.first_child();
  if (first && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata))
    out->text = first.value();
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element) out->children.push_back(copy_element(child, depth + 1));
  return out;
}

void collect_nodes(XmlElement* e, std::vector<XmlElement*>& out) {
  if (e->name == "node") out.push_back(e);
  for (auto& c : e->children) collect_nodes(c.get(), out);
}

Value element_value(const XmlElement& e) {
  Map attrs;
  for (const auto& [k, v] : e.attributes) attrs.set(k, Value(v));
  List children;
  for (const auto& c : e.children) children.push_back(element_value(*c));
  Map out;
  out.set("name", Value(e.name));
  out.set("attributes", Value(std::move(attrs)));
  out.set("text", Value(e.text));
  out.set("children", Value(std::move(children)));
  return Value(std::move(out));
}

// The first four and the next four characters of the text after the first "x" (0x10ec0892).
std::pair<std::string, std::string> id_pair(const std::string& line) {
  const auto x = line.find('x');
  const std::string hex = x == std::string::npos ? std::string() : trimmed(line.substr(x + 1));
  return {hex.substr(0, std::min<std::size_t>(4, hex.size())),
          hex.size() > 4 ? hex.substr(4, 4) : std::string()};
}

std::string after_colon(const std::string& line) {
  return trimmed(line.substr(line.find(':') + 1));
}

std::vector<std::string> run_tool(const std::vector<std::string>& argv, bool lc_all_c) {
  Posix::ExecuteOptions options;
  options.shell = false;
  options.captureStderr = false;
  options.env = Posix::get_subprocess_environment(std::nullopt, lc_all_c, true);
  return Posix::execute(argv, options).lines;
}

Value& usb_group(Map& device, const std::string& name) { return device[name]; }

}  // namespace

const std::string* XmlElement::attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes)
    if (k == key) return &v;
  return nullptr;
}

void XmlElement::add_text_child(std::string child_name, std::string value) {
  auto child = std::make_unique<XmlElement>();
  child->name = std::move(child_name);
  child->text = std::move(value);
  children.push_back(std::move(child));
}

std::vector<XmlElement*> LshwDocument::nodes() const {
  std::vector<XmlElement*> out;
  if (root) collect_nodes(root.get(), out);
  return out;
}

LshwDocument parseLshwXml(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  // Characters lshw copies raw from firmware strings and that break the XML parser.
  std::string text;
  text.reserve(joined.size());
  std::size_t i = 0;
  while (i < joined.size()) {
    const std::size_t from = i;
    const auto cp = vemocommon::utf8::decode(joined, i);
    if (!cp) {
      text += '.';
      ++i;
      continue;
    }
    if (*cp <= 0x08 || *cp == 0xBD || *cp == 0xBF || *cp == 0xDD || *cp == 0xEF)
      text += '.';
    else
      text.append(joined, from, i - from);
  }
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed)
    throw vemocommon::ValueError(std::string("Bad lshw output: ") + parsed.description());
  const pugi::xml_node top = doc.document_element();
  if (!top) throw vemocommon::ValueError("Bad lshw output: no document element");
  LshwDocument out;
  out.root = copy_element(top, 0);
  return out;
}

Map parseLspci(const std::vector<std::string>& lines) {
  static const Regex device_re(
      R"(([\d.:a-f]+)\s+([\da-f]+):\s+([\da-f]+):([\da-f]+)\s*(\(rev ([^\)]+)\)|))");
  static const Regex subsystem_re(R"(\s*Subsystem:\s+([\da-f]+):([\da-f]+)\s*)");
  Map out;
  std::string last;
  for (const auto& line : lines) {
    if (trimmed(line).empty()) continue;
    if (const auto m = device_re.search(line)) {
      Map record;
      record.set("vendorId", Value(vemocommon::types::forceHardwareVendorId(Value(*m->group(3)))));
      record.set("deviceId", Value(vemocommon::types::forceHardwareDeviceId(Value(*m->group(4)))));
      record.set("subsystemVendorId", Value(""));
      record.set("subsystemDeviceId", Value(""));
      record.set("revision", Value(m->group(6).value_or("")));
      last = *m->group(1);
      out.set(last, Value(std::move(record)));
    } else if (const auto s = subsystem_re.search(line)) {
      Value* record = last.empty() ? nullptr : out.find(last);
      if (!record) continue;
      record->as_map_mut().set(
          "subsystemVendorId",
          Value(vemocommon::types::forceHardwareVendorId(Value(*s->group(1)))));
      record->as_map_mut().set(
          "subsystemDeviceId",
          Value(vemocommon::types::forceHardwareDeviceId(Value(*s->group(2)))));
    }
  }
  return out;
}

Map parseHdaudioCodec(const std::vector<std::string>& lines) {
  Map out;
  for (const auto& line : lines) {
    if (line.starts_with("Codec:")) {
      out.set("codec", Value(after_colon(line)));
    } else if (line.starts_with("Address:")) {
      out.set("address", Value(after_colon(line)));
    } else if (line.starts_with("Vendor Id:") || line.starts_with("Subsystem Id:")) {
      const auto [vendor, device] = id_pair(line);
      const bool sub = line.starts_with("Subsystem");
      out.set(sub ? "subsystemVendorId" : "vendorId",
              Value(vemocommon::types::forceHardwareVendorId(Value(vendor))));
      out.set(sub ? "subsystemDeviceId" : "deviceId",
              Value(vemocommon::types::forceHardwareDeviceId(Value(device))));
    } else if (line.starts_with("Revision Id:")) {
      const auto x = line.find('x');
      out.set("revision",
              Value(x == std::string::npos ? std::string() : trimmed(line.substr(x + 1))));
    }
  }
  return out;
}

Map readHdaudioCodecs(const std::string& asound_dir) {
  namespace fs = std::filesystem;
  static const Regex card_re(R"(^card\d$)");
  static const Regex codec_re(R"(^codec#\d$)");
  Map out;
  const fs::path asound = fs::path(asound_dir.empty() ? rootPath("/proc/asound") : asound_dir);
  std::error_code ec;
  if (!fs::is_directory(asound, ec)) return out;
  std::vector<std::string> cards;
  for (const auto& entry : fs::directory_iterator(asound, ec))
    if (card_re.matches(entry.path().filename().string()))
      cards.push_back(entry.path().filename().string());
  std::sort(cards.begin(), cards.end());
  for (const auto& card : cards) {
    std::vector<std::string> codecs;
    for (const auto& entry : fs::directory_iterator(asound / card, ec))
      if (entry.is_regular_file(ec) && codec_re.matches(entry.path().filename().string()))
        codecs.push_back(entry.path().filename().string());
    std::sort(codecs.begin(), codecs.end());
    for (const auto& codec : codecs) {
      std::ifstream in(asound / card / codec);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);)
        lines.push_back(vemocommon::utf8::replace_malformed(line));
      out.set(card + codec, Value(parseHdaudioCodec(lines)));
    }
  }
  return out;
}

Map parseLsusb(const std::vector<std::string>& lines) {
  static const Regex bus_re(
      R"(^Bus\s+(\d+)\s+Device\s+(\d+):\s+ID\s+([\da-fA-F]{4}):([\da-fA-F]{4})\s*(.*)$)");
  static const Regex status_re(R"(^(\s*)Device\s+Status:\s+(\S+)\s*$)");
  static const Regex qualifier_re(R"(^(\s*)Device\s+Qualifier\s+.*:\s*$)");
  static const Regex descriptor_re(R"(^(\s*)(.*)\s+Descriptor:\s*$)");
  static const Regex bare_key_re(R"(^(\s*)([^\:]+):\s*$)");
  static const Regex key_value_re(R"(^(\s*)(\S+)\s+(.*)$)");
  static const std::vector<std::string> GROUPS = {
      "device", "configuration", "interface", "hid device", "hub", "qualifier", "endpoint"};
  auto& log = listings_log();
  Map out;
  std::string device_key;
  std::string descriptor;
  long indent = -1;
  std::string current_key;
  bool in_status = false;
  for (const auto& raw : lines) {
    const std::string line = vemocommon::utf8::replace_malformed(raw);
    if (trimmed(line).empty() || line.find("** UNAVAILABLE **") != std::string::npos) continue;
    if (const auto m = bus_re.match(line)) {
      device_key = *m->group(1) + ":" + *m->group(2);
      Map device;
      for (const auto& g : GROUPS) device.set(g, g == "endpoint" ? Value(List{}) : Value(Map{}));
      device.set("status", Value(List{}));
      out.set(device_key, Value(std::move(device)));
      descriptor.clear();
      indent = -1;
      current_key.clear();
      in_status = false;
      continue;
    }
    Value* device = device_key.empty() ? nullptr : out.find(device_key);
    if (in_status && device) {
      device->as_map_mut()["status"].as_list_mut().emplace_back(trimmed(line));
      continue;
    }
    if (const auto m = status_re.match(line)) {
      if (device) {
        in_status = true;
        device->as_map_mut().set("status", Value(List{Value(*m->group(2))}));
      }
      continue;
    }
    if (qualifier_re.match(line)) {
      descriptor = "qualifier";
      current_key.clear();
      indent = -1;
      continue;
    }
    if (const auto m = descriptor_re.match(line)) {
      descriptor = vemocommon::types::unicode_strip(*m->group(2));
      std::transform(descriptor.begin(), descriptor.end(), descriptor.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (descriptor == "endpoint" && device)
        usb_group(device->as_map_mut(), "endpoint").as_list_mut().emplace_back(Map{});
      current_key.clear();
      indent = -1;
      continue;
    }
    if (descriptor.empty() || !device) {
      log.error("No descriptor");
      continue;
    }
    if (std::find(GROUPS.begin(), GROUPS.end(), descriptor) == GROUPS.end()) {
      log.error("Unknown descriptor '%s'", descriptor);
      continue;
    }
    std::string key, value;
    if (const auto m = bare_key_re.match(line)) {
      indent = static_cast<long>(m->group(1)->size());
      continue;
    }
    if (const auto m = key_value_re.match(line)) {
      const long lead = static_cast<long>(m->group(1)->size());
      if (indent != -1 && lead > indent) {
        key = current_key;
        value = trimmed(line);
      } else {
        key = *m->group(2);
        value = trimmed(*m->group(3));
        indent = lead;
      }
    }
    if (key.empty() || value.empty()) continue;
    current_key = key;
    Value& group = usb_group(device->as_map_mut(), descriptor);
    Map* target = nullptr;
    if (descriptor == "endpoint") {
      // Endpoint lines before any endpoint descriptor have no map to go to.
      if (group.as_list().empty()) continue;
      target = &group.as_list_mut().back().as_map_mut();
    } else {
      target = &group.as_map_mut();
    }
    Value& list = (*target)[key];
    if (!list.is_list()) list = Value(List{});
    list.as_list_mut().emplace_back(value);
  }
  return out;
}

Map parseDmidecode(const std::vector<std::string>& lines) {
  static const Regex option_re(R"((\s+)([^:]+):(.*))");
  auto& log = listings_log();
  Map out;
  bool seen_handle = false;
  bool want_title = false;
  std::string title;
  std::string option;
  for (const auto& raw : lines) {
    const std::string line = vemocommon::utf8::replace_malformed(raw);
    if (trimmed(line).empty()) continue;
    try {
      if (line.starts_with("Handle")) {
        seen_handle = true;
        want_title = true;
        title.clear();
        option.clear();
        continue;
      }
      if (!seen_handle) continue;
      if (want_title) {
        want_title = false;
        title = trimmed(line);
        std::string lowered = title;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lowered == "end of table") break;
        Value& records = out[title];
        if (!records.is_list()) records = Value(List{});
        records.as_list_mut().emplace_back(Map{});
        continue;
      }
      if (title.empty()) continue;
      Map& record = out[title].as_list_mut().back().as_map_mut();
      if (const auto m = option_re.search(line)) {
        option = trimmed(*m->group(2));
        record.set(option, VEMO::Util::removeUnit(Value(trimmed(*m->group(3)))));
      } else if (!option.empty()) {
        Value& v = record[option];
        if (!v.is_list()) {
          const bool empty = v.is_null() || (v.is_text() && v.as_text().empty());
          v = empty ? Value(List{}) : Value(List{v});
        }
        v.as_list_mut().push_back(VEMO::Util::removeUnit(Value(trimmed(line))));
      }
    } catch (const std::exception& e) {
      log.error("Error while parsing dmidecode output '%s': %s", line, std::string(e.what()));
    }
  }
  return out;
}

HardwareTables collectHardwareTables(Map* tool_errors) {
  HardwareTables tables;
  auto step = [&](const char* tool, const std::function<void()>& body) {
    if (!tool_errors) return body();
    try {
      body();
    } catch (const std::exception& e) {
      tool_errors->set(tool, Value(std::string(e.what())));
    }
  };
  step("lshw", [&] { tables.lshw = parseLshwXml(run_tool({"lshw", "-xml"}, true)); });
  step("lspci", [&] { tables.pci = parseLspci(run_tool({"lspci", "-vn"}, false)); });
  step("hdaudio", [&] { tables.hdaudio = readHdaudioCodecs(); });
  try {
    tables.usb = parseLsusb(run_tool({"lsusb", "-v"}, false));
  } catch (const std::exception& e) {
    listings_log().error("%s", std::string(e.what()));
    if (tool_errors) tool_errors->set("lsusb", Value(std::string(e.what())));
  }
  step("dmidecode", [&] { tables.dmi = parseDmidecode(run_tool({"dmidecode"}, false)); });
  return tables;
}

HardwareTables readRecordedHardwareTables(const std::string& dir) {
  auto lines_of = [&](const std::string& name, bool required) {
    const std::string path = dir + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      if (required) vemocommon::OSError::raise_from_errno(ENOENT, path);
      return std::vector<std::string>{};
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  HardwareTables tables;
  tables.lshw = parseLshwXml(lines_of("lshw.xml", true));
  tables.pci = parseLspci(lines_of("lspci.txt", true));
  tables.hdaudio = readHdaudioCodecs(dir + "/asound");
  tables.usb = parseLsusb(lines_of("lsusb.txt", false));
  tables.dmi = parseDmidecode(lines_of("dmidecode.txt", true));
  return tables;
}

Value hardwareTablesValue(const HardwareTables& tables) {
  Map out;
  out.set("lshw", tables.lshw.root ? element_value(*tables.lshw.root) : Value());
  out.set("pci", Value(tables.pci));
  out.set("hdaudio", Value(tables.hdaudio));
  out.set("usb", Value(tables.usb));
  out.set("dmi", Value(tables.dmi));
  return Value(std::move(out));
}

}  // namespace VEMO::System::Linux
