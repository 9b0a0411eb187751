// PROPFIND replies through pugixml, which keeps prefixes as written: the namespace of an element
// is found by walking up to the nearest declaration of its prefix (or of the default namespace).
#include "vemocommon/client/dav.hpp"

#include <pugixml.hpp>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::client::dav {

namespace {

constexpr std::string_view DAV_NS = "DAV:";

std::string_view dav_namespace_of(const pugi::xml_node& node) {
  const std::string_view qname = node.name();
  const auto colon = qname.find(':');
  const std::string attr =
      colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(qname.substr(0, colon));
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent())
    if (const pugi::xml_attribute a = n.attribute(attr.c_str())) return a.value();
  return {};
}

Element dav_element(const pugi::xml_node& node, std::size_t depth_left) {
  Element out;
  std::string_view qname = node.name();
  if (const auto colon = qname.find(':'); colon != std::string_view::npos)
    qname.remove_prefix(colon + 1);
  out.local = std::string(qname);
  out.dav = dav_namespace_of(node) == DAV_NS;
  out.text = node.text().as_string();
  if (depth_left > 1)
    for (const pugi::xml_node& child : node.children())
      if (child.type() == pugi::node_element)
        out.children.push_back(dav_element(child, depth_left - 1));
  return out;
}

int dav_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Element parse_document(std::string_view xml, std::size_t max_depth) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed)
    throw ValueError(std::string("Malformed XML: ") + parsed.description() + " at offset " +
                     std::to_string(parsed.offset));
  return dav_element(doc.document_element(), max_depth);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = dav_hex_digit(text[i + 1]), lo = dav_hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string percent_encode_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace vemocommon::client::dav
