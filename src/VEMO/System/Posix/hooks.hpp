// Hooks: objects in one process-wide list whose methods run around the hookable operations of
// the system layer and of the facade: before (and may replace arguments), after (and may replace
// the result) and on failure. Every hookable operation and its three methods are rows of one
// table (hook_operations()), so the C++ defaults, the protocol and the Python face all read the
// same names, parameters and return rules.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::Util::Message {
class ProgressSubject;
}

namespace VEMO::System::Posix {

class Harddisk;

// One argument of a hook method: a plain value, the disk an operation runs on, or the progress
// subject a caller handed in (either may be null).
using HookArg = std::variant<vemocommon::Value, Harddisk*, Util::Message::ProgressSubject*>;

// Named arguments in the order of a hook method's parameters.
struct HookArgs {
  std::vector<std::pair<std::string, HookArg>> items;
  // Set by a body that returns early by design (nothing done): its post-methods are not called.
  bool skip_post = false;
  const HookArg& at(std::string_view name) const;
  HookArg& at(std::string_view name);
  void set(std::string_view name, HookArg value);
};

// A hookable operation: the method names are "pre_", "post_" and "error_" before `name`.
struct HookOperation {
  std::string name;
  std::vector<std::string> pre_params;
  // The pre-method's return replaces these arguments (in this order); empty: it is ignored.
  std::vector<std::string> pre_returns;
  std::vector<std::string> post_params;  // "result" stands for the operation's result
  bool post_replaces_result = false;
  std::vector<std::string> error_params;  // "result": the partial result; "exception": the error
  bool facade = false;                    // a file operation of the facade, not of the layer
};

// Every hookable operation, system operations first (in the order of the layer's hook class),
// then the facade's five file operations.
const std::vector<HookOperation>& hook_operations();
// The row of an operation; LookupError for an unknown name.
const HookOperation& hook_operation(std::string_view name);

// The layer's hook base: every method answers with the pass-through default of its row, so a
// hook overrides only what it cares about (C++ hooks switch on op.name; Python hooks define
// methods named like pre_getSize, which the Python face looks up by these names).
class SystemSpecificHook {
 public:
  virtual ~SystemSpecificHook() = default;
  // The values for op.pre_returns, taken from args.
  virtual std::vector<HookArg> pre(const HookOperation& op, const HookArgs& args);
  // The result (or null when the operation has none).
  virtual HookArg post(const HookOperation& op, const HookArgs& args, const HookArg& result);
  virtual void error(const HookOperation& op, const HookArgs& args, const std::exception& error);
};

// The facade's hook class: the same object answers file operations and system operations.
class SystemHook : public SystemSpecificHook {};

// The process-wide list, in registration order, each object at most once. Not locked: hooks are
// added and removed while no hooked operation runs.
const std::vector<std::shared_ptr<SystemSpecificHook>>& hooks();
void addSystemHook(std::shared_ptr<SystemSpecificHook> hook);
void removeSystemHook(const std::shared_ptr<SystemSpecificHook>& hook);

// Runs `body` under the hook protocol of operation `name`: the pre-methods chained in list order
// over `args`, then the body; on failure the error-methods (with `partial` as the result reached
// so far) and the same error again; on success the post-methods, chained over the result where
// the row says so. An error raised by a hook itself is not caught. The body may change the
// arguments (as converted values): the error- and post-methods receive them as it left them.
HookArg run_hooked(std::string_view name, HookArgs args,
                   const std::function<HookArg(HookArgs&)>& body,
                   const std::function<HookArg()>& partial = {});

}  // namespace VEMO::System::Posix
