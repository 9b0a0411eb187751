// The typed-record layer on a small configuration-like record: declaration order, wire keys and
// aliases, defaults made per construction, every bad dotted key named, JSON schema.
#include <gtest/gtest.h>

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
