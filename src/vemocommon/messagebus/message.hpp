// The messages of the messagebus: one common record, three family bases and 32 concrete types,
// all typed records validated when built. Building from named values and reading a received map
// follow the same rules; the wire form is a MessagePack map under the field names in
// declaration order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vemocommon/types/record.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::messagebus {

using types::Record;
using types::RecordSchema;

inline constexpr int64_t DEFAULT_MESSAGE_VALIDITY_PERIOD = 60000;
inline constexpr const char* CONNECTION_USER_CHANNEL = "@";
inline constexpr const char* CONNECTION_SESSION_CHANNEL = "$";

// Milliseconds since the epoch (UTC) of now plus add_seconds, truncated toward zero.
int64_t timestamp(double add_seconds = 0.0);

// A fresh random UUID, version 4, lower-case hyphenated.
std::string new_uuid4();
// Whether text is a lower-case hyphenated version 4 UUID.
bool is_uuid4_text(std::string_view text);

enum class ErrorCode { FILE_NOT_FOUND, TIMEOUT_REACHED, PERMISSION_ERROR };
using MessageErrorEnum = ErrorCode;
const char* to_text(ErrorCode code);
// ValueError "'<text>' is not a valid ErrorCode".
ErrorCode error_code_from_text(std::string_view text);

enum class ChannelSubscriptionOperation { SET, ADD, REMOVE };
const char* to_text(ChannelSubscriptionOperation op);
ChannelSubscriptionOperation channel_subscription_operation_from_text(std::string_view text);

enum class MessageType {
  GENERAL_ERROR,
  EVENT,
  CHANNEL_SUBSCRIPTION_REQUEST,
  CHANNEL_SUBSCRIPTION_EVENT,
  TRACE_REQUEST,
  TRACE_RESPONSE,
  JSONRPC_REQUEST,
  JSONRPC_RESPONSE,
  TERMINAL_ERROR,
  TERMINAL_OPEN_REQUEST,
  TERMINAL_OPEN_EVENT,
  TERMINAL_RESIZE_REQUEST,
  TERMINAL_RESIZE_EVENT,
  TERMINAL_DATA_READ,
  TERMINAL_DATA_WRITE,
  TERMINAL_CLOSE_REQUEST,
  TERMINAL_CLOSE_EVENT,
  PROCESS_ERROR,
  PROCESS_START_REQUEST,
  PROCESS_START_EVENT,
  PROCESS_STOP_REQUEST,
  PROCESS_STOP_EVENT,
  PROCESS_DATA_READ,
  PROCESS_DATA_WRITE,
  FILE_TRANSFER_ERROR,
  FILE_UPLOAD_REQUEST,
  FILE_UPLOAD_RESPONSE,
  FILE_UPLOAD_RESULT,
  FILE_DOWNLOAD_REQUEST,
  FILE_DOWNLOAD_ABORT_REQUEST,
  FILE_DOWNLOAD_INFORMATION,
  FILE_CHUNK,
};
inline constexpr std::size_t MESSAGE_TYPE_COUNT = 32;
const char* to_text(MessageType type);
// ValueError "'<text>' is not a valid MessageType".
MessageType message_type_from_text(std::string_view text);

// The event names, in their fixed order.
extern const std::array<const char*, 19> EVENT_TYPES;

// The error record carried by error messages and the channel subscription event.
class Error : public Record {
 public:
  // Named values: "message" (required), "code" (an ErrorCode text, or an integer read as null),
  // "details" (any value).
  explicit Error(const Map& named) : Record(schema(), named) {}
  Error(std::string message, std::optional<ErrorCode> code = {}, Value details = {});
  static const RecordSchema& schema();
  std::string_view message() const { return get("message").as_text(); }
  std::optional<ErrorCode> code() const;
  const Value& details() const { return get("details"); }
};

class Message;
using MessagePtr = std::unique_ptr<Message>;

// What MESSAGE_TYPE_TO_CLASS maps a type name to.
struct MessageClass {
  std::string class_name;
  const RecordSchema* schema;
  MessagePtr (*make)(const Map& data);
  // The same from a map given away (its values are moved into the message).
  MessagePtr (*make_from)(Map&& data) = nullptr;
  // The same from values a reader matched to the schema's fields already.
  MessagePtr (*make_fields)(types::FieldValues&& given) = nullptr;
};

// The class registered for a type name; nullptr for a name outside the table.
const MessageClass* find_message_class(std::string_view type_name);

class Message : public Record {
 public:
  // A plain message: the common fields only ("type" required).
  explicit Message(const Map& named) : Message(schema(), named) {}
  explicit Message(Map&& named) : Message(schema(), std::move(named)) {}
  explicit Message(types::FieldValues&& given) : Message(schema(), std::move(given)) {}
  static const RecordSchema& schema();

  // Chooses the class by "type" (a name outside the table gives a plain Message).
  static MessagePtr from_dict(const Map& data);
  static MessagePtr from_dict(Map&& data);
  // Decodes a MessagePack map and reads it as from_dict does.
  static MessagePtr from_msgpack(std::string_view data);

  Map to_dict(bool none_values = false) const { return to_value(none_values); }
  std::string to_msgpack(bool none_values = false) const;

  std::string_view type() const { return get("type").as_text(); }
  std::string_view sender() const { return get("sender").as_text(); }
  std::string_view channel() const { return get("channel").as_text(); }
  std::optional<std::string> back_channel() const { return optional_text("back_channel"); }
  std::string_view id() const { return get("id").as_text(); }
  int64_t created() const { return get("created").as_int(); }
  int64_t expires() const { return get("expires").as_int(); }
  std::optional<std::string> ref_id() const { return optional_text("ref_id"); }
  // back_channel when set and not empty, else sender.
  std::string response_channel() const;
  // Expired when expires is not 0 and not after now.
  bool expired(int64_t now) const;
  bool expired() const { return expired(timestamp()); }

  // "Message(type=..., channel=..., sender=...)" for every class.
  std::string repr() const;
  // "(type, channel, sender)".
  std::string str() const;

  // Typed reads of any field.
  std::string_view text(std::string_view name) const { return get(name).as_text(); }
  std::optional<std::string> optional_text(std::string_view name) const;
  int64_t integer(std::string_view name) const { return get(name).as_int(); }
  std::optional<int64_t> optional_integer(std::string_view name) const;
  const std::string& bytes(std::string_view name) const { return get(name).as_bytes().data; }
  // The nested error record of error messages (nullopt when the field is null or missing).
  std::optional<Error> error() const;

  virtual ~Message();
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;

  // Received messages are made and dropped one after another: a thread keeps the block of the
  // last one it dropped for the next one it makes.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

 protected:
  Message(const RecordSchema& schema, const Map& named);
  Message(const RecordSchema& schema, Map&& named);
  Message(const RecordSchema& schema, types::FieldValues&& given);

 private:
  Message(const RecordSchema& schema, Map&& named, bool stamp);
  Message(const RecordSchema& schema, types::FieldValues&& given, bool stamp);
  // Whether the values named neither time stamp: then both are made at one instant.
  static bool stamps_both(const Map& named);
  void stamp_expiry();
};

// The family bases: never a message type of their own.
class TerminalMessage : public Message {
 public:
  std::string_view terminal_id() const { return text("terminal_id"); }

 protected:
  using Message::Message;
};
class ProcessMessage : public Message {
 public:
  std::string_view process_id() const { return text("process_id"); }

 protected:
  using Message::Message;
};
class FileTransferMessage : public Message {
 public:
  std::string_view file_id() const { return text("file_id"); }

 protected:
  using Message::Message;
};

// Each concrete class: built from named values or a map, with a typed getter per own field.
#define VEMO_MESSAGE_CLASS(Name, Base, ...)                          \
  class Name : public Base {                                         \
   public:                                                           \
    explicit Name(const Map& named) : Base(schema(), named) {}       \
    explicit Name(Map&& named) : Base(schema(), std::move(named)) {} \
    explicit Name(types::FieldValues&& given)                        \
        : Base(schema(), std::move(given)) {}                        \
    static const RecordSchema& schema();                             \
    /* Builds this class whatever the map's "type" says. */          \
    static Name from_dict(const Map& data) { return Name(data); }    \
    static Name from_msgpack(std::string_view data);                 \
    __VA_ARGS__                                                      \
  };

#define VEMO_TEXT(n) \
  std::string_view n() const { return text(#n); }
#define VEMO_OPT_TEXT(n) \
  std::optional<std::string> n() const { return optional_text(#n); }
#define VEMO_INT(n) \
  int64_t n() const { return integer(#n); }
#define VEMO_OPT_INT(n) \
  std::optional<int64_t> n() const { return optional_integer(#n); }
#define VEMO_BOOL(n) \
  bool n() const { return get(#n).as_bool(); }
#define VEMO_BYTES(n) \
  const std::string& n() const { return bytes(#n); }
// For fields whose names are macros of the C library on some platforms (stdout, ...).
#define VEMO_BYTES_AS(method, field) \
  const std::string& method() const { return bytes(field); }
#define VEMO_OPT_BYTES(n)                                                 \
  std::optional<std::string> n() const {                                  \
    const Value& v = get(#n);                                             \
    return v.is_null() ? std::nullopt : std::optional(v.as_bytes().data); \
  }
#define VEMO_MAP(n) \
  const Map& n() const { return get(#n).as_map(); }
#define VEMO_LIST(n) \
  const List& n() const { return get(#n).as_list(); }
#define VEMO_ANY(n) \
  const Value& n() const { return get(#n); }

VEMO_MESSAGE_CLASS(GeneralErrorMessage, Message)
VEMO_MESSAGE_CLASS(EventMessage, Message, VEMO_TEXT(event) VEMO_MAP(data))
VEMO_MESSAGE_CLASS(ChannelSubscriptionRequestMessage, Message,
                   VEMO_LIST(channels) VEMO_TEXT(operation))
VEMO_MESSAGE_CLASS(ChannelSubscriptionEventMessage, Message, VEMO_LIST(subscribed_channels))
VEMO_MESSAGE_CLASS(TraceRequestMessage, Message, VEMO_MAP(trace) VEMO_OPT_BYTES(payload))
VEMO_MESSAGE_CLASS(TraceResponseMessage, Message,
                   VEMO_MAP(req_trace) VEMO_MAP(trace) VEMO_OPT_BYTES(payload))
VEMO_MESSAGE_CLASS(JSONRPCRequestMessage, Message,
                   VEMO_TEXT(api_version) VEMO_ANY(rpc_id) VEMO_TEXT(method) VEMO_LIST(params))
// `error` here is any value the service sent, not an error record.
VEMO_MESSAGE_CLASS(JSONRPCResponseMessage, Message,
                   VEMO_ANY(rpc_id) VEMO_ANY(error) VEMO_ANY(result))
VEMO_MESSAGE_CLASS(TerminalErrorMessage, TerminalMessage)
VEMO_MESSAGE_CLASS(TerminalOpenRequestMessage, TerminalMessage,
                   VEMO_OPT_INT(rows) VEMO_OPT_INT(cols) VEMO_OPT_TEXT(shell) VEMO_MAP(env))
VEMO_MESSAGE_CLASS(TerminalOpenEventMessage, TerminalMessage, VEMO_INT(rows) VEMO_INT(cols))
VEMO_MESSAGE_CLASS(TerminalResizeRequestMessage, TerminalMessage, VEMO_INT(rows) VEMO_INT(cols))
VEMO_MESSAGE_CLASS(TerminalResizeEventMessage, TerminalMessage, VEMO_INT(rows) VEMO_INT(cols))
VEMO_MESSAGE_CLASS(TerminalDataReadMessage, TerminalMessage, VEMO_BYTES(data))
VEMO_MESSAGE_CLASS(TerminalDataWriteMessage, TerminalMessage, VEMO_BYTES(data))
VEMO_MESSAGE_CLASS(TerminalCloseRequestMessage, TerminalMessage)
VEMO_MESSAGE_CLASS(TerminalCloseEventMessage, TerminalMessage)
VEMO_MESSAGE_CLASS(ProcessErrorMessage, ProcessMessage)
VEMO_MESSAGE_CLASS(ProcessStartRequestMessage, ProcessMessage,
                   VEMO_LIST(command) VEMO_INT(timeout) VEMO_BOOL(shell) VEMO_MAP(env))
VEMO_MESSAGE_CLASS(ProcessStartEventMessage, ProcessMessage,
                   VEMO_INT(os_process_id) VEMO_OPT_TEXT(locale_encoding))
VEMO_MESSAGE_CLASS(ProcessStopRequestMessage, ProcessMessage)
VEMO_MESSAGE_CLASS(ProcessStopEventMessage, ProcessMessage, VEMO_INT(exit_code))
VEMO_MESSAGE_CLASS(ProcessDataReadMessage, ProcessMessage,
                   VEMO_BYTES_AS(stdout_bytes, "stdout") VEMO_BYTES_AS(stderr_bytes, "stderr"))
VEMO_MESSAGE_CLASS(ProcessDataWriteMessage, ProcessMessage, VEMO_BYTES_AS(stdin_bytes, "stdin"))
VEMO_MESSAGE_CLASS(FileTransferErrorMessage, FileTransferMessage)
VEMO_MESSAGE_CLASS(FileUploadRequestMessage, FileTransferMessage,
                   VEMO_TEXT(content_type) VEMO_OPT_TEXT(name) VEMO_OPT_INT(size)
                       VEMO_OPT_TEXT(destination_dir) VEMO_BOOL(overwrite)
                           VEMO_OPT_TEXT(terminal_id))
VEMO_MESSAGE_CLASS(FileUploadResponseMessage, FileTransferMessage, VEMO_OPT_TEXT(path))
VEMO_MESSAGE_CLASS(FileUploadResultMessage, FileTransferMessage, VEMO_OPT_TEXT(path))
VEMO_MESSAGE_CLASS(FileDownloadRequestMessage, FileTransferMessage,
                   VEMO_OPT_TEXT(path) VEMO_OPT_TEXT(terminal_id) VEMO_OPT_INT(chunk_size)
                       VEMO_BOOL(follow))
VEMO_MESSAGE_CLASS(FileDownloadAbortRequestMessage, FileTransferMessage)
VEMO_MESSAGE_CLASS(FileDownloadInformationMessage, FileTransferMessage, VEMO_OPT_INT(size))
VEMO_MESSAGE_CLASS(FileChunkMessage, FileTransferMessage,
                   VEMO_INT(number) VEMO_BOOL(last) VEMO_BYTES(data))

#undef VEMO_MESSAGE_CLASS
#undef VEMO_TEXT
#undef VEMO_OPT_TEXT
#undef VEMO_INT
#undef VEMO_OPT_INT
#undef VEMO_BOOL
#undef VEMO_BYTES
#undef VEMO_OPT_BYTES
#undef VEMO_BYTES_AS
#undef VEMO_MAP
#undef VEMO_LIST
#undef VEMO_ANY

// The answer to a trace request: sender "@", on the request's reply channel, carrying the
// request's id, trace and payload unchanged and the time it is sent ("sender_ws_send").
TraceResponseMessage make_trace_response(const TraceRequestMessage& request);

// Type name to class: the 32 types and the "file_error" alias of "file_transfer_error".
const std::map<std::string, MessageClass, std::less<>>& message_type_to_class();
#define MESSAGE_TYPE_TO_CLASS (::vemocommon::messagebus::message_type_to_class())

}  // namespace vemocommon::messagebus
