// What the JSON reader's sources share: the DOM reader (json_decode.cpp), the streaming reader
// of large documents (json_stream.cpp) and the reader of large lists (json_list_items.cpp). Not
// part of the library's interface: it brings simdjson along, so only those sources include it.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace vemocommon::value_internal {
class DocumentArena;
}

namespace vemocommon::utils::json_detail {

// json_decode.cpp
simdjson::dom::parser& kept_dom_parser();
Value convert(simdjson::dom::element e, value_internal::DocumentArena& arena);
bool padding_is_readable(std::string_view text);

// The reader of large documents works on simdjson's on-demand front end, straight from the text:
// the DOM front end first writes a tape and a copy of every string (together about the size of
// the text again, touched page by page) and then reads them back. It takes only what it reads
// exactly as the DOM front end would; on an error or anything unusual it gives up, and the DOM
// front end reads the document again and has the last word (value or error message alike).
struct StreamGiveUp {};

[[noreturn]] void stream_give_up();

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

class StreamReader {
 public:
  StreamReader(const char* end, value_internal::DocumentArena& arena);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  Value document(simdjson::ondemand::document& doc);
  // One item of a large root list, parsed as a document of its own: only an array or an object
  // (at the depth it has inside the list), with nothing after it.
  Value list_item(simdjson::ondemand::document& doc, const char* end);

 private:
  // Below simdjson's nesting limit (1024) with room to spare: documents near it are rare, and
  // the DOM front end decides on them.
  static constexpr int kMaxDepth = 1000;

  // The walk's steps, defined and called in json_stream.cpp only: inline, so that the compiler
  // weighs folding them into one another there as it does for steps written in the class.
  static inline void expect_end(simdjson::ondemand::document& doc);
  inline bool plain_string(const char* p, std::string_view& out) const;
  inline Value item(simdjson::ondemand::value v, int depth);
  inline Value list(simdjson::ondemand::array arr, int depth);
  inline void add_field(std::vector<Map::Entry>& to, simdjson::ondemand::field field, int depth);
  inline Value map(simdjson::ondemand::object obj, int depth);

  const char* end_;
  value_internal::DocumentArena& arena_;
  std::vector<Value>& items_;
  std::vector<Map::Entry>& entries_;
};

// The whole text by the streaming reader; false where it gives up.
bool stream_decode(std::string_view text, Value& out, value_internal::DocumentArena& arena);

}  // namespace vemocommon::utils::json_detail
