// TFTP option values and the ordered option maps of requests and OACKs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tftpsrv {

// Every option value is an integer except the time-out, which may carry a fraction.
using OptionValue = std::variant<int64_t, double>;

// Insertion-ordered map. Setting a name that is present replaces its value in place, so a
// repeated option keeps its first position and its last value. A request may carry thousands of
// names: past a handful they are looked up through a hash index (open addressing over positions,
// small enough to stay in cache), so building the map stays linear in their number.
template <typename V>
class OrderedOptions {
 public:
  using Item = std::pair<std::string, V>;
  void set(std::string_view name, V value) {
    if (Item* item = find_item(name)) {
      item->second = std::move(value);
      return;
    }
    items_.emplace_back(std::string(name), std::move(value));
    if (slots_.empty() && items_.size() <= LINEAR_UP_TO) return;
    if (2 * items_.size() > slots_.size())
      rebuild_index(items_.size());
    else
      index_item(items_.size() - 1);
  }
  // Room for `n` names, for a caller that knows how many come.
  void reserve(std::size_t n) {
    items_.reserve(n);
    if (n > LINEAR_UP_TO && 2 * n > slots_.size()) rebuild_index(n);
  }
  const V* find(std::string_view name) const {
    const Item* item = const_cast<OrderedOptions*>(this)->find_item(name);
    return item ? &item->second : nullptr;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool operator==(const OrderedOptions& other) const { return items_ == other.items_; }

 private:
  static constexpr std::size_t LINEAR_UP_TO = 8;

  static std::size_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

  Item* find_item(std::string_view name) {
    if (slots_.empty()) {
      for (auto& item : items_)
        if (item.first == name) return &item;
      return nullptr;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(name) & mask;; i = (i + 1) & mask) {
      const std::size_t slot = slots_[i];
      if (slot == 0) return nullptr;
      if (items_[slot - 1].first == name) return &items_[slot - 1];
    }
  }

  // Slot values are positions + 1; 0 marks an empty slot. At most half the slots are used.
  void index_item(std::size_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash(items_[position].first) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = position + 1;
  }

  void rebuild_index(std::size_t room) {
    std::size_t n = 16;
    while (n < 2 * room) n *= 2;
    slots_.assign(n, 0);
    for (std::size_t i = 0; i < items_.size(); ++i) index_item(i);
  }

  std::vector<Item> items_;
  std::vector<std::size_t> slots_;
};

// Parsed options (name -> value kept by its parser).
using OptionMap = OrderedOptions<OptionValue>;
// Options as they stand in a request (name bytes -> value bytes).
using RawOptions = OrderedOptions<std::string>;

// Numeric reading of a value (integers widen to double).
double option_number(const OptionValue& v);
// Decimal text of a value: integers as they are, a time-out without fraction as a whole number
// ("5"), otherwise its shortest form ("2.5").
std::string option_text(const OptionValue& v);

}  // namespace tftpsrv
