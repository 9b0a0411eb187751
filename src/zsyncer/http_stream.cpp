#include "zsyncer/http_stream.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/strings.hpp"

namespace zsyncer {

using Clock = std::chrono::steady_clock;

struct HttpStream::State {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  double timeout = 0;
  int status = 0;
  std::string reason;
  CaseInsensitiveDict headers;
  bool headers_done = false;
  // Received and not yet read; the write callback pauses the transfer once it holds `want`
  // bytes, so a slow reader never makes it grow beyond one piece and curl's buffer.
  std::string body;
  std::size_t want = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  Clock::time_point last_activity;

  ~State() {
    if (easy) {
      if (multi) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (multi) curl_multi_cleanup(multi);
    // (guarded: with libcurl missing nothing was made, and a destructor must not throw)
    if (request_headers) curl_slist_free_all(request_headers);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& s = *static_cast<State*>(self);
    const std::string_view line(data, size * count);
    s.last_activity = vemocommon::utils::clock().monotonic();
    if (line.starts_with("HTTP/")) {
      // A new status line (after an interim 1xx answer): the headers start over.
      const std::string text = vemocommon::utils::trim(line);
      const auto first = text.find(' ');
      const auto second = first == std::string::npos ? first : text.find(' ', first + 1);
      s.status = first == std::string::npos ? 0 : std::atoi(text.c_str() + first + 1);
      s.reason = second == std::string::npos ? "" : text.substr(second + 1);
      s.headers = {};
      s.headers_done = false;
    } else if (line == "\r\n" || line == "\n") {
      if (s.status >= 200) s.headers_done = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      s.headers.set(vemocommon::utils::trim(line.substr(0, colon)),
                    vemocommon::utils::trim(line.substr(colon + 1)));
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& s = *static_cast<State*>(self);
    if (s.body.size() >= s.want) {
      s.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    s.headers_done = true;
    s.body.append(data, size * count);
    s.last_activity = vemocommon::utils::clock().monotonic();
    return size * count;
  }

  [[noreturn]] void raise_failure() const {
    std::string text = error_text[0] ? std::string(error_text) : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT) throw vemocommon::TimeoutError("timed out: " + text);
    throw vemocommon::OSError(text);
  }

  // Drives the transfer until `ready` holds or it ends; a wait without any data for longer
  // than the time-out raises TimeoutError.
  template <typename Ready>
  void pump(Ready ready) {
    while (!ready() && !done) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK)
        throw vemocommon::OSError("HTTP transfer failed");
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done) {
        // A body shorter than announced simply ends early: the reader sees its end.
        if (result != CURLE_OK && !(result == CURLE_PARTIAL_FILE && headers_done)) raise_failure();
        break;
      }
      if (ready()) break;
      const auto idle = vemocommon::utils::clock().monotonic() - last_activity;
      const auto limit = std::chrono::duration<double>(timeout);
      if (idle > limit) throw vemocommon::TimeoutError("timed out");
      const auto left_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(limit - idle).count() + 1;
      curl_multi_poll(multi, nullptr, 0, int(std::min<int64_t>(left_ms, 1000)), nullptr);
    }
  }
};

HttpStream::HttpStream(const HttpTarget& target, const CaseInsensitiveDict& headers, double timeout)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.timeout = timeout;
  s.multi = curl_multi_init();
  s.easy = curl_easy_init();
  if (!s.multi || !s.easy) throw vemocommon::RuntimeError("libcurl could not be initialised");
  bool accept_given = false;
  for (const auto& [name, value] : headers.items()) {
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    s.request_headers = curl_slist_append(s.request_headers, line.c_str());
    accept_given = accept_given || vemocommon::utils::lower_ascii(name) == "accept";
  }
  // curl's own "Accept: */*" is not sent; Host is the one header HTTP/1.1 needs.
  if (!accept_given) s.request_headers = curl_slist_append(s.request_headers, "Accept:");

  const std::string url = (target.tls ? "https://" : "http://") + target.netloc + target.path;
  const long timeout_ms = long(std::max(1.0, timeout * 1000));
  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.request_headers);
  // An empty proxy text turns every proxy off, the environment's too.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.error_text);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  s.want = 65536;
  s.last_activity = vemocommon::utils::clock().monotonic();
  curl_multi_add_handle(s.multi, e);
  s.pump([&] { return s.headers_done; });
  if (!s.headers_done) throw vemocommon::OSError("Remote end closed connection without response");
}

HttpStream::~HttpStream() = default;

int HttpStream::status() const { return state_->status; }
const std::string& HttpStream::reason() const { return state_->reason; }
const CaseInsensitiveDict& HttpStream::headers() const { return state_->headers; }

std::string HttpStream::read(std::size_t size) {
  State& s = *state_;
  s.want = size;
  if (s.paused && s.body.size() < size) {
    s.paused = false;
    s.last_activity = vemocommon::utils::clock().monotonic();
    curl_easy_pause(s.easy, CURLPAUSE_CONT);
  }
  s.pump([&] { return s.body.size() >= size; });
  const std::size_t n = std::min(size, s.body.size());
  std::string out = s.body.substr(0, n);
  s.body.erase(0, n);
  return out;
}

}  // namespace zsyncer
