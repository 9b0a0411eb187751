// A map whose keys compare without case (full Unicode lower-casing): each entry keeps the
// spelling of its latest store, and iteration follows the order in which each key was first
// stored (a key deleted and stored again goes to the end, as in a plain Python dict). The zsync
// package keeps HTTP headers in it, the INF model its own values; maps are small, so a list
// beats hashing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::types {

template <typename V>
class CaseInsensitiveMap {
 public:
  using Item = std::pair<std::string, V>;

  CaseInsensitiveMap() = default;
  // The given entries, then the named values, stored in that order.
  CaseInsensitiveMap(const std::vector<Item>& entries, const std::vector<Item>& named = {}) {
    for (const auto& [key, value] : entries) set(key, value);
    for (const auto& [key, value] : named) set(key, value);
  }
  CaseInsensitiveMap(std::initializer_list<Item> entries) {
    for (const auto& [key, value] : entries) set(key, value);
  }
  explicit CaseInsensitiveMap(const Map& entries) requires std::is_same_v<V, Value> {
    for (const auto& [key, value] : entries) set(key.str(), value);
  }

  void set(const std::string& key, V value) {
    std::string lower = unicode_lower(key);
    if (Entry* e = entry(lower)) {
      e->item = {key, std::move(value)};
      return;
    }
    entries_.push_back({std::move(lower), {key, std::move(value)}});
  }
  const V* find(std::string_view key) const {
    const Entry* e = const_cast<CaseInsensitiveMap*>(this)->entry(unicode_lower(key));
    return e ? &e->item.second : nullptr;
  }
  // KeyError with the key's display form when missing.
  const V& at(std::string_view key) const {
    if (const V* value = find(key)) return *value;
    throw KeyError(Value(std::string(key)).display());
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool erase(std::string_view key) {
    const std::string lower = unicode_lower(key);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.lower == lower; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The kept spellings and values, in order.
  std::vector<Item> items() const {
    std::vector<Item> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.item);
    return out;
  }
  // The printed form of a plain map of the kept spellings ("{'Range': 'bytes=0-9'}").
  std::string display() const {
    Map map;
    for (const Entry& e : entries_) map.set(e.item.first, Value(e.item.second));
    return Value(std::move(map)).display();
  }

 private:
  struct Entry {
    std::string lower;
    Item item;
  };
  Entry* entry(const std::string& lower) {
    for (Entry& e : entries_)
      if (e.lower == lower) return &e;
    return nullptr;
  }
  std::vector<Entry> entries_;
};

}  // namespace vemocommon::types
