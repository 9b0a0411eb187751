// Typed results of the force family, the data object hooks, and addresses against Python's
// ipaddress over a generated corpus.
#include <gtest/gtest.h>

#include "force_probe_util.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/ip_address.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::types;

// A stand-in for a data object. The coercion only passes objects through the hooks, so the test
// hands it this type behind the object model's (here incomplete) pointer type.
struct FakeObject {
  std::string cls;
  Map attrs;
};
ObjectPtr wrap(std::shared_ptr<FakeObject> o) {
  auto* p = reinterpret_cast<objects::BaseObject*>(o.get());
  return ObjectPtr(std::move(o), p);
}
const FakeObject& unwrap(const objects::BaseObject& o) {
  return reinterpret_cast<const FakeObject&>(o);
}

// Host <- VemoClient; Product is unrelated.
ObjectHooks fake_hooks() {
  ObjectHooks h;
  h.get_object_type = [](const std::string& name) -> std::string {
    if (name == "Host" || name == "VemoClient" || name == "Product") return name;
    throw KeyError(text_repr(name));
  };
  h.is_same_or_subclass = [](const std::string& cls, const std::string& base) {
    return cls == base || (cls == "VemoClient" && base == "Host");
  };
  h.class_name_of = [](const objects::BaseObject& o) { return unwrap(o).cls; };
  h.text_form = [](const objects::BaseObject& o) { return "<" + unwrap(o).cls + ">"; };
  h.from_hash = [](const std::string& cls, const Map& hash) -> ObjectPtr {
    if (!hash.contains("id")) throw ValueError("id missing");
    if (hash.contains("boom")) throw RuntimeError("construction failed");
    return wrap(std::make_shared<FakeObject>(FakeObject{cls, hash}));
  };
  h.from_json = [](const std::string& json) -> ObjectResult {
    if (json == "{bad") throw ValueError("Expecting property name");
    return Value::map({{"raw", json}});
  };
  return h;
}

class ForceObjectClass : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = *object_hooks();
    set_object_hooks(fake_hooks());
  }
  void TearDown() override { set_object_hooks(previous_); }
  ObjectHooks previous_;
};

std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST_F(ForceObjectClass, MapBuildsThroughTheClassItsTypeNames) {
  auto r = forceObjectClass(Value::map({{"type", "VemoClient"}, {"id", "c.d.ef"}}), "Host");
  auto obj = std::get<ObjectPtr>(r);
  EXPECT_EQ(unwrap(*obj).cls, "VemoClient");
  auto r2 = forceObjectClass(Value::map({{"id", "c.d.ef"}}), "Host");
  EXPECT_EQ(unwrap(*std::get<ObjectPtr>(r2)).cls, "Host");
  // An object of the wanted class or below passes unchanged; another is refused.
  EXPECT_EQ(std::get<ObjectPtr>(forceObjectClass(obj, "Host")), obj);
  EXPECT_EQ(refusal([&] { forceObjectClass(obj, "Product"); }), "<VemoClient> is not a Product");
}

TEST_F(ForceObjectClass, RefusalsBeginWithTheDisplayForm) {
  EXPECT_EQ(refusal([] {
              forceObjectClass(Value::map({{"type", "Nope"}}), "Host");
            }),
            "{'type': 'Nope'} is not a Host: Invalid object type: Nope");
  EXPECT_EQ(refusal([] {
              forceObjectClass(Value::map({{"type", "Product"}, {"id", 1}}), "Host");
            }),
            "{'type': 'Product', 'id': 1} is not a Host: type 'Product' is not a subclass of Host");
  EXPECT_EQ(refusal([] {
              forceObjectClass(Value::map({{"x", 1}}), "Host");
            }),
            "{'x': 1} is not a Host: id missing");
  EXPECT_EQ(refusal([] { forceObjectClass(Value("{bad"), "Host"); }),
            "'{bad' is not a Host: Expecting property name");
  EXPECT_EQ(refusal([] { forceObjectClass(Value(5), "Host"); }), "5 is not a Host");
  // Whatever kind of error the construction raises, it is reported behind the value.
  EXPECT_EQ(refusal([] {
              forceObjectClass(Value::map({{"id", 1}, {"boom", true}}), "Host");
            }),
            "{'id': 1, 'boom': True} is not a Host: construction failed");
  EXPECT_EQ(refusal([] { forceObjectClass(Value("plain"), "Host"); }), "'plain' is not a Host");
  // JSON text comes back from the hook whatever it holds.
  auto r = forceObjectClass(Value(R"({"a":1})"), "Host");
  EXPECT_EQ(std::get<Value>(r), Value::map({{"raw", R"({"a":1})"}}));
  // The list form stops at the first bad element.
  EXPECT_EQ(refusal([] {
              forceObjectClassList(Value::list({Value::map({{"id", 1}}), Value(3)}), "Host");
            }),
            "3 is not a Host");
}

// CTest runs every test in a process of its own, so here nothing has touched the object model
// yet: what answers was registered as the program started.
TEST(ForceObjectHooks, TheObjectModelRegistersItsHooksAtStartUp) {
  const auto registered = object_hooks();
  EXPECT_TRUE(registered->from_json && registered->get_object_type &&
              registered->is_same_or_subclass && registered->class_name_of &&
              registered->from_hash && registered->text_form);
  EXPECT_EQ(refusal([] {
              forceObjectClass(Value::map({{"type", "Nope"}}), "Host");
            }),
            "{'type': 'Nope'} is not a Host: Invalid object type: Nope");
  // Installed hooks are used as they are, an empty or partial set included: what is missing is
  // a clear error, never a silent return to the object model.
  set_object_hooks({});
  try {
    forceObjectClass(Value::map({{"type", "Host"}}), "Host");
    ADD_FAILURE() << "an empty set of hooks answered";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "object hook 'get_object_type' is not installed");
  }
  ObjectHooks partial;
  partial.get_object_type = [](const std::string& n) { return n; };
  set_object_hooks(partial);
  EXPECT_THROW(forceObjectClass(Value::map({{"type", "Host"}}), "Host"), RuntimeError);
  set_object_hooks(*registered);
}

TEST(ForceTyped, ResultsAndLists) {
  EXPECT_EQ(forceString(Value()), "None");
  EXPECT_EQ(forceInt(Value(" -12 ")), -12);
  EXPECT_DOUBLE_EQ(forceFloat(Value("1e3")), 1000.0);
  EXPECT_EQ(forceBoolList(Value()), std::vector<bool>{false});
  EXPECT_EQ(forceDict(Value()).size(), 0u);
  EXPECT_EQ(forceUUID(Value("0E8F5D0C-1F35-4B7C-9C3E-ABCDEF012345")).version(), 4);
  EXPECT_EQ(forceActionRequest(Value("undefined")), std::nullopt);
  EXPECT_EQ(forceProductPriority(Value(-1000)), -100);
  TimeStruct t{2024, 1, 2, 3, 4, 5, 1, 2, 0};
  EXPECT_EQ(forceTime(t), t);
  // Every name the table knows is a member.
  for (const auto& name : coercer_names()) EXPECT_NE(find_coercer(name), nullptr) << name;
  EXPECT_EQ(find_coercer("forceNothing"), nullptr);
}

// Text that is not UTF-8 keeps its stray bytes through case mapping: nothing is replaced, so an
// identifier test judges the bytes as they are instead of a changed value.
TEST(ForceTyped, CaseMappingKeepsBytesThatAreNoUtf8) {
  const std::string mixed =
      "A\xff"
      "B\xc3\x84\xe2\x82";
  EXPECT_EQ(forceStringLower(Value(mixed)),
            "a\xff"
            "b\xc3\xa4\xe2\x82");
  EXPECT_EQ(forceStringUpper(Value("\xc3\x9f\xfe"
                                   "a")),
            "SS\xfe"
            "A");
  EXPECT_THROW(forceConfigId(Value(std::string("Cfg\xff"))), ValueError);
}

// Texts far beyond any identifier are refused with the member's usual message, whether the
// pattern bounds the length (product id) or the match bounds give up (host id).
TEST(ForceTyped, HostileLongIdentifiersGetTheUsualRefusal) {
  std::string dotted = "a";
  for (int i = 0; i < 1000000; ++i) dotted += "a.";
  dotted += "aa";
  const std::string long_id(1000000, 'a');
  const auto message = [](auto fn, const std::string& text) {
    try {
      fn(Value(text));
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message(forceHostId, dotted), "Bad fqdn: '" + dotted + "'");
  EXPECT_EQ(message(forceDomain, dotted), "Bad domain: '" + dotted + "'");
  EXPECT_EQ(message(forceProductId, long_id), "Bad product id: '" + long_id + "'");
}

TEST(IPAddressText, Rfc5952Printer) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
      {"1:0:0:1:0:0:1:0", "1::1:0:0:1:0"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      {"::1.2.3.4", "::102:304"},
  };
  for (const auto& c : cases) {
    auto a = IPAddress::parse(c.in);
    if (auto v4 = a.ipv4_mapped())
      EXPECT_EQ(v4->to_string(), "0.0.0.0") << c.in;
    else
      EXPECT_EQ(a.to_string(), c.out) << c.in;
  }
  EXPECT_EQ(IPAddress::parse("fe80::1%eth0").to_string(), "fe80::1%eth0");
  EXPECT_FALSE(IPAddress::try_parse("fe80::1%").has_value());
  const auto net = IPNetwork::parse("192.168.0.0/16");
  EXPECT_TRUE(net.contains(IPAddress::parse("192.168.200.1")));
  EXPECT_FALSE(net.contains(IPAddress::parse("192.169.0.1")));
  EXPECT_FALSE(net.contains(IPAddress::parse("::1")));
}

// Thousands of generated texts: canonical forms and refusals exactly as Python's ipaddress.
TEST(IPAddressPeer, AgreesWithPythonIpaddress) {
  const support::TempDir dir("ip_corpus");
  const auto a_in = dir / "a.jsonl", a_want = dir / "a.want", n_in = dir / "n.jsonl",
             n_want = dir / "n.want";
  ASSERT_EQ(support::run({support::python(), support::source("tests/peers/ip_corpus.py"), "6000",
                          std::to_string(::getpid()), a_in.string(), a_want.string(), n_in.string(),
                          n_want.string()}),
            0);
  struct {
    const char* fn;
    std::filesystem::path in, want;
  } runs[] = {{"forceIPAddress", a_in, a_want}, {"forceNetworkAddress", n_in, n_want}};
  for (const auto& r : runs) {
    const auto expected = support::read_lines(r.want);
    ASSERT_GT(expected.size(), 1000u);
    force_test::expect_probe_agrees(r.fn, support::read_lines(r.in), expected);
  }
}

}  // namespace

namespace {

// Number texts of every shape (signs, underscores, digits of other scripts, blanks, exponents,
// hex and C-only forms): forceInt and forceFloat must agree with Python's int() and float().
TEST(NumberPeer, AgreesWithPythonIntAndFloat) {
  const support::TempDir dir("num_corpus");
  const auto in = dir / "in.jsonl", int_want = dir / "int.want", float_want = dir / "float.want";
  ASSERT_EQ(support::run({support::python(), support::source("tests/peers/number_corpus.py"),
                          "4000", std::to_string(::getpid()), in.string(), int_want.string(),
                          float_want.string()}),
            0);
  const auto input = support::read_lines(in);
  struct {
    const char* fn;
    std::filesystem::path want;
  } runs[] = {{"forceInt", int_want}, {"forceFloat", float_want}};
  for (const auto& r : runs) {
    force_test::expect_probe_agrees(r.fn, input, support::read_lines(r.want));
  }
}

}  // namespace

namespace {

// Full Unicode case mapping, as the service side's lower() and upper() do it.
TEST(CasePeer, AgreesWithPythonLowerAndUpper) {
  const support::TempDir dir("case_corpus");
  const auto in = dir / "in.jsonl", lo = dir / "lower.want", up = dir / "upper.want";
  ASSERT_EQ(support::run({support::python(), support::source("tests/peers/case_corpus.py"), "29",
                          in.string(), lo.string(), up.string()}),
            0);
  const auto input = support::read_lines(in);
  struct {
    const char* fn;
    std::filesystem::path want;
  } runs[] = {{"forceStringLower", lo}, {"forceStringUpper", up}};
  for (const auto& r : runs) {
    force_test::expect_probe_agrees(r.fn, input, support::read_lines(r.want));
  }
}

}  // namespace
