#include "vemocommon/utils/json.hpp"

#include <simdjson.h>

#include <cmath>
#include <cstdio>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/utf8.hpp"

namespace vemocommon::utils {

namespace {

void encode_text(std::string& out, std::string_view s) {
  if (!utf8::is_valid(s)) throw ValueError("text is not valid UTF-8");
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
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
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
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
      out += v.is_unsigned_int() ? std::to_string(v.as_uint()) : std::to_string(v.as_int());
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
      encode_text(out, v.as_text());
      break;
    case Value::Kind::Bytes:
      throw TypeError("Object of type bytes is not JSON serializable");
    case Value::Kind::DateTime:
      encode_text(out, v.as_datetime().isoformat());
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
        encode_text(out, k);
        out += ':';
        encode(out, item);
      }
      out += '}';
      break;
    }
  }
}

Value convert(simdjson::dom::element e) {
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
      return Value(std::string_view(e.get_string()));
    case element_type::ARRAY: {
      simdjson::dom::array arr = e.get_array();
      List list;
      list.reserve(arr.size());
      for (auto item : arr) list.push_back(convert(item));
      return Value(std::move(list));
    }
    case element_type::OBJECT: {
      simdjson::dom::object obj = e.get_object();
      Map map;
      map.reserve(obj.size());
      for (auto field : obj) map.set(std::string(field.key), convert(field.value));
      return Value(std::move(map));
    }
  }
  return Value();
}

}  // namespace

void json_encode_to(std::string& out, const Value& value) { encode(out, value); }

std::string json_encode(const Value& value) {
  std::string out;
  encode(out, value);
  return out;
}

Value json_decode(std::string_view text) {
  // One parser per thread: it keeps its buffers between calls.
  thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  const auto error = parser.parse(padded).get(root);
  if (error) {
    if (error == simdjson::NUMBER_ERROR)
      throw ValueError(
          "Invalid JSON number (malformed, out of range, or an integer beyond 64 bits)");
    throw ValueError(std::string("Invalid JSON: ") + simdjson::error_message(error));
  }
  return convert(root);
}

}  // namespace vemocommon::utils
