// The header map of the HTTP patcher: keys compare without case, each entry keeps the spelling
// of its latest store, and iteration follows the order in which each key was first stored (a
// key deleted and stored again goes to the end, as in a plain Python dict).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zsyncer {

class CaseInsensitiveDict {
 public:
  using Item = std::pair<std::string, std::string>;

  CaseInsensitiveDict() = default;
  // The given entries, then the named values, stored in that order.
  CaseInsensitiveDict(const std::vector<Item>& entries, const std::vector<Item>& named = {});
  CaseInsensitiveDict(std::initializer_list<Item> entries);

  void set(const std::string& key, std::string value);
  const std::string* find(std::string_view key) const;
  // KeyError with the key's display form when missing.
  const std::string& at(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool erase(std::string_view key);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The kept spellings and values, in order.
  std::vector<Item> items() const;
  // The printed form of a plain map of the kept spellings ("{'Range': 'bytes=0-9'}").
  std::string display() const;

 private:
  struct Entry {
    std::string lower;
    Item item;
  };
  std::vector<Entry> entries_;
};

}  // namespace zsyncer
