// A record's values written back: the map form under the wire keys (secrets masked when
// asked), and the record's JSON schema.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "vemocommon/types/record_schema.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::types {

// The map form under the wire keys in declaration order; top-level null entries are left out
// unless none_values is set (nested records always keep all their keys). With hide_secrets,
// secret fields show their mask.
Map record_to_value(const RecordSchema& schema, const Map& values, bool none_values = false,
                    bool hide_secrets = false);
// The entries of that map form without the map: fn(wire key, value) for each, in order.
// record_entry_count gives their number beforehand.
void record_for_each_entry(const RecordSchema& schema, const Map& values, bool none_values,
                           bool hide_secrets,
                           const std::function<void(const std::string&, const Value&)>& fn);
std::size_t record_entry_count(const RecordSchema& schema, const Map& values, bool none_values);
// The text a secret shows in place of its value: ten asterisks, or empty text for an empty
// secret (so that "no password" stays visible as such).
std::string secret_mask(const Value& secret);
// JSON schema (draft 2020-12 vocabulary) of the record, nested records inline.
Value json_schema(const RecordSchema& schema);

}  // namespace vemocommon::types
