#include "vemoagent/webserver/request_parser.hpp"

#include <http_parser.h>

#include <climits>

namespace vemoagent::webserver {

struct RequestParser::State {
  ParserLimits limits;
  std::string client_host;
  int client_port = 0;
  Hooks hooks;
  http_parser parser{};
  std::deque<ParsedRequest>* ready = nullptr;  // set while feeding
  ParsedRequest cur;
  std::string field, value;
  bool last_was_value = false;
  std::size_t header_bytes = 0;
  std::size_t body_limit = 0;
  bool in_message = false;
  bool stopped = false;
  int error_status = 0;

  static State& of(http_parser* p) { return *static_cast<State*>(p->data); }

  bool over_header_limit(std::size_t more) {
    header_bytes += more;
    if (header_bytes <= limits.max_header_bytes) return false;
    error_status = 431;
    return true;
  }

  void push_header() {
    if (field.empty() && value.empty()) return;
    for (auto& ch : field) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    cur.request.headers.emplace_back(std::move(field), std::move(value));
    field.clear();
    value.clear();
  }

  static int on_message_begin(http_parser* p) {
    State& s = of(p);
    s.cur = ParsedRequest{};
    s.cur.request.client_host = s.client_host;
    s.cur.request.client_port = s.client_port;
    s.field.clear();
    s.value.clear();
    s.last_was_value = false;
    s.header_bytes = 0;
    s.in_message = true;
    if (s.hooks.on_begin) s.hooks.on_begin();
    return 0;
  }

  static int on_url(http_parser* p, const char* at, std::size_t len) {
    State& s = of(p);
    if (s.over_header_limit(len)) return -1;
    s.cur.request.raw_path.append(at, len);
    return 0;
  }

  static int on_header_field(http_parser* p, const char* at, std::size_t len) {
    State& s = of(p);
    if (s.over_header_limit(len)) return -1;
    if (s.last_was_value) s.push_header();
    s.field.append(at, len);
    s.last_was_value = false;
    return 0;
  }

  static int on_header_value(http_parser* p, const char* at, std::size_t len) {
    State& s = of(p);
    if (s.over_header_limit(len)) return -1;
    s.value.append(at, len);
    s.last_was_value = true;
    return 0;
  }

  static int on_headers_complete(http_parser* p) {
    State& s = of(p);
    s.push_header();
    Request& r = s.cur.request;
    r.method = http_method_str(static_cast<http_method>(p->method));
    s.cur.keep_alive = http_should_keep_alive(p) != 0;
    s.cur.head = r.method == "HEAD";
    // The target: origin form, or absolute form whose scheme and authority are dropped.
    std::string_view target = r.raw_path;
    if (const auto scheme = target.find("://");
        scheme != std::string_view::npos && target.substr(0, 1) != "/") {
      const auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    const auto q = target.find('?');
    const std::string_view raw = target.substr(0, q);
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    auto decoded = percent_decode(raw);
    if (!decoded || raw.empty() || raw.front() != '/') {
      s.error_status = 400;
      return -1;
    }
    r.path = std::move(*decoded);
    s.body_limit = s.hooks.body_limit ? s.hooks.body_limit(r) : s.limits.max_body_bytes;
    if (p->content_length != ULLONG_MAX && p->content_length > s.body_limit) {
      s.error_status = 413;
      return -1;
    }
    if (s.hooks.on_headers) s.hooks.on_headers(r);
    return 0;
  }

  static int on_body(http_parser* p, const char* at, std::size_t len) {
    State& s = of(p);
    std::string& body = s.cur.request.body;
    if (body.size() + len > s.body_limit) {
      s.error_status = 413;
      return -1;
    }
    body.append(at, len);
    return 0;
  }

  static int on_message_complete(http_parser* p) {
    State& s = of(p);
    s.in_message = false;
    const bool keep_alive = s.cur.keep_alive;
    s.ready->push_back(std::move(s.cur));
    s.cur = ParsedRequest{};
    if (!keep_alive || p->upgrade) {
      s.ready->back().keep_alive = false;
      s.stopped = true;
      http_parser_pause(p, 1);
    }
    return 0;
  }

  static const http_parser_settings& settings() {
    static const http_parser_settings table = [] {
      http_parser_settings t{};
      t.on_message_begin = on_message_begin;
      t.on_url = on_url;
      t.on_header_field = on_header_field;
      t.on_header_value = on_header_value;
      t.on_headers_complete = on_headers_complete;
      t.on_body = on_body;
      t.on_message_complete = on_message_complete;
      return t;
    }();
    return table;
  }
};

RequestParser::RequestParser(ParserLimits limits, std::string client_host, int client_port,
                             Hooks hooks)
    : state_(std::make_unique<State>()) {
  state_->limits = limits;
  state_->client_host = std::move(client_host);
  state_->client_port = client_port;
  state_->hooks = std::move(hooks);
  http_parser_init(&state_->parser, HTTP_REQUEST);
  state_->parser.data = state_.get();
}

RequestParser::~RequestParser() = default;

bool RequestParser::feed(const char* data, std::size_t size, std::deque<ParsedRequest>& ready) {
  State& s = *state_;
  if (s.stopped) return false;
  s.ready = &ready;
  http_parser_execute(&s.parser, &State::settings(), data, size);
  s.ready = nullptr;
  const auto err = HTTP_PARSER_ERRNO(&s.parser);
  if (err == HPE_OK || err == HPE_PAUSED) return !s.stopped;
  ParsedRequest bad;
  bad.error = s.error_status ? s.error_status : err == HPE_HEADER_OVERFLOW ? 431 : 400;
  bad.error_text = http_errno_description(err);
  bad.keep_alive = false;
  ready.push_back(std::move(bad));
  s.stopped = true;
  s.in_message = false;
  return false;
}

bool RequestParser::in_message() const { return state_->in_message; }

void RequestParser::end_of_input() { state_->in_message = false; }

}  // namespace vemoagent::webserver
