// Objects made straight from the rows of a table read, whose column names are known once for all
// its rows: the same objects, and the same errors, as BaseObject::fromHash gives for a map of
// each row, without building that map. A table read repeats values down its columns (one product
// type, a few states, the same client for each of its products), so the coercion of a value seen
// a moment ago in the same column is taken from a small memo instead of being run again; values
// that fail their coercion are never remembered and fail again each time.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vemocommon/objects/base_object.hpp"

namespace vemocommon::value_internal {
class DocumentArena;
}

namespace vemocommon::objects {

class RowObjects {
 public:
  // `cls` is the class fromHash would be given; `columns` the attribute names of a row's values,
  // in order (a "type" column picks the class per row, as the key does for fromHash).
  RowObjects(const ClassInfo& cls, std::vector<std::string> columns);
  ~RowObjects();
  RowObjects(const RowObjects&) = delete;
  RowObjects& operator=(const RowObjects&) = delete;

  // The object of one row (its values in column order; they may be moved from).
  BaseObject make(std::span<Value> row);
  // The same object, shared. Past the first rows of a large read the objects (their slots and
  // their shared holders) come from an arena of the read instead of a heap call each.
  ObjectPtr make_shared(std::span<Value> row);

  struct Plan;

 private:
  BaseObject make_from_map(std::span<Value> row);
  Plan& plan_of(const ClassInfo& cls);

  const ClassInfo* cls_;
  std::vector<std::string> columns_;
  std::size_t type_column_;
  // Rows that fromHash must see as a map (an "ident" column, repeated names, hardware classes).
  bool through_map_ = false;
  std::vector<std::unique_ptr<Plan>> plans_;
  std::size_t made_ = 0;
  std::unique_ptr<value_internal::DocumentArena> arena_;
};

}  // namespace vemocommon::objects
