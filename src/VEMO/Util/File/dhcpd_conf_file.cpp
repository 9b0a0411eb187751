#include "VEMO/Util/File/dhcpd_conf_file.hpp"

#include <arpa/inet.h>

#include <bit>

#include "VEMO/Util/File/dhcpd_conf_detail.hpp"
#include "VEMO/Util/util.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/types/unicode_text.hpp"

namespace VEMO::Util::File {

using vemocommon::BackendBadValueError;
using vemocommon::BackendMissingDataError;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::ValueError;

using namespace dhcpd_detail;

namespace {

// Caller values go into the file as they are (dhcpd.conf has no escapes we write), so anything
// that would end the statement, open or close a block, start a comment, break the line or the
// quotes is refused rather than let it add statements of its own.
void dhcpd_require_safe(const std::string& key, std::string_view text) {
  bool bad = dhcpd_has_any(text, std::string_view(";{}#\"\n\r\0", 8));
  // A trailing backslash would escape the closing quote.
  if (!bad && !text.empty() && text.back() == '\\') bad = true;
  if (bad)
    throw BackendBadValueError("Value " + Value(std::string(text)).display() + " of '" + key +
                               "' cannot be written to dhcpd.conf");
}

void dhcpd_require_safe_key(const std::string& key) {
  bool bad = key.empty() || dhcpd_has_any(key, std::string_view(";{}#\"'\0", 7));
  for (const char c : key)
    if (vemocommon::types::is_ascii_space(static_cast<unsigned char>(c))) bad = true;
  if (bad || dhcpd_words(key).size() != 1)
    throw BackendBadValueError("Parameter name " + Value(key).display() +
                               " cannot be written to dhcpd.conf");
}

Map dhcpd_safe_parameters(const Map& parameters) {
  Map out;
  for (const auto& [key, value] : parameters) {
    const std::string k(key.view());
    dhcpd_require_safe_key(k);
    Value v = dhcpd_parameter_value(value);
    if (v.is_text()) dhcpd_require_safe(k, v.as_text());
    out.set(k, std::move(v));
  }
  return out;
}

const std::string* dhcpd_host_name(const DHCPDConf_Block& block) {
  return block.settings.size() >= 2 ? &block.settings[1] : nullptr;
}

// Every block of that type below `block`, in document order. The walk runs over every host
// for each host added, so it takes no shared pointer and makes no text.
template <typename Fn>
void dhcpd_each_block(DHCPDConf_Block& block, const std::string& type, Fn&& fn) {
  for (const auto& c : block.components) {
    if (c->kind() != DHCPDConf_Component::Kind::Block) continue;
    auto* child = static_cast<DHCPDConf_Block*>(c.get());
    if (child->type == type) fn(*child);
    dhcpd_each_block(*child, type, fn);
  }
}

std::shared_ptr<DHCPDConf_Block> dhcpd_shared(DHCPDConf_Block& block) {
  const auto parent = block.getParentBlock();
  if (!parent) return nullptr;
  for (const auto& c : parent->components)
    if (c.get() == &block) return std::static_pointer_cast<DHCPDConf_Block>(c);
  return nullptr;
}

// Whether the lower-case form of `text` is `lowered`, without building it for ASCII text.
bool dhcpd_lower_equals(std::string_view text, std::string_view lowered) {
  // Lower-casing keeps the length of ASCII text, and the length check alone settles most pairs.
  if (!vemocommon::types::is_ascii_text(text))
    return vemocommon::types::unicode_lower(text) == lowered;
  if (text.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowered[i]) return false;
  }
  return true;
}

bool dhcpd_own_text_equals(const DHCPDConf_Block& block, std::string_view key,
                           std::string_view wanted, bool lower) {
  bool found = false;
  dhcpd_each_parameter(block, [&](const DHCPDConf_Parameter& p) {
    if (found || p.key != key || !p.value.is_text()) return;
    found = lower ? dhcpd_lower_equals(p.value.as_text(), wanted) : p.value.as_text() == wanted;
  });
  return found;
}

// A dotted netmask as its prefix length, which the network check reads; anything else is passed
// on as it is (the check then names it).
std::string dhcpd_prefix_length(const std::string& netmask) {
  in_addr mask{};
  if (::inet_pton(AF_INET, netmask.c_str(), &mask) != 1) return netmask;
  const uint32_t bits = ntohl(mask.s_addr);
  const int ones = std::popcount(bits);
  const uint32_t expected = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return bits == expected ? std::to_string(ones) : netmask;
}

}  // namespace

// --- the file ---------------------------------------------------------------------------------

DHCPDConfFile::DHCPDConfFile(const Value& filename, int64_t lockFailTimeout)
    : TextFile(filename, lockFailTimeout) {
  dhcpd_log().debug("Parsing dhcpd conf file '%s'", filename_);
}

void DHCPDConfFile::parse(const std::vector<std::string>& lines) {
  parsed_ = false;
  if (!lines.empty()) {
    globalBlock_ = parseDHCPDConf(lines);
  } else {
    // Read in place: the file's lines are made only when someone asks for them.
    const std::string& text = readText();
    readSize_ = text.size();
    globalBlock_ = parseDHCPDConfText(text);
  }
  parsed_ = true;
}

void DHCPDConfFile::ensureParsed() {
  if (!parsed_) parse();
}

void DHCPDConfFile::generate() {
  if (!globalBlock_) throw ValueError("Got no data to write");
  std::string text;
  text.reserve(readSize_ + readSize_ / 8);
  globalBlock_->writeText(text);
  open("w");
  try {
    write(text);
  } catch (...) {
    abandon();
    throw;
  }
  close();
}

void DHCPDConfFile::addHost(const Value& hostname, const Value& hardwareAddress,
                            const Value& ipAddress, const Value& fixedAddress,
                            const Value& parameters) {
  using namespace vemocommon::types;
  const std::string name = forceHostname(hostname);
  const std::string hardware = forceHardwareAddress(hardwareAddress);
  const std::string ip = forceIPAddress(ipAddress);
  const std::string fixed = unicode_lower(fixedAddress.text());
  Map params = dhcpd_safe_parameters(forceDict(parameters));
  dhcpd_require_safe("fixed-address", fixed);
  ensureParsed();

  const std::string hardware_value = "ethernet " + hardware;
  bool existing = false;
  dhcpd_each_block(*globalBlock_, "host", [&](DHCPDConf_Block& block) {
    const std::string* other = dhcpd_host_name(block);
    if (other && dhcpd_lower_equals(*other, name)) {
      existing = true;
      return;
    }
    dhcpd_each_parameter(block, [&](const DHCPDConf_Parameter& p) {
      if (!p.value.is_text()) return;
      if (p.key == "fixed-address" && dhcpd_lower_equals(p.value.as_text(), fixed))
        throw BackendBadValueError("Host '" + (other ? *other : std::string()) +
                                   "' uses the same fixed address");
      if (p.key == "hardware" && dhcpd_lower_equals(p.value.as_text(), hardware_value))
        throw BackendBadValueError("Host '" + (other ? *other : std::string()) +
                                   "' uses the same hardware ethernet address");
    });
  });
  if (existing) {
    dhcpd_log().info("Host '%s' already exists in config file '%s', deleting first", name,
                     filename_);
    deleteHost(Value(name));
  }
  dhcpd_log().notice(
      "Creating host '%s', hardwareAddress '%s', ipAddress '%s', fixedAddress '%s', parameters "
      "'%s' in dhcpd config file '%s'",
      name, hardware, ip, fixed, Value(params), filename_);

  std::shared_ptr<DHCPDConf_Block> parent = globalBlock_;
  dhcpd_each_block(*globalBlock_, "subnet", [&](DHCPDConf_Block& subnet) {
    if (subnet.settings.size() < 4) return;
    if (VEMO::Util::ipAddressInNetwork(
            ip, subnet.settings[1] + "/" + dhcpd_prefix_length(subnet.settings[3]))) {
      dhcpd_log().debug("Choosing subnet %s/%s for host %s", subnet.settings[1], subnet.settings[3],
                        name);
      parent = dhcpd_shared(subnet);
    }
  });

  std::shared_ptr<DHCPDConf_Block> group;
  int best = 0;
  for (const auto& candidate : parent->getBlocks("group")) {
    int score = 0;
    for (const auto& [key, value] : candidate->getParameters_hash("global"))
      if (const Value* mine = params.find(key.view())) score += *mine == value ? 1 : -1;
    if (score > best || (!group && score >= 0)) {
      group = candidate;
      best = score;
    }
  }
  if (group) parent = group;

  const Map inherited = parent->getParameters_hash("global");
  Map own;
  for (const auto& [key, value] : params) {
    const Value* given = inherited.find(key.view());
    if (!given || !(*given == value)) own.set(key, value);
  }

  auto host =
      std::make_shared<DHCPDConf_Block>(-1, parent, "host", std::vector<std::string>{"host", name});
  host->addComponent(
      std::make_shared<DHCPDConf_Parameter>(-1, host, "fixed-address", Value(fixed)));
  host->addComponent(
      std::make_shared<DHCPDConf_Parameter>(-1, host, "hardware", Value(hardware_value)));
  for (const auto& [key, value] : own)
    host->addComponent(
        std::make_shared<DHCPDConf_Parameter>(-1, host, std::string(key.view()), value));
  parent->addComponent(host);
}

Value DHCPDConfFile::getHost(const Value& hostname) {
  const std::string name = vemocommon::types::forceHostname(hostname);
  ensureParsed();
  const DHCPDConf_Block* found = nullptr;
  dhcpd_each_block(*globalBlock_, "host", [&](DHCPDConf_Block& block) {
    const std::string* other = dhcpd_host_name(block);
    if (!found && other && *other == name) found = &block;
  });
  return found ? Value(found->getParameters_hash()) : Value();
}

void DHCPDConfFile::deleteHost(const Value& hostname) {
  const std::string name = vemocommon::types::forceHostname(hostname);
  dhcpd_log().notice("Deleting host '%s' from dhcpd config file '%s'", name, filename_);
  ensureParsed();
  std::vector<DHCPDConf_Block*> doomed;
  dhcpd_each_block(*globalBlock_, "host", [&](DHCPDConf_Block& block) {
    const std::string* other = dhcpd_host_name(block);
    if ((other && dhcpd_lower_equals(*other, name)) ||
        dhcpd_own_text_equals(block, "fixed-address", name, false))
      doomed.push_back(&block);
  });
  if (doomed.empty()) {
    dhcpd_log().warning("Failed to remove host '%s': not found", name);
    return;
  }
  for (auto* block : doomed)
    if (const auto parent = block->getParentBlock()) parent->removeComponent(block);
}

void DHCPDConfFile::modifyHost(const Value& hostname, const Value& parameters) {
  const std::string name = vemocommon::types::forceHostname(hostname);
  Map params = dhcpd_safe_parameters(vemocommon::types::forceDict(parameters));
  dhcpd_log().notice("Modifying host '%s' in dhcpd config file '%s'", name, filename_);
  ensureParsed();
  const Value* hardware = params.find("hardware");
  std::vector<DHCPDConf_Block*> found;
  dhcpd_each_block(*globalBlock_, "host", [&](DHCPDConf_Block& block) {
    const std::string* other = dhcpd_host_name(block);
    if ((other && *other == name) || dhcpd_own_text_equals(block, "fixed-address", name, false)) {
      found.push_back(&block);
      return;
    }
    if (hardware && hardware->is_text() &&
        dhcpd_own_text_equals(block, "hardware", hardware->as_text(), true))
      throw BackendBadValueError("Host '" + (other ? *other : std::string()) +
                                 "' uses the same hardware ethernet address");
  });
  if (found.size() != 1)
    throw BackendBadValueError("Host '" + name + "' found " + std::to_string(found.size()) +
                               " times");
  const auto host = dhcpd_shared(*found.front());
  if (!host) throw BackendMissingDataError("Host '" + name + "' has no parent block");
  host->removeComponents();
  const auto parent = host->getParentBlock();
  const Map inherited = parent ? parent->getParameters_hash("global") : Map{};
  for (const auto& [key, value] : params) {
    const Value* given = inherited.find(key.view());
    if (given && *given == value) continue;
    host->addComponent(
        std::make_shared<DHCPDConf_Parameter>(-1, host, std::string(key.view()), value));
  }
}

}  // namespace VEMO::Util::File
