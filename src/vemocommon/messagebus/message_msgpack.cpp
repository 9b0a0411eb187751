// The wire form of messages: one MessagePack map.
//
// Received messages are small maps of text, numbers and bytes. They are read here straight into
// the fields of the message's class, without a map in between. Whatever this reader does not
// take on (malformed or truncated data, deep nesting, a key given twice or under two names of
// one field) goes through the full decoder and the map path, whose results and errors are the
// reference: both paths give the same message or the same error.
#include <cstdint>
#include <cstring>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/utils/msgpack.hpp"
#include "vemocommon/utils/utf8_check.hpp"

namespace vemocommon::messagebus {

namespace {

using Byte = uint8_t;

Map decode_map(std::string_view data) {
  Value v = utils::msgpack_decode(data);
  if (!v.is_map())
    throw ValueError(std::string("MessagePack data is not a map but ") + v.type_name());
  return std::move(v.as_map_mut());
}

// Far below the decoder's own limit, so that a nested value read on its own is read as it would
// be inside the whole.
constexpr int kWireDepth = 512;
// Top-level entries this reader takes; a larger map goes the full way.
constexpr std::size_t kWireEntries = 48;

uint64_t wire_be(const Byte* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Moves p past one value; false for data that the full decoder should judge.
bool wire_skip(const Byte*& p, const Byte* end, int depth) {
  if (p >= end || depth > kWireDepth) return false;
  const Byte tag = *p++;
  auto skip = [&](uint64_t n) {
    if (static_cast<uint64_t>(end - p) < n) return false;
    p += n;
    return true;
  };
  auto sized = [&](int len_bytes, uint64_t extra) {
    if (end - p < len_bytes) return false;
    const uint64_t n = wire_be(p, len_bytes);
    p += len_bytes;
    return skip(n + extra);
  };
  auto items = [&](uint64_t n) {
    if (n > static_cast<uint64_t>(end - p)) return false;
    for (uint64_t i = 0; i < n; ++i)
      if (!wire_skip(p, end, depth + 1)) return false;
    return true;
  };
  auto counted = [&](int len_bytes, uint64_t per_item) {
    if (end - p < len_bytes) return false;
    const uint64_t n = wire_be(p, len_bytes);
    p += len_bytes;
    return items(n * per_item);
  };
  if (tag < 0x80 || tag >= 0xe0) return true;
  if ((tag & 0xf0) == 0x80) return items(2u * (tag & 0x0f));
  if ((tag & 0xf0) == 0x90) return items(tag & 0x0f);
  if ((tag & 0xe0) == 0xa0) return skip(tag & 0x1f);
  switch (tag) {
    case 0xc0:
    case 0xc2:
    case 0xc3:
      return true;
    case 0xc4:
    case 0xd9:
      return sized(1, 0);
    case 0xc5:
    case 0xda:
      return sized(2, 0);
    case 0xc6:
    case 0xdb:
      return sized(4, 0);
    case 0xc7:
      return sized(1, 1);
    case 0xc8:
      return sized(2, 1);
    case 0xc9:
      return sized(4, 1);
    case 0xcc:
    case 0xd0:
      return skip(1);
    case 0xcd:
    case 0xd1:
      return skip(2);
    case 0xca:
    case 0xce:
    case 0xd2:
      return skip(4);
    case 0xcb:
    case 0xcf:
    case 0xd3:
      return skip(8);
    case 0xd4:
      return skip(2);
    case 0xd5:
      return skip(3);
    case 0xd6:
      return skip(5);
    case 0xd7:
      return skip(9);
    case 0xd8:
      return skip(17);
    case 0xdc:
      return counted(2, 1);
    case 0xdd:
      return counted(4, 1);
    case 0xde:
      return counted(2, 2);
    case 0xdf:
      return counted(4, 2);
  }
  return false;
}

// The text of a str value whose extent is known, or false when it is no str.
bool wire_text(const Byte* p, const Byte* end, std::string_view& text) {
  const Byte tag = *p;
  int header;
  if ((tag & 0xe0) == 0xa0)
    header = 1;
  else if (tag == 0xd9)
    header = 2;
  else if (tag == 0xda)
    header = 3;
  else if (tag == 0xdb)
    header = 5;
  else
    return false;
  text = std::string_view(reinterpret_cast<const char*>(p + header),
                          static_cast<std::size_t>(end - p - header));
  return true;
}

// Reads one value whose extent [p, end) is known, as the full decoder reads it; false when the
// full decoder should judge it.
bool wire_read(const Byte* p, const Byte* end, Value& out) {
  const Byte tag = *p;
  if (tag < 0x80) {
    out = Value(static_cast<int64_t>(tag));
    return true;
  }
  if (tag >= 0xe0) {
    out = Value(static_cast<int64_t>(static_cast<int8_t>(tag)));
    return true;
  }
  std::string_view text;
  if (wire_text(p, end, text)) {
    if (!utils::is_valid_utf8(text)) return false;
    out = Value(std::string(text));
    return true;
  }
  auto tail = [&](int header) {
    return std::string(reinterpret_cast<const char*>(p + header),
                       static_cast<std::size_t>(end - p - header));
  };
  auto signed_of = [&](int bytes) {
    const int shift = 64 - 8 * bytes;
    return Value(static_cast<int64_t>(wire_be(p + 1, bytes) << shift) >> shift);
  };
  switch (tag) {
    case 0xc0:
      out = Value();
      return true;
    case 0xc2:
      out = Value(false);
      return true;
    case 0xc3:
      out = Value(true);
      return true;
    case 0xc4:
      out = Value(Bytes(tail(2)));
      return true;
    case 0xc5:
      out = Value(Bytes(tail(3)));
      return true;
    case 0xc6:
      out = Value(Bytes(tail(5)));
      return true;
    case 0xca: {
      const auto bits = static_cast<uint32_t>(wire_be(p + 1, 4));
      float f;
      std::memcpy(&f, &bits, sizeof f);
      out = Value(static_cast<double>(f));
      return true;
    }
    case 0xcb: {
      const uint64_t bits = wire_be(p + 1, 8);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      out = Value(d);
      return true;
    }
    case 0xcc:
      out = Value(wire_be(p + 1, 1));
      return true;
    case 0xcd:
      out = Value(wire_be(p + 1, 2));
      return true;
    case 0xce:
      out = Value(wire_be(p + 1, 4));
      return true;
    case 0xcf:
      out = Value(wire_be(p + 1, 8));
      return true;
    case 0xd0:
      out = signed_of(1);
      return true;
    case 0xd1:
      out = signed_of(2);
      return true;
    case 0xd2:
      out = signed_of(4);
      return true;
    case 0xd3:
      out = signed_of(8);
      return true;
  }
  // Containers and extensions: the decoder reads them, on their own.
  try {
    out = utils::msgpack_decode(
        std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
  } catch (const ValueError&) {
    return false;
  }
  return true;
}

struct WireEntry {
  std::string_view key;
  const Byte* value;
  const Byte* end;
};

// Splits a MessagePack map into its entries; false for data the full decoder should judge.
bool wire_entries(std::string_view data, WireEntry* entries, std::size_t& count) {
  const Byte* p = reinterpret_cast<const Byte*>(data.data());
  const Byte* end = p + data.size();
  if (p == end) return false;
  const Byte tag = *p++;
  uint64_t n;
  if ((tag & 0xf0) == 0x80) {
    n = tag & 0x0f;
  } else if (tag == 0xde && end - p >= 2) {
    n = wire_be(p, 2);
    p += 2;
  } else if (tag == 0xdf && end - p >= 4) {
    n = wire_be(p, 4);
    p += 4;
  } else {
    return false;
  }
  if (n > kWireEntries) return false;
  for (uint64_t i = 0; i < n; ++i) {
    // Keys are short str: read in place.
    if (p == end || (*p & 0xe0) != 0xa0) return false;
    const std::size_t k = *p++ & 0x1f;
    if (static_cast<std::size_t>(end - p) < k) return false;
    const std::string_view text(reinterpret_cast<const char*>(p), k);
    if (!utils::is_valid_utf8(text)) return false;
    p += k;
    const Byte* value = p;
    if (!wire_skip(p, end, 1)) return false;
    entries[i] = {text, value, p};
  }
  if (p != end) return false;
  count = static_cast<std::size_t>(n);
  return true;
}

// Reads the entries into the schema's fields; false when the map path should read them.
bool wire_fields(const WireEntry* entries, std::size_t n, const RecordSchema& schema,
                 types::FieldValues& given) {
  if (!schema.keys_unique()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const WireEntry& e = entries[i];
    const std::size_t f = schema.field_for_key(e.key);
    if (f == RecordSchema::npos) {
      // Ignored, but the full decoder would refuse what cannot be read.
      Value unused;
      if (!wire_read(e.value, e.end, unused)) return false;
      continue;
    }
    if (given.has(f)) return false;
    if (!wire_read(e.value, e.end, given.put(f))) return false;
  }
  return true;
}

template <typename T>
T read_message(std::string_view data) {
  WireEntry entries[kWireEntries];
  std::size_t n = 0;
  if (wire_entries(data, entries, n)) {
    types::FieldValues given(T::schema().fields.size());
    if (wire_fields(entries, n, T::schema(), given)) return T(std::move(given));
  }
  return T(decode_map(data));
}

}  // namespace

MessagePtr Message::from_msgpack(std::string_view data) {
  WireEntry entries[kWireEntries];
  std::size_t n = 0;
  if (wire_entries(data, entries, n)) {
    // The class as from_dict chooses it: by a "type" that is text, else a plain message.
    const MessageClass* cls = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
      std::string_view type;
      const std::string_view key = entries[i].key;
      if (key.size() == 4 && std::memcmp(key.data(), "type", 4) == 0 &&
          wire_text(entries[i].value, entries[i].end, type))
        cls = find_message_class(type);
    }
    const RecordSchema& s = cls ? *cls->schema : Message::schema();
    types::FieldValues given(s.fields.size());
    if (wire_fields(entries, n, s, given)) {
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
