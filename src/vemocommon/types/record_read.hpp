// Building a record's values from Values: every field in declaration order, defaults made for
// missing ones, each value checked and converted to its field's type, every bad field named at
// once in one ValidationError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/record_schema.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::types {

struct ReadOptions;

// Values that a reader has matched to the fields of a record, one place per field in declaration
// order; the record is built from them (validation, defaults) as from a map, moving them.
class FieldValues {
 public:
  // The places laid out in the record's own map where the schema allows: building the record
  // then checks them where they are.
  explicit FieldValues(const RecordSchema& schema);
  explicit FieldValues(std::size_t fields);
  FieldValues(const FieldValues&) = delete;
  FieldValues& operator=(const FieldValues&) = delete;
  std::size_t size() const { return size_; }
  bool has(std::size_t field) const {
    return field < 64 ? (given_ >> field) & 1 : more_given_[field - 64] != 0;
  }
  // The place of a field, marked as given. It holds null, or bytes or an empty map of its own
  // that the record this map was given back by left there: a reader fills them (messages of one
  // kind arrive one after the other with payloads of much the same size) or drops them.
  Value& put(std::size_t field) {
    if (field < 64)
      given_ |= uint64_t{1} << field;
    else
      more_given_[field - 64] = 1;
    return at(field);
  }
  Value& at(std::size_t field) {
    return laid_out_ ? (record_.begin() + static_cast<std::ptrdiff_t>(field))->second
                     : values_[field];
  }

 private:
  friend Map record_from_fields(const RecordSchema&, FieldValues&&, ReadOptions);
  std::size_t size_;
  uint64_t given_ = 0;
  std::vector<unsigned char> more_given_;
  // Laid out: the record's map under the field names, else one value per field.
  bool laid_out_ = false;
  Map record_;
  std::unique_ptr<Value[]> values_;
};

struct FieldIssue {
  std::string location;  // dotted key: "error.code", "channels.1"
  std::string message;
};

// Raised when a record cannot be built. Every bad field is named, on one line:
// "2 validation errors for TerminalOpenEventMessage: rows: field required; cols: ...".
class ValidationError : public ValueError {
 public:
  ValidationError(std::string record, std::vector<FieldIssue> issues);
  const char* class_name() const noexcept override { return "ValidationError"; }
  const std::string& record() const noexcept { return record_; }
  const std::vector<FieldIssue>& issues() const noexcept { return issues_; }

 private:
  std::string record_;
  std::vector<FieldIssue> issues_;
};

// How values are read. With convert_text, text given for a field of another type is read as
// that type (settings from environment variables and hand-written files arrive as text):
// "4500" as an integer, "2.5" as a real, "true"/"yes"/"on"/"1" and "false"/"no"/"off"/"0" (any
// case) as booleans, and text for lists, maps and records through `parse_structured` (the
// caller's decoder, JSON say; none given: such text stays text). Text that does not read so is
// the field's issue.
struct ReadOptions {
  bool convert_text = false;
  std::function<Value(std::string_view)> parse_structured{};
};

// A record's values given back when the record ends. While their keys are still those the
// schema lays out, the next FieldValues of that schema on this thread takes them instead of
// copying the keys again; anything else is simply dropped. The values are reset to null, but
// for bytes of up to 64 KiB and maps of up to 16 entries that the record holds alone: their
// buffers stay for the next reader (the maps emptied). Only for schemas that live as long as
// the program (a kept map is matched to its schema by address).
void give_back_values(const RecordSchema& schema, Map&& values) noexcept;

// Builds the record's values from a map of named values (keys: wire key, name or an alias):
// every field in declaration order, defaults made for missing ones, unknown keys ignored.
Map record_from_value(const RecordSchema& schema, const Map& input, ReadOptions options = {});
// The same from a map the caller gives away: its values are moved, not copied.
Map record_from_value(const RecordSchema& schema, Map&& input, ReadOptions options = {});
// The same from values matched to the fields already.
Map record_from_fields(const RecordSchema& schema, FieldValues&& given, ReadOptions options = {});
// Validates one value for one field (as a whole record build would); ValidationError on failure.
Value record_field_value(const RecordSchema& schema, const Field& field, const Value& value,
                         ReadOptions options = {});

}  // namespace vemocommon::types
