#include "vemocommon/types/text_codecs.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vemocommon/types/utf8.hpp"

namespace vemocommon::codecs {

namespace {

std::string decode_error_text(const std::string& encoding, const std::string& object,
                              std::size_t start, std::size_t end, const std::string& reason) {
  char head[96];
  if (end == start + 1)
    std::snprintf(head, sizeof head, "can't decode byte 0x%02x in position %zu",
                  static_cast<unsigned char>(object[start]), start);
  else
    std::snprintf(head, sizeof head, "can't decode bytes in position %zu-%zu", start, end - 1);
  return "'" + encoding + "' codec " + head + ": " + reason;
}

// Python's escape of one character in an error text ('\u65e5').
std::string encode_error_char(char32_t cp) {
  char buffer[16];
  if (cp < 0x100)
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp));
  else if (cp < 0x10000)
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
  else
    std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(cp));
  return buffer;
}

std::string encode_error_text(const std::string& encoding, const std::string& object,
                              std::size_t start, std::size_t end, const std::string& reason) {
  std::size_t i = 0, n = 0;
  char32_t cp = 0;
  while (i < object.size()) {
    const auto c = utf8::decode(object, i);
    if (!c) break;
    if (n++ == start) {
      cp = *c;
      break;
    }
  }
  if (end == start + 1)
    return "'" + encoding + "' codec can't encode character '" + encode_error_char(cp) +
           "' in position " + std::to_string(start) + ": " + reason;
  return "'" + encoding + "' codec can't encode characters in position " + std::to_string(start) +
         "-" + std::to_string(end - 1) + ": " + reason;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0 when it is malformed; then
// `bad_end` and `reason` say where Python's decoder ends the bad span and why.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_end,
                          const char*& reason) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(s[at]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad_end = i + 1;
    reason = "invalid start byte";
    return 0;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad_end = s.size();
      reason = "unexpected end of data";
      return 0;
    }
    const unsigned char b = byte(i + k);
    if (!(k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF))) {
      bad_end = i + k;
      reason = "invalid continuation byte";
      return 0;
    }
  }
  return need + 1;
}

// The bytes being decoded, and who holds them when a caller shares them: an error names the
// bytes, which are copied only when nobody shares them.
struct DecodeInput {
  std::string_view bytes;
  const std::shared_ptr<const std::string>* shared = nullptr;
  std::shared_ptr<const std::string> object() const {
    return shared ? *shared : std::make_shared<const std::string>(bytes);
  }
};

[[noreturn]] void utf8_fail(const DecodeInput& data) {
  const std::string_view s = data.bytes;
  std::size_t i = 0, bad_end = 0;
  const char* reason = "";
  while (i < s.size()) {
    const std::size_t n = utf8_sequence(s, i, bad_end, reason);
    if (!n) throw UnicodeDecodeError("utf-8", data.object(), i, bad_end, reason);
    i += n;
  }
  // The quick check and this walk disagree only if one of them is wrong.
  throw UnicodeDecodeError("utf-8", data.object(), 0, s.empty() ? 0 : 1, "invalid start byte");
}

// `bom` false: little-endian throughout, a leading mark being text like any other.
std::string decode_utf16(const DecodeInput& data, bool bom = true) {
  const std::string_view s = data.bytes;
  std::size_t i = 0;
  bool big = false;
  if (bom && s.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(s[0]), b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xFF && b1 == 0xFE) {
      i = 2;
    } else if (b0 == 0xFE && b1 == 0xFF) {
      i = 2;
      big = true;
    }
  }
  const std::string name = big ? "utf-16-be" : "utf-16-le";
  const auto unit = [&](std::size_t at) -> char32_t {
    const auto a = static_cast<unsigned char>(s[at]), b = static_cast<unsigned char>(s[at + 1]);
    return big ? (a << 8 | b) : (b << 8 | a);
  };
  std::string out;
  out.reserve(s.size() / 2);
  for (; i + 1 < s.size(); i += 2) {
    const char32_t u = unit(i);
    if (u < 0xD800 || u > 0xDFFF) {
      utf8::append(out, u);
      continue;
    }
    if (u >= 0xDC00) throw UnicodeDecodeError(name, data.object(), i, i + 2, "illegal encoding");
    if (i + 3 >= s.size())
      throw UnicodeDecodeError(name, data.object(), i, s.size(), "unexpected end of data");
    const char32_t low = unit(i + 2);
    if (low < 0xDC00 || low > 0xDFFF)
      throw UnicodeDecodeError(name, data.object(), i, i + 2, "illegal UTF-16 surrogate");
    utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
    i += 2;
  }
  if (i < s.size()) throw UnicodeDecodeError(name, data.object(), i, s.size(), "truncated data");
  return out;
}

// The code points of the bytes 0x80 to 0xFF; 0 where the code page defines none.
constexpr char16_t kCp1250High[128] = {
    0x20AC, 0,      0x201A, 0,      0x201E, 0x2026, 0x2020, 0x2021, 0,      0x2030, 0x0160, 0x2039,
    0x015A, 0x0164, 0x017D, 0x0179, 0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0,      0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141,
    0x00A4, 0x0104, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB,
    0x013D, 0x02DD, 0x013E, 0x017C, 0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3,
    0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB,
    0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

std::string decode_cp1250(const DecodeInput& data) {
  const std::string_view s = data.bytes;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    const char16_t cp = kCp1250High[c - 0x80];
    if (!cp)
      throw UnicodeDecodeError("charmap", data.object(), i, i + 1, "character maps to <undefined>");
    utf8::append(out, cp);
  }
  return out;
}

std::string decode_latin1(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (const char ch : s) utf8::append(out, static_cast<unsigned char>(ch));
  return out;
}

int cp1250_byte(char32_t cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  for (int i = 0; i < 128; ++i)
    if (kCp1250High[i] == cp) return 0x80 + i;
  return -1;
}

void append_utf16le(std::string& out, char32_t cp) {
  const auto unit = [&](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  if (cp < 0x10000) {
    unit(cp);
  } else {
    cp -= 0x10000;
    unit(0xD800 + (cp >> 10));
    unit(0xDC00 + (cp & 0x3FF));
  }
}

}  // namespace

UnicodeDecodeError::UnicodeDecodeError(std::string encoding,
                                       std::shared_ptr<const std::string> object, std::size_t start,
                                       std::size_t end, std::string reason)
    : ValueError(decode_error_text(encoding, *object, start, end, reason)),
      encoding_(std::move(encoding)),
      object_(std::move(object)),
      start_(start),
      end_(end),
      reason_(std::move(reason)) {}

UnicodeEncodeError::UnicodeEncodeError(std::string encoding, std::string object, std::size_t start,
                                       std::size_t end, std::string reason)
    : ValueError(encode_error_text(encoding, object, start, end, reason)),
      encoding_(std::move(encoding)),
      object_(std::move(object)),
      start_(start),
      end_(end),
      reason_(std::move(reason)) {}

std::optional<std::size_t> check_utf8(std::string_view s, std::size_t from, std::size_t limit) {
  // Runs of ASCII go 32 bytes at a time, and after every other sequence the check goes back to
  // the fast runs: a mostly ASCII file with a few accented letters stays fast.
  constexpr uint64_t highs = 0x8080808080808080ULL;
  std::size_t i = from, bad_end = 0;
  const char* reason = "";
  while (i < limit) {
    if (i + 32 <= s.size()) {
      uint64_t w[4];
      std::memcpy(w, s.data() + i, 32);
      if (!((w[0] | w[1] | w[2] | w[3]) & highs)) {
        i += 32;
        continue;
      }
    }
    const std::size_t n = utf8_sequence(s, i, bad_end, reason);
    if (!n) return std::nullopt;
    i += n;
  }
  return i;
}

std::string decode_utf8_replacing(std::string_view data) {
  if (check_utf8(data, 0, data.size())) return std::string(data);
  std::string out;
  out.reserve(data.size());
  std::size_t i = 0, bad_end = 0;
  const char* reason = "";
  while (i < data.size()) {
    const std::size_t n = utf8_sequence(data, i, bad_end, reason);
    if (n) {
      out.append(data.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i = bad_end;
    }
  }
  return out;
}

std::optional<NativeCodec> native_codec(std::string_view name) {
  // The registry's canonical names of the three and their aliases.
  for (std::string_view n : {"utf_8", "u8", "utf", "utf8", "utf8_ucs2", "utf8_ucs4", "cp65001"})
    if (name == n) return NativeCodec::utf_8;
  for (std::string_view n : {"utf_16", "u16", "utf16"})
    if (name == n) return NativeCodec::utf_16;
  for (std::string_view n : {"cp1250", "1250", "windows_1250"})
    if (name == n) return NativeCodec::cp1250;
  for (std::string_view n :
       {"latin_1", "iso8859", "iso8859_1", "8859", "cp819", "iso_8859_1", "iso_8859_1_1987",
        "iso_ir_100", "l1", "latin", "latin1", "ibm819", "csisolatin1"})
    if (name == n) return NativeCodec::latin_1;
  return std::nullopt;
}

namespace {

std::string_view decode_native_input(NativeCodec codec, const DecodeInput& data,
                                     std::string& storage) {
  switch (codec) {
    case NativeCodec::utf_8:
      if (!check_utf8(data.bytes, 0, data.bytes.size())) utf8_fail(data);
      return data.bytes;
    case NativeCodec::utf_16:
      storage = decode_utf16(data);
      break;
    case NativeCodec::cp1250:
      storage = decode_cp1250(data);
      break;
    case NativeCodec::latin_1:
      storage = decode_latin1(data.bytes);
      break;
  }
  return storage;
}

}  // namespace

std::string_view decode_native(NativeCodec codec, const std::shared_ptr<const std::string>& data,
                               std::string& storage) {
  return decode_native_input(codec, {*data, &data}, storage);
}

std::string_view decode_native(NativeCodec codec, std::string_view data, std::string& storage) {
  return decode_native_input(codec, {data}, storage);
}

void encode_native(NativeCodec codec, std::string_view text, std::string& out, bool first) {
  if (codec == NativeCodec::utf_8) {
    out.append(text);
    return;
  }
  if (codec == NativeCodec::utf_16 && first) out.append("\xFF\xFE");
  std::size_t i = 0, n = 0;
  while (i < text.size()) {
    const auto cp = utf8::decode(text, i);
    if (!cp) throw ValueError("Text to encode is not valid UTF-8");
    if (codec == NativeCodec::utf_16) {
      append_utf16le(out, *cp);
    } else if (codec == NativeCodec::latin_1) {
      if (*cp > 0xFF)
        throw UnicodeEncodeError("latin-1", std::string(text), n, n + 1,
                                 "ordinal not in range(256)");
      out += static_cast<char>(*cp);
    } else {
      const int b = cp1250_byte(*cp);
      if (b < 0)
        throw UnicodeEncodeError("charmap", std::string(text), n, n + 1,
                                 "character maps to <undefined>");
      out += static_cast<char>(b);
    }
    ++n;
  }
}

std::string utf16le_encode(std::string_view utf8) {
  if (!utf8::is_valid(utf8)) throw ValueError("Text is not valid UTF-8");
  std::string out;
  out.reserve(utf8.size() * 2);
  encode_native(NativeCodec::utf_16, utf8, out, false);
  return out;
}

std::string utf16le_decode(std::string_view bytes) { return decode_utf16({bytes}, false); }

std::string utf16_decode_bom(std::string_view bytes) { return decode_utf16({bytes}); }

bool has_utf16_bom(std::string_view bytes) {
  return bytes.size() >= 2 &&
         ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'));
}

const std::vector<std::string>& TextCodecs::names() const {
  static const std::vector<std::string> names = {
      "utf_8",   "u8",        "utf",    "utf8",   "utf8_ucs2",  "utf8_ucs4",       "cp65001",
      "utf_16",  "u16",       "utf16",  "cp1250", "1250",       "windows_1250",    "latin_1",
      "iso8859", "iso8859_1", "8859",   "cp819",  "iso_8859_1", "iso_8859_1_1987", "iso_ir_100",
      "l1",      "latin",     "latin1", "ibm819", "csisolatin1"};
  return names;
}

std::string TextCodecs::decode(const std::string& encoding, std::string_view) const {
  throw LookupError("unknown encoding: " + encoding);
}

std::string TextCodecs::encode(const std::string& encoding, std::string_view) const {
  throw LookupError("unknown encoding: " + encoding);
}

std::shared_ptr<const TextCodecs> native_text_codecs() {
  static const auto codecs = std::make_shared<const TextCodecs>();
  return codecs;
}

namespace {

// The upper half of code page 850; the lower half is ASCII.
constexpr char16_t CP850_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // a0
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // a8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,  // b0
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,  // b8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,  // c0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  // c8
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,  // d0
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,  // d8
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,  // e0
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,  // e8
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,  // f0
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,  // f8
};

}  // namespace

std::string cp850_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      const char16_t cp = CP850_HIGH[b - 0x80];
      if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
      } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      }
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace vemocommon::codecs
