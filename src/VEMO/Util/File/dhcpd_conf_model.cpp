// The dhcpd.conf model: items, blocks and the look-ups over them.
#include <algorithm>

#include "VEMO/Util/File/dhcpd_conf_detail.hpp"
#include "VEMO/Util/File/dhcpd_conf_file.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace VEMO::Util::File {

using vemocommon::BackendMissingDataError;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::ValueError;

namespace dhcpd_detail {

namespace {

std::string dhcpd_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Value dhcpd_parameter_value(const Value& value) {
  if (value.is_bool()) return value;
  if (value.is_text()) {
    // No word of the lists below is longer than five letters.
    if (value.as_text().size() > 5) return value;
    const std::string lower = dhcpd_ascii_lower(value.as_text());
    if (lower == "yes" || lower == "true" || lower == "on") return Value(true);
    if (lower == "no" || lower == "false" || lower == "off") return Value(false);
    return value;
  }
  if (value.is_number()) return Value(value.text());
  throw ValueError("Bad dhcpd.conf parameter value: " + value.display());
}

}  // namespace dhcpd_detail

using namespace dhcpd_detail;

// --- components -------------------------------------------------------------------------------

DHCPDConf_Component::DHCPDConf_Component(int64_t startLine_,
                                         const std::shared_ptr<DHCPDConf_Block>& parentBlock_)
    : startLine(startLine_), endLine(startLine_), parentBlock(parentBlock_) {}

std::string DHCPDConf_Component::str() const {
  return std::string("<") + className() + "(" + std::to_string(startLine) + ", " +
         std::to_string(endLine) + ")>";
}

DHCPDConf_Parameter::DHCPDConf_Parameter(int64_t startLine_,
                                         const std::shared_ptr<DHCPDConf_Block>& parentBlock_,
                                         std::string key_, const Value& value_)
    : DHCPDConf_Component(startLine_, parentBlock_),
      key(std::move(key_)),
      value(dhcpd_parameter_value(value_)) {
  kind_ = Kind::Parameter;
}

Map DHCPDConf_Parameter::asHash() const { return Map{{key, value}}; }

DHCPDConf_Option::DHCPDConf_Option(int64_t startLine_,
                                   const std::shared_ptr<DHCPDConf_Block>& parentBlock_,
                                   std::string key_, std::vector<std::string> value_)
    : DHCPDConf_Component(startLine_, parentBlock_),
      key(std::move(key_)),
      value(std::move(value_)) {}

Map DHCPDConf_Option::asHash() const {
  List list;
  for (const auto& v : value) list.emplace_back(v);
  return Map{{key, Value(std::move(list))}};
}

DHCPDConf_Comment::DHCPDConf_Comment(int64_t startLine_,
                                     const std::shared_ptr<DHCPDConf_Block>& parentBlock_,
                                     std::string text_)
    : DHCPDConf_Component(startLine_, parentBlock_), text(std::move(text_)) {
  kind_ = Kind::Comment;
}

// --- blocks -----------------------------------------------------------------------------------

DHCPDConf_Block::DHCPDConf_Block(int64_t startLine_,
                                 const std::shared_ptr<DHCPDConf_Block>& parentBlock_,
                                 std::string type_, std::vector<std::string> settings_)
    : DHCPDConf_Component(startLine_, parentBlock_),
      type(std::move(type_)),
      settings(std::move(settings_)) {
  kind_ = Kind::Block;
}

void DHCPDConf_Block::addComponent(const ComponentPtr& component) {
  if (!component) throw ValueError("No component to add");
  components.push_back(component);
  lineRefs[component->startLine].push_back(component);
}

void DHCPDConf_Block::removeComponent(const DHCPDConf_Component* component) {
  const auto it = std::find_if(components.begin(), components.end(),
                               [&](const ComponentPtr& c) { return c.get() == component; });
  if (!component || it == components.end())
    throw BackendMissingDataError("Component '" + (component ? component->str() : "None") +
                                  "' not found");
  components.erase(it);
  // The item is filed under the line it had when it was added; look there first.
  auto erase_from = [&](std::map<int64_t, std::vector<ComponentPtr>>::iterator line) {
    auto& items = line->second;
    const auto at = std::find_if(items.begin(), items.end(),
                                 [&](const ComponentPtr& c) { return c.get() == component; });
    if (at == items.end()) return false;
    items.erase(at);
    if (items.empty()) lineRefs.erase(line);
    return true;
  };
  if (const auto line = lineRefs.find(component->startLine);
      line != lineRefs.end() && erase_from(line))
    return;
  for (auto line = lineRefs.begin(); line != lineRefs.end(); ++line)
    if (erase_from(line)) return;
}

void DHCPDConf_Block::removeComponents() {
  std::string names = "[";
  for (std::size_t i = 0; i < components.size(); ++i)
    names += (i ? ", " : "") + components[i]->str();
  names += "]";
  dhcpd_log().debug("Removing components: %s", names);
  const auto copy = components;
  for (const auto& c : copy) removeComponent(c.get());
}

namespace {

// The blocks that a look-up with `inherit` reads, the block itself first: the climb goes on
// through the ancestors and includes the first one whose type is `inherit`.
std::vector<std::shared_ptr<const DHCPDConf_Block>> dhcpd_chain(
    const DHCPDConf_Block& block, const std::optional<std::string>& inherit) {
  std::vector<std::shared_ptr<const DHCPDConf_Block>> chain;
  const DHCPDConf_Block* at = &block;
  while (inherit && at->type != *inherit) {
    auto parent = at->getParentBlock();
    if (!parent) break;
    at = parent.get();
    chain.push_back(std::move(parent));
  }
  return chain;
}

template <typename Item>
std::vector<std::shared_ptr<Item>> dhcpd_items(const DHCPDConf_Block& block,
                                               const std::optional<std::string>& inherit) {
  std::vector<std::shared_ptr<Item>> out;
  const auto add = [&](const DHCPDConf_Block& b) {
    for (const auto& c : b.components)
      if (auto item = std::dynamic_pointer_cast<Item>(c)) out.push_back(std::move(item));
  };
  add(block);
  for (const auto& b : dhcpd_chain(block, inherit)) add(*b);
  return out;
}

// Per block a later item of a name replaces an earlier one; an ancestor adds only the names
// that are not there yet.
template <typename OwnMap>
Map dhcpd_hash(const DHCPDConf_Block& block, const std::optional<std::string>& inherit,
               OwnMap&& own) {
  Map out = own(block);
  for (const auto& b : dhcpd_chain(block, inherit))
    for (const auto& [k, v] : own(*b))
      if (!out.contains(k.view())) out.set(k, v);
  return out;
}

Map dhcpd_own_options(const DHCPDConf_Block& block) {
  Map out;
  for (const auto& c : block.components)
    if (const auto* o = dynamic_cast<const DHCPDConf_Option*>(c.get())) {
      List list;
      for (const auto& v : o->value) list.emplace_back(v);
      out.set(o->key, Value(std::move(list)));
    }
  return out;
}

Map dhcpd_own_parameters(const DHCPDConf_Block& block) {
  Map out;
  dhcpd_each_parameter(block, [&](const DHCPDConf_Parameter& p) { out.set(p.key, p.value); });
  return out;
}

}  // namespace

Map DHCPDConf_Block::getOptions_hash(const std::optional<std::string>& inherit) const {
  return dhcpd_hash(*this, inherit, dhcpd_own_options);
}

std::vector<std::shared_ptr<DHCPDConf_Option>> DHCPDConf_Block::getOptions(
    const std::optional<std::string>& inherit) const {
  return dhcpd_items<DHCPDConf_Option>(*this, inherit);
}

Map DHCPDConf_Block::getParameters_hash(const std::optional<std::string>& inherit) const {
  return dhcpd_hash(*this, inherit, dhcpd_own_parameters);
}

std::vector<std::shared_ptr<DHCPDConf_Parameter>> DHCPDConf_Block::getParameters(
    const std::optional<std::string>& inherit) const {
  return dhcpd_items<DHCPDConf_Parameter>(*this, inherit);
}

std::vector<std::shared_ptr<DHCPDConf_Block>> DHCPDConf_Block::getBlocks(const std::string& type_,
                                                                         bool recursive) const {
  std::vector<std::shared_ptr<DHCPDConf_Block>> out;
  for (const auto& c : components) {
    auto child = std::dynamic_pointer_cast<DHCPDConf_Block>(c);
    if (!child) continue;
    if (child->type == type_) out.push_back(child);
    if (recursive) {
      auto inner = child->getBlocks(type_, true);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

DHCPDConf_GlobalBlock::DHCPDConf_GlobalBlock() : DHCPDConf_Block(1, nullptr, "global") {}

}  // namespace VEMO::Util::File
