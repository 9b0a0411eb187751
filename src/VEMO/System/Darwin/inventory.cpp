#include "VEMO/System/Darwin/inventory.hpp"

#include "VEMO/Util/util.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::System::Darwin {

using vemocommon::Map;
using vemocommon::Value;

namespace {

bool tree_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view tree_strip(std::string_view s) {
  while (!s.empty() && tree_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && tree_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view strip_commas(std::string_view s) {
  while (!s.empty() && s.front() == ',') s.remove_prefix(1);
  while (!s.empty() && s.back() == ',') s.remove_suffix(1);
  return s;
}

// A line split at its first `sep`, both sides stripped; false when it holds none.
bool split_first(std::string_view line, char sep, std::string& left, std::string& right) {
  const auto at = line.find(sep);
  if (at == std::string_view::npos) return false;
  left = std::string(tree_strip(line.substr(0, at)));
  right = std::string(tree_strip(line.substr(at + 1)));
  return true;
}

// The outline readers keep a stack of open sections beside the indents that opened them; the
// bottom indent -1 is never popped, so every line's indent closes only deeper sections.
struct OutlineStack {
  std::vector<int> indents{-1};
  std::vector<std::string> keys;
  void close_to(int indent) {
    while (indents.size() > 1 && indent <= indents.back()) {
      indents.pop_back();
      keys.pop_back();
    }
  }
  void open(int indent, std::string key) {
    indents.push_back(indent);
    keys.push_back(std::move(key));
  }
};

}  // namespace

void set_tree_value(Map& mydict, const std::vector<std::string>& key_list,
                    const std::string& last_key, Value value) {
  Map* node = &mydict;
  for (const auto& key : key_list) {
    Value* child = node->find(key);
    if (!child) child = &node->set(key, Value(Map{}));
    if (!child->is_map())
      throw vemocommon::ValueError("Cannot store below '" + key + "': it holds a value");
    node = &child->as_map_mut();
  }
  node->set(last_key, std::move(value));
}

Value get_tree_value(const Map& mydict, std::string_view key_string) {
  const Map* node = &mydict;
  std::size_t start = 0;
  for (;;) {
    const auto sep = key_string.find(HIERARCHY_SEPARATOR, start);
    const std::string_view key = key_string.substr(
        start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    const Value* v = node->find(key);
    if (!v || v->is_null()) return Value();
    if (sep == std::string_view::npos) return *v;
    if (!v->is_map()) return Value();
    node = &v->as_map();
    start = sep + HIERARCHY_SEPARATOR.size();
  }
}

Map parse_profiler_output(const std::vector<std::string>& lines) {
  Map tree;
  OutlineStack stack;
  for (const auto& line : lines) {
    int indent = 0;
    while (static_cast<std::size_t>(indent) < line.size() &&
           tree_blank(static_cast<unsigned char>(line[indent])))
      ++indent;
    std::string key, value;
    if (!split_first(line, ':', key, value)) continue;
    stack.close_to(indent);
    if (value.empty()) {
      stack.open(indent, std::move(key));
      continue;
    }
    set_tree_value(tree, stack.keys, key,
                   Util::removeUnit(Value(std::string(strip_commas(value)))));
  }
  return tree;
}

Map parse_sysctl_output(const std::vector<std::string>& lines) {
  Map tree;
  for (const auto& line : lines) {
    const auto colon = line.find(':');
    if (colon == std::string::npos)
      throw vemocommon::ValueError("sysctl line without ':': '" + std::string(tree_strip(line)) +
                                   "'");
    std::vector<std::string> keys =
        vemocommon::utils::split(std::string_view(line).substr(0, colon), '.');
    std::string last = std::move(keys.back());
    keys.pop_back();
    set_tree_value(tree, keys, last,
                   Value(std::string(tree_strip(std::string_view(line).substr(colon + 1)))));
  }
  return tree;
}

Map parse_ioreg_output(const std::vector<std::string>& lines) {
  Map tree;
  OutlineStack stack;
  for (const auto& raw : lines) {
    const std::string_view line = tree_strip(raw);
    if (!line.empty() && (line.back() == '{' || line.back() == '}')) continue;
    const auto node = line.find("+-o ");
    std::string left, right;
    const bool assignment = split_first(line, '=', left, right);
    if (node == std::string_view::npos) {
      // Keys and values as they stand: quotes and the tree-drawing characters before a name
      // stay, so paths name properties exactly as ioreg prints them.
      if (assignment) set_tree_value(tree, stack.keys, left, Util::removeUnit(Value(right)));
      continue;
    }
    if (!assignment) left = std::string(line);
    const int indent = static_cast<int>(node);
    stack.close_to(indent);
    std::string_view name = std::string_view(left).substr(std::min(left.size(), node + 3));
    name = name.substr(0, name.find('<'));
    stack.open(indent, std::string(tree_strip(name)));
  }
  return tree;
}

}  // namespace VEMO::System::Darwin
