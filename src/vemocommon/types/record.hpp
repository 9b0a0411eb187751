// Typed records over the one value model. A record describes itself once as a table of fields
// (name, wire key, aliases, type, default made at construction, required, limits, description,
// nested records); one generic layer builds records from Values in declaration order, validates
// them (naming every bad dotted key at once), writes them back and emits their JSON schema.
// Messages, configuration sections and IPC commands all go through it; nothing is hand-written
// per record.
#pragma once

#include <string_view>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/record_read.hpp"
#include "vemocommon/types/record_schema.hpp"
#include "vemocommon/types/record_write.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::types {

// A record instance: its schema and its validated values, in declaration order.
class Record {
 public:
  Record(const RecordSchema& schema, const Map& named)
      : schema_(&schema), values_(record_from_value(schema, named)) {}
  Record(const RecordSchema& schema, Map&& named)
      : schema_(&schema), values_(record_from_value(schema, std::move(named))) {}
  Record(const RecordSchema& schema, FieldValues&& given)
      : schema_(&schema), values_(record_from_fields(schema, std::move(given))) {}
  // (Records keep a static schema() of their class; this is the instance's.)
  const RecordSchema& record_schema() const { return *schema_; }
  const Map& values() const { return values_; }
  // KeyError for a name the record lacks.
  const Value& get(std::string_view name) const;
  // Validates the value for that field; ValidationError leaves the record unchanged.
  void set(std::string_view name, const Value& value);
  Map to_value(bool none_values = false) const {
    return record_to_value(*schema_, values_, none_values);
  }

 protected:
  // For records whose values were validated already.
  struct Trusted {};
  Record(const RecordSchema& schema, Map values, Trusted)
      : schema_(&schema), values_(std::move(values)) {}

  const RecordSchema* schema_;
  Map values_;
};

}  // namespace vemocommon::types
