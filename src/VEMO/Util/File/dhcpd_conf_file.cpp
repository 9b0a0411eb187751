#include "VEMO/Util/File/dhcpd_conf_file.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <unordered_set>

#include "VEMO/Util/util.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/types/utf8.hpp"

namespace VEMO::Util::File {

using vemocommon::BackendBadValueError;
using vemocommon::BackendMissingDataError;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::ValueError;

namespace {

auto& dhcpd_log() { return vemocommon::logging::get_logger("vemo.general"); }

bool dhcpd_ascii_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

// Words at white space as Python's str.split() cuts them (Unicode spaces included).
std::vector<std::string> dhcpd_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t next = i + 1;
    bool space = false;
    if (c < 0x80) {
      space = dhcpd_ascii_space(c);
    } else {
      std::size_t j = i;
      if (const auto cp = vemocommon::utf8::decode(text, j)) {
        space = vemocommon::types::is_unicode_space(*cp);
        next = j;
      }
    }
    if (space) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word.append(text.substr(i, next - i));
      in_word = true;
    }
    i = next;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string dhcpd_join(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

bool dhcpd_blank(std::string_view text) {
  for (const char c : text)
    if (!dhcpd_ascii_space(static_cast<unsigned char>(c))) {
      // Non-ASCII spaces are rare enough to take the slow path only then.
      return vemocommon::types::unicode_strip(text).empty();
    }
  return true;
}

std::string dhcpd_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool dhcpd_ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool dhcpd_ascii_word(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// A boot file name with one dot or a short host name with one domain label: word characters
// (Unicode ones too), one dot, word characters.
bool dhcpd_word_dot_word(std::string_view text) {
  if (vemocommon::types::is_ascii_text(text)) {
    const std::size_t dot = text.find('.');
    return dot != std::string_view::npos && dhcpd_ascii_word(text.substr(0, dot)) &&
           dhcpd_ascii_word(text.substr(dot + 1));
  }
  static const vemocommon::types::Regex pattern(R"(^\w+\.\w+$)");
  return pattern.matches(text);
}

bool dhcpd_has_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

bool dhcpd_parameter_quoted(const std::string& key, const std::string& value) {
  return key == "filename" || key == "ddns-domainname" || dhcpd_ends_with(key, "-name") ||
         dhcpd_has_any(value, "'/\\") || dhcpd_word_dot_word(value);
}

constexpr std::string_view DHCPD_QUOTED_OPTION_ENDINGS[] = {"-name",
                                                            "-domain",
                                                            "-identifier",
                                                            "-search",
                                                            "merit-dump",
                                                            "nds-context",
                                                            "netbios-scope",
                                                            "nwip-domain",
                                                            "nwip-suboptions",
                                                            "nis-domain",
                                                            "nisplus-domain",
                                                            "root-path",
                                                            "uap-servers",
                                                            "user-class",
                                                            "vendor-encapsulated-options",
                                                            "circuit-id",
                                                            "remote-id",
                                                            "fqdn.fqdn",
                                                            "ddns-rev-domainname"};

bool dhcpd_option_name_quoted(const std::string& name) {
  for (const auto end : DHCPD_QUOTED_OPTION_ENDINGS)
    if (dhcpd_ends_with(name, end)) return true;
  return false;
}

bool dhcpd_option_value_quoted(const std::string& value) {
  return dhcpd_has_any(value, "'/\\") || dhcpd_word_dot_word(value);
}

// Whether `text`, written as it is, reads back whole: no quote left open and no token character
// outside quotes (quotes tracked by kind, as the reader does).
bool dhcpd_reads_back(std::string_view text, bool comma_ends) {
  char quote = 0;
  for (const char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' || c == ';' || c == '{' || c == '}' || (comma_ends && c == ',')) {
      return false;
    }
  }
  return quote == 0;
}

// The documented quoting where it reads back, else the first form that does: we write no escapes,
// so a value with quotes of its own is written so that they pair up as they did when read.
void dhcpd_write_value(std::string& out, const std::string& text, bool quoted, bool option) {
  const bool no_dq = text.find('"') == std::string::npos;
  const bool no_sq = text.find('\'') == std::string::npos;
  // Option values lose every quote that delimits; parameter values only a surrounding pair.
  const bool double_ok = option ? no_dq : dhcpd_reads_back("\"" + text + "\"", false);
  const bool single_ok = option && no_sq;
  const bool edges_ok =
      text.empty() || (!dhcpd_ascii_space(static_cast<unsigned char>(text.front())) &&
                       !dhcpd_ascii_space(static_cast<unsigned char>(text.back())));
  const bool bare_ok =
      edges_ok && (option ? !text.empty() && no_dq && no_sq && dhcpd_reads_back(text, true)
                          : dhcpd_reads_back(text, false) &&
                                !(text.size() >= 2 && text.front() == '"' && text.back() == '"'));
  char wrap = 0;
  if (quoted && double_ok)
    wrap = '"';
  else if (!quoted && bare_ok)
    wrap = 0;
  else if (double_ok)
    wrap = '"';
  else if (single_ok)
    wrap = '\'';
  if (wrap) out += wrap;
  out += text;
  if (wrap) out += wrap;
}

Value dhcpd_parameter_value(const Value& value) {
  if (value.is_bool()) return value;
  if (value.is_text()) {
    const std::string lower = dhcpd_ascii_lower(value.as_text());
    if (lower == "yes" || lower == "true" || lower == "on") return Value(true);
    if (lower == "no" || lower == "false" || lower == "off") return Value(false);
    return value;
  }
  if (value.is_number()) return Value(value.text());
  throw ValueError("Bad dhcpd.conf parameter value: " + value.display());
}

std::vector<std::string> dhcpd_option_values(std::string_view rest) {
  std::vector<std::string> values;
  std::string current;
  bool any = false;
  char quote = 0;
  for (const char c : rest) {
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        current += c;
      any = true;
    } else if (c == '"' || c == '\'') {
      quote = c;
      any = true;
    } else if (c == ',') {
      values.push_back(vemocommon::types::unicode_strip(current));
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) values.push_back(vemocommon::types::unicode_strip(current));
  return values;
}

[[noreturn]] void dhcpd_parse_error(int64_t line, const std::string& what) {
  throw ValueError("Parse error in line " + std::to_string(line) + ": " + what);
}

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
    if (dhcpd_ascii_space(static_cast<unsigned char>(c))) bad = true;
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

// The block's own parameter items, without building a map.
template <typename Fn>
void dhcpd_each_parameter(const DHCPDConf_Block& block, Fn&& fn) {
  for (const auto& c : block.components)
    if (c->kind() == DHCPDConf_Component::Kind::Parameter)
      fn(static_cast<const DHCPDConf_Parameter&>(*c));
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

// --- components -------------------------------------------------------------------------------

DHCPDConf_Component::DHCPDConf_Component(int64_t startLine_,
                                         const std::shared_ptr<DHCPDConf_Block>& parentBlock_)
    : startLine(startLine_), endLine(startLine_), parentBlock(parentBlock_) {}

std::string DHCPDConf_Component::getShifting() const {
  std::string out;
  auto parent = getParentBlock();
  while (parent) {
    auto up = parent->getParentBlock();
    if (!up) break;
    out += '\t';
    parent = std::move(up);
  }
  return out;
}

std::string DHCPDConf_Component::asText() const {
  std::string out;
  writeText(out);
  return out;
}

void DHCPDConf_Component::writeText(std::string& out) const { out += getShifting(); }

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

void DHCPDConf_Parameter::writeText(std::string& out) const {
  out += getShifting();
  out += key;
  out += ' ';
  if (value.is_bool()) {
    out += value.as_bool() ? "on" : "off";
  } else {
    const std::string text(value.as_text());
    dhcpd_write_value(out, text, dhcpd_parameter_quoted(key, text), false);
  }
  out += ';';
}

Map DHCPDConf_Parameter::asHash() const { return Map{{key, value}}; }

DHCPDConf_Option::DHCPDConf_Option(int64_t startLine_,
                                   const std::shared_ptr<DHCPDConf_Block>& parentBlock_,
                                   std::string key_, std::vector<std::string> value_)
    : DHCPDConf_Component(startLine_, parentBlock_),
      key(std::move(key_)),
      value(std::move(value_)) {}

void DHCPDConf_Option::writeText(std::string& out) const {
  out += getShifting();
  out += "option ";
  out += key;
  out += ' ';
  const bool all_quoted = dhcpd_option_name_quoted(key);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i) out += ", ";
    dhcpd_write_value(out, value[i], all_quoted || dhcpd_option_value_quoted(value[i]), true);
  }
  out += ';';
}

Map DHCPDConf_Option::asHash() const {
  List list;
  for (const auto& v : value) list.emplace_back(v);
  return Map{{key, Value(std::move(list))}};
}

DHCPDConf_Comment::DHCPDConf_Comment(int64_t startLine_,
                                     const std::shared_ptr<DHCPDConf_Block>& parentBlock_,
                                     std::string text_)
    : DHCPDConf_Component(startLine_, parentBlock_), text(std::move(text_)) {}

void DHCPDConf_Comment::writeText(std::string& out) const {
  out += getShifting();
  out += '#';
  out += text;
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

void DHCPDConf_Block::writeBody(std::string& out) const {
  std::unordered_set<const DHCPDConf_Component*> written;
  const int64_t from = std::max<int64_t>(startLine, 1);
  if (endLine >= from) {
    const auto last = lineRefs.upper_bound(endLine);
    for (auto line = lineRefs.lower_bound(from); line != last; ++line) {
      if (line->second.empty()) continue;
      bool first = true;
      for (const auto& item : line->second) {
        const auto* comment = dynamic_cast<const DHCPDConf_Comment*>(item.get());
        if (!first && comment) {
          out += " #";
          out += comment->text;
        } else {
          item->writeText(out);
        }
        written.insert(item.get());
        first = false;
      }
      out += '\n';
    }
  }
  for (const auto& c : components) {
    if (written.count(c.get())) continue;
    c->writeText(out);
    out += '\n';
  }
}

void DHCPDConf_Block::writeText(std::string& out) const {
  const std::string shifting = getShifting();
  out += shifting;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (i) out += ' ';
    out += settings[i];
  }
  out += " {\n";
  writeBody(out);
  out += shifting;
  out += '}';
}

DHCPDConf_GlobalBlock::DHCPDConf_GlobalBlock() : DHCPDConf_Block(1, nullptr, "global") {}

void DHCPDConf_GlobalBlock::writeText(std::string& out) const { writeBody(out); }

// --- reading ----------------------------------------------------------------------------------

std::shared_ptr<DHCPDConf_GlobalBlock> parseDHCPDConf(const std::vector<std::string>& lines) {
  auto global = std::make_shared<DHCPDConf_GlobalBlock>();
  global->endLine = static_cast<int64_t>(lines.size());
  std::shared_ptr<DHCPDConf_Block> current = global;
  std::string pending;
  // How far the pending text has been searched for a token, and which quote is open there:
  // a quote of the other kind inside a quoted part is an ordinary character, so an apostrophe
  // in a double-quoted value does not leave the rest of the file quoted.
  std::size_t scanned = 0;
  char quote = 0;
  std::size_t next = 0;
  int64_t line_no = 0;
  const auto take_line = [&] {
    if (next >= lines.size()) return false;
    pending += lines[next++];
    ++line_no;
    return true;
  };
  const auto restart = [&](std::size_t keep_scanned) {
    scanned = keep_scanned;
    quote = 0;
  };
  for (;;) {
    if (dhcpd_blank(pending)) {
      if (!take_line()) break;
      if (dhcpd_blank(pending)) {
        current->addComponent(std::make_shared<DHCPDConf_EmptyLine>(line_no, current));
        pending.clear();
        restart(0);
        continue;
      }
    }
    std::size_t token = std::string::npos;
    for (; scanned < pending.size(); ++scanned) {
      const char c = pending[scanned];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '#' || c == ';' || c == '{' || c == '}') {
        token = scanned;
        break;
      }
    }
    if (token == std::string::npos) {
      if (!take_line()) break;
      continue;
    }
    const char kind = pending[token];
    if (kind == '#') {
      std::string text = vemocommon::types::unicode_strip_sides(
          std::string_view(pending).substr(token + 1), false, true);
      current->addComponent(std::make_shared<DHCPDConf_Comment>(line_no, current, std::move(text)));
      pending.resize(token);
      restart(token);
      continue;
    }
    const std::string before = pending.substr(0, token);
    pending.erase(0, token + 1);
    restart(0);
    if (kind == ';') {
      const auto words = dhcpd_words(before);
      if (words.empty()) continue;  // a stray ";" carries nothing
      if (!dhcpd_reads_back(words[0], false) ||
          (words[0] == "option" && words.size() >= 2 && !dhcpd_reads_back(words[1], false)))
        dhcpd_parse_error(line_no, "unpaired quote in the name of a statement");
      if (words[0] != "option") {
        std::string value = dhcpd_join(words, 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        current->addComponent(
            std::make_shared<DHCPDConf_Parameter>(line_no, current, words[0], Value(value)));
      } else {
        if (words.size() < 2) dhcpd_parse_error(line_no, "option without a name");
        current->addComponent(std::make_shared<DHCPDConf_Option>(
            line_no, current, words[1], dhcpd_option_values(dhcpd_join(words, 2))));
      }
    } else if (kind == '{') {
      auto words = dhcpd_words(before);
      if (words.empty()) dhcpd_parse_error(line_no, "block without a header");
      std::string type = words[0];
      auto block =
          std::make_shared<DHCPDConf_Block>(line_no, current, std::move(type), std::move(words));
      current->addComponent(block);
      current = std::move(block);
    } else {
      auto parent = current->getParentBlock();
      if (!parent) dhcpd_parse_error(line_no, "'}' without an open block");
      current->endLine = line_no;
      current = std::move(parent);
    }
  }
  return global;
}

// --- the file ---------------------------------------------------------------------------------

DHCPDConfFile::DHCPDConfFile(const Value& filename, int64_t lockFailTimeout)
    : TextFile(filename, lockFailTimeout) {
  dhcpd_log().debug("Parsing dhcpd conf file '%s'", filename_);
}

void DHCPDConfFile::parse(const std::vector<std::string>& lines) {
  parsed_ = false;
  globalBlock_ = parseDHCPDConf(lines.empty() ? readlines() : lines);
  parsed_ = true;
}

void DHCPDConfFile::ensureParsed() {
  if (!parsed_) parse();
}

void DHCPDConfFile::generate() {
  if (!globalBlock_) throw ValueError("Got no data to write");
  const std::string text = globalBlock_->asText();
  open("w");
  try {
    write(text);
  } catch (...) {
    close();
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
