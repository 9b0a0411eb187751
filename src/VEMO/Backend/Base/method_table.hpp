// The methods of a backend as a table: every backend method is called by name with positional
// and named arguments (data objects or values, the form of the service client's remote calls),
// bound by the one binder, and run by an invoker. Each backend class has one table, frozen when
// first used and built from its base's; an instance adds forwarders and remote methods to an
// overlay of its own, frozen when its construction ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vemocommon/objects/method_description.hpp"
#include "vemocommon/objects/serialization.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Backend {

class Backend;

using vemocommon::objects::BoundCall;
using vemocommon::objects::CallArgs;
using vemocommon::objects::CallKwargs;
using vemocommon::objects::MethodDescription;
using vemocommon::objects::MethodSignature;
using vemocommon::objects::Node;
using vemocommon::objects::ObjectPtr;
using Param = MethodDescription::Param;

// Runs one bound call on a backend.
using Invoker = std::function<Node(Backend& self, const BoundCall& call)>;

struct Method {
  Method(MethodDescription description, Invoker run)
      : signature(std::move(description)), invoke(std::move(run)) {}
  MethodSignature signature;
  Invoker invoke;
  const MethodDescription& description() const { return signature.description(); }
  const std::string& name() const { return signature.name(); }
};
using MethodPtr = std::shared_ptr<const Method>;

// The markers: `no_export` leaves a method out of the interface and the forwarders; `deprecated`
// marks it, with the method to use instead when given.
MethodDescription no_export(MethodDescription method);
MethodDescription deprecated(MethodDescription method,
                             std::optional<std::string> alternative_method = {});

// The plain value of a node: data objects become their dictionary forms.
vemocommon::Value plain_value(const Node& node);
// A list node, or a single node as a list of one (null: empty).
Node::NodeList node_list(const Node& node);
// A node that holds a data object of the class (or derived), from an object (the same object),
// its dictionary form or its JSON text; ValueError "<value> is not a <class>" otherwise.
ObjectPtr force_object(const Node& node, const std::string& class_name);
std::vector<ObjectPtr> force_object_list(const Node& node, const std::string& class_name);
Node object_list_node(const std::vector<ObjectPtr>& objects);

namespace adapter {

// A C++ parameter from one bound argument.
template <typename T>
struct From;
template <>
struct From<Node> {
  static const Node& get(const Node& n) { return n; }
};
template <>
struct From<vemocommon::Value> {
  static vemocommon::Value get(const Node& n) { return plain_value(n); }
};
template <>
struct From<std::string> {
  static std::string get(const Node& n);
};
template <>
struct From<bool> {
  static bool get(const Node& n);
};
template <>
struct From<int64_t> {
  static int64_t get(const Node& n);
};
template <>
struct From<vemocommon::Map> {
  static vemocommon::Map get(const Node& n);
};
template <>
struct From<vemocommon::List> {
  static vemocommon::List get(const Node& n);
};
template <>
struct From<std::vector<std::string>> {
  static std::vector<std::string> get(const Node& n);
};
template <>
struct From<std::optional<std::string>> {
  static std::optional<std::string> get(const Node& n);
};
template <>
struct From<Node::NodeList> {
  static Node::NodeList get(const Node& n) { return node_list(n); }
};

// A result as a node.
inline Node to_node(Node n) { return n; }
inline Node to_node(vemocommon::Value v) { return Node(std::move(v)); }
inline Node to_node(vemocommon::Map m) { return Node(vemocommon::Value(std::move(m))); }
inline Node to_node(vemocommon::List l) { return Node(vemocommon::Value(std::move(l))); }
inline Node to_node(std::string s) { return Node(vemocommon::Value(std::move(s))); }
inline Node to_node(bool b) { return Node(vemocommon::Value(b)); }
inline Node to_node(int64_t i) { return Node(vemocommon::Value(i)); }
inline Node to_node(std::optional<std::string> s) {
  return s ? Node(vemocommon::Value(*s)) : Node();
}
inline Node to_node(const std::vector<ObjectPtr>& objects) { return object_list_node(objects); }

template <typename T>
using Bare = std::remove_cvref_t<T>;

// The collectors: the surplus positionals as a list node, the keyword collector as its entries
// or as a plain map.
struct Collected {
  static Node varargs(const BoundCall& c) { return Node::list(c.varargs_list()); }
  static vemocommon::Map kwargs_map(const BoundCall& c) {
    vemocommon::Map m;
    c.for_each_extra_kwarg([&](const std::string& k, const Node& v) { m.set(k, plain_value(v)); });
    return m;
  }
};

// Storage for the collectors that a parameter takes as a node.
struct Temps {
  Node varargs;
  Node kwargs;
};

template <typename T>
decltype(auto) argument(const BoundCall& c, std::size_t i, std::size_t ordinary, bool varargs,
                        Temps& t) {
  if constexpr (std::is_same_v<Bare<T>, BoundCall>) {
    return (c);
  } else if constexpr (std::is_same_v<Bare<T>, Node>) {
    if (i < ordinary) return static_cast<const Node&>(c[i]);
    if (varargs && i == ordinary) {
      t.varargs = Collected::varargs(c);
      return static_cast<const Node&>(t.varargs);
    }
    t.kwargs = Node::map(c.extra_kwargs());
    return static_cast<const Node&>(t.kwargs);
  } else if constexpr (std::is_same_v<Bare<T>, Node::NodeMap>) {
    return c.extra_kwargs();
  } else {
    if (i < ordinary) return Bare<T>(From<Bare<T>>::get(c[i]));
    if (varargs && i == ordinary) return Bare<T>(From<Bare<T>>::get(Collected::varargs(c)));
    if constexpr (std::is_same_v<Bare<T>, vemocommon::Map>)
      return Collected::kwargs_map(c);
    else
      return Bare<T>(From<Bare<T>>::get(Node(vemocommon::Value(Collected::kwargs_map(c)))));
  }
}

template <typename C, typename R, typename... A, std::size_t... I>
Node call_member(R (C::*member)(A...), C& self, const BoundCall& c, std::index_sequence<I...>) {
  const std::size_t ordinary = c.size();
  const bool varargs = c.signature().description().varargs.has_value();
  [[maybe_unused]] Temps t;
  if constexpr (std::is_void_v<R>) {
    (self.*member)(argument<A>(c, I, ordinary, varargs, t)...);
    return Node();
  } else {
    return to_node((self.*member)(argument<A>(c, I, ordinary, varargs, t)...));
  }
}

template <typename M>
struct MemberTraits;
template <typename C, typename R, typename... A>
struct MemberTraits<R (C::*)(A...)> {
  using Class = C;
  static constexpr std::size_t arity = sizeof...(A);
  static constexpr bool takes_call = (std::is_same_v<Bare<A>, BoundCall> || ...);
};

}  // namespace adapter

class MethodTable {
 public:
  MethodTable() = default;
  // A class table starts as a copy of its base's.
  MethodTable(const MethodTable& base) = default;

  // Installs (or replaces) the method under its name.
  void set(MethodPtr method);
  void set(MethodDescription description, Invoker invoke) {
    set(std::make_shared<const Method>(std::move(description), std::move(invoke)));
  }
  const Method* find(std::string_view name) const;
  void erase(const std::string& name) { methods_.erase(name); }
  std::size_t size() const { return methods_.size(); }
  bool empty() const { return methods_.empty(); }
  // The methods in ascending code-point order of name.
  std::vector<const Method*> sorted() const;
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [name, method] : methods_) f(*method);
  }

  // A typed member of a backend class as a method: its C++ parameters take the ordinary
  // parameters in order, then the positional collector, then the keyword collector (a Map or
  // the node entries); a single `const BoundCall&` parameter takes the call as it is.
  template <auto Member>
  MethodTable& add(std::string name, std::vector<Param> params = {},
                   std::optional<std::string> varargs = {},
                   std::optional<std::string> keywords = {}, std::optional<std::string> doc = {}) {
    using Traits = adapter::MemberTraits<decltype(Member)>;
    using C = typename Traits::Class;
    auto d = MethodDescription::declare(std::move(name), params, std::move(varargs),
                                        std::move(keywords), std::move(doc));
    if (!Traits::takes_call) check_arity(d, Traits::arity);
    set(std::move(d), [](Backend& self, const BoundCall& call) {
      return adapter::call_member(Member, static_cast<C&>(self), call,
                                  std::make_index_sequence<Traits::arity>{});
    });
    return *this;
  }
  // Changes the record of an installed method (markers, documentation).
  void describe(std::string_view name, MethodDescription (*mark)(MethodDescription));

 private:
  static void check_arity(const MethodDescription& d, std::size_t arity);
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_map<std::string, MethodPtr, Hash, std::equal_to<>> methods_;
};

}  // namespace VEMO::Backend
