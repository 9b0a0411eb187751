// The typed-record layer on a small configuration-like record: declaration order, wire keys and
// aliases, defaults made per construction, every bad dotted key named, JSON schema.
#include <gtest/gtest.h>

#include <optional>

#include "vemocommon/types/record.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::types;

const RecordSchema& endpoint_schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "Endpoint";
    r.fields.push_back({.name = "host", .type = FieldType::text().with_length(1, 253)});
    r.fields.push_back({.name = "port",
                        .type = FieldType::integer().with_range(1, 65535),
                        .make_default = constant(4447)});
    return r;
  }();
  return s;
}

int g_made = 0;

const RecordSchema& service_schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "Service";
    r.description = "service connection";
    r.fields.push_back({.name = "url", .type = FieldType::text(), .description = "service URL"});
    r.fields.push_back({.name = "user_name",
                        .type = FieldType::text().or_null(),
                        .make_default = constant(Value()),
                        .key = "username",
                        .aliases = {"user"}});
    r.fields.push_back({.name = "endpoints",
                        .type = FieldType::list_of(FieldType::record_of(endpoint_schema())),
                        .make_default = [] { return Value(List{}); }});
    r.fields.push_back({.name = "mode",
                        .type = FieldType::choice("Mode", {"fast", "safe"}),
                        .make_default = constant("safe")});
    r.fields.push_back({.name = "tags",
                        .type = FieldType::map_of(FieldType::text()),
                        .make_default = [] { return Value(Map{}); }});
    r.fields.push_back({.name = "serial",
                        .type = FieldType::integer(),
                        .make_default = [] { return Value(++g_made); },
                        .schema_default = false});
    return r;
  }();
  return s;
}

TEST(Record, BuildsInDeclarationOrderWithFreshDefaults) {
  const auto input = utils::json_decode(
      R"({"endpoints":[{"host":"a"}],"user":"x","url":"https://s","ignored":1})");
  Record a(service_schema(), input.as_map());
  Record b(service_schema(), input.as_map());
  // The alias fills the field; the wire key is used on the way out; unknown keys are dropped.
  EXPECT_EQ(utils::json_encode(Value(a.to_value())),
            R"({"url":"https://s","username":"x","endpoints":[{"host":"a","port":4447}],)"
            R"("mode":"safe","tags":{},"serial":)" +
                std::to_string(a.get("serial").as_int()) + "}");
  // Each construction makes its own default.
  EXPECT_EQ(b.get("serial").as_int(), a.get("serial").as_int() + 1);
  // Null top-level entries are left out unless asked for.
  Record c(service_schema(), Value::map({{"url", "u"}}).as_map());
  EXPECT_FALSE(c.to_value().contains("username"));
  EXPECT_TRUE(c.to_value(true).at("username").is_null());
  // The wire key wins over the alias.
  Record d(service_schema(), Value::map({{"url", "u"}, {"user", "a"}, {"username", "b"}}).as_map());
  EXPECT_EQ(d.get("user_name"), Value("b"));
}

TEST(Record, NamesEveryBadDottedKey) {
  const auto input = utils::json_decode(
      R"({"endpoints":[{"host":"a","port":0},{"port":"80"}],"mode":"slow","tags":{"k":1},)"
      R"("username":5,"serial":true})");
  try {
    Record r(service_schema(), input.as_map());
    FAIL() << "built";
  } catch (const ValidationError& e) {
    std::vector<std::string> where;
    for (const auto& i : e.issues()) where.push_back(i.location);
    EXPECT_EQ(where,
              (std::vector<std::string>{"url", "username", "endpoints.0.port", "endpoints.1.host",
                                        "endpoints.1.port", "mode", "tags.k", "serial"}));
    const std::string text = e.what();
    EXPECT_EQ(text,
              "8 validation errors for Service: url: field required; username: expected string "
              "or null, got int; endpoints.0.port: must be at least 1; endpoints.1.host: field "
              "required; endpoints.1.port: expected integer, got str; mode: value is not a valid "
              "Mode (permitted: 'fast', 'safe'), got 'slow'; tags.k: expected string, got int; "
              "serial: expected integer, got bool");
  }
}

TEST(Record, SetValidatesOneFieldAndKeepsTheRecordOnFailure) {
  Record r(service_schema(), Value::map({{"url", "u"}}).as_map());
  r.set("mode", Value("fast"));
  EXPECT_EQ(r.get("mode"), Value("fast"));
  EXPECT_THROW(r.set("mode", Value("x")), ValidationError);
  EXPECT_EQ(r.get("mode"), Value("fast"));
  EXPECT_THROW(r.set("nope", Value(1)), KeyError);
  // A whole-number real is taken for an integer; a fraction or a truth value is not.
  r.set("serial", Value(7.0));
  EXPECT_TRUE(r.get("serial").is_int());
  EXPECT_THROW(r.set("serial", Value(7.5)), ValidationError);
  EXPECT_THROW(r.set("serial", Value(true)), ValidationError);
}

TEST(Record, BuiltFromAMapGivenAwayAsFromAKeptOne) {
  const std::string long_text(100, 'x');
  const auto input = utils::json_decode(R"({"endpoints":[{"host":"a"}],"user":")" + long_text +
                                        R"(","url":"https://s","tags":{"k":"v"},"serial":3})");
  const Record kept(service_schema(), input.as_map());
  Map given = input.as_map();
  const char* text_held = given.at("user").as_text().data();
  const Record moved(service_schema(), std::move(given));
  EXPECT_EQ(Value(moved.to_value(true)), Value(kept.to_value(true)));
  // The text went over as it was, not as a copy.
  EXPECT_EQ(moved.get("user_name").as_text().data(), text_held);

  // Two fields reading one key both get its value, however the map is passed.
  RecordSchema twice;
  twice.name = "Twice";
  twice.fields.push_back({.name = "first", .type = FieldType::text()});
  twice.fields.push_back({.name = "second", .type = FieldType::text(), .aliases = {"first"}});
  const Record both(twice, Value::map({{"first", long_text}}).as_map_mut());
  Map once{{"first", long_text}};
  const Record both_moved(twice, std::move(once));
  EXPECT_EQ(both_moved.get("first"), Value(long_text));
  EXPECT_EQ(both_moved.get("second"), Value(long_text));
  EXPECT_EQ(Value(both_moved.values()), Value(both.values()));
}

TEST(Record, JsonSchema) {
  EXPECT_EQ(
      utils::json_encode(json_schema(service_schema())),
      R"({"title":"Service","description":"service connection","type":"object","properties":{)"
      R"("url":{"type":"string","description":"service URL"},)"
      R"("username":{"anyOf":[{"type":"string"},{"type":"null"}],"default":null},)"
      R"("endpoints":{"type":"array","items":{"title":"Endpoint","type":"object","properties":{)"
      R"("host":{"type":"string","minLength":1,"maxLength":253},)"
      R"("port":{"type":"integer","minimum":1,"maximum":65535,"default":4447}},)"
      R"("required":["host"]},"default":[]},)"
      R"("mode":{"title":"Mode","type":"string","enum":["fast","safe"],"default":"safe"},)"
      R"("tags":{"type":"object","additionalProperties":{"type":"string"},"default":{}},)"
      R"("serial":{"type":"integer"}},"required":["url"]})");
}

}  // namespace

namespace {

// Settings-like fields: real limits, a secret, a normalised address and text read by type.
const RecordSchema& settings_schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "Settings";
    r.fields.push_back({.name = "port",
                        .type = FieldType::integer().with_range(1, 65535),
                        .make_default = constant(4442)});
    r.fields.push_back({.name = "delay",
                        .type = FieldType::number().with_range(0),
                        .make_default = constant(0.0)});
    r.fields.push_back(
        {.name = "on", .type = FieldType::boolean(), .make_default = constant(true)});
    r.fields.push_back({.name = "password",
                        .type = FieldType::text().or_null().as_secret(),
                        .make_default = constant(Value())});
    r.fields.push_back(
        {.name = "address",
         .type = FieldType::text().with_format("ipvanyaddress").with_normalize([](const Value& v) {
           if (v.as_text().find(':') == std::string::npos) throw ValueError("not an address");
           return Value("::" + std::string(v.as_text().substr(v.as_text().rfind(':') + 1)));
         }),
         .make_default = constant("::1")});
    r.fields.push_back({.name = "names",
                        .type = FieldType::list_of(FieldType::text()),
                        .make_default = [] { return Value(List{}); }});
    return r;
  }();
  return s;
}

TEST(Record, RealLimitsRefuseRealsOutsideTheRange) {
  EXPECT_THROW(record_from_value(settings_schema(), Map{{"delay", -0.5}}), ValidationError);
  EXPECT_EQ(record_from_value(settings_schema(), Map{{"delay", 0.0}}).at("delay"), Value(0.0));
  EXPECT_EQ(record_from_value(settings_schema(), Map{{"delay", 2}}).at("delay"), Value(2.0));
}

TEST(Record, TextIsReadByTheFieldsTypeOnlyWhenAsked) {
  const ReadOptions lax{.convert_text = true, .parse_structured = utils::json_decode};
  struct Case {
    const char* key;
    Value text;
    Value expected;  // null: refused
  };
  const Case cases[] = {
      {"port", "4500", 4500},
      {"port", " 4500 ", 4500},
      {"port", "abc", Value()},
      {"port", "0", Value()},
      {"port", "4.5", Value()},
      {"port", "", Value()},
      {"delay", "2.5", 2.5},
      {"delay", "-1", Value()},
      {"delay", "nan", Value()},
      {"on", "YES", true},
      {"on", "off", false},
      {"on", "0", false},
      {"on", "maybe", Value()},
      {"password", "4500", "4500"},
      {"names", R"(["a","b"])", Value::list({"a", "b"})},
      {"names", "[1]", Value()},
      {"names", "a,b", Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text.display());
    const Map input{{c.key, c.text}};
    if (c.expected.is_null()) {
      try {
        record_from_value(settings_schema(), input, lax);
        ADD_FAILURE() << "accepted";
      } catch (const ValidationError& e) {
        ASSERT_EQ(e.issues().size(), 1u);
        // The field, or the item inside it ("names.0").
        EXPECT_EQ(e.issues()[0].location.rfind(c.key, 0), 0u) << e.issues()[0].location;
      }
    } else {
      EXPECT_EQ(record_from_value(settings_schema(), input, lax).at(c.key), c.expected);
    }
  }
  // Strict reading keeps the type test as it was.
  EXPECT_THROW(record_from_value(settings_schema(), Map{{"port", "4500"}}), ValidationError);
}

TEST(Record, NormalizeReplacesTheValueOrNamesTheIssue) {
  EXPECT_EQ(record_from_value(settings_schema(), Map{{"address", "a:b:7"}}).at("address"),
            Value("::7"));
  try {
    record_from_value(settings_schema(), Map{{"address", "host"}, {"port", 0}});
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(),
                 "2 validation errors for Settings: port: must be at least 1; address: not an "
                 "address");
  }
}

TEST(Record, SecretsShowTheirMaskOnlyWhenHidden) {
  const Map values = record_from_value(settings_schema(), Map{{"password", "pw123456"}});
  EXPECT_EQ(record_to_value(settings_schema(), values).at("password"), Value("pw123456"));
  EXPECT_EQ(record_to_value(settings_schema(), values, false, true).at("password"),
            Value("**********"));
  const Map empty = record_from_value(settings_schema(), Map{{"password", ""}});
  EXPECT_EQ(record_to_value(settings_schema(), empty, false, true).at("password"), Value(""));
  const Map none = record_from_value(settings_schema(), Map{});
  EXPECT_TRUE(record_to_value(settings_schema(), none, true, true).at("password").is_null());
  const auto schema = utils::json_encode(json_schema(settings_schema()));
  EXPECT_NE(schema.find(R"("format":"password","writeOnly":true)"), std::string::npos) << schema;
  EXPECT_NE(schema.find(R"("format":"ipvanyaddress")"), std::string::npos) << schema;
}

}  // namespace

namespace {

using namespace vemocommon;
using namespace vemocommon::types;

TEST(RecordKeys, WireKeyThenNameThenAliasWhateverTheInputOrder) {
  const RecordSchema& s = service_schema();
  EXPECT_EQ(s.field_for_key("username"), 1u);
  EXPECT_EQ(s.field_for_key("user_name"), 1u);
  EXPECT_EQ(s.field_for_key("user"), 1u);
  EXPECT_EQ(s.field_for_key("url"), 0u);
  EXPECT_EQ(s.field_for_key("nobody"), RecordSchema::npos);
  EXPECT_TRUE(s.keys_unique());
  const struct {
    Map input;
    const char* user;
  } cases[] = {
      {Map{{"url", "u"}, {"user", "alias"}, {"username", "wire"}}, "wire"},
      {Map{{"url", "u"}, {"user", "alias"}, {"user_name", "name"}}, "name"},
      {Map{{"url", "u"}, {"user_name", "name"}, {"username", "wire"}, {"user", "alias"}}, "wire"},
      {Map{{"user", "alias"}, {"url", "u"}}, "alias"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_from_value(s, c.input).at("user_name"), Value(c.user));
    Map given = c.input;
    EXPECT_EQ(record_from_value(s, std::move(given)).at("user_name"), Value(c.user));
  }
}

TEST(RecordKeys, KeyReadByTwoFieldsGivesBothTheValue) {
  RecordSchema s;
  s.name = "Shared";
  s.fields.push_back({.name = "a", .type = FieldType::text(), .aliases = {"b"}});
  s.fields.push_back({.name = "b", .type = FieldType::text()});
  EXPECT_FALSE(s.keys_unique());
  Map given{{"b", "x"}};
  const Map out = record_from_value(s, std::move(given));
  EXPECT_EQ(out.at("a"), Value("x"));
  EXPECT_EQ(out.at("b"), Value("x"));
}

TEST(RecordKeys, ChangedOrCopiedSchemaIsReadByItsOwnFields) {
  RecordSchema s;
  s.name = "Grown";
  s.fields.push_back({.name = "a", .type = FieldType::integer(), .make_default = constant(1)});
  EXPECT_EQ(record_from_value(s, Map{}).size(), 1u);
  s.fields.push_back({.name = "b", .type = FieldType::integer(), .key = "bee"});
  EXPECT_EQ(s.field_for_key("bee"), 1u);
  const Map both = record_from_value(s, Map{{"bee", 2}});
  EXPECT_EQ(both.at("b"), Value(2));
  try {
    record_from_value(s, Map{});
    ADD_FAILURE() << "the added required field was not asked for";
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "1 validation error for Grown: bee: field required");
  }
  RecordSchema copy = s;
  copy.fields[1].key = "bea";
  EXPECT_EQ(copy.field_for_key("bea"), 1u);
  EXPECT_EQ(copy.field_for_key("bee"), RecordSchema::npos);
  EXPECT_EQ(record_from_value(copy, Map{{"bea", 3}}).at("b"), Value(3));
}

TEST(RecordKeys, MatchedValuesBuildAsAMapDoes) {
  // More fields than the values kept in place: the rest live on the heap.
  RecordSchema s;
  s.name = "Wide";
  for (int i = 0; i < 20; ++i)
    s.fields.push_back({.name = "f" + std::to_string(i),
                        .type = FieldType::integer(),
                        .make_default = constant(-i)});
  s.fields.push_back({.name = "need", .type = FieldType::text().with_length(2)});
  // Values kept apart, or laid out in the record's own map and checked where they are.
  for (const bool laid_out : {false, true}) {
    SCOPED_TRACE(laid_out);
    std::optional<FieldValues> given, bad;
    if (laid_out) {
      given.emplace(s);
      bad.emplace(s);
    } else {
      given.emplace(s.fields.size());
      bad.emplace(s.fields.size());
    }
    given->put(3) = Value(30);
    given->put(19) = Value(190);
    given->put(20) = Value("ok");
    EXPECT_TRUE(given->has(20) && !given->has(4));
    const Map out = record_from_fields(s, std::move(*given));
    EXPECT_EQ(Value(out),
              Value(record_from_value(s, Map{{"f3", 30}, {"f19", 190}, {"need", "ok"}})));
    EXPECT_EQ(out.at("f4"), Value(-4));
    // A whole real is read as the integer, in place too.
    bad->put(1) = Value(7.0);
    bad->put(0) = Value("zero");
    bad->put(20) = Value("é");
    try {
      record_from_fields(s, std::move(*bad));
      ADD_FAILURE() << "no validation error";
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(),
                   "2 validation errors for Wide: f0: expected integer, got str; need: length "
                   "must be at least 2");
    }
  }
  std::optional<FieldValues> whole;
  whole.emplace(s);
  whole->put(1) = Value(7.0);
  whole->put(20) = Value("ab");
  const Value f1 = record_from_fields(s, std::move(*whole)).at("f1");
  EXPECT_TRUE(f1.is_int() && f1.as_int() == 7) << f1.display();
}

TEST(RecordKeys, ConstantDefaultsOnEveryWayOfBuilding) {
  // Null, text and map constants beside a made default; a copy of the schema changes a constant
  // and must read its own, the original keeping its.
  int made = 0;
  RecordSchema s;
  s.name = "Defaults";
  s.fields.push_back({.name = "need", .type = FieldType::integer()});
  s.fields.push_back(
      {.name = "none", .type = FieldType::text().or_null(), .make_default = constant(Value())});
  s.fields.push_back({.name = "word", .type = FieldType::text(), .make_default = constant("x")});
  s.fields.push_back({.name = "table",
                      .type = FieldType::map_of(FieldType::any()),
                      .make_default = constant(Value::map({{"k", 1}}))});
  s.fields.push_back({.name = "count",
                      .type = FieldType::integer(),
                      .make_default = [&made] { return Value(++made); }});
  RecordSchema copy = s;
  copy.fields[2].make_default = constant("y");
  copy.fields[1].make_default = constant("was null");
  struct Case {
    const RecordSchema* schema;
    Map given;
    const char* expected;  // the record's display form
  };
  const std::vector<Case> cases = {
      {&s, Map{{"need", 1}}, "{'need': 1, 'none': None, 'word': 'x', 'table': {'k': 1}, 'count': 0}"},
      {&s, Map{{"need", 2}, {"none", "n"}, {"word", "w"}, {"table", Value::map({})}},
       "{'need': 2, 'none': 'n', 'word': 'w', 'table': {}, 'count': 0}"},
      {&copy, Map{{"need", 3}},
       "{'need': 3, 'none': 'was null', 'word': 'y', 'table': {'k': 1}, 'count': 0}"},
      {&copy, Map{{"need", 4}, {"none", Value()}},
       "{'need': 4, 'none': None, 'word': 'y', 'table': {'k': 1}, 'count': 0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The map way, and values matched to the fields: laid out in the record's map or apart.
    std::vector<Map> built;
    built.push_back(record_from_value(*c.schema, c.given));
    for (const bool laid_out : {false, true}) {
      std::optional<FieldValues> given;
      if (laid_out)
        given.emplace(*c.schema);
      else
        given.emplace(c.schema->fields.size());
      for (const auto& [k, v] : c.given) given->put(c.schema->index_of(k)) = v;
      built.push_back(record_from_fields(*c.schema, std::move(*given)));
    }
    for (Map& m : built) {
      // The made default counts its calls: set it aside before comparing.
      ASSERT_TRUE(m.at("count").is_int());
      m.set("count", 0);
      EXPECT_EQ(Value(m).display(), c.expected);
    }
  }
  EXPECT_EQ(made, 12);
  // A constant map handed to one record is that record's own.
  Map first = record_from_value(s, Map{{"need", 1}});
  first["table"].as_map_mut().set("k", 2);
  EXPECT_EQ(record_from_value(s, Map{{"need", 1}}).at("table"), Value::map({{"k", 1}}));
}

}  // namespace
