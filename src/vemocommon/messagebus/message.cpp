#include "vemocommon/messagebus/message.hpp"

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/random.hpp"

namespace vemocommon::messagebus {

using types::constant;
using types::Field;
using types::FieldType;

namespace {

constexpr const char* kErrorCodes[] = {"file_not_found", "timeout_reached", "permission_error"};
constexpr const char* kOperations[] = {"set", "add", "remove"};
constexpr const char* kMessageTypes[] = {
    "general_error",
    "event",
    "channel_subscription_request",
    "channel_subscription_event",
    "trace_request",
    "trace_response",
    "jsonrpc_request",
    "jsonrpc_response",
    "terminal_error",
    "terminal_open_request",
    "terminal_open_event",
    "terminal_resize_request",
    "terminal_resize_event",
    "terminal_data_read",
    "terminal_data_write",
    "terminal_close_request",
    "terminal_close_event",
    "process_error",
    "process_start_request",
    "process_start_event",
    "process_stop_request",
    "process_stop_event",
    "process_data_read",
    "process_data_write",
    "file_transfer_error",
    "file_upload_request",
    "file_upload_response",
    "file_upload_result",
    "file_download_request",
    "file_download_abort_request",
    "file_download_information",
    "file_chunk",
};
static_assert(std::size(kMessageTypes) == MESSAGE_TYPE_COUNT);

template <std::size_t N>
int index_in(const char* const (&table)[N], std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (text == table[i]) return static_cast<int>(i);
  return -1;
}

[[noreturn]] void not_member(std::string_view text, const char* enum_name) {
  throw ValueError(text_repr(text) + " is not a valid " + enum_name);
}

std::vector<std::string> texts_of(const char* const* b, const char* const* e) {
  return std::vector<std::string>(b, e);
}

FieldType uuid4_type() {
  return FieldType::text().with_pattern(
      "^[0-9a-f]{8}\\-[0-9a-f]{4}\\-4[0-9a-f]{3}\\-[89ab][0-9a-f]{3}\\-[0-9a-f]{12}$",
      is_uuid4_text);
}

Field required(std::string name, FieldType type, std::string description = {}) {
  Field f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.description = std::move(description);
  return f;
}

Field with_default(std::string name, FieldType type, std::function<Value()> make,
                   std::string description = {}) {
  Field f = required(std::move(name), std::move(type), std::move(description));
  f.make_default = std::move(make);
  return f;
}

Field dynamic(std::string name, FieldType type, std::function<Value()> make,
              std::string description = {}) {
  Field f = with_default(std::move(name), std::move(type), std::move(make), std::move(description));
  f.schema_default = false;
  return f;
}

Value fresh_uuid() { return Value(new_uuid4()); }

std::vector<Field> common_fields(const char* type_name) {
  std::vector<Field> f;
  if (type_name)
    f.push_back(with_default("type", FieldType::text(), constant(type_name), "message type"));
  else
    f.push_back(required("type", FieldType::text(), "message type"));
  f.push_back(required("sender", FieldType::text(), "sender; \"@\" is the connection's user"));
  f.push_back(required("channel", FieldType::text(), "channel the message is addressed to"));
  f.push_back(with_default("back_channel", FieldType::text().or_null(), constant(Value()),
                           "where replies go, when not to the sender"));
  f.push_back(dynamic("id", uuid4_type(), fresh_uuid, "message id"));
  f.push_back(dynamic(
      "created", FieldType::integer(), [] { return Value(timestamp()); },
      "creation time in milliseconds"));
  f.push_back(dynamic(
      "expires", FieldType::integer(),
      [] { return Value(timestamp() + DEFAULT_MESSAGE_VALIDITY_PERIOD); },
      "expiry time in milliseconds; 0 never expires"));
  f.push_back(with_default("ref_id", FieldType::text().or_null(), constant(Value()),
                           "id of the message this one answers"));
  return f;
}

enum class Family { None, Terminal, Process, FileTransfer };

RecordSchema make_schema(std::string class_name, const char* type_name, Family family,
                         std::vector<Field> own) {
  RecordSchema s;
  s.name = std::move(class_name);
  s.fields = common_fields(type_name);
  switch (family) {
    case Family::None:
      break;
    case Family::Terminal:
      s.fields.push_back(required("terminal_id", FieldType::text().with_length(1)));
      break;
    case Family::Process:
      s.fields.push_back(dynamic("process_id", uuid4_type(), fresh_uuid));
      break;
    case Family::FileTransfer:
      s.fields.push_back(dynamic("file_id", uuid4_type(), fresh_uuid));
      break;
  }
  for (auto& f : own) s.fields.push_back(std::move(f));
  return s;
}

FieldType error_type() { return FieldType::record_of(Error::schema()); }
FieldType int_or_null() { return FieldType::integer().or_null(); }
FieldType text_or_null() { return FieldType::text().or_null(); }
FieldType any_map() { return FieldType::map_of(FieldType::any()); }
FieldType text_map() { return FieldType::map_of(FieldType::text()); }
FieldType text_list() { return FieldType::list_of(FieldType::text()); }
std::function<Value()> empty_map() {
  return [] { return Value(Map{}); };
}
std::function<Value()> empty_list() {
  return [] { return Value(List{}); };
}
std::function<Value()> empty_bytes() {
  return [] { return Value(Bytes{}); };
}
std::function<Value()> null_default() { return constant(Value()); }

std::vector<Field> rows_cols() {
  return {required("rows", FieldType::integer()), required("cols", FieldType::integer())};
}

template <typename T>
MessagePtr make_message(const Map& data) {
  return std::make_unique<T>(data);
}

template <typename T>
MessagePtr make_message_from(Map&& data) {
  return std::make_unique<T>(std::move(data));
}

template <typename T>
MessagePtr make_message_fields(types::FieldValues&& given) {
  return std::make_unique<T>(std::move(given));
}

template <typename T>
MessageClass class_entry(const char* class_name) {
  return MessageClass{class_name, &T::schema(), &make_message<T>, &make_message_from<T>,
                      &make_message_fields<T>};
}

// Where every message schema declares its time stamps (common_fields).
constexpr std::size_t kCreatedField = 5;
constexpr std::size_t kExpiresField = 6;

std::size_t common_field(const RecordSchema& schema, std::size_t at, std::string_view name) {
  return at < schema.fields.size() && same_text(schema.fields[at].name, name)
             ? at
             : schema.index_of(name);
}

// Whether the given values named neither time stamp (see Message::stamps_both).
bool stamps_neither(const RecordSchema& schema, const types::FieldValues& given) {
  // (Received messages name both: the first answers.)
  const std::size_t created = common_field(schema, kCreatedField, "created");
  if (created != RecordSchema::npos && given.has(created)) return false;
  const std::size_t expires = common_field(schema, kExpiresField, "expires");
  return !(expires != RecordSchema::npos && given.has(expires));
}

}  // namespace

int64_t timestamp(double add_seconds) {
  const auto now = utils::clock().now();
  const int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  if (add_seconds == 0.0) return us / 1000;
  return static_cast<int64_t>(std::trunc(static_cast<double>(us) / 1000.0 + add_seconds * 1000.0));
}

std::string new_uuid4() {
  std::string raw = utils::random_bytes(16);
  raw[6] = static_cast<char>((raw[6] & 0x0f) | 0x40);
  raw[8] = static_cast<char>((raw[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto b = static_cast<unsigned char>(raw[i]);
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

namespace {

// Bit 7 of each byte of w that is a lower-case hex digit, eight bytes tested at once (every id
// of every received message passes here). Only for bytes below 0x80: a byte from 0x80 up may
// carry into its neighbour, so the caller refuses those first.
inline uint64_t lower_hex_bits(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  // Bit 7 of a byte plus (0x80 - lo) is set when the byte is lo or more; plus (0x7f - hi), when
  // it is above hi.
  auto within = [w](unsigned lo, unsigned hi) {
    return (w + (0x80 - lo) * ones) & ~(w + (0x7f - hi) * ones);
  };
  return within('0', '9') | within('a', 'f');
}

}  // namespace

bool is_uuid4_text(std::string_view t) {
  // Hyphens at 8, 13, 18 and 23, the version 4 at 14, the variant at 19; everything else a
  // lower-case hex digit. The words are read straight from the text and the hyphens' places
  // masked in the registers: bytes written to a copy and read back as words stall the loads.
  if (t.size() != 36) return false;
  const char* p = t.data();
  if (p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-' || p[14] != '4' ||
      !(p[19] == '8' || p[19] == '9' || p[19] == 'a' || p[19] == 'b'))
    return false;
  uint64_t w[5];
  std::memcpy(w, p, 32);
  std::memcpy(&w[4], p + 28, 8);
  constexpr uint64_t high = 0x8080808080808080ULL;
  // Bit 7 of the bytes at these places of a word (in memory order), whatever the byte order.
  constexpr auto at = [](std::initializer_list<int> places) {
    std::array<unsigned char, 8> b{};
    for (int i : places) b[static_cast<std::size_t>(i)] = 0x80;
    return std::bit_cast<uint64_t>(b);
  };
  // The hyphens sit at places 0 and 5 of the second word and 2 and 7 of the third.
  static constexpr uint64_t hyphens[5] = {0, at({0, 5}), at({2, 7}), 0, 0};
  uint64_t any = 0, hex = high;
  for (std::size_t i = 0; i < 5; ++i) {
    any |= w[i];
    hex &= lower_hex_bits(w[i]) | hyphens[i];
  }
  return (any & high) == 0 && (hex & high) == high;
}

const char* to_text(ErrorCode code) { return kErrorCodes[static_cast<int>(code)]; }
ErrorCode error_code_from_text(std::string_view text) {
  const int i = index_in(kErrorCodes, text);
  if (i < 0) not_member(text, "ErrorCode");
  return static_cast<ErrorCode>(i);
}

const char* to_text(ChannelSubscriptionOperation op) { return kOperations[static_cast<int>(op)]; }
ChannelSubscriptionOperation channel_subscription_operation_from_text(std::string_view text) {
  const int i = index_in(kOperations, text);
  if (i < 0) not_member(text, "ChannelSubscriptionOperation");
  return static_cast<ChannelSubscriptionOperation>(i);
}

const char* to_text(MessageType type) { return kMessageTypes[static_cast<int>(type)]; }
MessageType message_type_from_text(std::string_view text) {
  const int i = index_in(kMessageTypes, text);
  if (i < 0) not_member(text, "MessageType");
  return static_cast<MessageType>(i);
}

const std::array<const char*, 19> EVENT_TYPES = {
    "app_state_changed",
    "config_created",
    "config_deleted",
    "config_updated",
    "configState_created",
    "configState_deleted",
    "configState_updated",
    "host_connected",
    "host_created",
    "host_deleted",
    "host_disconnected",
    "host_updated",
    "log_updated",
    "productOnClient_created",
    "productOnClient_deleted",
    "productOnClient_updated",
    "test",
    "user_connected",
    "user_disconnected",
};

// ---------------------------------------------------------------------------------------------
// Error

const RecordSchema& Error::schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "Error";
    r.fields.push_back(required("message", FieldType::text(), "the error text"));
    // An integer code (older peers send numbers) is kept as no code at all.
    r.fields.push_back(with_default(
        "code",
        FieldType::choice("ErrorCode", texts_of(std::begin(kErrorCodes), std::end(kErrorCodes)))
            .or_null()
            .with_prepare([](const Value& v) -> std::optional<Value> {
              if (v.is_int()) return Value();
              return std::nullopt;
            }),
        null_default()));
    r.fields.push_back(
        with_default("details", FieldType::any(), null_default(), "free-form details"));
    return r;
  }();
  return s;
}

Error::Error(std::string message, std::optional<ErrorCode> code, Value details)
    : Record(schema(), Map{{"message", Value(std::move(message))},
                           {"code", code ? Value(to_text(*code)) : Value()},
                           {"details", std::move(details)}}) {}

std::optional<ErrorCode> Error::code() const {
  const Value& c = get("code");
  if (c.is_null()) return std::nullopt;
  return error_code_from_text(c.as_text());
}

// ---------------------------------------------------------------------------------------------
// Message

const RecordSchema& Message::schema() {
  static const RecordSchema s = make_schema("Message", nullptr, Family::None, {});
  return s;
}

bool Message::stamps_both(const Map& named) {
  return !named.contains("created") && !named.contains("expires");
}

// Both made here: one instant, so that a new message lives exactly the validity period.
void Message::stamp_expiry() {
  Value expires(created() + DEFAULT_MESSAGE_VALIDITY_PERIOD);
  // (The values are laid out in declaration order.)
  const std::size_t at = common_field(*schema_, kExpiresField, "expires");
  if (at < values_.size() && values_.at_index(at).first == "expires")
    (values_.begin() + static_cast<std::ptrdiff_t>(at))->second = std::move(expires);
  else
    values_.set("expires", std::move(expires));
}

Message::Message(const RecordSchema& schema, const Map& named) : Record(schema, named) {
  if (stamps_both(named)) stamp_expiry();
}

// The time stamps are looked for before the values move out of named.
Message::Message(const RecordSchema& schema, Map&& named)
    : Message(schema, std::move(named), stamps_both(named)) {}

Message::Message(const RecordSchema& schema, Map&& named, bool stamp)
    : Record(schema, std::move(named)) {
  if (stamp) stamp_expiry();
}

Message::Message(const RecordSchema& schema, types::FieldValues&& given)
    : Message(schema, std::move(given), stamps_neither(schema, given)) {}

Message::Message(const RecordSchema& schema, types::FieldValues&& given, bool stamp)
    : Record(schema, std::move(given)) {
  if (stamp) stamp_expiry();
}

// Received messages of one kind follow each other: the next one takes this one's keys.
Message::~Message() { types::give_back_values(*schema_, std::move(values_)); }

namespace {

// The block of the last message a thread dropped (every class has the size of Message). Kept
// until the thread's own objects end: messages may be dropped after that (statics at exit).
struct SpareMessageBlock {
  void* block = nullptr;
  static thread_local bool ended;
  ~SpareMessageBlock() {
    ended = true;
    ::operator delete(block, sizeof(Message));
  }
  static SpareMessageBlock& of_thread() {
    static thread_local SpareMessageBlock spare;
    return spare;
  }
};
thread_local bool SpareMessageBlock::ended = false;

}  // namespace

void* Message::operator new(std::size_t size) {
  if (size == sizeof(Message) && !SpareMessageBlock::ended) {
    SpareMessageBlock& spare = SpareMessageBlock::of_thread();
    if (void* p = spare.block) {
      spare.block = nullptr;
      return p;
    }
  }
  return ::operator new(size);
}

void Message::operator delete(void* p, std::size_t size) noexcept {
  if (size == sizeof(Message) && !SpareMessageBlock::ended) {
    SpareMessageBlock& spare = SpareMessageBlock::of_thread();
    if (!spare.block) {
      spare.block = p;
      return;
    }
  }
  ::operator delete(p, size);
}

MessagePtr Message::from_dict(const Map& data) {
  const Value* type = data.find("type");
  if (type && type->is_text())
    if (const MessageClass* c = find_message_class(type->as_text())) return c->make(data);
  return std::make_unique<Message>(data);
}

MessagePtr Message::from_dict(Map&& data) {
  const Value* type = data.find("type");
  if (type && type->is_text()) {
    if (const MessageClass* c = find_message_class(type->as_text())) {
      if (c->make_from) return c->make_from(std::move(data));
      return c->make(data);
    }
  }
  return std::make_unique<Message>(std::move(data));
}

std::string Message::response_channel() const {
  auto bc = back_channel();
  return bc && !bc->empty() ? *bc : std::string(sender());
}

bool Message::expired(int64_t now) const {
  const int64_t e = expires();
  return e != 0 && e <= now;
}

std::string Message::repr() const {
  return "Message(type=" + std::string(type()) + ", channel=" + std::string(channel()) +
         ", sender=" + std::string(sender()) + ")";
}

std::string Message::str() const {
  return "(" + std::string(type()) + ", " + std::string(channel()) + ", " + std::string(sender()) +
         ")";
}

std::optional<std::string> Message::optional_text(std::string_view name) const {
  const Value& v = get(name);
  if (v.is_null()) return std::nullopt;
  return std::string(v.as_text());
}

std::optional<int64_t> Message::optional_integer(std::string_view name) const {
  const Value& v = get(name);
  if (v.is_null()) return std::nullopt;
  return v.as_int();
}

std::optional<Error> Message::error() const {
  const Value* v = values_.find("error");
  if (!v || v->is_null()) return std::nullopt;
  return Error(v->as_map());
}

// ---------------------------------------------------------------------------------------------
// The catalogue

#define VEMO_SCHEMA(Name, type_name, family, ...)                                     \
  const RecordSchema& Name::schema() {                                                \
    static const RecordSchema s = make_schema(#Name, type_name, family, __VA_ARGS__); \
    return s;                                                                         \
  }

VEMO_SCHEMA(GeneralErrorMessage, "general_error", Family::None, {required("error", error_type())})
VEMO_SCHEMA(EventMessage, "event", Family::None,
            {required("event", FieldType::text(), "event name"),
             with_default("data", any_map(), empty_map())})
VEMO_SCHEMA(ChannelSubscriptionRequestMessage, "channel_subscription_request", Family::None,
            {required("channels", text_list()),
             with_default("operation",
                          FieldType::choice("ChannelSubscriptionOperation",
                                            texts_of(std::begin(kOperations),
                                                     std::end(kOperations))),
                          constant("set"))})
VEMO_SCHEMA(ChannelSubscriptionEventMessage, "channel_subscription_event", Family::None,
            {with_default("error", error_type().or_null(), null_default()),
             with_default("subscribed_channels", text_list(), empty_list(),
                          "all channels now subscribed")})
VEMO_SCHEMA(TraceRequestMessage, "trace_request", Family::None,
            {with_default("trace", any_map(), empty_map(), "named time stamps in milliseconds"),
             with_default("payload", FieldType::bytes().or_null(), null_default())})
VEMO_SCHEMA(TraceResponseMessage, "trace_response", Family::None,
            {required("req_trace", any_map(), "the request's trace"), required("trace", any_map()),
             with_default("payload", FieldType::bytes().or_null(), null_default())})
VEMO_SCHEMA(JSONRPCRequestMessage, "jsonrpc_request", Family::None,
            {with_default("api_version", FieldType::text(), constant("1")),
             dynamic("rpc_id", FieldType::one_of({FieldType::text(), FieldType::integer()}),
                     fresh_uuid),
             required("method", FieldType::text()),
             with_default("params", FieldType::list_of(FieldType::any()), empty_list())})
VEMO_SCHEMA(JSONRPCResponseMessage, "jsonrpc_response", Family::None,
            {required("rpc_id", FieldType::one_of({FieldType::text(), FieldType::integer()}),
                      "the request's rpc_id"),
             with_default("error", FieldType::any(), null_default()),
             with_default("result", FieldType::any(), null_default())})
VEMO_SCHEMA(TerminalErrorMessage, "terminal_error", Family::Terminal,
            {required("error", error_type())})
VEMO_SCHEMA(TerminalOpenRequestMessage, "terminal_open_request", Family::Terminal,
            {with_default("rows", int_or_null(), null_default()),
             with_default("cols", int_or_null(), null_default()),
             with_default("shell", text_or_null(), null_default()),
             with_default("env", text_map(), empty_map())})
VEMO_SCHEMA(TerminalOpenEventMessage, "terminal_open_event", Family::Terminal, rows_cols())
VEMO_SCHEMA(TerminalResizeRequestMessage, "terminal_resize_request", Family::Terminal, rows_cols())
VEMO_SCHEMA(TerminalResizeEventMessage, "terminal_resize_event", Family::Terminal, rows_cols())
VEMO_SCHEMA(TerminalDataReadMessage, "terminal_data_read", Family::Terminal,
            {required("data", FieldType::bytes(), "terminal output")})
VEMO_SCHEMA(TerminalDataWriteMessage, "terminal_data_write", Family::Terminal,
            {required("data", FieldType::bytes(), "terminal input")})
VEMO_SCHEMA(TerminalCloseRequestMessage, "terminal_close_request", Family::Terminal, {})
VEMO_SCHEMA(TerminalCloseEventMessage, "terminal_close_event", Family::Terminal, {})
VEMO_SCHEMA(ProcessErrorMessage, "process_error", Family::Process,
            {required("error", error_type())})
VEMO_SCHEMA(ProcessStartRequestMessage, "process_start_request", Family::Process,
            {with_default("command", text_list(), empty_list()),
             with_default("timeout", FieldType::integer(), constant(0)),
             with_default("shell", FieldType::boolean(), constant(false)),
             with_default("env", text_map(), empty_map())})
VEMO_SCHEMA(ProcessStartEventMessage, "process_start_event", Family::Process,
            {[] {
               // Older peers name the field after the local process.
               Field f = required("os_process_id", FieldType::integer());
               f.aliases = {"local_process_id"};
               return f;
             }(),
             with_default("locale_encoding", text_or_null(), null_default())})
VEMO_SCHEMA(ProcessStopRequestMessage, "process_stop_request", Family::Process, {})
VEMO_SCHEMA(ProcessStopEventMessage, "process_stop_event", Family::Process,
            {required("exit_code", FieldType::integer())})
VEMO_SCHEMA(ProcessDataReadMessage, "process_data_read", Family::Process,
            {with_default("stdout", FieldType::bytes(), empty_bytes()),
             with_default("stderr", FieldType::bytes(), empty_bytes())})
VEMO_SCHEMA(ProcessDataWriteMessage, "process_data_write", Family::Process,
            {with_default("stdin", FieldType::bytes(), empty_bytes())})
VEMO_SCHEMA(FileTransferErrorMessage, "file_transfer_error", Family::FileTransfer,
            {required("error", error_type())})
VEMO_SCHEMA(FileUploadRequestMessage, "file_upload_request", Family::FileTransfer,
            {required("content_type", FieldType::text(), "MIME type"),
             with_default("name", text_or_null(), null_default()),
             with_default("size", int_or_null(), null_default()),
             with_default("destination_dir", text_or_null(), null_default()),
             with_default("overwrite", FieldType::boolean(), constant(false)),
             with_default("terminal_id", text_or_null(), null_default())})
VEMO_SCHEMA(FileUploadResponseMessage, "file_upload_response", Family::FileTransfer,
            {with_default("path", text_or_null(), null_default(),
                          "the local path that will receive the file")})
VEMO_SCHEMA(FileUploadResultMessage, "file_upload_result", Family::FileTransfer,
            {with_default("path", text_or_null(), null_default(), "the path of the finished file")})
VEMO_SCHEMA(FileDownloadRequestMessage, "file_download_request", Family::FileTransfer,
            {with_default("path", text_or_null(), null_default()),
             with_default("terminal_id", text_or_null(), null_default()),
             with_default("chunk_size", int_or_null(), null_default()),
             with_default("follow", FieldType::boolean(), constant(false))})
VEMO_SCHEMA(FileDownloadAbortRequestMessage, "file_download_abort_request", Family::FileTransfer,
            {})
VEMO_SCHEMA(FileDownloadInformationMessage, "file_download_information", Family::FileTransfer,
            {with_default("size", int_or_null(), null_default())})
VEMO_SCHEMA(FileChunkMessage, "file_chunk", Family::FileTransfer,
            {required("number", FieldType::integer()),
             with_default("last", FieldType::boolean(), constant(false)),
             required("data", FieldType::bytes())})

#undef VEMO_SCHEMA

const std::map<std::string, MessageClass, std::less<>>& message_type_to_class() {
#define VEMO_ENTRY(type_name, Name) \
  { type_name, class_entry<Name>(#Name) }
  static const std::map<std::string, MessageClass, std::less<>> table = {
      VEMO_ENTRY("general_error", GeneralErrorMessage),
      VEMO_ENTRY("event", EventMessage),
      VEMO_ENTRY("channel_subscription_request", ChannelSubscriptionRequestMessage),
      VEMO_ENTRY("channel_subscription_event", ChannelSubscriptionEventMessage),
      VEMO_ENTRY("trace_request", TraceRequestMessage),
      VEMO_ENTRY("trace_response", TraceResponseMessage),
      VEMO_ENTRY("jsonrpc_request", JSONRPCRequestMessage),
      VEMO_ENTRY("jsonrpc_response", JSONRPCResponseMessage),
      VEMO_ENTRY("terminal_error", TerminalErrorMessage),
      VEMO_ENTRY("terminal_open_request", TerminalOpenRequestMessage),
      VEMO_ENTRY("terminal_open_event", TerminalOpenEventMessage),
      VEMO_ENTRY("terminal_resize_request", TerminalResizeRequestMessage),
      VEMO_ENTRY("terminal_resize_event", TerminalResizeEventMessage),
      VEMO_ENTRY("terminal_data_read", TerminalDataReadMessage),
      VEMO_ENTRY("terminal_data_write", TerminalDataWriteMessage),
      VEMO_ENTRY("terminal_close_request", TerminalCloseRequestMessage),
      VEMO_ENTRY("terminal_close_event", TerminalCloseEventMessage),
      VEMO_ENTRY("process_error", ProcessErrorMessage),
      VEMO_ENTRY("process_start_request", ProcessStartRequestMessage),
      VEMO_ENTRY("process_start_event", ProcessStartEventMessage),
      VEMO_ENTRY("process_stop_request", ProcessStopRequestMessage),
      VEMO_ENTRY("process_stop_event", ProcessStopEventMessage),
      VEMO_ENTRY("process_data_read", ProcessDataReadMessage),
      VEMO_ENTRY("process_data_write", ProcessDataWriteMessage),
      VEMO_ENTRY("file_transfer_error", FileTransferErrorMessage),
      VEMO_ENTRY("file_error", FileTransferErrorMessage),
      VEMO_ENTRY("file_upload_request", FileUploadRequestMessage),
      VEMO_ENTRY("file_upload_response", FileUploadResponseMessage),
      VEMO_ENTRY("file_upload_result", FileUploadResultMessage),
      VEMO_ENTRY("file_download_request", FileDownloadRequestMessage),
      VEMO_ENTRY("file_download_abort_request", FileDownloadAbortRequestMessage),
      VEMO_ENTRY("file_download_information", FileDownloadInformationMessage),
      VEMO_ENTRY("file_chunk", FileChunkMessage),
  };
#undef VEMO_ENTRY
  return table;
}

namespace {

// The type names hashed once: every received message looks its class up here.
class MessageClassTable {
 public:
  MessageClassTable() {
    for (const auto& [name, cls] : message_type_to_class()) {
      std::size_t i = hash(name) & kMask;
      while (slots_[i].cls) i = (i + 1) & kMask;
      slots_[i] = {name, &cls};
    }
  }
  const MessageClass* find(std::string_view name) const {
    for (std::size_t i = hash(name) & kMask; slots_[i].cls; i = (i + 1) & kMask)
      if (same_text(slots_[i].name, name)) return slots_[i].cls;
    return nullptr;
  }

 private:
  // The first and last eight bytes and the length: type names differ there, and a clash only
  // costs a probe.
  static std::size_t hash(std::string_view s) {
    uint64_t head = 0, tail = 0;
    if (s.size() >= 8) {
      std::memcpy(&head, s.data(), 8);
      std::memcpy(&tail, s.data() + s.size() - 8, 8);
    } else {
      std::memcpy(&head, s.data(), s.size());
    }
    const uint64_t h = (head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ s.size();
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
  static constexpr std::size_t kSlots = 128;  // over three times the names: short probes
  static constexpr std::size_t kMask = kSlots - 1;
  struct Slot {
    std::string_view name;
    const MessageClass* cls = nullptr;
  };
  Slot slots_[kSlots];
};

}  // namespace

const MessageClass* find_message_class(std::string_view type_name) {
  static const MessageClassTable table;
  return table.find(type_name);
}

TraceResponseMessage make_trace_response(const TraceRequestMessage& request) {
  Map fields{{"sender", Value("@")},
             {"channel", Value(request.response_channel())},
             {"ref_id", Value(request.id())},
             {"req_trace", Value(request.trace())},
             {"trace", Value(Map{{"sender_ws_send", Value(timestamp())}})}};
  if (const auto payload = request.payload()) fields.set("payload", Value(Bytes{*payload}));
  return TraceResponseMessage(std::move(fields));
}

}  // namespace vemocommon::messagebus
