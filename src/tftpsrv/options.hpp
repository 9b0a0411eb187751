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
// repeated option keeps its first position and its last value.
template <typename V>
class OrderedOptions {
 public:
  using Item = std::pair<std::string, V>;
  void set(std::string_view name, V value) {
    for (auto& item : items_) {
      if (item.first == name) {
        item.second = std::move(value);
        return;
      }
    }
    items_.emplace_back(std::string(name), std::move(value));
  }
  const V* find(std::string_view name) const {
    for (const auto& item : items_)
      if (item.first == name) return &item.second;
    return nullptr;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool operator==(const OrderedOptions&) const = default;

 private:
  std::vector<Item> items_;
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
