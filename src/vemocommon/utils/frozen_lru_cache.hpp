// A least-recently-used result cache over Value arguments that also accepts lists and maps: such
// arguments are keyed by their JSON text with sorted map keys, and the function receives them
// decoded from that text (so a tuple arrives as a list and every map key as text).
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "vemocommon/types/value.hpp"

namespace vemocommon::utils {

struct CacheInfo {
  std::size_t hits = 0, misses = 0, maxsize = 0, currsize = 0;
};

class FrozenLruCache {
 public:
  using Function = std::function<Value(const List& args, const Map& kwargs)>;
  explicit FrozenLruCache(Function fn, std::size_t maxsize = 128, bool typed = false);
  Value operator()(const List& args, const Map& kwargs = {});
  CacheInfo cache_info() const;
  void cache_clear();

 private:
  struct Key {
    List parts;
    bool operator==(const Key& o) const;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  using Lru = std::list<std::pair<Key, Value>>;
  Function fn_;
  std::size_t maxsize_;
  bool typed_;
  mutable std::mutex mutex_;
  Lru lru_;
  std::unordered_map<Key, Lru::iterator, KeyHash> index_;
  std::size_t hits_ = 0, misses_ = 0;
};

// JSON text with map keys sorted at every level (json.dumps(..., sort_keys=True) in compact form).
std::string json_sorted(const Value& v);

}  // namespace vemocommon::utils
