// The wire form of messages: one MessagePack map.
//
// Received messages are small maps of text, numbers and bytes. They are read here straight into
// the fields of the message's class, without a map in between. Whatever this reader does not
// take on (malformed or truncated data, deep nesting, a key given twice or under two names of
// one field) goes through the full decoder and the map path, whose results and errors are the
// reference: both paths give the same message or the same error.
#include <cstdint>
#include <cstring>
#include <memory>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/utils/msgpack.hpp"
#include "vemocommon/utils/msgpack_wire.hpp"
#include "vemocommon/utils/utf8_check.hpp"

namespace vemocommon::messagebus {

namespace {

Map decode_map(std::string_view data) {
  Value v = utils::msgpack_decode(data);
  if (!v.is_map())
    throw ValueError(std::string("MessagePack data is not a map but ") + v.type_name());
  return std::move(v.as_map_mut());
}

using utils::MsgpackCursor;
using utils::MsgpackItem;

// Far below the decoder's own limit: a value looked past here is read in full later.
constexpr int kWireDepth = 512;
// Top-level entries this reader takes; a larger map goes the full way.
constexpr uint64_t kWireEntries = 48;

// Makes the value in `out`, which holds null: a place of the record that nothing was read into
// yet (a null's end has nothing to undo, so it is simply built over).
template <typename... Args>
inline void make_in(Value& out, Args&&... args) {
  std::construct_at(&out, std::forward<Args>(args)...);
}

// Maps of up to this many entries, each a text key and a value of no nesting, are read here
// (the trace of a trace message, say); others go to the decoder.
constexpr uint64_t kWireMapEntries = 8;

enum class WireScalar { read, nested, refused };

// A value without nesting, read as the full decoder reads it into `out` (null); `nested` for a
// list, map or extension (the cursor past its head), `refused` for what the full decoder should
// judge.
[[gnu::always_inline]] inline WireScalar wire_scalar(const MsgpackItem& it, Value& out) {
  switch (it.kind) {
    case MsgpackItem::Kind::nil:
      return WireScalar::read;
    case MsgpackItem::Kind::boolean:
      make_in(out, it.b);
      return WireScalar::read;
    case MsgpackItem::Kind::integer:
      make_in(out, it.i);
      return WireScalar::read;
    case MsgpackItem::Kind::unsigned_:
      make_in(out, it.u);
      return WireScalar::read;
    case MsgpackItem::Kind::real:
      make_in(out, it.f);
      return WireScalar::read;
    case MsgpackItem::Kind::str:
      if (!utils::is_valid_utf8(it.data)) return WireScalar::refused;
      make_in(out, it.data);
      return WireScalar::read;
    case MsgpackItem::Kind::bin:
      make_in(out, Bytes(std::string(it.data)));
      return WireScalar::read;
    case MsgpackItem::Kind::list:
    case MsgpackItem::Kind::map:
    case MsgpackItem::Kind::ext:
      return WireScalar::nested;
    case MsgpackItem::Kind::reserved:
    case MsgpackItem::Kind::truncated:
      break;
  }
  return WireScalar::refused;
}

// The n entries of a map into m (empty) as the decoder would make them: false for anything but
// valid text keys and values without nesting. A repeated key keeps its first place and takes
// the last value, as with the decoder.
bool wire_flat_map(MsgpackCursor& in, uint64_t n, Map& m) {
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view key;
    if (!in.raw_text(key) || !utils::is_valid_utf8(key)) return false;
    Value v;
    if (wire_scalar(in.next(), v) != WireScalar::read) return false;
    m.set(MapKey(key), std::move(v));
  }
  return true;
}

// The rest of wire_value (kept out of the loop over the entries): `it`, read from `at`, is
// bytes or a map for a place that may hold some, or a list, map or extension.
[[gnu::noinline]] bool wire_value_rest(MsgpackCursor& in, const MsgpackCursor& at,
                                       const MsgpackItem& it, Value& out) {
  if (it.kind == MsgpackItem::Kind::bin && out.is_bytes()) {
    out.as_bytes_mut().data.assign(it.data.data(), it.data.size());
    return true;
  }
  if (it.kind == MsgpackItem::Kind::map && it.count <= kWireMapEntries) {
    Map* m = out.unshared_map();
    if (!m) {
      out = Value(Map());
      m = out.unshared_map();
      m->reserve(it.count);
    }
    if (wire_flat_map(in, it.count, *m)) return true;
    in = at;
  }
  out = Value();
  if (const WireScalar read = wire_scalar(it, out); read != WireScalar::nested)
    return read == WireScalar::read;
  // Containers and extensions: the decoder reads them, as deep as they sit in the whole.
  in = at;
  try {
    make_in(out, utils::msgpack_decode_next(in, 1));
  } catch (const ValueError&) {
    return false;
  }
  return true;
}

// Reads one value as the full decoder reads it into `out`, a place of the record (null, or
// bytes or an empty map an ended record left for their buffers); false when the full decoder
// should judge it.
[[gnu::always_inline]] inline bool wire_value(MsgpackCursor& in, Value& out) {
  const MsgpackCursor at = in;
  const MsgpackItem it = in.next();
  if (out.is_null() && it.kind != MsgpackItem::Kind::map) {
    if (const WireScalar read = wire_scalar(it, out); read != WireScalar::nested)
      return read == WireScalar::read;
  }
  return wire_value_rest(in, at, it, out);
}

// The class as from_dict chooses it: by a "type" that is text, else a plain message. Writers
// put the type first; elsewhere the entries are looked through for it. False for data the
// full decoder should judge.
bool wire_class(MsgpackCursor in, uint64_t n, const MessageClass*& cls) {
  cls = nullptr;
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view key, type;
    if (!in.raw_text(key)) return false;
    if (key == "type") {
      if (in.raw_text(type)) cls = find_message_class(type);
      // A second "type" is a repeated key, which the field reader hands on.
      return true;
    }
    if (!in.skip(kWireDepth - 1)) return false;
  }
  return true;
}

// Reads the entries into the schema's fields; false when the map path should read them.
bool wire_fields(MsgpackCursor in, uint64_t n, const RecordSchema& schema,
                 types::FieldValues& given) {
  if (!schema.keys_unique()) return false;
  const std::size_t count = schema.fields.size();
  std::size_t expected = 0;
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view key;
    if (!in.raw_text(key)) return false;
    // Writers keep the declaration order, leaving out null fields: the next few fields after
    // the last one read are looked at first. (Every key is read by one field only.)
    std::size_t f = RecordSchema::npos;
    for (std::size_t j = expected; j < count && j < expected + 3; ++j)
      if (same_text(schema.fields[j].wire_key(), key)) {
        f = j;
        break;
      }
    if (f == RecordSchema::npos) f = schema.field_for_key(key);
    if (f == RecordSchema::npos) {
      // Ignored, but the full decoder would refuse what cannot be read.
      Value unused;
      if (!utils::is_valid_utf8(key) || !wire_value(in, unused)) return false;
      continue;
    }
    expected = f + 1;
    if (given.has(f)) return false;
    if (!wire_value(in, given.put(f))) return false;
  }
  return in.at_end();
}

// The entries of a top-level map of no more entries than this reader takes.
bool wire_map(MsgpackCursor& in, uint64_t& n) {
  return in.map_header(n) && n <= kWireEntries;
}

template <typename T>
T read_message(std::string_view data) {
  MsgpackCursor in(data);
  uint64_t n = 0;
  if (wire_map(in, n)) {
    types::FieldValues given(T::schema());
    if (wire_fields(in, n, T::schema(), given)) return T(std::move(given));
  }
  return T(decode_map(data));
}

}  // namespace

MessagePtr Message::from_msgpack(std::string_view data) {
  MsgpackCursor in(data);
  uint64_t n = 0;
  const MessageClass* cls = nullptr;
  if (wire_map(in, n) && wire_class(in, n, cls)) {
    const RecordSchema& s = cls ? *cls->schema : Message::schema();
    types::FieldValues given(s);
    if (wire_fields(in, n, s, given)) {
      if (cls && cls->make_fields) return cls->make_fields(std::move(given));
      if (!cls) return std::make_unique<Message>(std::move(given));
    }
  }
  return from_dict(decode_map(data));
}

// The map form written straight to MessagePack: the bytes are those of encoding to_dict().
std::string Message::to_msgpack(bool none_values) const {
  std::string out;
  out.reserve(128);
  utils::msgpack_put_map_header(out,
                                types::record_entry_count(*schema_, values_, none_values));
  types::record_for_each_entry(
      *schema_, values_, none_values, false, [&out](const std::string& key, const Value& v) {
        utils::msgpack_put_text(out, key);
        utils::msgpack_encode_to(out, v);
      });
  return out;
}

#define VEMO_FROM_MSGPACK(Name) \
  Name Name::from_msgpack(std::string_view data) { return read_message<Name>(data); }

VEMO_FROM_MSGPACK(GeneralErrorMessage)
VEMO_FROM_MSGPACK(EventMessage)
VEMO_FROM_MSGPACK(ChannelSubscriptionRequestMessage)
VEMO_FROM_MSGPACK(ChannelSubscriptionEventMessage)
VEMO_FROM_MSGPACK(TraceRequestMessage)
VEMO_FROM_MSGPACK(TraceResponseMessage)
VEMO_FROM_MSGPACK(JSONRPCRequestMessage)
VEMO_FROM_MSGPACK(JSONRPCResponseMessage)
VEMO_FROM_MSGPACK(TerminalErrorMessage)
VEMO_FROM_MSGPACK(TerminalOpenRequestMessage)
VEMO_FROM_MSGPACK(TerminalOpenEventMessage)
VEMO_FROM_MSGPACK(TerminalResizeRequestMessage)
VEMO_FROM_MSGPACK(TerminalResizeEventMessage)
VEMO_FROM_MSGPACK(TerminalDataReadMessage)
VEMO_FROM_MSGPACK(TerminalDataWriteMessage)
VEMO_FROM_MSGPACK(TerminalCloseRequestMessage)
VEMO_FROM_MSGPACK(TerminalCloseEventMessage)
VEMO_FROM_MSGPACK(ProcessErrorMessage)
VEMO_FROM_MSGPACK(ProcessStartRequestMessage)
VEMO_FROM_MSGPACK(ProcessStartEventMessage)
VEMO_FROM_MSGPACK(ProcessStopRequestMessage)
VEMO_FROM_MSGPACK(ProcessStopEventMessage)
VEMO_FROM_MSGPACK(ProcessDataReadMessage)
VEMO_FROM_MSGPACK(ProcessDataWriteMessage)
VEMO_FROM_MSGPACK(FileTransferErrorMessage)
VEMO_FROM_MSGPACK(FileUploadRequestMessage)
VEMO_FROM_MSGPACK(FileUploadResponseMessage)
VEMO_FROM_MSGPACK(FileUploadResultMessage)
VEMO_FROM_MSGPACK(FileDownloadRequestMessage)
VEMO_FROM_MSGPACK(FileDownloadAbortRequestMessage)
VEMO_FROM_MSGPACK(FileDownloadInformationMessage)
VEMO_FROM_MSGPACK(FileChunkMessage)

#undef VEMO_FROM_MSGPACK

}  // namespace vemocommon::messagebus
