#include "vemocommon/types/record.hpp"

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::types {

const Value& Record::get(std::string_view name) const {
  if (const Value* v = values_.find(name)) return *v;
  throw KeyError(text_repr(name));
}

void Record::set(std::string_view name, const Value& value) {
  const Field* f = schema_->find(name);
  if (!f) throw KeyError(text_repr(name));
  values_.set(f->name, record_field_value(*schema_, *f, value));
}

}  // namespace vemocommon::types
