// The look-up tables of a record schema (record_schema.hpp), shared by the record builders and the
// schema's own key look-up. Internal to the typed records.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "vemocommon/types/record_schema.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::types::detail {

// Keys to fields through a small open-addressed table, and the output map's keys laid out once:
// building a record then neither searches its input field by field nor its output key by key.
struct SchemaIndex {
  struct Key {
    std::string_view text;
    uint32_t field;
    // 0 wire key, 1 name, 2... aliases: where two keys of one field are given, the lower wins.
    uint32_t rank;
  };
  const Field* fields_data = nullptr;
  std::size_t fields_size = 0;
  std::vector<Key> keys;
  std::vector<int32_t> table;  // -1: empty; else a position in keys
  std::size_t mask = 0;
  // Some key is read by two fields: such records take the field-by-field look-up.
  bool ambiguous = false;
  // The field names in order, every value null.
  Map out_template;
  // Per field: the kinds of value (kind_bit) kept as they are, with at most the pattern to check;
  // 0 where the type always takes the full way.
  std::vector<uint16_t> as_is;
  // Per field: its default when it is a constant, else nullptr.
  std::vector<const Value*> fixed_default;
  // Per field, what a record read from the wire is settled by without a call: the kinds of
  // value kept as they are with nothing to check (as_is without a pattern), and whether the
  // field's default is a constant null (a place left null is then done).
  // A text whose only check is its length passes, too, when its bytes decide it: a text has
  // at most as many code points as bytes and at least a quarter as many (sizes from
  // text_bytes, where text_limits is set).
  struct Quick {
    uint16_t kinds;
    bool null_default;
    bool text_limits = false;
  };
  std::vector<Quick> quick;
  std::vector<std::pair<std::size_t, std::size_t>> text_bytes;

  static unsigned kind_bit(const Value& v) {
    using K = Value::Kind;
    // (The tests inline, where kind() is a call.)
    const K k = v.is_null()    ? K::Null
                : v.is_text()  ? K::Text
                : v.is_int()   ? (v.is_unsigned_int() ? K{15} : K::Int)
                : v.is_bytes() ? K::Bytes
                : v.is_bool()  ? K::Bool
                : v.is_map()   ? K::Map
                : v.is_list()  ? K::List
                               : v.kind();
    return static_cast<unsigned>(k);
  }
  // The kinds of value a field of type t keeps as they are (see as_is).
  static uint16_t as_is_kinds(const FieldType& t);

  // Length and three bytes: field names of one record rarely agree on all four, and a clash
  // only costs a probe.
  static std::size_t hash(std::string_view s) {
    const std::size_t n = s.size();
    if (n == 0) return 0;
    const auto b = [&](std::size_t i) {
      return static_cast<std::size_t>(static_cast<unsigned char>(s[i]));
    };
    const std::size_t h =
        n * 0x9E3779B1u + b(0) * 0x85EBCA77u + b(n - 1) * 0xC2B2AE3Du + b(n / 2) * 0x27D4EB2Fu;
    return h ^ (h >> 15);
  }
  const Key* find(std::string_view text) const {
    for (std::size_t i = hash(text) & mask;; i = (i + 1) & mask) {
      const int32_t k = table[i];
      if (k < 0) return nullptr;
      const Key& key = keys[static_cast<std::size_t>(k)];
      if (key.text.size() == text.size() &&
          (text.empty() ||
           (key.text[0] == text[0] && std::memcmp(key.text.data(), text.data(), text.size()) == 0)))
        return &key;
    }
  }
  // Stale when the fields were changed after it was made.
  bool fits(const RecordSchema& s) const {
    return fields_data == s.fields.data() && fields_size == s.fields.size();
  }

  explicit SchemaIndex(const RecordSchema& s);
};

// The schema's index, or nullptr when its fields changed after the index was made.
inline const SchemaIndex* usable_index(const RecordSchema& s) {
  const SchemaIndex& idx = s.lookup_index();
  return idx.fits(s) ? &idx : nullptr;
}

}  // namespace vemocommon::types::detail
