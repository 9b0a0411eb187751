// The streaming reader of large documents, on simdjson's on-demand front end.
#include "vemocommon/utils/json_internal.hpp"

#include <simdjson.h>

#include <cstddef>
#include <iterator>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vemocommon/types/value_arena.hpp"

namespace vemocommon::utils::json_detail {

namespace {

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

}  // namespace

void stream_give_up() { throw StreamGiveUp{}; }

StreamReader::StreamReader(const char* end, value_internal::DocumentArena& arena)
    : end_(end), arena_(arena), items_(stream_stacks().items), entries_(stream_stacks().entries) {}

StreamReader::~StreamReader() {
  constexpr std::size_t kKeptItems = std::size_t{64} << 10;
  items_.clear();
  entries_.clear();
  if (items_.capacity() > kKeptItems) std::vector<Value>().swap(items_);
  if (entries_.capacity() > kKeptItems) std::vector<Map::Entry>().swap(entries_);
}

Value StreamReader::document(simdjson::ondemand::document& doc) {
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
Value StreamReader::list_item(simdjson::ondemand::document& doc, const char* end) {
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

// Past what was read only the end may follow: a location there is trailing content.
void StreamReader::expect_end(simdjson::ondemand::document& doc) {
  const char* rest = nullptr;
  if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) stream_give_up();
}

// The text of a string whose opening quote is just before p, when it holds no escape. The
// first quote is its end unless a backslash comes before it; simdjson has checked that every
// string is closed. Most strings are short: one pass over them, inline, in blocks of 16 bytes
// while the padding past the end allows (a library call or two per string cost more than
// the rest of taking it).
bool StreamReader::plain_string(const char* p, std::string_view& out) const {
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

Value StreamReader::item(simdjson::ondemand::value v, int depth) {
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
Value StreamReader::list(simdjson::ondemand::array arr, int depth) {
  const std::size_t mark = items_.size();
  for (auto element : arr) items_.push_back(item(stream_take(std::move(element)), depth));
  value_internal::ArenaUse use(arena_);
  List out(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(mark)),
           std::make_move_iterator(items_.end()));
  items_.resize(mark);
  return Value(std::move(out));
}

void StreamReader::add_field(std::vector<Map::Entry>& to, simdjson::ondemand::field field,
                             int depth) {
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

Value StreamReader::map(simdjson::ondemand::object obj, int depth) {
  const std::size_t mark = entries_.size();
  for (auto field_result : obj) add_field(entries_, stream_take(std::move(field_result)), depth);
  value_internal::ArenaUse use(arena_);
  std::vector<Map::Entry> out(
      std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(mark)),
      std::make_move_iterator(entries_.end()));
  entries_.resize(mark);
  return Value(Map::from_entries(std::move(out)));
}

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

}  // namespace vemocommon::utils::json_detail
