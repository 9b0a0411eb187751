// Writing the dhcpd.conf model back as text.
#include <algorithm>

#include "VEMO/Util/File/dhcpd_conf_detail.hpp"
#include "VEMO/Util/File/dhcpd_conf_file.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/types/unicode_text.hpp"

namespace VEMO::Util::File {

using namespace dhcpd_detail;

namespace {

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

bool dhcpd_parameter_quoted(const std::string& key, std::string_view value) {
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

bool dhcpd_option_value_quoted(std::string_view value) {
  return dhcpd_has_any(value, "'/\\") || dhcpd_word_dot_word(value);
}

// The documented quoting where it reads back, else the first form that does: we write no escapes,
// so a value with quotes of its own is written so that they pair up as they did when read.
void dhcpd_write_value(std::string& out, std::string_view text, bool quoted, bool option) {
  const bool no_dq = text.find('"') == std::string::npos;
  const bool no_sq = text.find('\'') == std::string::npos;
  // Option values lose every quote that delimits; parameter values only a surrounding pair.
  // Inside double quotes from the start, the value must leave them open for the closing one.
  const bool double_ok = option ? no_dq : dhcpd_quote_after(text, false, '"') == '"';
  const bool single_ok = option && no_sq;
  const bool edges_ok =
      text.empty() ||
      (!vemocommon::types::is_ascii_space(static_cast<unsigned char>(text.front())) &&
       !vemocommon::types::is_ascii_space(static_cast<unsigned char>(text.back())));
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
  else if (option) {
    // Both kinds of quote in an option value: the reader joins quoted parts that touch, so each
    // quote goes into a part quoted by the other kind. Written bare, the file would not read.
    wrap = text.find('"') < text.find('\'') ? '\'' : '"';
    out += wrap;
    for (const char c : text) {
      if (c == wrap) {
        out += wrap;
        wrap = wrap == '"' ? '\'' : '"';
        out += wrap;
      }
      out += c;
    }
    out += wrap;
    return;
  }
  if (wrap) out += wrap;
  out += text;
  if (wrap) out += wrap;
}

}  // namespace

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

void DHCPDConf_Component::writeShifted(std::string& out, std::string_view shifting) const {
  out += shifting;
}

void DHCPDConf_Parameter::writeShifted(std::string& out, std::string_view shifting) const {
  out += shifting;
  out += key;
  out += ' ';
  if (value.is_bool()) {
    out += value.as_bool() ? "on" : "off";
  } else {
    const std::string_view text = value.as_text();
    dhcpd_write_value(out, text, dhcpd_parameter_quoted(key, text), false);
  }
  out += ';';
}

void DHCPDConf_Option::writeShifted(std::string& out, std::string_view shifting) const {
  out += shifting;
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

void DHCPDConf_Comment::writeShifted(std::string& out, std::string_view shifting) const {
  out += shifting;
  out += '#';
  out += text;
}

void DHCPDConf_Block::writeBody(std::string& out, std::string_view shifting) const {
  // The indentation of the items that point back to this block; an item filed here that names
  // another block as its parent is indented as that one says.
  std::string inner;
  if (!parentBlock.expired()) {
    inner.reserve(shifting.size() + 1);
    inner += shifting;
    inner += '\t';
  }
  const auto write_item = [&](const DHCPDConf_Component& item) {
    if (item.parentBlock.lock().get() == this)
      item.writeShifted(out, inner);
    else
      item.writeText(out);
  };
  std::vector<const DHCPDConf_Component*> written;
  written.reserve(components.size());
  const int64_t from = std::max<int64_t>(startLine, 1);
  if (endLine >= from) {
    const auto last = lineRefs.upper_bound(endLine);
    for (auto line = lineRefs.lower_bound(from); line != last; ++line) {
      if (line->second.empty()) continue;
      bool first = true;
      for (const auto& item : line->second) {
        if (!first && item->kind() == Kind::Comment) {
          out += " #";
          out += static_cast<const DHCPDConf_Comment&>(*item).text;
        } else {
          write_item(*item);
        }
        written.push_back(item.get());
        first = false;
      }
      out += '\n';
    }
  }
  // Usually every item was on a line of its own range; the rest follow in their order.
  std::sort(written.begin(), written.end());
  for (const auto& c : components) {
    if (std::binary_search(written.begin(), written.end(), c.get())) continue;
    write_item(*c);
    out += '\n';
  }
}

void DHCPDConf_Block::writeShifted(std::string& out, std::string_view shifting) const {
  out += shifting;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (i) out += ' ';
    out += settings[i];
  }
  out += " {\n";
  writeBody(out, shifting);
  out += shifting;
  out += '}';
}

void DHCPDConf_GlobalBlock::writeShifted(std::string& out, std::string_view shifting) const {
  writeBody(out, shifting);
}

}  // namespace VEMO::Util::File
