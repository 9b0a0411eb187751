// The message model: defaults made at construction, the catalogue's field order, reading
// received maps (aliases, unknown types), validation naming the field, expiry.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <typeinfo>

#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/msgpack.hpp"
#include "vemocommon/utils/random.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::messagebus;
using types::ValidationError;

Map json_map(const char* text) { return utils::json_decode(text).as_map(); }

std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k.str());
  return out;
}

// Location of each issue of the validation error that building `data` raises.
std::vector<std::string> refused_at(const Map& data) {
  try {
    Message::from_dict(data);
  } catch (const ValidationError& e) {
    std::vector<std::string> out;
    for (const auto& i : e.issues()) out.push_back(i.location);
    return out;
  }
  return {"<built>"};
}

class MessageTest : public ::testing::Test {
 protected:
  // 2024-01-02 03:04:05.678 UTC
  std::shared_ptr<utils::ManualClock> clock_ = std::make_shared<utils::ManualClock>(
      utils::Clock::WallTime(std::chrono::milliseconds(1704164645678)));
  utils::ScopedClock scoped_{clock_};
};

TEST_F(MessageTest, DefaultsAreMadeAtConstruction) {
  utils::set_random_seed(7);
  TraceRequestMessage a(json_map(R"({"sender":"@","channel":"service:messagebus"})"));
  TraceRequestMessage b(json_map(R"({"sender":"@","channel":"service:messagebus"})"));
  utils::set_random_seed(std::nullopt);
  EXPECT_EQ(a.type(), "trace_request");
  EXPECT_EQ(a.created(), 1704164645678);
  EXPECT_EQ(a.expires(), 1704164645678 + DEFAULT_MESSAGE_VALIDITY_PERIOD);
  EXPECT_TRUE(is_uuid4_text(a.id()));
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(timestamp(), 1704164645678);
  EXPECT_EQ(timestamp(1.5), 1704164647178);
  EXPECT_EQ(timestamp(-0.0005), 1704164645677);
  // Empty defaults are fresh per message.
  EXPECT_EQ(a.get("trace"), Value(Map{}));
  EXPECT_EQ(keys_of(a.to_dict()), (std::vector<std::string>{"type", "sender", "channel", "id",
                                                            "created", "expires", "trace"}));
}

TEST_F(MessageTest, CatalogueOrderAndTypeNames) {
  // Required values per field name, enough to build every type.
  const Map required = json_map(
      R"({"sender":"@","channel":"c","terminal_id":"t","error":{"message":"m"},"event":"test",)"
      R"("channels":["a"],"req_trace":{},"trace":{},"method":"m","rpc_id":1,"rows":1,"cols":2,)"
      R"("os_process_id":5,"exit_code":0,"content_type":"text/plain","number":0})");
  Map with_bytes = required;
  with_bytes.set("data", Value(Bytes("x")));
  const auto& table = message_type_to_class();
  EXPECT_EQ(table.size(), 33u);
  std::set<std::string> classes;
  for (std::size_t i = 0; i < MESSAGE_TYPE_COUNT; ++i) {
    const std::string name = to_text(static_cast<MessageType>(i));
    EXPECT_EQ(message_type_from_text(name), static_cast<MessageType>(i));
    Map data = name == "event" ? required : with_bytes;
    data.set("type", name);
    auto m = Message::from_dict(data);
    EXPECT_EQ(m->type(), name);
    const auto& cls = table.at(name);
    classes.insert(cls.class_name);
    EXPECT_EQ(&m->record_schema(), cls.schema) << name;
    // Common fields first, in their order; then the family field; then the own fields.
    const auto keys = keys_of(m->to_dict(true));
    const std::vector<std::string> common{"type", "sender",  "channel", "back_channel",
                                          "id",   "created", "expires", "ref_id"};
    ASSERT_GE(keys.size(), common.size());
    EXPECT_TRUE(std::equal(common.begin(), common.end(), keys.begin())) << name;
    const char* family = name.rfind("terminal_", 0) == 0  ? "terminal_id"
                         : name.rfind("process_", 0) == 0 ? "process_id"
                         : name.rfind("file_", 0) == 0    ? "file_id"
                                                          : nullptr;
    if (family) {
      EXPECT_EQ(keys[8], family) << name;
    }
  }
  EXPECT_EQ(classes.size(), 32u);
  EXPECT_EQ(table.at("file_error").class_name, "FileTransferErrorMessage");
  EXPECT_THROW(message_type_from_text("file_error"), ValueError);
  EXPECT_EQ(EVENT_TYPES.size(), 19u);
  EXPECT_STREQ(EVENT_TYPES[5], "configState_deleted");
}

TEST_F(MessageTest, ReceivedMapsReadAsTheServiceSendsThem) {
  // "file_error" builds the file transfer error and keeps its type text.
  auto fe = Message::from_dict(json_map(
      R"({"type":"file_error","sender":"s","channel":"c","error":{"message":"gone","code":"file_not_found"}})"));
  ASSERT_NE(dynamic_cast<FileTransferErrorMessage*>(fe.get()), nullptr);
  EXPECT_EQ(fe->type(), "file_error");
  EXPECT_EQ(fe->to_dict().at("type"), Value("file_error"));
  EXPECT_EQ(fe->error()->code(), ErrorCode::FILE_NOT_FOUND);
  // An unknown type gives a plain message with the common fields only.
  auto un = Message::from_dict(json_map(
      R"({"type":"new_thing","sender":"s","channel":"c","extra":1,"id":"6a3d1e4c-8f0b-4c4e-9a51-0d2b7c3e1f20"})"));
  EXPECT_EQ(typeid(*un), typeid(Message));
  EXPECT_EQ(un->type(), "new_thing");
  EXPECT_EQ(un->id(), "6a3d1e4c-8f0b-4c4e-9a51-0d2b7c3e1f20");
  EXPECT_FALSE(un->to_dict().contains("extra"));
  // The older key of the process id.
  auto ps = Message::from_dict(json_map(
      R"({"type":"process_start_event","sender":"s","channel":"c","local_process_id":42})"));
  EXPECT_EQ(ps->integer("os_process_id"), 42);
  const auto d = ps->to_dict();
  EXPECT_TRUE(d.contains("os_process_id"));
  EXPECT_FALSE(d.contains("local_process_id"));
  // Integer error codes read as no code; known texts stay.
  auto e42 = Message::from_dict(json_map(
      R"({"type":"general_error","sender":"s","channel":"c","error":{"message":"m","code":42}})"));
  EXPECT_TRUE(e42->to_dict().at("error").as_map().at("code").is_null());
  EXPECT_EQ(keys_of(e42->to_dict().at("error").as_map()),
            (std::vector<std::string>{"message", "code", "details"}));
  // A concrete class builds itself whatever "type" says.
  auto tc = TerminalCloseEventMessage::from_dict(
      json_map(R"({"type":"x","sender":"s","channel":"c","terminal_id":"t"})"));
  EXPECT_EQ(tc.type(), "x");
  EXPECT_EQ(tc.terminal_id(), "t");
}

TEST_F(MessageTest, BadInputNamesTheField) {
  struct {
    const char* json;
    std::vector<std::string> where;
  } cases[] = {
      {R"({"sender":"s","channel":"c"})", {"type"}},
      {R"({"type":"terminal_open_event","sender":"s","channel":"c","terminal_id":"t","rows":"24"})",
       {"rows", "cols"}},
      {R"({"type":"trace_request","sender":"s","channel":"c","id":"6A3D1E4C-8F0B-4C4E-9A51-0D2B7C3E1F20"})",
       {"id"}},
      {R"({"type":"trace_request","sender":"s","channel":"c","id":"6a3d1e4c-8f0b-1c4e-9a51-0d2b7c3e1f20"})",
       {"id"}},
      {R"({"type":"process_stop_request","sender":"s","channel":"c","process_id":"x"})",
       {"process_id"}},
      {R"({"type":"file_download_information","sender":"s","channel":"c","file_id":7})",
       {"file_id"}},
      {R"({"type":"terminal_close_request","sender":"s","channel":"c","terminal_id":""})",
       {"terminal_id"}},
      {R"({"type":"channel_subscription_request","sender":"s","channel":"c","channels":["a",1],"operation":"toggle"})",
       {"channels.1", "operation"}},
      {R"({"type":"general_error","sender":"s","channel":"c","error":{"message":"m","code":"oops"}})",
       {"error.code"}},
      {R"({"type":"general_error","sender":"s","channel":"c","error":{"code":"timeout_reached"}})",
       {"error.message"}},
      {R"({"type":"terminal_data_read","sender":"s","channel":"c","terminal_id":"t","data":"text"})",
       {"data"}},
      {R"({"type":"process_start_request","sender":"s","channel":"c","env":{"A":1},"shell":"yes"})",
       {"shell", "env.A"}},
      {R"({"type":"jsonrpc_response","sender":"s","channel":"c","rpc_id":true})", {"rpc_id"}},
      {R"({"type":"event","sender":"s","channel":"c","event":"test","expires":18446744073709551615})",
       {"expires"}},
      {R"({"type":"event","sender":1,"channel":null,"event":"test","created":"now"})",
       {"sender", "channel", "created"}},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_at(json_map(c.json)), c.where) << c.json;
}

TEST_F(MessageTest, ExpiryAndChannels) {
  const int64_t now = timestamp();
  auto fresh =
      Message::from_dict(json_map(R"({"type":"event","sender":"s","channel":"c","event":"test"})"));
  EXPECT_FALSE(fresh->expired());
  Map m = json_map(R"({"type":"event","sender":"s","channel":"c","event":"test","expires":0})");
  EXPECT_FALSE(Message::from_dict(m)->expired(now + 1000000000));
  m.set("expires", now);
  EXPECT_TRUE(Message::from_dict(m)->expired());
  m.set("expires", now + 1);
  EXPECT_FALSE(Message::from_dict(m)->expired());
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(Message::from_dict(m)->expired());

  m.set("back_channel", "");
  EXPECT_EQ(Message::from_dict(m)->response_channel(), "s");
  m.set("back_channel", "session:1");
  EXPECT_EQ(Message::from_dict(m)->response_channel(), "session:1");

  const auto msg = Message::from_dict(m);
  EXPECT_EQ(msg->repr(), "Message(type=event, channel=c, sender=s)");
  EXPECT_EQ(msg->str(), "(event, c, s)");
}

TEST_F(MessageTest, NullAndEmptyValuesOnTheWay) {
  ProcessDataReadMessage p(json_map(R"({"sender":"s","channel":"c"})"));
  const auto d = p.to_dict();
  EXPECT_EQ(d.at("stdout"), Value(Bytes()));
  EXPECT_EQ(d.at("stderr"), Value(Bytes()));
  EXPECT_FALSE(d.contains("back_channel"));
  EXPECT_FALSE(d.contains("ref_id"));
  const auto all = p.to_dict(true);
  EXPECT_TRUE(all.at("back_channel").is_null());
  EXPECT_TRUE(all.at("ref_id").is_null());
  // Building from typed values in code follows the same rules.
  GeneralErrorMessage g(
      Map{{"sender", "@"},
          {"channel", "c"},
          {"error", Value(messagebus::Error("boom", ErrorCode::TIMEOUT_REACHED).values())}});
  EXPECT_EQ(utils::json_encode(g.to_dict().at("error")),
            R"({"message":"boom","code":"timeout_reached","details":null})");
  EXPECT_THROW(GeneralErrorMessage(Map{{"sender", "@"}, {"channel", "c"}}), ValidationError);
  // Typed getters per field.
  EXPECT_EQ(p.stdout_bytes(), "");
  EXPECT_TRUE(is_uuid4_text(p.process_id()));
  EXPECT_EQ(g.error()->code(), ErrorCode::TIMEOUT_REACHED);
  EXPECT_EQ(g.error()->message(), "boom");
  const JSONRPCResponseMessage r(
      json_map(R"({"sender":"s","channel":"c","rpc_id":3,"error":{"code":-32600}})"));
  EXPECT_EQ(r.rpc_id(), Value(3));
  EXPECT_EQ(r.error(), Value::map({{"code", -32600}}));
  const FileUploadRequestMessage u(json_map(
      R"({"sender":"s","channel":"c","content_type":"text/plain","size":12,"overwrite":true})"));
  EXPECT_EQ(u.size(), 12);
  EXPECT_EQ(u.name(), std::nullopt);
  EXPECT_TRUE(u.overwrite());
  const TerminalOpenRequestMessage o(
      json_map(R"({"sender":"s","channel":"c","terminal_id":"t","rows":30})"));
  EXPECT_EQ(o.rows(), 30);
  EXPECT_EQ(o.cols(), std::nullopt);
  EXPECT_TRUE(o.env().empty());
}

}  // namespace

namespace {

TEST(MessageWire, MsgpackRoundTripAndNonMaps) {
  using namespace vemocommon;
  using namespace vemocommon::messagebus;
  TerminalDataWriteMessage w(Map{{"sender", "@"},
                                 {"channel", "c"},
                                 {"terminal_id", "t"},
                                 {"data", Value(Bytes(std::string("\x00\xff", 2)))}});
  const auto again = TerminalDataWriteMessage::from_msgpack(w.to_msgpack());
  EXPECT_EQ(Value(again.to_dict()), Value(w.to_dict()));
  EXPECT_EQ(again.bytes("data"), std::string("\x00\xff", 2));
  auto any = Message::from_msgpack(w.to_msgpack(true));
  EXPECT_NE(dynamic_cast<TerminalDataWriteMessage*>(any.get()), nullptr);
  // A list, a bare integer and truncated data are no message.
  EXPECT_THROW(Message::from_msgpack(std::string("\x92\x01\x02", 3)), ValueError);
  EXPECT_THROW(Message::from_msgpack(std::string("\x05", 1)), ValueError);
  EXPECT_THROW(Message::from_msgpack(w.to_msgpack().substr(0, 10)), ValueError);
}

}  // namespace

namespace {

TEST(MessageSchema, JsonSchemaOfAMessageClass) {
  using namespace vemocommon;
  const auto s = types::json_schema(messagebus::ChannelSubscriptionEventMessage::schema());
  const auto& props = s.as_map().at("properties").as_map();
  std::vector<std::string> keys;
  for (const auto& [k, v] : props) keys.push_back(k.str());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"type", "sender", "channel", "back_channel", "id", "created",
                                      "expires", "ref_id", "error", "subscribed_channels"}));
  EXPECT_EQ(s.as_map().at("required"), Value::list({"sender", "channel"}));
  EXPECT_EQ(props.at("type").as_map().at("default"), Value("channel_subscription_event"));
  // Values made at construction show no default.
  EXPECT_FALSE(props.at("id").as_map().contains("default"));
  EXPECT_EQ(utils::json_encode(props.at("error")),
            R"({"anyOf":[{"title":"Error","type":"object","properties":{"message":{"type":)"
            R"("string","description":"the error text"},"code":{"anyOf":[{"title":"ErrorCode",)"
            R"("type":"string","enum":["file_not_found","timeout_reached","permission_error"]},)"
            R"({"type":"null"}],"default":null},"details":{"description":"free-form details",)"
            R"("default":null}},"required":["message"]},{"type":"null"}],"default":null})");
}

}  // namespace

namespace {

using namespace vemocommon;
using namespace vemocommon::messagebus;

// Received data is read straight into the fields of its class; the map path (full decoder, then
// from_dict) is the reference. Same class and values, or the same error text.
std::string wire_item(const Value& v) { return utils::msgpack_encode(v); }

// A map written entry by entry, so that repeated keys and raw (even broken) values can be sent.
std::string wire_map(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out(1, static_cast<char>(0x80 | entries.size()));
  for (const auto& [k, raw] : entries) out += wire_item(Value(k)) + raw;
  return out;
}

std::string outcome(const std::function<MessagePtr()>& read) {
  utils::set_random_seed(11);
  try {
    const MessagePtr m = read();
    utils::set_random_seed(std::nullopt);
    return std::string(typeid(*m).name()) + " " + Value(m->to_dict(true)).display();
  } catch (const std::exception& e) {
    utils::set_random_seed(std::nullopt);
    return std::string("error: ") + e.what();
  }
}

MessagePtr by_map_path(const std::string& wire) {
  Value v = utils::msgpack_decode(wire);
  if (!v.is_map())
    throw ValueError(std::string("MessagePack data is not a map but ") + v.type_name());
  return Message::from_dict(std::move(v.as_map_mut()));
}

class MessageWireRead : public ::testing::Test {
 protected:
  std::shared_ptr<utils::ManualClock> clock_ = std::make_shared<utils::ManualClock>(
      utils::Clock::WallTime(std::chrono::milliseconds(1704164645678)));
  utils::ScopedClock scoped_{clock_};
};

TEST_F(MessageWireRead, ReadsAsTheMapPathDoes) {
  const std::string t = wire_item("trace_request"), s = wire_item("@"), c = wire_item("c");
  std::string nested_600, nested_1100;
  for (int i = 0; i < 600; ++i) nested_600 += '\x91';
  nested_600 += '\x01';
  for (int i = 0; i < 1100; ++i) nested_1100 += '\x91';
  nested_1100 += '\x01';
  const std::string long_key(40, 'k');
  const std::string timestamp_ext("\xd6\xff\x65\x93\x8d\x25", 6);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"trace request", wire_map({{"type", t},
                                  {"sender", s},
                                  {"channel", c},
                                  {"trace", wire_item(Value::map({{"a", 1}, {"b", 2}}))},
                                  {"payload", wire_item(Value(Bytes(std::string(300, 'x'))))}})},
      {"terminal data", wire_map({{"type", wire_item("terminal_data_read")},
                                  {"sender", s},
                                  {"channel", c},
                                  {"terminal_id", wire_item("t1")},
                                  {"data", wire_item(Value(Bytes("\x00\xff")))}})},
      {"empty terminal id", wire_map({{"type", wire_item("terminal_data_read")},
                                      {"sender", s},
                                      {"channel", c},
                                      {"terminal_id", wire_item("")},
                                      {"data", wire_item(Value(Bytes("d")))}})},
      {"terminal id of one code point in four bytes",
       wire_map({{"type", wire_item("terminal_data_read")},
                 {"sender", s},
                 {"channel", c},
                 {"terminal_id", wire_item("\xf0\x9f\x98\x80")},
                 {"data", wire_item(Value(Bytes("d")))}})},
      {"terminal id of two bytes", wire_map({{"type", wire_item("terminal_data_read")},
                                             {"sender", s},
                                             {"channel", c},
                                             {"terminal_id", wire_item("\xc3\xa9")},
                                             {"data", wire_item(Value(Bytes("d")))}})},
      {"older alias", wire_map({{"type", wire_item("process_start_event")},
                                {"sender", s},
                                {"channel", c},
                                {"local_process_id", wire_item(7)}})},
      {"wire key beats alias", wire_map({{"type", wire_item("process_start_event")},
                                         {"sender", s},
                                         {"channel", c},
                                         {"local_process_id", wire_item(7)},
                                         {"os_process_id", wire_item(8)}})},
      {"repeated key",
       wire_map({{"type", t}, {"sender", s}, {"channel", c}, {"channel", wire_item("second")}})},
      {"repeated type",
       wire_map({{"type", wire_item("event")}, {"sender", s}, {"channel", c}, {"type", t}})},
      {"unknown keys", wire_map({{"type", t},
                                 {"sender", s},
                                 {"channel", c},
                                 {"extra", wire_item(Value::list({1, "x", Value()}))},
                                 {"when", timestamp_ext},
                                 {"deep", nested_600}})},
      {"too deep", wire_map({{"type", t}, {"sender", s}, {"channel", c}, {"deep", nested_1100}})},
      {"broken text in an unknown key",
       wire_map({{"type", t}, {"sender", s}, {"channel", c}, {"x", std::string("\xa2\xff\xfe")}})},
      {"broken text in a field",
       wire_map({{"type", t}, {"sender", std::string("\xa1\xff")}, {"channel", c}})},
      {"reserved byte", wire_map({{"type", t}, {"sender", s}, {"channel", std::string("\xc1")}})},
      {"long key",
       wire_map({{"type", t}, {"sender", s}, {"channel", c}, {long_key, wire_item(1)}})},
      {"error record with a number as code",
       wire_map({{"type", wire_item("general_error")},
                 {"sender", s},
                 {"channel", c},
                 {"error", wire_item(Value::map({{"message", "m"}, {"code", 3}}))}})},
      {"bad error record", wire_map({{"type", wire_item("general_error")},
                                     {"sender", s},
                                     {"channel", c},
                                     {"error", wire_item(Value::map({{"code", "nope"}}))}})},
      {"file_error alias", wire_map({{"type", wire_item("file_error")},
                                     {"sender", s},
                                     {"channel", c},
                                     {"error", wire_item(Value::map({{"message", "m"}}))}})},
      {"unknown type", wire_map({{"type", wire_item("nope")}, {"sender", s}, {"channel", c}})},
      {"type not text", wire_map({{"type", wire_item(5)}, {"sender", s}, {"channel", c}})},
      {"missing fields", wire_map({{"type", wire_item("terminal_open_event")}, {"sender", s}})},
      {"time stamp given as a date-time",
       wire_map({{"type", t}, {"sender", s}, {"channel", c}, {"created", timestamp_ext}})},
      {"integer beyond int64",
       wire_map({{"type", t},
                 {"sender", s},
                 {"channel", c},
                 {"expires", wire_item(Value(uint64_t{18446744073709551615ULL}))}})},
      {"reals for integers", wire_map({{"type", wire_item("terminal_open_event")},
                                       {"sender", s},
                                       {"channel", c},
                                       {"terminal_id", wire_item("t")},
                                       {"rows", std::string("\xca\x41\xc0\x00\x00", 5)},
                                       {"cols", wire_item(2.5)}})},
      {"negative numbers", wire_map({{"type", wire_item("process_stop_event")},
                                     {"sender", s},
                                     {"channel", c},
                                     {"exit_code", wire_item(-70000)}})},
      {"bad uuid", wire_map({{"type", t}, {"sender", s}, {"channel", c}, {"id", wire_item("x")}})},
      {"given id and stamps", wire_map({{"type", t},
                                        {"sender", s},
                                        {"channel", c},
                                        {"id", wire_item("2b9c1a4e-6f0d-4c83-9a57-1e2d3c4b5a69")},
                                        {"created", wire_item(5)}})},
      {"type last", wire_map({{"sender", s},
                              {"channel", c},
                              {"payload", wire_item(Value(Bytes("p")))},
                              {"type", t}})},
      {"type last, not text", wire_map({{"sender", s}, {"channel", c}, {"type", wire_item(1)}})},
      {"declaration order turned round", wire_map({{"payload", wire_item(Value())},
                                                   {"trace", wire_item(Value::map({}))},
                                                   {"ref_id", wire_item("r")},
                                                   {"channel", c},
                                                   {"sender", s},
                                                   {"type", t}})},
      {"trace map of every value form",
       wire_map({{"type", t},
                 {"sender", s},
                 {"channel", c},
                 {"trace", wire_map({{"n", "\xc0"},
                                     {"t", "\xc3"},
                                     {"i", "\xff"},
                                     {"u", "\xcc\xff"},
                                     {"f", std::string("\xca\x3f\x80\0\0", 5)},
                                     {"s", wire_item("ok")},
                                     {"b", wire_item(Value(Bytes("\x01")))},
                                     {"l", wire_item(std::string(40, 'l'))}})}})},
      {"trace map, a key given twice",
       wire_map({{"type", t},
                 {"sender", s},
                 {"channel", c},
                 {"trace", wire_map({{"a", "\x01"}, {"b", "\x02"}, {"a", "\x03"}})}})},
      {"trace map, a key not text",
       wire_map(
           {{"type", t}, {"sender", s}, {"channel", c}, {"trace", std::string("\x81\x01\x02")}})},
      {"trace map, broken text in a key", wire_map({{"type", t},
                                                    {"sender", s},
                                                    {"channel", c},
                                                    {"trace", std::string("\x81\xa1\xff\x01")}})},
      {"trace map, broken text in a value",
       wire_map({{"type", t},
                 {"sender", s},
                 {"channel", c},
                 {"trace", wire_map({{"a", std::string("\xa1\xff")}})}})},
      {"trace map, a long key", wire_map({{"type", t},
                                          {"sender", s},
                                          {"channel", c},
                                          {"trace", wire_item(Value::map({{long_key, 1}}))}})},
      {"trace map, a list and a date-time in it",
       wire_map({{"type", t},
                 {"sender", s},
                 {"channel", c},
                 {"trace", wire_map({{"l", "\x91\x01"}, {"w", timestamp_ext}})}})},
      {"trace map, a reserved byte in it",
       wire_map(
           {{"type", t}, {"sender", s}, {"channel", c}, {"trace", wire_map({{"a", "\xc1"}})}})},
      {"trace map, cut short",
       wire_map({{"type", t},
                 {"sender", s},
                 {"channel", c},
                 {"trace", std::string("\x82") + wire_item("a") + "\x01"}})},
      {"nested in a field", wire_map({{"type", t},
                                      {"sender", s},
                                      {"channel", c},
                                      {"trace", std::string("\x81\xa1\x61") + nested_600}})},
      {"too deep in a field", wire_map({{"type", t},
                                        {"sender", s},
                                        {"channel", c},
                                        {"trace", std::string("\x81\xa1\x61") + nested_1100}})},
      {"every scalar form in unknown keys",
       wire_map({{"type", t},
                 {"sender", s},
                 {"channel", c},
                 {"n", "\xc0"},
                 {"t", "\xc3"},
                 {"f", "\xc2"},
                 {"neg", "\xff"},
                 {"i8", std::string("\xd0\x80", 2)},
                 {"i64", std::string("\xd3\x80\0\0\0\0\0\0\0", 9)},
                 {"u8", "\xcc\xff"},
                 {"u64", std::string("\xcf\x80\0\0\0\0\0\0\0", 9)},
                 {"f32", std::string("\xca\x3f\x80\0\0", 5)},
                 {"f64", wire_item(0.5)},
                 {"s8", std::string("\xd9\x03"
                                    "abc",
                                    5)},
                 {"b", wire_item(Value(Bytes("\x01")))},
                 {"e", timestamp_ext}})},
      {"wrong kinds for fields", wire_map({{"type", t},
                                           {"sender", "\xc3"},
                                           {"channel", "\xc0"},
                                           {"id", wire_item(Value(Bytes(std::string(36, 'a'))))},
                                           {"created", wire_item(2.5)},
                                           {"expires", "\xcc\x05"},
                                           {"trace", wire_item(Value::list({1}))},
                                           {"payload", wire_item("text")}})},
      {"scalar forms in fields of any value",
       wire_map({{"type", wire_item("jsonrpc_response")},
                 {"sender", s},
                 {"channel", c},
                 {"rpc_id", std::string("\xcd\x01\x00", 3)},
                 {"error", wire_item(Value(Bytes("e")))},
                 {"result", std::string("\xca\x3f\x80\0\0", 5)}})},
      {"unsigned forms for integers",
       wire_map({{"type", t},
                 {"sender", s},
                 {"channel", c},
                 {"created", std::string("\xce\x00\x01\x00\x00", 5)},
                 {"expires", std::string("\xcf\x7f\xff\xff\xff\xff\xff\xff\xff", 9)}})},
      {"required fields missing, one given twice",
       wire_map({{"type", wire_item("file_chunk")}, {"sender", s}, {"sender", s}})},
      {"required fields missing, none given twice",
       wire_map({{"type", wire_item("file_chunk")}, {"channel", c}, {"last", "\xc3"}})},
      {"trailing bytes", wire_map({{"type", t}, {"sender", s}, {"channel", c}}) + "\x01"},
      {"truncated", wire_map({{"type", t}, {"sender", s}, {"channel", c}}).substr(0, 20)},
      {"key not text", std::string("\x81\x01\x02", 3)},
      {"not a map", std::string("\x92\x01\x02", 3)},
      {"empty", std::string()},
  };
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    const std::string direct = outcome([&] { return Message::from_msgpack(wire); });
    EXPECT_EQ(direct, outcome([&] { return by_map_path(wire); }));
  }
  // The reference really differs between these: each case reaches its own outcome.
  EXPECT_NE(outcome([&] { return Message::from_msgpack(cases[3].second); }),
            outcome([&] { return Message::from_msgpack(cases[2].second); }));
}

TEST_F(MessageWireRead, AMessageReadAfterAnotherKeepsNothingOfIt) {
  // Each message is read right after one of its kind ended, given every field or none; others
  // stay alive beside it. Whatever the last one held, each reads as the map path reads it.
  const std::string full = wire_map({{"type", wire_item("trace_request")},
                                     {"sender", wire_item("@")},
                                     {"channel", wire_item("c")},
                                     {"back_channel", wire_item("b")},
                                     {"id", wire_item("2b9c1a4e-6f0d-4c83-9a57-1e2d3c4b5a69")},
                                     {"created", wire_item(5)},
                                     {"expires", wire_item(6)},
                                     {"ref_id", wire_item("r")},
                                     {"trace", wire_item(Value::map({{"a", 1}}))},
                                     {"payload", wire_item(Value(Bytes("p")))}});
  const std::string bare = wire_map({{"type", wire_item("trace_request")},
                                     {"sender", wire_item("@")},
                                     {"channel", wire_item("c")}});
  const std::string bad = wire_map(
      {{"type", wire_item("trace_request")}, {"sender", wire_item("@")}, {"id", wire_item("x")}});
  std::vector<MessagePtr> alive;
  for (const std::string* wire : {&full, &bare, &full, &bad, &bare, &full, &full, &bare}) {
    EXPECT_EQ(outcome([&] { return Message::from_msgpack(*wire); }),
              outcome([&] { return by_map_path(*wire); }));
    if (wire != &bad) alive.push_back(Message::from_msgpack(*wire));
  }
  utils::set_random_seed(std::nullopt);
  const auto last = Message::from_msgpack(bare);
  EXPECT_EQ(last->get("ref_id"), Value());
  EXPECT_EQ(last->get("payload"), Value());
  EXPECT_EQ(last->get("trace"), Value::map({}));
  // The messages kept alive are untouched by those read after them.
  ASSERT_EQ(alive.size(), 7u);
  EXPECT_EQ(alive[0]->ref_id(), "r");
  EXPECT_EQ(alive[0]->get("payload"), Value(Bytes("p")));
  EXPECT_FALSE(alive[1]->ref_id());
  EXPECT_EQ(alive[4]->get("trace"), Value::map({{"a", 1}}));
  // Ended on another thread than the one that read it, then one more read here.
  std::thread([m = std::move(alive[0])]() mutable { m.reset(); }).join();
  EXPECT_EQ(outcome([&] { return Message::from_msgpack(bare); }),
            outcome([&] { return by_map_path(bare); }));
}

TEST_F(MessageWireRead, BytesAndMapsReadAfterOthersAreTheirOwn) {
  // Messages of a kind read one after another on one thread, each dropped before the next:
  // payloads and trace maps that grow, shrink, go past what is kept, turn into null, text, a
  // list or nothing. Each reads as the map path reads it; a message kept alive meanwhile, and a
  // map copied out of a message that ended, keep their own contents.
  const auto with = [](const char* type, std::vector<std::pair<std::string, std::string>> fields) {
    std::vector<std::pair<std::string, std::string>> entries = {
        {"type", wire_item(type)}, {"sender", wire_item("@")}, {"channel", wire_item("c")}};
    entries.insert(entries.end(), fields.begin(), fields.end());
    return wire_map(entries);
  };
  const auto bytes = [](std::size_t n, char c) {
    return wire_item(Value(Bytes(std::string(n, c))));
  };
  const auto trace = [&](std::string payload) {
    return with("trace_request", {{"payload", std::move(payload)}});
  };
  const auto stamps = [](int n, int from) {
    Map m;
    for (int i = 0; i < n; ++i) m.set("k" + std::to_string(i), from + i);
    return wire_item(Value(std::move(m)));
  };
  const auto traced = [&](std::string map) {
    return with("trace_request", {{"trace", std::move(map)}});
  };
  const std::vector<std::string> sequence = {
      trace(bytes(4096, 'a')),
      trace(bytes(10, 'b')),
      trace(bytes(5000, 'c')),
      trace(bytes(70000, 'd')),
      trace(bytes(3, 'e')),
      trace("\xc0"),
      trace(bytes(0, 'f')),
      trace(wire_item("text")),
      trace(bytes(20, 'g')),
      trace(wire_item(Value::list({1}))),
      trace(bytes(20, 'h')),
      with("trace_request", {}),
      traced(stamps(2, 0)),
      traced(stamps(8, 10)),
      traced(stamps(1, 20)),
      traced(stamps(9, 30)),
      traced(stamps(20, 40)),
      traced(stamps(3, 60)),
      traced(stamps(0, 0)),
      traced(stamps(2, 70)),
      traced("\xc0"),
      traced(stamps(2, 80)),
      traced(wire_item(Value::list({}))),
      traced(stamps(2, 90)),
      with("trace_request", {}),
      traced(stamps(2, 100)),
      traced(wire_item(Value::map({{"a", Value::map({{"b", 1}})}}))),
      traced(stamps(2, 110)),
      with("process_data_read", {{"stdout", bytes(50, 'o')}, {"stderr", bytes(60, 'e')}}),
      with("process_data_read", {{"stdout", bytes(5, 'p')}}),
      with("process_data_read", {{"stderr", bytes(500, 'q')}}),
      with("process_data_read", {{"stdout", wire_item(Value())}}),
      with("file_chunk", {{"number", wire_item(1)}, {"data", bytes(100, 'x')}}),
      with("file_chunk", {{"number", wire_item(2)}}),
      with("file_chunk", {{"number", wire_item(3)}, {"data", bytes(1, 'y')}}),
  };
  const MessagePtr kept = Message::from_msgpack(sequence[0]);
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcome([&] { return Message::from_msgpack(sequence[i]); }),
              outcome([&] { return by_map_path(sequence[i]); }));
  }
  const auto* kept_trace = dynamic_cast<const TraceRequestMessage*>(kept.get());
  ASSERT_TRUE(kept_trace);
  EXPECT_EQ(kept_trace->payload(), std::string(4096, 'a'));
  // A map copied out lives on unchanged after its message ended and others were read.
  Value copied;
  {
    const MessagePtr m = Message::from_msgpack(traced(stamps(2, 0)));
    copied = m->get("trace");
  }
  for (int i = 1; i < 4; ++i) Message::from_msgpack(traced(stamps(i, 5 * i)));
  EXPECT_EQ(copied, Value::map({{"k0", 0}, {"k1", 1}}));
}

TEST(MessageIds, VersionFourTestAgreesWithItsPattern) {
  // Every byte value at every position of a valid id, and lengths around it: the quick test
  // decides as the pattern that the schema shows.
  const types::Field* id = Message::schema().find("id");
  ASSERT_TRUE(id && !id->type.pattern.empty());
  const types::Regex pattern(id->type.pattern);
  const std::string valid = "2b9c1a4e-6f0d-4c83-9a57-1e2d3c4b5a69";
  ASSERT_TRUE(is_uuid4_text(valid));
  int accepted = 0;
  for (std::size_t at = 0; at < valid.size(); ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string text = valid;
      text[at] = static_cast<char>(byte);
      const bool quick = is_uuid4_text(text);
      ASSERT_EQ(quick, pattern.matches(text)) << "byte " << byte << " at " << at;
      accepted += quick;
    }
  }
  // 16 hex digits at 30 places, 4 variants at one, the version and the hyphens as they are.
  EXPECT_EQ(accepted, 30 * 16 + 4 + 5);
  for (const std::string& text :
       {valid + "0", valid + "\n", valid.substr(1), valid.substr(0, 35), std::string(),
        std::string("2B9C1A4E-6F0D-4C83-9A57-1E2D3C4B5A69")})
    EXPECT_EQ(is_uuid4_text(text), pattern.matches(text)) << text;
}

TEST_F(MessageWireRead, ClassReadersMatchTheirMapConstructors) {
  const std::string wire = wire_map({{"type", wire_item("something else")},
                                     {"sender", wire_item("@")},
                                     {"channel", wire_item("c")},
                                     {"terminal_id", wire_item("t")},
                                     {"data", wire_item(Value(Bytes("abc")))}});
  utils::set_random_seed(3);
  const auto direct = TerminalDataReadMessage::from_msgpack(wire);
  utils::set_random_seed(3);
  const TerminalDataReadMessage reference(utils::msgpack_decode(wire).as_map());
  utils::set_random_seed(std::nullopt);
  EXPECT_EQ(Value(direct.to_dict(true)), Value(reference.to_dict(true)));
  EXPECT_EQ(direct.type(), "something else");
  EXPECT_THROW(TerminalDataReadMessage::from_msgpack(wire.substr(0, wire.size() - 1)), ValueError);
}

TEST(MessageWireWrite, BytesAreThoseOfTheMapForm) {
  const Map error_values{{"sender", "@"},
                         {"channel", "c"},
                         {"error", Value::map({{"message", "m"}, {"code", "timeout_reached"}})}};
  std::vector<MessagePtr> messages;
  messages.push_back(std::make_unique<TraceRequestMessage>(
      Map{{"sender", "@"},
          {"channel", "host:x"},
          {"trace", Value::map({{"a", 1}})},
          {"payload", Value(Bytes(std::string(70000, 'p')))}}));
  messages.push_back(std::make_unique<GeneralErrorMessage>(error_values));
  messages.push_back(std::make_unique<ChannelSubscriptionEventMessage>(
      Map{{"sender", "@"}, {"channel", "c"}, {"subscribed_channels", Value::list({"a", "b"})}}));
  messages.push_back(std::make_unique<FileUploadRequestMessage>(
      Map{{"sender", "@"}, {"channel", "c"}, {"content_type", "text/plain"}, {"size", 5}}));
  for (const auto& m : messages) {
    for (bool none_values : {false, true}) {
      SCOPED_TRACE(m->repr());
      EXPECT_EQ(m->to_msgpack(none_values), utils::msgpack_encode(Value(m->to_dict(none_values))));
    }
  }
  // The nested error record is written in its own map form (all of its keys).
  const auto back = Message::from_msgpack(messages[1]->to_msgpack());
  ASSERT_TRUE(back->error());
  EXPECT_EQ(back->error()->code(), ErrorCode::TIMEOUT_REACHED);
}

}  // namespace
