// Setter rules shared by several class tables.
#pragma once

#include "vemocommon/objects/base_object.hpp"

namespace vemocommon::objects::detail {

// Sorts in place by the natural order of the values (stable, as the service side sorts); a list
// whose values have no common order raises TypeError and is left in some order.
void sort_values(List& list);
// The same with every null after all other values.
void sort_values_nulls_last(List& list);
// A Value holding `list` sorted; TypeError as above.
Value sorted_list(Value list);

// Possible and default values of configs and product properties.
void set_possible_values(BaseObject& o, std::size_t slot, const Value& v);
void set_default_values(BaseObject& o, std::size_t slot, const Value& v);
void set_multi_value(BaseObject& o, std::size_t slot, const Value& v);
// The value-list normalisation, run after every change of the two lists.
void normalise_value_lists(BaseObject& o);
// Text values first (the Unicode kinds).
void set_unicode_possible_values(BaseObject& o, std::size_t slot, const Value& v);
void set_unicode_default_values(BaseObject& o, std::size_t slot, const Value& v);
// The boolean kinds: possible values fixed to true and false.
void set_bool_possible_values(BaseObject& o, std::size_t slot, const Value& v);
// One default value at most; `what` names the kind in the error text.
void set_bool_default_values(BaseObject& o, std::size_t slot, const Value& v, const char* what);

}  // namespace vemocommon::objects::detail

namespace vemocommon::objects::detail {
// The first n code points of a UTF-8 text (a malformed byte counts as one).
std::string cut_code_points(std::string_view text, std::size_t n);
}  // namespace vemocommon::objects::detail
