// json_decode: the DOM reader, which has the last word on every document, and the choice of
// the readers that try large documents first.
#include "vemocommon/utils/json.hpp"

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/value_arena.hpp"
#include "vemocommon/utils/json_internal.hpp"
#include "vemocommon/utils/json_reader.hpp"
#include "vemocommon/utils/spare_memory.hpp"

namespace vemocommon::utils {

namespace json_detail {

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

}  // namespace json_detail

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

}  // namespace

Value json_decode(std::string_view text) {
  using namespace json_detail;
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

}  // namespace vemocommon::utils
