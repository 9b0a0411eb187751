// The backend base: the published method description, the binder's rules, options, the text
// form, the scopes and the result holder, and the filter matching of in-memory stores.
#include <gtest/gtest.h>

#include <thread>

#include "VEMO/Backend/Base/backend.hpp"
#include "VEMO/Backend/Base/config_data.hpp"
#include "support/capture.hpp"
#include "support/error_of.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace VEMO::Backend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::json_decode;
using vemocommon::utils::json_encode;

// A backend with methods of every parameter shape.
class ShapesBackend : public Backend {
 public:
  using Backend::Backend;
  std::string className() const override { return "ShapesBackend"; }
  const MethodTable& classMethods() const override { return table(); }
  static const MethodTable& table() {
    static const MethodTable t = [] {
      MethodTable m(Backend::methodTable());
      m.add<&ShapesBackend::log_read>(
           "log_read",
           {{"logType", {}, "str"}, {"objectId", Value()}, {"maxSize", Value(0), "int"}}, {}, {},
           "\n    Reads a log.\n\n      Indented line.\n  ")
          .add<&ShapesBackend::both>("both", {{"a"}}, "args", "kwargs")
          .add<&ShapesBackend::old>("old_method")
          .add<&ShapesBackend::old>("hidden");
      m.describe("old_method", [](MethodDescription d) { return deprecated(std::move(d)); });
      m.describe("hidden", [](MethodDescription d) { return no_export(std::move(d)); });
      return m;
    }();
    return t;
  }
  Value log_read(const std::string& type, const Value& id, int64_t maxSize) {
    return Value(List{Value(type), id, Value(maxSize)});
  }
  Value both(const Node& a, const Node& rest, const Map& kwargs) {
    return Value(List{plain_value(a), plain_value(rest), Value(kwargs)});
  }
  Value old() { return Value("old"); }
};

Map record_of(const List& interface, const std::string& name) {
  for (const Value& r : interface)
    if (r.as_map().at("name").text() == name) return r.as_map();
  throw std::runtime_error("no record " + name);
}

TEST(BackendInterface, BaseMethodsInOrderWithTheRecordKeys) {
  Backend b;
  const List interface = b.backend_getInterface();
  std::vector<std::string> names;
  for (const Value& r : interface) names.push_back(r.as_map().at("name").text());
  EXPECT_EQ(names,
            (std::vector<std::string>{"backend_exit", "backend_getInterface", "backend_getOptions",
                                      "backend_info", "backend_setOptions"}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : interface[0].as_map()) keys.push_back(k.str());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "params", "args", "varargs", "keywords", "defaults",
                                      "deprecated", "alternative_method", "doc", "annotations"}));
  const std::string text = json_encode(Value(record_of(interface, "backend_setOptions")));
  EXPECT_TRUE(text.starts_with(
      R"({"name":"backend_setOptions","params":["options"],"args":["self","options"],)"
      R"("varargs":null,"keywords":null,"defaults":null,"deprecated":false,)"
      R"("alternative_method":null,"doc":"Sets the options)"))
      << text;
}

TEST(BackendInterface, ShapesMarkersAndDocumentation) {
  ShapesBackend b;
  const List interface = b.backend_getInterface();
  const Map log = record_of(interface, "log_read");
  EXPECT_EQ(json_encode(log.at("params")), R"(["logType","*objectId","*maxSize"])");
  EXPECT_EQ(json_encode(log.at("args")), R"(["self","logType","objectId","maxSize"])");
  EXPECT_EQ(json_encode(log.at("defaults")), "[null,0]");
  EXPECT_EQ(log.at("doc").text(), "Reads a log.\n\n  Indented line.\n");
  EXPECT_EQ(json_encode(log.at("annotations")), R"({"logType":"str","maxSize":"int"})");
  const Map both = record_of(interface, "both");
  EXPECT_EQ(json_encode(both.at("params")), R"(["a","*args","**kwargs"])");
  EXPECT_EQ(both.at("varargs").text(), "args");
  EXPECT_EQ(both.at("keywords").text(), "kwargs");
  EXPECT_TRUE(both.at("defaults").is_null());
  const Map old = record_of(interface, "old_method");
  EXPECT_TRUE(old.at("deprecated").as_bool());
  EXPECT_TRUE(old.at("alternative_method").is_null());
  for (const Value& r : interface) EXPECT_NE(r.as_map().at("name").text(), "hidden");
  // Sorted by code point: upper case and "_" before lower case.
  for (std::size_t i = 1; i < interface.size(); ++i)
    EXPECT_LT(interface[i - 1].as_map().at("name").text(), interface[i].as_map().at("name").text());
}

TEST(BackendBinder, PythonRulesForArguments) {
  ShapesBackend b;
  EXPECT_EQ(b.call("log_read", {Node(Value("instlog"))}).value().display(), "['instlog', None, 0]");
  EXPECT_EQ(b.call("log_read", {Node(Value("a"))}, {{"maxSize", Node(Value(5))}}).value().display(),
            "['a', None, 5]");
  EXPECT_EQ(
      b.call("both", {Node(Value(1)), Node(Value(2)), Node(Value(3))}, {{"x", Node(Value(4))}})
          .value()
          .display(),
      "[1, [2, 3], {'x': 4}]");
  struct Case {
    std::string method;
    CallArgs args;
    CallKwargs kwargs;
    std::string error;
  } cases[] = {
      {"log_read", {}, {}, "log_read() missing 1 required positional argument: 'logType'"},
      {"log_read",
       {Node(Value("a"))},
       {{"logType", Node(Value("b"))}},
       "log_read() got multiple values for argument 'logType'"},
      {"log_read",
       {Node(Value("a"))},
       {{"nosuch", Node(Value(1))}},
       "log_read() got an unexpected keyword argument 'nosuch'"},
      {"backend_info",
       {Node(Value(1))},
       {},
       "backend_info() takes 1 positional argument but 2 were given"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(support::error_of<vemocommon::TypeError>([&] { b.call(c.method, c.args, c.kwargs); }),
              c.error);
  EXPECT_EQ(support::error_of<vemocommon::AttributeError>([&] { b.call("nosuch"); }),
            "'ShapesBackend' object has no attribute 'nosuch'");
}

TEST(BackendOptionsTest, SetGetAndTheConstructorKeys) {
  ConfigDataBackend b(BackendArgs{Map{{"NAME", Value("n")}, {"depot_id", Value("d.example.org")}}});
  EXPECT_EQ(b.str(), "<ConfigDataBackend(name='n')>");
  EXPECT_EQ(Backend().str(), "<Backend()>");
  EXPECT_EQ(b.depotId(), "d.example.org");
  b.backend_setOptions(
      Value(Map{{"additionalReferentialIntegrityChecks", Value("no")}, {"unknown", Value(true)}}));
  EXPECT_EQ(json_encode(Value(b.backend_getOptions())),
            R"({"additionalReferentialIntegrityChecks":true})");
  b.backend_setOptions(Value());
  b.call("backend_setOptions",
         {Node(Value(Map{{"additionalReferentialIntegrityChecks", Value(false)}}))});
  EXPECT_FALSE(b.options().get("additionalReferentialIntegrityChecks").as_bool());
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { b.backend_setOptions(Value(5)); }),
            "Not a dict '5'");
  EXPECT_EQ(json_encode(Value(b.backend_info())), R"({"vemoVersion":"4.3.10.8"})");
}

TEST(BackendOptionsTest, AStoreFunctionChoosesTheMapOnEveryAccess) {
  Map first, second;
  Map* current = &first;
  BackendArgs args{Map{{"depotId", Value("d.example.org")}}};
  args.option_store_function = [&]() -> Map& { return *current; };
  ConfigDataBackend b(args);
  b.backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", Value(false)}}));
  EXPECT_EQ(first.size(), 1u);
  current = &second;
  EXPECT_TRUE(b.options().get("additionalReferentialIntegrityChecks").as_bool());
}

TEST(BackendScopes, TemporaryOptionsComeBackAfterAnError) {
  ConfigDataBackend b(BackendArgs{Map{{"depotId", Value("d.example.org")}}});
  try {
    temporaryBackendOptions scope(b, Map{{"additionalReferentialIntegrityChecks", Value(false)}});
    EXPECT_FALSE(b.options().get("additionalReferentialIntegrityChecks").as_bool());
    throw vemocommon::RuntimeError("inside");
  } catch (const vemocommon::RuntimeError&) {
  }
  EXPECT_TRUE(b.options().get("additionalReferentialIntegrityChecks").as_bool());
}

TEST(DeferredCallTest, WaitRethrowsAndTheCallbackGetsTheHolder) {
  DeferredCall failing;
  DeferredCall* seen = nullptr;
  failing.setCallback(
      [&](DeferredCall& d, const CallArgs& a, const CallKwargs&) {
        seen = &d;
        EXPECT_EQ(a.size(), 1u);
      },
      {Node(Value(1))});
  std::thread producer([&] {
    failing.error = std::make_exception_ptr(vemocommon::BackendError("gone"));
    failing._gotResult();
  });
  EXPECT_THROW(failing.waitForResult(), vemocommon::BackendError);
  producer.join();
  EXPECT_EQ(seen, &failing);
  DeferredCall ok;
  ok.result = Node(Value(7));
  ok._gotResult();
  EXPECT_EQ(ok.waitForResult().value(), Value(7));
}

TEST(ObjectHashMatches, FilterTable) {
  struct Case {
    const char* hash;
    const char* filter;
    bool matches;
  } cases[] = {
      {R"({"productVersion":"1.10"})", R"({"productVersion":">=1.2"})", true},
      {R"({"productVersion":"1.1"})", R"({"productVersion":">=1.2"})", false},
      {R"({"type":"VemoConfigserver"})", R"({"type":"Host"})", true},
      {R"({"type":"VemoConfigserver"})", R"({"type":"VemoDepotserver"})", true},
      {R"({"type":"VemoClient"})", R"({"type":["VemoDepotserver"]})", false},
      {R"({"boundToHost":null})", R"({"boundToHost":[null,""]})", true},
      {R"({"boundToHost":""})", R"({"boundToHost":[null,""]})", true},
      {R"({"boundToHost":"h"})", R"({"boundToHost":[null,""]})", false},
      {R"({"isMasterDepot":true})", R"({"isMasterDepot":false})", true},
      {R"({"isMasterDepot":true})", R"({"isMasterDepot":[false]})", false},
      {R"({"isMasterDepot":false})", R"({"isMasterDepot":[false]})", true},
      {R"({"priority":-100})", R"({"priority":"<=0"})", true},
      {R"({"priority":5})", R"({"priority":"<=0"})", false},
      {R"({"priority":2})", R"({"priority":2.0})", true},
      {R"({"priority":5})", R"({"priority":"=>1"})", false},
      {R"({"id":"a.b"})", R"({"id":"a.*"})", true},
      {R"({"id":"aXb"})", R"({"id":"a.b*"})", false},
      {R"({"id":"x\nmid\ny"})", R"({"id":"x*y"})", true},
      {R"({"id":"xy\n"})", R"({"id":"x*y"})", false},
      {R"({"id":"abc"})", R"({"id":"nosuch","other":"x"})", false},
      {R"({"id":"abc"})", R"({"nosuchattribute":"x"})", true},
      {R"({"productIds":["a","b"]})", R"({"productIds":["b"]})", true},
      {R"({"productIds":["a","b"]})", R"({"productIds":["c"]})", false},
      {R"({"productIds":["a","b"]})", R"({"productIds":["a","b"]})", true},
      {R"({"version":"1.0"})", R"({"version":"1.0.0"})", false},
      {R"({"flag":true})", R"({"flag":"True"})", true},
      {R"({"size":2.5})", R"({"size":"2.5"})", true},
      {R"({"id":"abc"})", R"({"id":["zz","a*"]})", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        Backend::_objectHashMatches(json_decode(c.hash).as_map(), json_decode(c.filter).as_map()),
        c.matches)
        << c.hash << " " << c.filter;
}

TEST(ObjectHashMatches, UnknownClassInATypeFilter) {
  const Map hash = json_decode(R"({"type":"VemoClient"})").as_map();
  EXPECT_EQ(support::error_of<vemocommon::BackendError>([&] {
              Backend::_objectHashMatches(hash,
                                          json_decode(R"({"type":["Host","Nope"]})").as_map());
            }),
            "Backend error: Testing match of filter ['Host', 'Nope'] of attribute 'type' with "
            "value VemoClient failed: 'Nope'");
  // The value equals an element: no look-up happens.
  EXPECT_TRUE(
      Backend::_objectHashMatches(hash, json_decode(R"({"type":["VemoClient","Nope"]})").as_map()));
}

TEST(StorageContract, ReadsNameOnlyRealAttributes) {
  ConfigDataBackend b(BackendArgs{Map{{"depotId", Value("d.example.org")}}});
  EXPECT_EQ(support::error_of<vemocommon::BackendBadValueError>([&] {
              b.call("host_getObjects", {Node(Value(List{}))}, {{"nosuch", Node(Value(1))}});
            }),
            "Backend bad value error: Class Host has no attribute 'nosuch'");
  EXPECT_EQ(support::error_of<vemocommon::BackendBadValueError>([&] {
              b.call("host_getObjects", {Node(Value(List{Value("wrong")}))},
                     {{"nosuch", Node(Value(1))}});
            }),
            "Backend bad value error: Class Host has no attribute 'wrong'");
  // Attributes of subclasses and "type" count; hardware reads check nothing.
  EXPECT_NO_THROW(b.call("host_getObjects", {Node(Value(List{Value("vemoHostKey")}))},
                         {{"type", Node(Value("VemoClient"))}}));
  EXPECT_NO_THROW(b.call("auditHardware_getObjects", {}, {{"anything", Node(Value(1))}}));
}

}  // namespace

namespace {

TEST(BackendOptionsTest, AMistypedValueIsLoggedAndIgnored) {
  support::IsolatedLogger log("vemo.general", vemocommon::logging::DEBUG);
  ConfigDataBackend b(BackendArgs{Map{{"depotId", Value("d.example.org")}}});
  b.backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", Value("no")}}));
  EXPECT_TRUE(b.options().get("additionalReferentialIntegrityChecks").as_bool());
  bool found = false;
  for (const auto& line : log.capture->lines)
    found |= line.find(
                 "Wrong type <class 'str'> for option additionalReferentialIntegrityChecks, "
                 "expecting type <class 'bool'>") != std::string::npos;
  EXPECT_TRUE(found);
}

}  // namespace
