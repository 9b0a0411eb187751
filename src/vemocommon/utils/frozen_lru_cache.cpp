#include "vemocommon/utils/frozen_lru_cache.hpp"

#include <algorithm>

#include "vemocommon/utils/json.hpp"

namespace vemocommon::utils {

namespace {

Value sort_keys(const Value& v) {
  if (v.is_list()) {
    List out;
    for (const auto& item : v.as_list()) out.push_back(sort_keys(item));
    return Value(std::move(out));
  }
  if (!v.is_map()) return v;
  std::vector<const Map::Entry*> entries;
  for (const auto& e : v.as_map()) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const Map::Entry* a, const Map::Entry* b) { return a->first < b->first; });
  Map out;
  for (const auto* e : entries) out.set(e->first, sort_keys(e->second));
  return Value(std::move(out));
}

bool frozen_kind(const Value& v) { return v.is_list() || v.is_map(); }

}  // namespace

std::string json_sorted(const Value& v) { return json_encode(sort_keys(v)); }

bool FrozenLruCache::Key::operator==(const Key& o) const {
  if (parts.size() != o.parts.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i)
    if (!(parts[i] == o.parts[i])) return false;
  return true;
}

std::size_t FrozenLruCache::KeyHash::operator()(const Key& k) const {
  std::size_t h = 0x9e3779b97f4a7c15ull;
  for (const auto& p : k.parts) h = (h ^ p.hash()) * 0x100000001b3ull;
  return h;
}

FrozenLruCache::FrozenLruCache(Function fn, std::size_t maxsize, bool typed)
    : fn_(std::move(fn)), maxsize_(maxsize), typed_(typed) {}

Value FrozenLruCache::operator()(const List& args, const Map& kwargs) {
  Key key;
  List call_args;
  Map call_kwargs;
  auto add = [&](const Value& v) -> Value {
    if (!frozen_kind(v)) {
      key.parts.push_back(v);
      if (typed_) key.parts.push_back(Value(static_cast<int64_t>(v.kind())));
      return v;
    }
    std::string text = json_sorted(v);
    key.parts.push_back(Value(text));
    if (typed_) key.parts.push_back(Value(static_cast<int64_t>(Value::Kind::Text)));
    return json_decode(text);
  };
  for (const auto& a : args) call_args.push_back(add(a));
  if (!kwargs.empty()) key.parts.push_back(Value("\x01kwargs"));
  for (const auto& [k, v] : kwargs) {
    key.parts.push_back(Value(k));
    call_kwargs.set(k, add(v));
  }
  {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      ++hits_;
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
    ++misses_;
  }
  // Two callers that miss at the same time may both run the function.
  Value result = fn_(call_args, call_kwargs);
  std::lock_guard lock(mutex_);
  if (maxsize_ == 0) return result;
  auto it = index_.find(key);
  if (it != index_.end()) {
    it->second->second = result;
    lru_.splice(lru_.begin(), lru_, it->second);
    return result;
  }
  lru_.emplace_front(key, result);
  index_.emplace(std::move(key), lru_.begin());
  while (lru_.size() > maxsize_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return result;
}

CacheInfo FrozenLruCache::cache_info() const {
  std::lock_guard lock(mutex_);
  return {hits_, misses_, maxsize_, lru_.size()};
}

void FrozenLruCache::cache_clear() {
  std::lock_guard lock(mutex_);
  lru_.clear();
  index_.clear();
  hits_ = misses_ = 0;
}

}  // namespace vemocommon::utils
