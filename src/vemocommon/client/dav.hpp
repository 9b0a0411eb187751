// The "DAV:" side of WebDAV that every listing reader shares: a PROPFIND reply read into plain
// elements with their namespaces resolved by URI (the XML library stays inside dav.cpp), and the
// path encoding of request URLs and the decoding of listed hrefs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vemocommon::client::dav {

struct Element {
  std::string local;  // the name without its prefix
  bool dav = false;   // whether the element lies in the namespace "DAV:"
  std::string text;   // the element's first text (or CDATA) child, as ElementTree's .text
  std::vector<Element> children;  // the element children, in document order

  bool is(std::string_view name) const { return dav && local == name; }
};

// The document element of `xml`, read `max_depth` levels deep (deeper elements are left out:
// listings need five, and a hostile nesting costs nothing). Malformed XML: ValueError
// "Malformed XML: <description> at offset <n>".
Element parse_document(std::string_view xml, std::size_t max_depth = 8);

// %XX sequences to their bytes; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text);
// Every byte but the unreserved characters and "/" as %XX (upper-case hex), so that a name read
// percent-decoded from a listing names its file again.
std::string percent_encode_path(std::string_view path);

}  // namespace vemocommon::client::dav
