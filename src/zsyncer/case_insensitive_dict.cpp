#include "zsyncer/case_insensitive_dict.hpp"

#include <algorithm>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/types/value.hpp"

namespace zsyncer {

using vemocommon::Value;

CaseInsensitiveDict::CaseInsensitiveDict(const std::vector<Item>& entries,
                                         const std::vector<Item>& named) {
  for (const auto& [key, value] : entries) set(key, value);
  for (const auto& [key, value] : named) set(key, value);
}

CaseInsensitiveDict::CaseInsensitiveDict(std::initializer_list<Item> entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

void CaseInsensitiveDict::set(const std::string& key, std::string value) {
  std::string lower = vemocommon::types::unicode_lower(key);
  for (Entry& e : entries_) {
    if (e.lower == lower) {
      e.item = {key, std::move(value)};
      return;
    }
  }
  entries_.push_back({std::move(lower), {key, std::move(value)}});
}

const std::string* CaseInsensitiveDict::find(std::string_view key) const {
  const std::string lower = vemocommon::types::unicode_lower(key);
  for (const Entry& e : entries_)
    if (e.lower == lower) return &e.item.second;
  return nullptr;
}

const std::string& CaseInsensitiveDict::at(std::string_view key) const {
  if (const std::string* value = find(key)) return *value;
  throw vemocommon::KeyError(Value(std::string(key)).display());
}

bool CaseInsensitiveDict::erase(std::string_view key) {
  const std::string lower = vemocommon::types::unicode_lower(key);
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.lower == lower; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<CaseInsensitiveDict::Item> CaseInsensitiveDict::items() const {
  std::vector<Item> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.item);
  return out;
}

std::string CaseInsensitiveDict::display() const {
  vemocommon::Map map;
  for (const Entry& e : entries_) map.set(e.item.first, Value(e.item.second));
  return Value(std::move(map)).display();
}

}  // namespace zsyncer
