// The description of one backend method as the management service's interface lists it: the
// backends produce it, the service client reads it to place named parameters and to offer the
// remote methods as its own. One reader, so that both sides agree on the form. Local, forwarded
// and remote methods share the record and the one binder of call arguments below.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemocommon/objects/serialization.hpp"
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
  // The defaults of the last arguments (the last default belongs to the last argument); the
  // record writes "defaults" null when there are none.
  std::vector<Value> defaults;
  bool deprecated = false;
  // The name of the method to use instead, when one is given.
  std::optional<std::string> alternative_method;
  // De-indented documentation; none when the method has none.
  std::optional<std::string> doc;
  // Parameter name to the text of its declared type, for the named parameters that declare one.
  std::vector<std::pair<std::string, std::string>> annotations;
  // Left out of the published interface and of the forwarders built from it.
  bool no_export = false;

  // A declared parameter: its name, its default when it has one, its declared type.
  struct Param {
    std::string name;
    std::optional<Value> default_value = std::nullopt;
    std::string annotation = {};
  };
  // The record of a method taking `params` (defaults only on a trailing run), then the
  // collectors. ValueError for a parameter without default after one with a default.
  static MethodDescription declare(std::string name, const std::vector<Param>& params,
                                   std::optional<std::string> varargs = {},
                                   std::optional<std::string> keywords = {},
                                   std::optional<std::string> doc = {});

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

  // The published record: name, params, args, varargs, keywords, defaults, deprecated,
  // alternative_method, doc, annotations, in this order.
  Value to_value() const;
};

// The documentation text as published: the white space common to the start of all non-blank
// lines removed, then leading white space stripped; none when nothing is left.
std::optional<std::string> clean_doc(std::string_view doc);

using CallArgs = Node::NodeList;
using CallKwargs = Node::NodeMap;

// A method's call arguments and defaults prepared once, so that binding a call needs no
// allocation: the argument names and the defaults as nodes.
class MethodSignature {
 public:
  // `counts_self`: the binder's messages count the instance among the positional arguments, as
  // Python's do for a method; a remote method's count only what its caller passes.
  explicit MethodSignature(MethodDescription description, bool counts_self = true);
  MethodSignature(const MethodSignature& other) : MethodSignature(other.d_, other.counts_self_) {}
  MethodSignature& operator=(const MethodSignature&) = delete;

  const MethodDescription& description() const { return d_; }
  const std::string& name() const { return d_.name; }
  const std::vector<std::string>& names() const { return names_; }
  // Index among names(), or npos.
  std::size_t index_of(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return i;
    return npos;
  }
  const Node* default_of(std::size_t index) const {
    return defaults_[index] ? &*defaults_[index] : nullptr;
  }
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr std::size_t kMaxArgs = 32;
  bool counts_self() const { return counts_self_; }

 private:
  MethodDescription d_;
  bool counts_self_;
  std::vector<std::string> names_;
  std::vector<std::optional<Node>> defaults_;
};

// One call bound by Python's rules: positionals fill the named arguments in order and the
// surplus goes to the positional collector; named ones fill their places or go to the keyword
// collector. TypeError, in Python's words, for too many positionals, a value given twice, an
// unexpected name or a missing argument. It points into the call's arguments and the
// signature's defaults, which must outlive it.
class BoundCall {
 public:
  BoundCall(const MethodSignature& signature, const CallArgs& args, const CallKwargs& kwargs);

  const MethodSignature& signature() const { return *sig_; }
  const std::string& name() const { return sig_->name(); }
  const CallArgs& args() const { return *args_; }
  const CallKwargs& kwargs() const { return *kwargs_; }
  std::size_t size() const { return sig_->names().size(); }
  // The argument at a position of names().
  const Node& operator[](std::size_t i) const { return *slots_[i]; }
  // By name; KeyError for a name that is no argument.
  const Node& get(std::string_view name) const;
  // The surplus positionals, in order.
  std::size_t varargs_count() const { return args_->size() > size() ? args_->size() - size() : 0; }
  const Node& vararg(std::size_t i) const { return (*args_)[size() + i]; }
  // The named arguments that went to the keyword collector, in the call's order.
  template <typename F>
  void for_each_extra_kwarg(F&& f) const {
    for (const auto& entry : *kwargs_)
      if (sig_->index_of(entry.first) == MethodSignature::npos) f(entry.first, entry.second);
  }
  Node::NodeList varargs_list() const;
  Node::NodeMap extra_kwargs() const;
  // Every argument by name, then the keyword collector's entries.
  Node::NodeMap by_name() const;

 private:
  const MethodSignature* sig_;
  const CallArgs* args_;
  const CallKwargs* kwargs_;
  std::array<const Node*, MethodSignature::kMaxArgs> slots_{};
};

}  // namespace vemocommon::objects
