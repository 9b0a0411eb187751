#include "VEMO/Util/Repository/dav_listing.hpp"

#include <charconv>
#include <string>

#include "vemocommon/client/dav.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace VEMO::Util::Repository {

namespace dav = vemocommon::client::dav;
using vemocommon::Map;
using vemocommon::Value;

namespace {

// A length as Python's int() reads one (blanks around, a "+" sign), refusing what no file has.
int64_t dav_listing_length(const std::string& text) {
  std::string_view t = text;
  while (!t.empty() &&
         (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
    t.remove_prefix(1);
  while (!t.empty() &&
         (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || value < 0)
    throw vemocommon::ValueError("invalid literal for int() with base 10: '" + text + "'");
  return value;
}

}  // namespace

std::vector<Map> getFileInfosFromDavXML(std::string_view davxmldata) {
  const dav::Element root = dav::parse_document(davxmldata);
  for (const dav::Element& child : root.children)
    if (!child.is("response")) throw vemocommon::RepositoryError("No valid davxml given");
  std::vector<Map> out;
  for (const dav::Element& response : root.children) {
    const auto& children = response.children;
    std::string path, name, type = "file";
    int64_t size = 0;
    if (!children.empty() && children[0].is("href")) {
      path = dav::percent_decode(children[0].text);
      std::string stripped = path;
      while (!stripped.empty() && stripped.back() == '/') stripped.pop_back();
      name = stripped.substr(stripped.rfind('/') + 1);
    }
    if (children.size() < 2 || !children[1].is("propstat")) continue;
    for (const dav::Element& prop : children[1].children) {
      if (!prop.is("prop")) continue;
      for (const dav::Element& field : prop.children) {
        if (field.is("getcontenttype")) {
          if (field.text.find("directory") != std::string::npos) type = "dir";
        } else if (field.is("resourcetype")) {
          for (const dav::Element& kind : field.children)
            if (kind.is("collection")) type = "dir";
        } else if (field.is("getcontentlength")) {
          if (!field.text.empty() && field.text != "None") size = dav_listing_length(field.text);
        }
      }
      if (type == "file" && !path.empty() && path.back() == '/') path.pop_back();
    }
    Map entry;
    // The key order of every repository entry.
    entry.set("name", Value(name));
    entry.set("path", Value(path));
    entry.set("type", Value(type));
    entry.set("size", Value(size));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace VEMO::Util::Repository
