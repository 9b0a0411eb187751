// Dictionary, serialised and JSON forms; fromHash, deserialize, from_json and the coercion's
// data object hooks.
#include "object_test_support.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/json.hpp"

namespace vemocommon::objects::testing {
namespace {

using SerializationTest = ObjectTest;

Map map_of(const char* json) { return utils::json_decode(json).as_map(); }

TEST_F(SerializationTest, SerialisedFormKeyOrder) {
  ConfigState state("c.conf", "o.example.org", Value::list({"x"}));
  const Map s = state.serialize();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s) keys.push_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"values", "configId", "objectId", "type", "ident"}));
  EXPECT_EQ(state.to_json(), R"({"values":["x"],"configId":"c.conf","objectId":"o.example.org",)"
                             R"("type":"ConfigState","ident":"c.conf;o.example.org"})");
  const Map h = state.to_hash();
  EXPECT_FALSE(h.contains("ident"));
  EXPECT_EQ(h.at_index(h.size() - 1).first, "type");
}

TEST_F(SerializationTest, DateTimesBecomeIsoText) {
  Host host("h.example.org");
  DateTime dt;
  dt.year = 2024;
  dt.month = 3;
  dt.day = 4;
  dt.hour = 5;
  dt.minute = 6;
  dt.second = 7;
  dt.microsecond = 8;
  dt.utc_offset_seconds = 3600;
  host.set_raw("notes", dt);
  EXPECT_EQ(host.serialize().at("notes"), Value("2024-03-04T05:06:07.000008+01:00"));
  EXPECT_TRUE(host.to_hash().at("notes").is_datetime());
}

TEST_F(SerializationTest, HostMapWithClientKeyNeedsItsType) {
  Map m = map_of(R"({"id":"c.example.org","vemoHostKey":"0123456789abcdef0123456789abcdef"})");
  try {
    BaseObject::fromHash(Host::info(), m);
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Host.__init__() got an unexpected keyword argument 'vemoHostKey'");
  }
  Map typed = map_of(
      R"({"type":"VemoClient","id":"c.example.org","vemoHostKey":"0123456789abcdef0123456789abcdef"})");
  BaseObject client = BaseObject::fromHash(Host::info(), typed);
  EXPECT_EQ(client.getType(), "VemoClient");
  EXPECT_EQ(client.get("vemoHostKey"), Value("0123456789abcdef0123456789abcdef"));
}

TEST_F(SerializationTest, FromHashDropsKeysNoClassOfTheFamilyTakes) {
  Map m = map_of(R"({"id":"h.example.org","foo":1,"_is_generated_default":true})");
  BaseObject host = BaseObject::fromHash(Host::info(), m);
  EXPECT_FALSE(host.has("foo"));
  EXPECT_FALSE(host.isGeneratedDefault());
}

TEST_F(SerializationTest, FromHashChangesTheCallersMapUnlessCopying) {
  const char* json = R"({"type":"ConfigState","ident":"c.conf;o.example.org","values":[1]})";
  Map m = map_of(json);
  BaseObject::fromHash(ConfigState::info(), m);
  EXPECT_FALSE(m.contains("type"));
  EXPECT_FALSE(m.contains("ident"));
  EXPECT_EQ(m.at("configId"), Value("c.conf"));

  copy_from_hash = true;
  Map kept = map_of(json);
  BaseObject state = BaseObject::fromHash(ConfigState::info(), kept);
  EXPECT_EQ(utils::json_encode(Value(kept)), json);
  EXPECT_EQ(state.ident_text(), "c.conf;o.example.org");
}

TEST_F(SerializationTest, FromHashOfTheDictionaryFormGivesAnEqualObject) {
  ProductOnClient poc("p", "localboot", "c.example.org", nullptr, "installed");
  poc.setGeneratedDefault();
  BaseObject back = BaseObject::fromHash(ProductOnClient::info(), poc.to_hash());
  EXPECT_FALSE(back.isGeneratedDefault());
  EXPECT_EQ(back.getType(), "ProductOnClient");
  EXPECT_EQ(back.ident_text(), poc.ident_text());
  poc.setGeneratedDefault(false);
  EXPECT_TRUE(back == poc);
}

TEST_F(SerializationTest, BadInputFailsWithTheErrorOfItsCause) {
  // A value a coercer refuses.
  Map bad_value = map_of(R"({"type":"Host","id":"not a host"})");
  EXPECT_THROW(BaseObject::fromHash(Host::info(), bad_value), ValueError);
  // An ident that does not fit the class.
  Map bad_ident = map_of(R"({"type":"Product","ident":"p;1"})");
  EXPECT_THROW(BaseObject::fromHash(Product::info(), bad_ident), ValueError);
  // A missing mandatory value.
  Map missing = map_of(R"({"type":"Product","id":"p"})");
  EXPECT_THROW(BaseObject::fromHash(Product::info(), missing), TypeError);
  // An unknown type is the class asked for.
  Map unknown = map_of(R"({"type":"Spaceship","id":"h.example.org"})");
  EXPECT_EQ(BaseObject::fromHash(Host::info(), unknown).getType(), "Host");
}

TEST_F(SerializationTest, DeserializeMapsWithAndWithoutType) {
  const Value plain = utils::json_decode(R"({"a":1,"inner":{"type":"Host","id":"h.example.org"}})");
  Node same = deserialize(plain);
  ASSERT_TRUE(same.is_value());
  EXPECT_EQ(same.value(), plain);

  Node deep = deserialize(plain, true);
  ASSERT_TRUE(deep.is_map());
  ASSERT_EQ(deep.entries().size(), 2u);
  EXPECT_TRUE(deep.entries()[1].second.is_object());
  EXPECT_EQ(deep.entries()[1].second.object()->getType(), "Host");

  const Value unknown = utils::json_decode(R"({"type":"Nothing","id":"x"})");
  EXPECT_EQ(deserialize(unknown).value(), unknown);

  const Value list = utils::json_decode(
      R"([{"type":"HostGroup","id":"g"},{"type":"ObjectToGroup","groupType":"HostGroup",)"
      R"("groupId":"g","objectId":"h.example.org"},5])");
  Node objects = deserialize(list);
  ASSERT_TRUE(objects.is_list());
  EXPECT_EQ(objects.items()[0].object()->getType(), "HostGroup");
  EXPECT_EQ(objects.items()[1].object()->getType(), "ObjectToGroup");
  EXPECT_EQ(objects.items()[2].value(), Value(5));

  Node prevented = deserialize(list, false, true);
  ASSERT_TRUE(prevented.is_list());
  EXPECT_TRUE(prevented.items()[0].is_value());
  EXPECT_EQ(prevented.to_value(), list);

  // Prevented and deep: a typed map and the typed maps inside it all stay maps.
  const Value nested = utils::json_decode(
      R"({"type":"HostGroup","id":"g","members":[{"type":"Host","id":"h.example.org"}]})");
  Node kept = deserialize(nested, true, true);
  ASSERT_TRUE(kept.is_map());
  ASSERT_EQ(kept.entries().size(), 3u);
  ASSERT_TRUE(kept.entries()[2].second.is_list());
  EXPECT_FALSE(kept.entries()[2].second.items()[0].is_object());
  EXPECT_EQ(kept.to_value(), nested);
  // Deep without prevention: the inner typed map becomes an object only inside a plain map.
  Node outer = deserialize(nested, true);
  ASSERT_TRUE(outer.is_object());
  EXPECT_EQ(outer.object()->getType(), "HostGroup");
}

TEST_F(SerializationTest, DeserializeWrapsAFailedBuildAndLogsIt) {
  const Value two = utils::json_decode(R"({"type":"ConfigState","ident":"c.conf;o.example.org"})");
  Node state = deserialize(two);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state.object()->get("configId"), Value("c.conf"));
  EXPECT_EQ(state.object()->get("objectId"), Value("o.example.org"));

  const Value three = utils::json_decode(R"({"type":"ConfigState","ident":"a;b;c"})");
  const std::size_t errors_before = log_->count(logging::ERROR);
  try {
    deserialize(three);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to create object from dict {}: Ident a;b;c does not match class "
                 "'vemocommon.objects.ConfigState' constructor arguments ['configId', "
                 "'objectId']");
  }
  EXPECT_EQ(log_->count(logging::ERROR), errors_before + 1);
}

TEST_F(SerializationTest, SerializeListsAndDeepMaps) {
  Node objects = Node::list({Node(Host("a.example.org")), Node(HostGroup("g"))});
  Node s = serialize(objects);
  const Value v = s.to_value();
  ASSERT_TRUE(v.is_list());
  EXPECT_EQ(v.as_list()[0].as_map().at("ident"), Value("a.example.org"));
  EXPECT_EQ(v.as_list()[1].as_map().at("type"), Value("HostGroup"));

  Node holder = Node::map({{"host", Node(Host("a.example.org"))}, {"n", Node(Value(1))}});
  Node shallow = serialize(holder);
  EXPECT_TRUE(shallow.entries()[0].second.is_object());
  EXPECT_THROW(to_json(holder), TypeError);
  EXPECT_EQ(to_json(holder, true),
            R"({"host":{"description":null,"notes":null,"id":"a.example.org",)"
            R"("hardwareAddress":null,"ipAddress":null,"inventoryNumber":null,"systemUUID":null,)"
            R"("type":"Host","ident":"a.example.org"},"n":1})");
}

TEST_F(SerializationTest, ClassFromJsonBuildsItsOwnClass) {
  const char* text =
      R"({"type":"LocalbootProduct","id":"p","productVersion":"1","packageVersion":"2"})";
  EXPECT_EQ(BaseObject::from_json(Product::info(), text).getType(), "Product");
  Node any = from_json(text);
  EXPECT_EQ(any.object()->getType(), "LocalbootProduct");
  EXPECT_THROW(from_json("{not json"), ValueError);
  Node forced = from_json(text, std::string("NetbootProduct"));
  EXPECT_EQ(forced.object()->getType(), "NetbootProduct");
}

TEST_F(SerializationTest, CoercionHooksReachTheObjectModel) {
  get_object_type("Host");  // the registry installs the hooks
  auto r = types::forceObjectClass(
      utils::json_decode(R"({"type":"VemoClient","id":"c.example.org"})"), "Host");
  ASSERT_TRUE(std::holds_alternative<types::ObjectPtr>(r));
  EXPECT_EQ(std::get<types::ObjectPtr>(r)->getType(), "VemoClient");

  auto j = types::forceObjectClass(Value(R"({"type":"HostGroup","id":"g"})"), "Group");
  ASSERT_TRUE(std::holds_alternative<types::ObjectPtr>(j));
  EXPECT_EQ(std::get<types::ObjectPtr>(j)->ident_text(), "g");

  try {
    types::forceObjectClass(utils::json_decode(R"({"type":"Nothing"})"), "Host");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid object type: Nothing"), std::string::npos);
  }
  EXPECT_THROW(types::forceObjectClass(
                   utils::json_decode(R"({"type":"Product","id":"p","productVersion":"1",)"
                                      R"("packageVersion":"1"})"),
                   "Host"),
               ValueError);
}

}  // namespace
}  // namespace vemocommon::objects::testing
