#include "VEMO/Util/Repository/dav_listing.hpp"

#include <algorithm>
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

// The non-empty "/"-separated components.
std::vector<std::string_view> dav_listing_components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "scheme://authority/path" gives "/path"; nullopt for anything without a scheme.
std::optional<std::string_view> dav_listing_uri_path(std::string_view path) {
  const auto colon = path.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = path[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      return std::nullopt;
  }
  const std::string_view rest = path.substr(colon + 3);
  const auto slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
}

}  // namespace

std::optional<std::string> davPathBelow(std::string_view path, std::string_view listed) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  bool absolute = !path.empty() && path.front() == '/';
  if (const auto uriPath = dav_listing_uri_path(path)) {
    path = *uriPath;
    absolute = true;
  }
  const auto parts = dav_listing_components(path);
  for (const auto part : parts)
    if (part == "." || part == "..") return std::nullopt;
  std::size_t first = 0;
  if (absolute) {
    const auto base = dav_listing_components(listed);
    if (parts.size() < base.size() || !std::equal(base.begin(), base.end(), parts.begin()))
      return std::nullopt;
    first = base.size();
  }
  std::string out;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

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
