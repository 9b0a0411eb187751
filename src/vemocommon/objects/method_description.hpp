// The description of one backend method as the management service's interface lists it: the
// backends produce it, the service client reads it to place named parameters and to offer the
// remote methods as its own. One reader, so that both sides agree on the form.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace vemocommon::objects {

struct MethodDescription {
  std::string name;
  // The parameters in order; "*name" marks one with a default, "*name"/"**name" also stand for
  // variable positional and keyword arguments.
  std::vector<std::string> params;
  // The declared arguments, "self" first where the backend has it.
  std::vector<std::string> args;
  std::optional<std::string> varargs;
  std::optional<std::string> keywords;
  // The defaults of the last arguments (the last default belongs to the last argument).
  std::vector<Value> defaults;

  // ValueError naming what is wrong when the description lacks a name or a field has the wrong
  // type; missing optional fields read as empty.
  static MethodDescription from_value(const Value& description);

  // Parameter name (without leading "*") to its default, in "params" order: the optional ones
  // ("*" in front) take the next of `defaults` (null when they run out), the others null.
  std::vector<std::pair<std::string, Value>> parameter_defaults() const;

  // The arguments a caller passes: `args` without "self".
  std::vector<std::string> call_args() const;
  // The default of call argument `index` (of call_args), when it has one.
  std::optional<Value> call_default(std::size_t index) const;
};

}  // namespace vemocommon::objects
