// The steps of making an object from its constructor's arguments, shared by the generic
// constructor, fromHash and the objects made from table rows.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace vemocommon::objects {

class BaseObject;
struct ClassInfo;

namespace detail {

// The constructor's arguments as bound so far (nullptr: not given). Constructors take a handful
// of arguments: they are bound on the stack, one allocation fewer per object made.
class BoundArgs {
 public:
  explicit BoundArgs(std::size_t n) {
    if (n > local_.size()) heap_.resize(n);
    view_ = n > local_.size() ? std::span<const Value*>(heap_) : std::span(local_.data(), n);
  }
  BoundArgs(const BoundArgs&) = delete;
  BoundArgs& operator=(const BoundArgs&) = delete;
  std::span<const Value*> view() { return view_; }

 private:
  std::array<const Value*, 24> local_{};
  std::vector<const Value*> heap_;
  std::span<const Value*> view_;
};

// Per build step of a class, the last few texts coerced and what their coercion gave: a
// direct-mapped table of kWays entries per step, an empty entry's input null.
struct CoercionMemo {
  static constexpr std::size_t kWays = 64;
  struct Entry {
    Value in, out;
  };
  std::vector<Entry> entries;
  // The entry of a text: from its length and its first and last eight bytes, which is cheaper
  // than a hash over every byte. Texts that differ only in their middle share an entry, and
  // push each other out: slower, never wrong, as the whole text is compared.
  static std::size_t way(std::string_view text) {
    uint64_t head = 0, tail = 0;
    const std::size_t n = text.size();
    if (n >= 8) {
      std::memcpy(&head, text.data(), 8);
      std::memcpy(&tail, text.data() + n - 8, 8);
    } else if (n) {
      std::memcpy(&head, text.data(), n);
    }
    const uint64_t h = head * 0x9E3779B97F4A7C15ULL ^ (tail + n) * 0xC2B2AE3D27D4EB4FULL;
    return static_cast<std::size_t>(h >> 58);  // kWays = 2^6
  }
};

// Constructs from arguments already bound to the constructor's parameters (nullptr: not given).
// With a memo, a text its step coerced a moment ago takes the remembered result.
BaseObject construct_bound(const ClassInfo& cls, std::span<const Value* const> bound,
                           CoercionMemo* memo = nullptr);

// Binds one named argument; TypeError for a name the constructor does not take.
void bind_named(const ClassInfo& cls, std::span<const Value*> bound, std::string_view name,
                const Value& value);

}  // namespace detail
}  // namespace vemocommon::objects
