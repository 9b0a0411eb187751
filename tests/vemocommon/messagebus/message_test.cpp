// The message model: defaults made at construction, the catalogue's field order, reading
// received maps (aliases, unknown types), validation naming the field, expiry.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/random.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::messagebus;
using types::ValidationError;

Map json_map(const char* text) { return utils::json_decode(text).as_map(); }

std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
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
  for (const auto& [k, v] : props) keys.push_back(k);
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
