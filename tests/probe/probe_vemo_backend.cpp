// vemo-probe backend: backend methods called by name from the shell.
//   backend call <options> <method> [<JSON arg>...]     the result as compact JSON
//   backend script <options> [--parallel N]            {"method","params","kw"} lines on stdin;
//                                                      {"result":..} or {"error":{"class",
//                                                      "message"}} per line, in input order
//   backend match <filter>                             dictionary forms on stdin: true/false
//   backend trace <options> <method> [<JSON arg>...]   each method called on the context, one
//                                                      per line, then the result
//   backend sql-filter <class> <filter>                {"where": <text>, "values": {...}}: the
//                                                      condition the SQL storage makes of it
// Options (before or after the arguments; an argument never begins with "--"):
//   --class Backend|ConfigDataBackend   --module Memory or any registered module  --config JSON
//   (constructor options)
//   --wrap N (forwarding layers on top)  --kw JSON (named arguments)
//   --api (the API layer over the backend, below the forwarding layers)
//   --tracking (a modification-tracking layer on top; its events as JSON lines on stderr)
//   --manager JSON (a backend manager built from these options; module Memory available)
//   --log-root DIR (where the per-type log files live)
//   backend factory <options> <JSON args> <method> [<JSON arg>...]   a manager for a request:
//       args {"user","password","dispatchConfigFile","backendConfigDir","extensionConfigDir",
//       "aclFile","depotId","postpath":[...]}
//   backend conf read <file>                  {"module":..,"config":..}, read anew
//   backend conf update <file> <JSON map>     the option map rewritten
// Data objects print as their dictionary forms. Errors: "!<Class>: <text>", exit status 1.
#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "../support/memory_backend.hpp"
#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/Base/extended.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Backend/Base/modification_tracking.hpp"
#include "VEMO/Backend/File/file_backend.hpp"
#include "VEMO/Backend/Manager/config.hpp"
#include "VEMO/Backend/SQL/sql_backend.hpp"
#include "VEMO/Backend/SQLite/sqlite.hpp"
#include "probe.hpp"
#include "probe_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace VEMO::Backend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::ValueError;
using vemocommon::utils::json_decode;
using vemocommon::utils::json_encode;

struct BackendProbeOptions {
  std::string cls = "Backend";
  std::string module;
  Map config;
  int wrap = 0;
  CallKwargs kw;
  int parallel = 1;
  bool api = false;
  std::optional<Map> manager;
  std::string log_root;
  bool tracking = false;
  probe::Args rest;
};

CallKwargs kwargs_of(const Value& v) {
  CallKwargs out;
  for (const auto& [k, item] : vemocommon::types::forceDict(v))
    out.emplace_back(k.str(), Node(item));
  return out;
}

BackendProbeOptions backend_probe_options(const probe::Args& args) {
  BackendProbeOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) {
      o.rest.push_back(a);
      continue;
    }
    if (a == "--api") {
      o.api = true;
      continue;
    }
    if (a == "--tracking") {
      o.tracking = true;
      continue;
    }
    if (i + 1 >= args.size()) throw ValueError("option " + a + " needs a value");
    const std::string& v = args[++i];
    if (a == "--class")
      o.cls = v;
    else if (a == "--module")
      o.module = v;
    else if (a == "--config")
      o.config = vemocommon::types::forceDict(json_decode(v));
    else if (a == "--wrap")
      o.wrap = std::stoi(v);
    else if (a == "--kw")
      o.kw = kwargs_of(json_decode(v));
    else if (a == "--manager")
      o.manager = vemocommon::types::forceDict(json_decode(v));
    else if (a == "--log-root")
      o.log_root = v;
    else if (a == "--parallel")
      o.parallel = std::max(1, std::stoi(v));
    else
      throw ValueError("unknown option " + a);
  }
  return o;
}

// A layer that records every method called through it.
class TracingLayer : public ExtendedBackend {
 public:
  using ExtendedBackend::ExtendedBackend;
  Node _executeMethod(std::string_view name, const BoundCall& call) override {
    {
      std::lock_guard guard(lock);
      calls.emplace_back(name);
    }
    return ExtendedBackend::_executeMethod(name, call);
  }
  std::mutex lock;
  std::vector<std::string> calls;
};

// Every event of the tracking layer as one JSON line on standard error.
class EventPrinter : public BackendModificationListener {
 public:
  void objectInserted(ModificationTrackingBackend&, const Node& o) override {
    print("objectInserted", o);
  }
  void objectUpdated(ModificationTrackingBackend&, const Node& o) override {
    print("objectUpdated", o);
  }
  void objectsDeleted(ModificationTrackingBackend&, const Node& o) override {
    print("objectsDeleted", o);
  }
  void backendModified(ModificationTrackingBackend&) override { print("backendModified", Node()); }

 private:
  void print(const char* event, const Node& o) {
    std::lock_guard guard(lock_);
    std::cerr << json_encode(Value(Map{{"event", Value(event)}, {"object", plain_value(o)}}))
              << std::endl;
  }
  std::mutex lock_;
};

// The backend the options name, with its forwarding layers; the top is what is called.
const BackendModules& probe_modules() {
  static const BackendModules modules{{"Memory", [](const BackendArgs& args) {
                                         return std::make_unique<support::MemoryBackend>(args);
                                       }}};
  return modules;
}

struct BackendStack {
  explicit BackendStack(const BackendProbeOptions& o) {
    BackendArgs args{o.config};
    args.log_root = o.log_root;
    if (o.manager) {
      ManagerArgs m;
      m.options = *o.manager;
      m.modules = &probe_modules();
      m.log_root = o.log_root;
      bottom = std::make_unique<BackendManager>(m);
    } else if (!o.module.empty()) {
      // Every module the registry knows (and Memory); the stores that need a depot id get the
      // probe's own unless the options name one.
      if (o.module != "File" && !args.options.contains("depotId"))
        args.options.set("depotId", Value("depot.example.org"));
      bottom = createBackendOfModule(o.module, args, &probe_modules());
    } else if (o.cls == "ConfigDataBackend") {
      bottom = std::make_unique<ConfigDataBackend>(args);
    } else if (o.cls == "Backend") {
      bottom = std::make_unique<Backend>(args);
    } else {
      throw ValueError("Unknown backend class '" + o.cls + "'");
    }
    Backend* top_ = bottom.get();
    if (o.api) {
      api = std::make_unique<ExtendedConfigDataBackend>(top_);
      top_ = api.get();
    }
    for (int i = 0; i < o.wrap; ++i) {
      layers.push_back(std::make_unique<ExtendedBackend>(top_));
      top_ = layers.back().get();
    }
    if (o.tracking) {
      auto layer = std::make_unique<ModificationTrackingBackend>(top_);
      layer->addBackendChangeListener(&printer);
      top_ = layer.get();
      layers.push_back(std::move(layer));
    }
    top = top_;
  }
  EventPrinter printer;
  std::unique_ptr<Backend> bottom;
  std::unique_ptr<ExtendedConfigDataBackend> api;
  std::vector<std::unique_ptr<ExtendedBackend>> layers;
  Backend* top = nullptr;
};

CallArgs json_args(const probe::Args& texts, std::size_t from) {
  CallArgs out;
  for (std::size_t i = from; i < texts.size(); ++i) out.emplace_back(json_decode(texts[i]));
  return out;
}

// An object's dictionary form as JSON, appended. Its names are its class's names in the class's
// order: their JSON texts, with the separator before them and with a null after them, are made
// once per class (from the first object written) and reused while an object's names agree, so
// ten thousand hosts read by id alone do not escape the same dozen names and nulls each.
void print_object(std::string& out, const vemocommon::objects::BaseObject& object) {
  struct Name {
    std::string name;
    const char* at;         // where the class's own key keeps its characters, or null
    std::string text;       // "{" or "," then the JSON text of the name and ":"
    std::string with_null;  // the same followed by null
  };
  thread_local std::unordered_map<const vemocommon::objects::ClassInfo*, std::vector<Name>> known;
  std::vector<Name>& names = known[&object.cls()];
  if (names.empty()) {
    object.each_hash_item([&](const vemocommon::MapKey& k, const Value&) {
      Name name{k.str(), nullptr, names.empty() ? "{" : ",", {}};
      vemocommon::utils::json_encode_to(name.text, Value(k.str()));
      name.text += ':';
      name.with_null = name.text + "null";
      names.push_back(std::move(name));
    });
    // Only the class's keys live as long as the class: the first object's may have been a
    // passing map's, whose place a later map's other key can take.
    std::size_t j = 0;
    for (const auto& [k, v] : object.cls().hash_template) {
      if (j < names.size() && names[j].name == k.view()) names[j].at = k.view().data();
      ++j;
    }
  }
  std::size_t i = 0;
  object.each_hash_item([&](const vemocommon::MapKey& k, const Value& v) {
    // An object without names of its own hands out the class's keys themselves, which are
    // known by their address; any other key is compared by its text.
    if (i < names.size() && (names[i].at == k.view().data() || names[i].name == k.view())) {
      if (v.is_null()) {
        out += names[i].with_null;
        ++i;
        return;
      }
      out += names[i].text;
    } else {
      out += i ? ',' : '{';
      vemocommon::utils::json_encode_to(out, Value(k.str()));
      out += ':';
    }
    vemocommon::utils::json_encode_to(out, v);
    ++i;
  });
  out += i ? "}" : "{}";
}

// A list is written item by item into one buffer that goes out whenever it holds 64 KiB, so a
// long result is never held a second time as one text. An object goes from its dictionary form
// straight into the buffer.
void print_node(const Node& n) {
  if (!n.is_list()) {
    std::cout << json_encode(plain_value(n)) << "\n";
    return;
  }
  constexpr std::size_t kFlush = std::size_t{64} << 10;
  const auto& items = std::get<Node::NodeList>(n.v);
  std::string out;
  out.reserve(kFlush + (kFlush >> 2));
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    if (items[i].is_object())
      print_object(out, *items[i].object());
    else
      vemocommon::utils::json_encode_to(out, plain_value(items[i]));
    if (out.size() >= kFlush) {
      std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
      out.clear();
    }
  }
  out += "]\n";
  std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
}

std::string script_line(Backend& backend, const std::string& line) {
  try {
    const Value request = json_decode(line);
    const Map& r = request.as_map();
    const std::string method = r.at("method").text();
    CallArgs params;
    if (const Value* p = r.find("params"); p && !p->is_null())
      for (const Value& item : vemocommon::types::forceList(*p)) params.emplace_back(item);
    CallKwargs kw;
    if (const Value* k = r.find("kw"); k && !k->is_null()) kw = kwargs_of(*k);
    return json_encode(Value(Map{{"result", plain_value(backend.call(method, params, kw))}}));
  } catch (const std::exception& e) {
    return json_encode(
        Value(Map{{"error", Value(Map{{"class", Value(vemocommon::error_class_name(e))},
                                      {"message", Value(vemocommon::error_text(e))}})}}));
  }
}

std::map<std::string, probe_backend::Op>& backend_ops() {
  static std::map<std::string, probe_backend::Op> ops;
  return ops;
}

void backend_probe_run(const probe::Args& given) {
  if (given.empty()) throw ValueError("usage: backend call|script|match|trace ...");
  const std::string op = given[0];
  // Operations of their own files read their own options.
  if (auto hook = backend_ops().find(op); hook != backend_ops().end())
    return hook->second(probe::Args(given.begin() + 1, given.end()));
  const BackendProbeOptions o = backend_probe_options(probe::Args(given.begin() + 1, given.end()));
  if (op == "call") {
    if (o.rest.empty()) throw ValueError("usage: backend call <options> <method> [<JSON arg>...]");
    BackendStack stack(o);
    // The result is left for process exit, which drops it whole: freeing a few hundred thousand
    // objects one by one costs as much as writing them. Held from a static, so a leak checker
    // sees it reachable.
    static const Node* const result =
        new Node(stack.top->call(o.rest[0], json_args(o.rest, 1), o.kw));
    print_node(*result);
  } else if (op == "trace") {
    if (o.rest.empty()) throw ValueError("usage: backend trace <options> <method> [<JSON arg>...]");
    BackendStack stack(o);
    TracingLayer tracing(stack.top);
    stack.bottom->_setContext(&tracing);
    const Node result = tracing.call(o.rest[0], json_args(o.rest, 1), o.kw);
    for (const auto& name : tracing.calls) std::cout << name << "\n";
    print_node(result);
  } else if (op == "script") {
    BackendStack stack(o);
    std::vector<std::string> lines;
    for (std::string line; std::getline(std::cin, line);)
      if (!line.empty()) lines.push_back(line);
    std::vector<std::string> out(lines.size());
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < lines.size();)
        out[i] = script_line(*stack.top, lines[i]);
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < o.parallel; ++t) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();
    for (const auto& line : out) std::cout << line << "\n";
  } else if (op == "factory") {
    if (o.rest.size() < 2) throw ValueError("usage: backend factory <JSON args> <method> ...");
    const Map a = vemocommon::types::forceDict(json_decode(o.rest[0]));
    const auto text = [&](const char* key) {
      const Value* v = a.find(key);
      return v && !v->is_null() ? vemocommon::types::forceUnicode(*v) : std::string();
    };
    std::vector<std::string> postpath;
    if (const Value* p = a.find("postpath")) postpath = vemocommon::types::forceUnicodeList(*p);
    ManagerArgs further;
    further.modules = &probe_modules();
    further.log_root = o.log_root;
    if (o.manager) further.options = *o.manager;
    auto manager = backendManagerFactory(
        text("user"), text("password"), text("dispatchConfigFile"), text("backendConfigDir"),
        text("extensionConfigDir"), text("aclFile"), text("depotId"), postpath, nullptr, further);
    print_node(manager->call(o.rest[1], json_args(o.rest, 2), o.kw));
  } else if (op == "conf") {
    if (o.rest.size() >= 2 && o.rest[0] == "read") {
      const BackendConfigFile conf = loadBackendConfig(o.rest[1]);
      std::cout << json_encode(
                       Value(Map{{"module", Value(conf.module)}, {"config", Value(conf.config)}}))
                << "\n";
    } else if (o.rest.size() == 3 && o.rest[0] == "update") {
      updateConfigFile(o.rest[1], vemocommon::types::forceDict(json_decode(o.rest[2])),
                       [](const std::string& note) { std::cerr << note << "\n"; });
    } else {
      throw ValueError("usage: backend conf read <file> | update <file> <JSON map>");
    }
  } else if (op == "sql-filter") {
    if (o.rest.size() != 2) throw ValueError("usage: backend sql-filter <class> <filter>");
    // Names are checked as the storage checks them; the SQLite dialect marks literal asterisks.
    BackendArgs args;
    args.options = Map{{"depotId", Value("depot.example.org")},
                       {"auditHardwareConfigFile", Value("/dev/null")}};
    SQLiteBackend backend(args);
    const auto& cls = vemocommon::objects::get_object_type(o.rest[0]);
    const auto adjusted =
        backend._adjustAttributes(cls, {}, vemocommon::types::forceDict(json_decode(o.rest[1])));
    const BoundSQL where = backend._filterToSql(adjusted.second);
    std::cout << json_encode(
                     Value(Map{{"where", Value(where.text)}, {"values", Value(where.params)}}))
              << "\n";
  } else if (op == "match") {
    if (o.rest.size() != 1) throw ValueError("usage: backend match <filter>");
    const Map filter = vemocommon::types::forceDict(json_decode(o.rest[0]));
    probe::for_each_line([&](const std::string& line) {
      const bool matched =
          Backend::_objectHashMatches(vemocommon::types::forceDict(json_decode(line)), filter);
      std::cout << (matched ? "true" : "false") << "\n";
    });
  } else {
    throw ValueError("backend: unknown operation '" + op + "'");
  }
}

}  // namespace

namespace probe_backend {

OpRegistrar::OpRegistrar(std::string op, Op fn) {
  backend_ops().emplace(std::move(op), std::move(fn));
}

std::shared_ptr<Backend> open_stack(const probe::Args& args, probe::Args* rest) {
  const BackendProbeOptions o = backend_probe_options(args);
  if (rest) *rest = o.rest;
  auto stack = std::make_shared<BackendStack>(o);
  return std::shared_ptr<Backend>(stack, stack->top);
}

}  // namespace probe_backend

namespace {

probe::Registrar backend_probe_reg{
    "backend", "backend call|script|match|trace <options> ...: backend methods by name",
    [](const probe::Args& args) { return probe::guarded(args, backend_probe_run); }};

}  // namespace
