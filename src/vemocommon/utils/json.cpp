#include "vemocommon/utils/json.hpp"

#include <simdjson.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/types/value_arena.hpp"
#include "vemocommon/utils/json_reader.hpp"
#include "vemocommon/utils/spare_memory.hpp"

namespace vemocommon::utils {

namespace {

// Which bytes need an escape: the controls, the quote and the backslash.
constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Whether none of the eight bytes needs a closer look (control, quote, backslash, and non-ASCII
// unless the text is known to be UTF-8). False alarms are fine: they only send the word
// through the byte loop.
template <bool kCheckedUtf8>
inline bool plain_word(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t x) { return (x - ones) & ~x & highs; };
  const uint64_t below_space = (w - 0x20 * ones) & ~w & highs;
  const uint64_t non_ascii = kCheckedUtf8 ? 0 : w & highs;
  return !(non_ascii | below_space | has_zero(w ^ (0x22 * ones)) | has_zero(w ^ (0x5c * ones)));
}

template <bool kCheckedUtf8>
void encode_text(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0, i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (plain_word<kCheckedUtf8>(w)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      if constexpr (kCheckedUtf8)
        ++i;
      else if (!utf8::decode(s, i))
        throw ValueError("text is not valid UTF-8");
      continue;
    }
    if (!kNeedsEscape[c]) {
      ++i;
      continue;
    }
    out.append(p + run, i - run);
    run = ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default: {
        static const char hex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(p + run, n - run);
  out += '"';
}

template <typename Int>
void encode_int(std::string& out, Int i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void encode(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::Int:
      if (v.is_unsigned_int())
        encode_int(out, v.as_uint());
      else
        encode_int(out, v.as_int());
      break;
    case Value::Kind::Float: {
      const double d = v.as_float();
      // The service side would write NaN or Infinity, which no JSON reader accepts (ours, the
      // log database's JSON functions): refuse them as its strict mode does.
      if (!std::isfinite(d)) throw ValueError("Out of range float values are not JSON compliant");
      out += float_repr(d);
      break;
    }
    case Value::Kind::Text:
      if (v.is_checked_utf8())
        encode_text<true>(out, v.as_text());
      else
        encode_text<false>(out, v.as_text());
      break;
    case Value::Kind::Bytes:
      throw TypeError("Object of type bytes is not JSON serializable");
    case Value::Kind::DateTime:
      encode_text<true>(out, v.as_datetime().isoformat());
      break;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_list()) {
        if (!first) out += ',';
        first = false;
        encode(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.as_map()) {
        if (!first) out += ',';
        first = false;
        encode_text<false>(out, k);
        out += ':';
        encode(out, item);
      }
      out += '}';
      break;
    }
  }
}

// About the size encode() writes for v: exact for numbers but floats (their longest form is
// counted), texts without escapes, and the punctuation. The output is reserved to it, once:
// grown step by step instead, a large document goes through a chain of ever larger fresh
// blocks, each filled again and faulted in.
std::size_t encoded_size(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return 4;
    case Value::Kind::Bool:
      return 5;
    case Value::Kind::Int: {
      uint64_t magnitude;
      std::size_t n = 1;
      if (v.is_unsigned_int()) {
        magnitude = v.as_uint();
      } else {
        const int64_t i = v.as_int();
        magnitude = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
        n += i < 0;
      }
      while (magnitude >= 10) magnitude /= 10, ++n;
      return n;
    }
    case Value::Kind::Float:
      return 24;
    case Value::Kind::Text:
      return v.as_text().size() + 2;
    case Value::Kind::DateTime:
      return 34;
    case Value::Kind::Bytes:
      return 0;  // refused by encode()
    case Value::Kind::List: {
      const List& list = v.as_list();
      std::size_t n = 2 + list.size();
      for (const auto& item : list) n += encoded_size(item);
      return n;
    }
    case Value::Kind::Map: {
      const Map& map = v.as_map();
      std::size_t n = 2 + 4 * map.size();  // quotes, colon, comma
      for (const auto& [k, item] : map) n += k.size() + encoded_size(item);
      return n;
    }
  }
  return 0;
}

// The DOM parser each thread keeps between documents of up to kKeptDomLimit bytes (its
// buffers are several times the size of the largest it read).
constexpr std::size_t kKeptDomLimit = std::size_t{4} << 20;
simdjson::dom::parser& kept_dom_parser() {
  thread_local simdjson::dom::parser kept;
  return kept;
}

Value convert(simdjson::dom::element e, value_internal::DocumentArena& arena) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::NULL_VALUE:
      return Value();
    case element_type::BOOL:
      return Value(bool(e.get_bool()));
    case element_type::INT64:
      return Value(int64_t(e.get_int64()));
    case element_type::UINT64:
      return Value(uint64_t(e.get_uint64()));
    case element_type::DOUBLE:
      return Value(double(e.get_double()));
    case element_type::STRING:
      // simdjson has checked the whole text for UTF-8.
      return Value::utf8_text(std::string_view(e.get_string()));
    case element_type::ARRAY: {
      simdjson::dom::array arr = e.get_array();
      List list;
      list.reserve(arr.size());
      for (auto item : arr) list.push_back(convert(item, arena));
      return Value(std::move(list));
    }
    case element_type::OBJECT: {
      simdjson::dom::object obj = e.get_object();
      std::vector<Map::Entry> entries;
      entries.reserve(obj.size());
      for (auto field : obj) {
        // A short key is made where it is to live: made aside and then moved there, its bytes
        // were read back right after being written piecemeal, which the processor cannot
        // forward from its pending stores (a stall on every entry, measured at about a
        // twentieth of a cold decode of a list of records). A long one is the arena's.
        const std::string_view key = field.key;
        if (key.size() <= MapKey::kInline)
          entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple(convert(field.value, arena)));
        else
          entries.emplace_back(arena.key(key), convert(field.value, arena));
      }
      return Value(Map::from_entries(std::move(entries)));
    }
  }
  return Value();
}

// simdjson reads up to SIMDJSON_PADDING bytes past the end of the text. When those bytes lie
// in the text's last memory page they can be read where they are, which spares copying the
// whole input into a padded buffer; otherwise the parser copies it into a buffer it keeps.
// What lies there is unknown, though, and a scalar cut off at the very end (`[1`, `[tru`)
// could be read on into it: only a text ending in a closing bracket, a quote or white space is
// read in place. Address checkers would call the read past
// the end an overflow, so their builds always copy.
bool padding_is_readable(std::string_view text) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  constexpr std::uintptr_t kPage = 4096;  // the smallest page size of the platforms we run on
  if (text.empty()) return false;
  switch (text.back()) {
    case '}':
    case ']':
    case '"':
    case ' ':
    case '\t':
    case '\n':
    case '\r':
      break;
    default:
      return false;
  }
  const auto last = reinterpret_cast<std::uintptr_t>(text.data()) + text.size() - 1;
  return last / kPage == (last + simdjson::SIMDJSON_PADDING) / kPage;
#endif
}

// The reader of large documents works on simdjson's on-demand front end, straight from the text:
// the DOM front end first writes a tape and a copy of every string (together about the size of
// the text again, touched page by page) and then reads them back. It takes only what it reads
// exactly as the DOM front end would; on an error or anything unusual it gives up, and the DOM
// front end reads the document again and has the last word (value or error message alike).
struct StreamGiveUp {};

[[noreturn]] void stream_give_up() { throw StreamGiveUp{}; }

template <typename T>
T stream_take(simdjson::simdjson_result<T>&& result) {
  T out{};
  if (std::move(result).get(out)) stream_give_up();
  return out;
}

// The readers' stacks of items and entries, kept by each thread between documents (a large
// document's are dropped after it, as the heap would otherwise keep their peak for good).
struct StreamStacks {
  std::vector<Value> items;
  std::vector<Map::Entry> entries;
};

StreamStacks& stream_stacks() {
  thread_local StreamStacks stacks;
  return stacks;
}

class StreamReader {
 public:
  StreamReader(const char* end, value_internal::DocumentArena& arena)
      : end_(end),
        arena_(arena),
        items_(stream_stacks().items),
        entries_(stream_stacks().entries) {}
  ~StreamReader() {
    constexpr std::size_t kKeptItems = std::size_t{64} << 10;
    items_.clear();
    entries_.clear();
    if (items_.capacity() > kKeptItems) std::vector<Value>().swap(items_);
    if (entries_.capacity() > kKeptItems) std::vector<Map::Entry>().swap(entries_);
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  Value document(simdjson::ondemand::document& doc) {
    Value root;
    switch (stream_take(doc.type())) {
      case simdjson::ondemand::json_type::array: {
        // The root is the big one (a long list of records): counting its items first spares
        // a stack and a copy of them as large as the list itself.
        const std::size_t n = stream_take(doc.count_elements());
        List items;
        items.reserve(n);
        for (auto element : stream_take(doc.get_array()))
          items.push_back(item(stream_take(std::move(element)), 1));
        root = Value(std::move(items));
        break;
      }
      case simdjson::ondemand::json_type::object: {
        // Counted first too: an object with very many keys goes straight into its one block of
        // entries, instead of through the stack and a copy of that size.
        const std::size_t n = stream_take(doc.count_fields());
        std::vector<Map::Entry> entries;
        entries.reserve(n);
        for (auto field_result : stream_take(doc.get_object()))
          add_field(entries, stream_take(std::move(field_result)), 1);
        value_internal::ArenaUse use(arena_);
        root = Value(Map::from_entries(std::move(entries)));
        break;
      }
      default:
        stream_give_up();
    }
    expect_end(doc);
    return root;
  }

  // One item of a large root list, parsed as a document of its own: only an array or an object
  // (at the depth it has inside the list), with nothing after it.
  Value list_item(simdjson::ondemand::document& doc, const char* end) {
    end_ = end;
    Value v;
    switch (stream_take(doc.type())) {
      case simdjson::ondemand::json_type::array:
        v = list(stream_take(doc.get_array()), 2);
        break;
      case simdjson::ondemand::json_type::object:
        v = map(stream_take(doc.get_object()), 2);
        break;
      default:
        stream_give_up();
    }
    expect_end(doc);
    return v;
  }

 private:
  // Past what was read only the end may follow: a location there is trailing content.
  static void expect_end(simdjson::ondemand::document& doc) {
    const char* rest = nullptr;
    if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) stream_give_up();
  }

  // Below simdjson's nesting limit (1024) with room to spare: documents near it are rare, and
  // the DOM front end decides on them.
  static constexpr int kMaxDepth = 1000;

  // The text of a string whose opening quote is just before p, when it holds no escape. The
  // first quote is its end unless a backslash comes before it; simdjson has checked that every
  // string is closed. Most strings are short: one pass over them, inline, in blocks of 16 bytes
  // while the padding past the end allows (a library call or two per string cost more than
  // the rest of taking it).
  bool plain_string(const char* p, std::string_view& out) const {
    const char* q = p;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (end_ - q + static_cast<std::ptrdiff_t>(simdjson::SIMDJSON_PADDING) >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const auto hits = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash))));
      if (hits != 0) {
        q += __builtin_ctz(hits);
        if (q >= end_ || *q != '"') return false;
        out = std::string_view(p, static_cast<std::size_t>(q - p));
        return true;
      }
      q += 16;
    }
#endif
    for (; q < end_; ++q) {
      if (*q == '\\') return false;
      if (*q == '"') {
        out = std::string_view(p, static_cast<std::size_t>(q - p));
        return true;
      }
    }
    return false;
  }

  Value item(simdjson::ondemand::value v, int depth) {
    using simdjson::ondemand::json_type;
    switch (stream_take(v.type())) {
      case json_type::null:
        if (!stream_take(v.is_null())) stream_give_up();
        return Value();
      case json_type::boolean:
        return Value(stream_take(v.get_bool()));
      case json_type::number: {
        const simdjson::ondemand::number n = stream_take(v.get_number());
        switch (n.get_number_type()) {
          case simdjson::ondemand::number_type::signed_integer:
            return Value(n.get_int64());
          case simdjson::ondemand::number_type::unsigned_integer:
            return Value(n.get_uint64());
          case simdjson::ondemand::number_type::floating_point_number:
            return Value(n.get_double());
        }
        stream_give_up();
      }
      case json_type::string: {
        // A plain string is copied from the text and left for the iterator to step over;
        // only one with escapes goes through simdjson's unescaping.
        std::string_view text;
        if (!plain_string(v.raw_json_token().data() + 1, text)) text = stream_take(v.get_string());
        if (text.size() <= Value::kInlineText) return Value::utf8_text(text);
        // A long text's block comes from the document's chunks, as its containers do.
        value_internal::ArenaUse use(arena_);
        return Value::utf8_text(text);
      }
      case json_type::array:
        if (depth >= kMaxDepth) stream_give_up();
        return list(stream_take(v.get_array()), depth + 1);
      case json_type::object:
        if (depth >= kMaxDepth) stream_give_up();
        return map(stream_take(v.get_object()), depth + 1);
    }
    stream_give_up();
  }

  // Containers do not tell their size up front: their items gather on one stack shared by all
  // levels and move into a block of the exact size from the document's arena at the end (no
  // growth, no slack).
  Value list(simdjson::ondemand::array arr, int depth) {
    const std::size_t mark = items_.size();
    for (auto element : arr) items_.push_back(item(stream_take(std::move(element)), depth));
    value_internal::ArenaUse use(arena_);
    List out(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(mark)),
             std::make_move_iterator(items_.end()));
    items_.resize(mark);
    return Value(std::move(out));
  }

  void add_field(std::vector<Map::Entry>& to, simdjson::ondemand::field field, int depth) {
    std::string_view key;
    // A plain key is text of the document, which stays: one that short is made in place, as
    // convert() does. An unescaped one is copied before the value is read.
    const bool plain = plain_string(field.key().raw(), key);
    if (plain && key.size() <= MapKey::kInline) {
      to.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                      std::forward_as_tuple(item(field.value(), depth)));
      return;
    }
    if (!plain) key = stream_take(field.unescaped_key());
    MapKey owned = arena_.key(key);
    to.emplace_back(std::move(owned), item(field.value(), depth));
  }

  Value map(simdjson::ondemand::object obj, int depth) {
    const std::size_t mark = entries_.size();
    for (auto field_result : obj) add_field(entries_, stream_take(std::move(field_result)), depth);
    value_internal::ArenaUse use(arena_);
    std::vector<Map::Entry> out(
        std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(mark)),
        std::make_move_iterator(entries_.end()));
    entries_.resize(mark);
    return Value(Map::from_entries(std::move(out)));
  }

  const char* end_;
  value_internal::DocumentArena& arena_;
  std::vector<Value>& items_;
  std::vector<Map::Entry>& entries_;
};

}  // namespace

void json_encode_to(std::string& out, const Value& value) { encode(out, value); }

namespace {

// Escapes what the compact writer left as UTF-8.
void ascii_escape_to(std::string& out, std::string_view compact) {
  char buffer[8];
  // A UTF-16 code unit: four hex digits at most.
  auto escape = [&](std::uint16_t unit) {
    std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
    out += buffer;
  };
  for (std::size_t i = 0; i < compact.size();) {
    const auto byte = static_cast<unsigned char>(compact[i]);
    if (byte < 0x80) {
      if (byte == 0x7f)
        escape(byte);
      else
        out += char(byte);
      ++i;
      continue;
    }
    const auto cp = utf8::decode(compact, i);
    if (!cp) throw ValueError("Text is not UTF-8");
    if (*cp >= 0x10000) {
      const char32_t v = *cp - 0x10000;
      escape(0xd800 + unsigned(v >> 10));
      escape(0xdc00 + unsigned(v & 0x3ff));
    } else {
      escape(unsigned(*cp));
    }
  }
}

void encode_ascii(std::string& out, const Value& v, int depth) {
  if (depth > 1000) throw ValueError("Value nested too deeply for JSON");
  if (v.is_list()) {
    out += '[';
    bool first = true;
    for (const auto& item : v.as_list()) {
      if (!first) out += ", ";
      first = false;
      encode_ascii(out, item, depth + 1);
    }
    out += ']';
  } else if (v.is_map()) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v.as_map()) {
      if (!first) out += ", ";
      first = false;
      ascii_escape_to(out, json_encode(Value(k.view())));
      out += ": ";
      encode_ascii(out, item, depth + 1);
    }
    out += '}';
  } else {
    ascii_escape_to(out, json_encode(v));
  }
}

}  // namespace

std::string json_encode_ascii(const Value& value) {
  std::string out;
  encode_ascii(out, value, 0);
  return out;
}

std::string json_ascii_text(std::string_view text) {
  std::string out;
  ascii_escape_to(out, json_encode(Value(text)));
  return out;
}

std::string json_encode(const Value& value) {
  std::string out;
  // A scalar or a short text needs no walk first (and fits the string's own room).
  if (value.is_list() || value.is_map() || (value.is_text() && value.as_text().size() > 15)) {
    out.reserve(encoded_size(value));
    value_internal::advise_huge_pages(out.data(), out.capacity());
  }
  encode(out, value);
  return out;
}

namespace {

// Whether the text is an array or an object (after white space), the documents the streaming
// reader takes.
bool is_container_document(std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        continue;
      case '[':
      case '{':
        return true;
      default:
        return false;
    }
  }
  return false;
}

bool json_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The quotes, backslashes, opening and closing brackets (either kind) and commas of 64 bytes of
// text, one bit per byte.
struct BlockMasks {
  uint64_t quotes = 0, backslashes = 0, opens = 0, closes = 0, commas = 0;
};

[[gnu::always_inline]] inline BlockMasks block_masks_portable(const char* p) {
  BlockMasks m;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}'), comma = _mm_set1_epi8(','),
                case_bit = _mm_set1_epi8(0x20);
  auto bits = [](__m128i v, __m128i c, int i) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c))))
           << (16 * i);
  };
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i folded = _mm_or_si128(v, case_bit);  // '[' and ']' read as '{' and '}'
    m.quotes |= bits(v, quote, i);
    m.backslashes |= bits(v, backslash, i);
    m.opens |= bits(folded, open, i);
    m.closes |= bits(folded, close, i);
    m.commas |= bits(v, comma, i);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    switch (p[i]) {
      case '"':
        m.quotes |= bit;
        break;
      case '\\':
        m.backslashes |= bit;
        break;
      case '{':
      case '[':
        m.opens |= bit;
        break;
      case '}':
      case ']':
        m.closes |= bit;
        break;
      case ',':
        m.commas |= bit;
        break;
      default:
        break;
    }
  }
#endif
  return m;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same in 32-byte steps, where the processor has them: the scan is a good part of reading a
// large list, and half the steps take nearly half its time.
__attribute__((target("avx2"))) inline uint64_t wide_bits(__m256i v, __m256i c, int i) {
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, c))))
         << (32 * i);
}

[[gnu::always_inline]] inline __attribute__((target("avx2"))) BlockMasks block_masks_avx2(
    const char* p) {
  BlockMasks m;
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'),
                open = _mm256_set1_epi8('{'), close = _mm256_set1_epi8('}'),
                comma = _mm256_set1_epi8(','), case_bit = _mm256_set1_epi8(0x20);
  for (int i = 0; i < 2; ++i) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    const __m256i folded = _mm256_or_si256(v, case_bit);
    m.quotes |= wide_bits(v, quote, i);
    m.backslashes |= wide_bits(v, backslash, i);
    m.opens |= wide_bits(folded, open, i);
    m.closes |= wide_bits(folded, close, i);
    m.commas |= wide_bits(v, comma, i);
  }
  return m;
}
#endif

std::atomic<bool> g_portable_steps{false};

// Whether the scan takes the wide steps.
bool wide_steps_here() {
#if defined(__x86_64__) && defined(__GNUC__)
  return !g_portable_steps.load(std::memory_order_relaxed) && __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// The cuts between the items of a list, one after another: each ',' or closing bracket outside
// the items' strings and nested containers; null when the text ends first. Only cutting points,
// not a check: each item is parsed on its own afterwards, which rejects a cut in the wrong place.
//
// This scan reads every byte of a large list before the parser does, so it goes 64 bytes at a
// time: masks of the quotes, brackets and commas of a block, the escaped bytes found from the
// backslashes (one step per run of them), the strings' insides from the quotes left at once (a
// running parity), and only the brackets and commas outside strings visited one by one, each
// block once for all the items in it. A backslash outside a string escapes here too: valid text
// has none, and the piece holding one is rejected by the parser whatever the cuts.
class ItemCuts {
 public:
  // From the start of the first item (just inside the list's opening bracket) to the text's end.
  ItemCuts(const char* first, const char* end) : base_(first), end_(end) { load(); }

  const char* next() {
    for (;;) {
      while (todo_ != 0) {
        const uint64_t bit = todo_ & (0 - todo_);
        todo_ ^= bit;
        if (opens_ & bit) {
          if (depth_++ == 0) todo_ &= ~commas_;
        } else if (depth_ == 0) {
          return base_ + __builtin_ctzll(bit);  // a comma or a closing bracket at depth 0
        } else if (--depth_ == 0) {
          todo_ |= commas_ & ~((bit << 1) - 1);  // commas count again after this bracket
        }
      }
      if (end_ - base_ <= kBlock) return nullptr;
      base_ += kBlock;
      load();
    }
  }

 private:
  static constexpr std::ptrdiff_t kBlock = 64;
  static constexpr std::ptrdiff_t kAhead = 2048;

  // The masks of the block at base_, by the steps of this processor. Each way is one function
  // with its masks made inline: returned from a call of their own, they went through memory
  // and were read back in wider pieces than written, which the processor cannot forward from
  // its pending stores (a stall on every block).
  void load() {
#if defined(__x86_64__) && defined(__GNUC__)
    if (wide_) return load_wide();
#endif
    char padded[kBlock];
    take_masks(block_masks_portable(block(padded)));
  }
#if defined(__x86_64__) && defined(__GNUC__)
  __attribute__((target("avx2"))) void load_wide() {
    char padded[kBlock];
    take_masks(block_masks_avx2(block(padded)));
  }
#endif

  // The block at base_: the text itself, or its last bytes padded with blanks.
  [[gnu::always_inline]] const char* block(char (&padded)[kBlock]) {
    const char* p = base_;
    if (end_ - base_ < kBlock) {
      std::memset(padded, ' ', sizeof padded);
      std::memcpy(padded, base_, static_cast<std::size_t>(end_ - base_));
      p = padded;
    }
    // The text comes from memory, read once: asking for what lies 2 KiB ahead has the next page
    // found (and its first lines on their way) before the scan gets there.
    if (end_ - base_ > kAhead) __builtin_prefetch(base_ + kAhead);
    return p;
  }

  [[gnu::always_inline]] void take_masks(const BlockMasks& m) {
    uint64_t quotes = m.quotes;
    if (m.backslashes != 0 || escaped_) quotes &= ~escaped_bytes(m.backslashes);
    // Each bit the parity of the quotes up to it: set from an opening quote up to (not
    // including) its closing one.
    quotes ^= quotes << 1;
    quotes ^= quotes << 2;
    quotes ^= quotes << 4;
    quotes ^= quotes << 8;
    quotes ^= quotes << 16;
    quotes ^= quotes << 32;
    const uint64_t inside = in_string_ ? ~quotes : quotes;
    in_string_ = (inside >> 63) != 0;
    opens_ = m.opens & ~inside;
    closes_ = m.closes & ~inside;
    commas_ = m.commas & ~inside;
    // Commas count only at depth 0: they join the bits to visit while the depth is there.
    todo_ = opens_ | closes_ | (depth_ == 0 ? commas_ : 0);
  }

  // The bytes of the block that a backslash escapes: each unescaped backslash escapes the byte
  // after it (in the next block for the last byte).
  uint64_t escaped_bytes(uint64_t backslashes) {
    uint64_t escaped = escaped_ ? 1 : 0;
    uint64_t todo = backslashes & ~escaped;
    escaped_ = false;
    while (todo != 0) {
      const int at = __builtin_ctzll(todo);
      if (at == 63) {
        escaped_ = true;
        break;
      }
      escaped |= uint64_t{2} << at;
      todo &= ~((uint64_t{4} << at) - 1);  // the backslashes up to the escaped byte are done
    }
    return escaped;
  }

  const char* base_;
  const char* const end_;
  const bool wide_ = wide_steps_here();
  uint64_t opens_ = 0, closes_ = 0, commas_ = 0, todo_ = 0;
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;  // the first byte of the next block is escaped
};

}  // namespace

namespace {

// The streaming readers' parser, kept by each thread between documents while its buffers are of
// a size worth keeping (they grow to the largest piece it read).
struct KeptParser {
  static constexpr std::size_t kLimit = std::size_t{4} << 20;
  simdjson::ondemand::parser& parser;
  KeptParser() : parser(kept()) {}
  ~KeptParser() {
    if (parser.capacity() > kLimit) parser = simdjson::ondemand::parser();
  }
  static simdjson::ondemand::parser& kept() {
    thread_local simdjson::ondemand::parser p;
    return p;
  }
};

}  // namespace

void json_scan_portable_steps(bool on) noexcept {
  g_portable_steps.store(on, std::memory_order_relaxed);
}

// A large list (the common large document: a list of records), a piece at a time. Reading the
// whole text at once needs simdjson's index of every token (four bytes each, about a fifth of
// the text's size), alive until the last value is built, which then makes up much of the
// decode's peak memory; piece by piece it stays as small as one piece. Small items go in runs
// of about kJsonRun bytes, copied between brackets and read as one list (one start-up of the
// parser per run, not per item); an array or object of kJsonInPlaceFrom bytes or more is read
// where it is. The cuts come from a quick scan of the text; each piece is read and checked in
// full by simdjson, which rejects a cut in the wrong place, and the list's punctuation is part of
// the runs or checked here. Any error leaves the text to the other readers.
bool json_decode_list_items(std::string_view text, Value& out) {
  value_internal::DocumentArena arena(text.size());
  if (text.size() >= value_internal::DocumentArena::kSmallest) watch_spare_memory();
  return json_decode_list_items(text, out, arena);
}

bool json_decode_list_items(std::string_view text, Value& out,
                            value_internal::DocumentArena& arena) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end && json_white(*p)) ++p;
  if (p == end || *p != '[') return false;
  ++p;
  while (p < end && json_white(*p)) ++p;
  const char* const first = p;
  ItemCuts cuts(first, end);
  KeptParser kept;
  simdjson::ondemand::parser& parser = kept.parser;
  simdjson::padded_string last_copy;
  std::string run;
  simdjson::dom::parser& run_parser = kept_dom_parser();
  StreamReader reader(end, arena);
  // Items go straight into the list while it has room: reserved once, after the first piece
  // read, from that piece's items per byte over the whole text with a little to spare, for a
  // list of records (a small guess for other lists could be far off). Items beyond that room,
  // and all items of other lists, gather in blocks; the list then moves into one of the exact
  // size (never more than a sixteenth of slack is kept, and the gathering never holds a second
  // copy of the whole list). The blocks come from the document's chunks, already faulted in:
  // from the heap, each was memory of its own, written for the first time. Gathering all the
  // items of a list of records cost a cold decode one fresh page in every thirty.
  constexpr std::size_t kBlock = 384;  // the largest a chunk hands out (16 KiB) holds
  constexpr std::size_t kRecordBytes = 128;
  List listed;
  bool guessed = false;
  std::vector<List> blocks;
  std::size_t count = 0;
  auto keep = [&](Value v) {
    ++count;
    if (listed.size() < listed.capacity()) {
      listed.push_back(std::move(v));
      return;
    }
    if (blocks.empty() || blocks.back().size() == kBlock) {
      blocks.emplace_back();
      value_internal::ArenaUse use(arena);
      blocks.back().reserve(kBlock);
    }
    blocks.back().push_back(std::move(v));
  };
  // Before the first piece's items are kept: `items` of them read up to `to`.
  auto guess_room = [&](std::size_t items, const char* to) {
    guessed = true;
    const auto read = static_cast<std::size_t>(to - first) + 1;
    if (read / items < kRecordBytes) return;
    const std::size_t guess = static_cast<std::size_t>(end - first) / (read / items);
    value_internal::ArenaUse use(arena);
    listed.reserve(guess + guess / 32 + 16);
  };
  // The pending run: from the first item's start to the end of the last one (commas between).
  const char* run_from = nullptr;
  const char* run_to = nullptr;
  auto read_run = [&] {
    if (!run_from) return;
    run.assign(1, '[');
    run.append(run_from, static_cast<std::size_t>(run_to - run_from));
    run += ']';
    run.reserve(run.size() + simdjson::SIMDJSON_PADDING);
    // A run is small: its tape and string copies stay in the caches, where building from them
    // costs less than walking the text on demand, and its list tells each container's size.
    simdjson::dom::element root;
    simdjson::dom::array items;
    if (run_parser.parse(run.data(), run.size(), false).get(root) || root.get_array().get(items))
      stream_give_up();
    if (!guessed && items.size() != 0) guess_room(items.size(), run_to);
    value_internal::ArenaUse use(arena);
    for (const simdjson::dom::element item : items) keep(convert(item, arena));
    run_from = nullptr;
  };
  try {
    for (;;) {
      while (p < end && json_white(*p)) ++p;
      if (p == end) return false;
      const char* const stop = cuts.next();
      if (!stop) return false;
      const auto size = static_cast<std::size_t>(stop - p);
      // No item: only an empty list may say so (`[]`); `[1,]` may not, even where the run it
      // would end is empty (after an item read by itself).
      if (size == 0 && (p != first || *stop != ']')) return false;
      if (size >= kJsonInPlaceFrom && (*p == '{' || *p == '[')) {
        read_run();
        simdjson::padded_string_view view;
        if (static_cast<std::size_t>(end - stop) >= simdjson::SIMDJSON_PADDING) {
          // The text that follows is the padding simdjson may read.
          view = simdjson::padded_string_view(p, size, static_cast<std::size_t>(end - p));
        } else {
          last_copy = simdjson::padded_string(p, size);
          view = last_copy;
        }
        simdjson::ondemand::document doc;
        if (parser.iterate(view).get(doc)) return false;
        Value item = reader.list_item(doc, view.data() + view.size());
        if (!guessed) guess_room(1, stop);
        keep(std::move(item));
      } else {
        if (!run_from) run_from = p;
        run_to = stop;
        if (static_cast<std::size_t>(run_to - run_from) >= kJsonRun) read_run();
      }
      p = stop + 1;
      if (*stop == ']') break;
      if (*stop != ',') return false;
    }
    read_run();
  } catch (const StreamGiveUp&) {
    return false;
  }
  while (p < end && json_white(*p)) ++p;
  if (p != end) return false;
  if (blocks.empty() && listed.capacity() - count <= count / 16 + 64) {
    out = Value(std::move(listed));
    return true;
  }
  List items;
  items.reserve(count);
  std::move(listed.begin(), listed.end(), std::back_inserter(items));
  List().swap(listed);
  for (List& block : blocks) {
    std::move(block.begin(), block.end(), std::back_inserter(items));
    List().swap(block);
  }
  out = Value(std::move(items));
  return true;
}

namespace {

bool stream_decode(std::string_view text, Value& out, value_internal::DocumentArena& arena) {
  KeptParser kept;
  simdjson::ondemand::parser& parser = kept.parser;
  simdjson::padded_string copy;
  simdjson::padded_string_view view;
  if (padding_is_readable(text)) {
    view = simdjson::padded_string_view(text.data(), text.size(),
                                        text.size() + simdjson::SIMDJSON_PADDING);
  } else {
    copy = simdjson::padded_string(text);
    view = copy;
  }
  try {
    simdjson::ondemand::document doc;
    if (parser.iterate(view).get(doc)) return false;
    StreamReader reader(view.data() + view.size(), arena);
    out = reader.document(doc);
    return true;
  } catch (const StreamGiveUp&) {
    return false;
  }
}

}  // namespace

Value json_decode(std::string_view text) {
  value_internal::DocumentArena arena(text.size());
  if (text.size() >= value_internal::DocumentArena::kSmallest) watch_spare_memory();
  if (text.size() >= kJsonStreamingFrom && is_container_document(text)) {
    Value v;
    if (json_decode_list_items(text, v, arena) || stream_decode(text, v, arena)) return v;
  }
  // One parser per thread keeps its buffers between calls; a document too big to keep buffers
  // for (they are several times its size) gets a parser of its own.
  std::unique_ptr<simdjson::dom::parser> own;
  if (text.size() > kKeptDomLimit) own = std::make_unique<simdjson::dom::parser>();
  simdjson::dom::parser& parser = own ? *own : kept_dom_parser();
  simdjson::dom::element root;
  const auto error = parser.parse(text.data(), text.size(), !padding_is_readable(text)).get(root);
  if (error) {
    if (error == simdjson::NUMBER_ERROR)
      throw ValueError(
          "Invalid JSON number (malformed, out of range, or an integer beyond 64 bits)");
    throw ValueError(std::string("Invalid JSON: ") + simdjson::error_message(error));
  }
  value_internal::ArenaUse use(arena);
  return convert(root, arena);
}

namespace {

void json_indent_to(std::string& out, const Value& v, int indent, int depth) {
  const std::string pad(static_cast<std::size_t>(indent) * (depth + 1), ' ');
  const std::string close_pad(static_cast<std::size_t>(indent) * depth, ' ');
  if (v.is_map() && !v.as_map().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [k, item] : v.as_map()) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      json_encode_to(out, Value(k));
      out += ": ";
      json_indent_to(out, item, indent, depth + 1);
    }
    out += "\n" + close_pad + "}";
  } else if (v.is_list() && !v.as_list().empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& item : v.as_list()) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      json_indent_to(out, item, indent, depth + 1);
    }
    out += "\n" + close_pad + "]";
  } else {
    json_encode_to(out, v);
  }
}

}  // namespace

std::string json_encode_indented(const Value& value, int indent) {
  std::string out;
  json_indent_to(out, value, indent, 0);
  return out;
}

}  // namespace vemocommon::utils
