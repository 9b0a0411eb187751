#include "vemocommon/client/http_session.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::client {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool contains_ci(std::string_view text, std::string_view needle) {
  return utils::lower_ascii(std::string(text)).find(needle) != std::string::npos;
}

}  // namespace

// The share handle; one lock per kind of shared data.
struct HttpSession::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    global_init();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Shared() { curl_share_cleanup(share); }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

// An easy handle; it keeps the share it was made with alive until it is cleaned up.
struct HttpSession::Handle {
  CURL* easy = nullptr;
  std::shared_ptr<Shared> shared;
  explicit Handle(std::shared_ptr<Shared> s) : easy(curl_easy_init()), shared(std::move(s)) {}
  ~Handle() { curl_easy_cleanup(easy); }
};

namespace {

// Everything the callbacks of one transfer share.
struct Transfer {
  const HttpRequest* request = nullptr;
  bool connected = false;  // set once a connection stands, new or reused
  Response response;
  bool decided = false;
  bool streaming = false;
  utils::Clock::MonoTime last_activity = utils::clock().monotonic();
  bool read_timed_out = false;
  bool deadline_passed = false;
  // An error of the caller's body sink or source: curl is stopped and it is raised again after
  // curl returns (an exception must not cross curl's C frames).
  std::exception_ptr callback_error;

  void touch() { last_activity = utils::clock().monotonic(); }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->touch();
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or an interim answer): start over.
    t->response.headers = Headers();
    t->response.reason.clear();
    t->decided = false;
    const auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      const auto sp2 = line.find(' ', sp1 + 1);
      t->response.status_code = std::atoi(std::string(line.substr(sp1 + 1, 3)).c_str());
      if (sp2 != std::string_view::npos) t->response.reason = std::string(line.substr(sp2 + 1));
    }
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string value = utils::trim(line.substr(colon + 1));
    t->response.headers.add(std::string(line.substr(0, colon)), std::move(value));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->touch();
  const std::size_t n = size * count;
  if (!t->decided) {
    t->decided = true;
    if (t->request->on_head) {
      try {
        t->request->on_head(t->response.status_code, t->response.headers);
      } catch (...) {
        t->callback_error = std::current_exception();
        return 0;
      }
    }
    t->streaming = t->request->on_body && t->request->stream_status &&
                   t->request->stream_status(t->response.status_code);
    if (!t->streaming && t->request->max_held_body) {
      // A length beyond the bound is refused before its first byte is kept; one within it is
      // held in one piece rather than grown by doubling.
      const auto length = t->response.headers.get("Content-Length");
      unsigned long long announced = 0;
      if (length &&
          std::from_chars(length->data(), length->data() + length->size(), announced).ec ==
              std::errc()) {
        if (announced > t->request->max_held_body) {
          t->callback_error = std::make_exception_ptr(
              ReplyTooLarge("Reply of more than " + std::to_string(t->request->max_held_body) +
                            " bytes refused"));
          return 0;
        }
        t->response.content.reserve(static_cast<std::size_t>(announced));
      }
    }
  }
  if (t->streaming) {
    try {
      t->request->on_body(std::string_view(data, n));
    } catch (...) {
      t->callback_error = std::current_exception();
      return 0;  // stops the transfer
    }
    // A sink that waited (a paused or limited transfer) is no silence of the server's.
    t->touch();
  } else {
    const std::size_t bound = t->request->max_held_body;
    if (bound && t->response.content.size() + n > bound) {
      t->callback_error = std::make_exception_ptr(
          ReplyTooLarge("Reply of more than " + std::to_string(bound) + " bytes refused"));
      return 0;
    }
    t->response.content.append(data, n);
  }
  return n;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->touch();
  try {
    return t->request->upload(buffer, size * count);
  } catch (...) {
    t->callback_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// The read time-out bounds each wait for data; curl calls this at least once a second.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // The deadline bounds the whole request, however the peer spaces its bytes.
  if (t->request->deadline && utils::clock().monotonic() >= *t->request->deadline) {
    t->deadline_passed = true;
    return 1;
  }
  // Until the connection (TLS included) stands, the connect time-out is in charge.
  if (!t->connected) {
    t->touch();
    return 0;
  }
  const double idle =
      std::chrono::duration<double>(utils::clock().monotonic() - t->last_activity).count();
  if (idle > t->request->read_timeout) {
    t->read_timed_out = true;
    return 1;
  }
  return 0;
}

// The host of a URL without port, brackets or user information.
std::string host_of(const std::string& url) {
  const auto start = url.find("://");
  std::string authority = url.substr(start == std::string::npos ? 0 : start + 3);
  authority = authority.substr(0, authority.find('/'));
  if (const auto at = authority.rfind('@'); at != std::string::npos)
    authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[')
    return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.rfind(':'));
}

std::string seconds_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->touch();
  return CURL_PREREQFUNC_OK;
}

long to_ms(double seconds) {
  if (seconds <= 0) return 1;
  return static_cast<long>(std::ceil(seconds * 1000.0));
}

}  // namespace

HttpSession::HttpSession() : shared_(std::make_shared<Shared>()) {}
HttpSession::~HttpSession() = default;

std::shared_ptr<HttpSession::Handle> HttpSession::acquire() {
  std::lock_guard guard(lock_);
  if (!idle_.empty()) {
    auto h = std::move(idle_.back());
    idle_.pop_back();
    return h;
  }
  return std::make_shared<Handle>(shared_);
}

void HttpSession::release(std::shared_ptr<Handle> handle) {
  std::lock_guard guard(lock_);
  // A handle of a share that was closed meanwhile goes away with it.
  if (handle->shared == shared_ && idle_.size() < 16) idle_.push_back(std::move(handle));
}

void HttpSession::close_connections() {
  std::lock_guard guard(lock_);
  idle_.clear();
  shared_ = std::make_shared<Shared>();
}

std::vector<std::pair<std::string, std::string>> HttpSession::cookies() const {
  std::lock_guard guard(lock_);
  return cookies_;
}

void HttpSession::set_cookies(std::vector<std::pair<std::string, std::string>> cookies) {
  std::lock_guard guard(lock_);
  cookies_ = std::move(cookies);
}

std::string HttpSession::cookie_header() const {
  std::lock_guard guard(lock_);
  std::string out;
  for (const auto& [name, value] : cookies_) {
    if (!out.empty()) out += "; ";
    out += name + "=" + value;
  }
  return out;
}

void HttpSession::take_cookies(const Headers& headers) {
  const auto set_cookies = headers.get_all("Set-Cookie");
  if (set_cookies.empty()) return;
  std::lock_guard guard(lock_);
  for (const auto& header : set_cookies) {
    const std::string pair = header.substr(0, header.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string name = utils::trim(pair.substr(0, eq));
    std::string value = utils::trim(pair.substr(eq + 1));
    std::erase_if(cookies_, [&name](const auto& c) { return c.first == name; });
    // An expiring cookie ("Max-Age=0" or an empty value) is the service dropping it.
    if (value.empty() || contains_ci(header, "max-age=0")) continue;
    cookies_.emplace_back(std::move(name), std::move(value));
  }
}

Response HttpSession::perform(const HttpRequest& req) {
  std::shared_ptr<Handle> handle = acquire();
  CURL* c = handle->easy;
  curl_easy_reset(c);
  Transfer t;
  t.request = &req;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_easy_setopt(c, CURLOPT_SHARE, handle->shared->share);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Redirects are followed; credentials are not sent to another host (curl's default kept).
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, to_ms(req.connect_timeout));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Explicit proxy settings: an empty text keeps libcurl from reading the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, req.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, req.no_proxy.c_str());
  // Set on every request: pooled handles keep options, and the family belongs to one request.
  curl_easy_setopt(c, CURLOPT_IPRESOLVE,
                   req.ip_resolve == HttpRequest::IpResolve::v4   ? CURL_IPRESOLVE_V4
                   : req.ip_resolve == HttpRequest::IpResolve::v6 ? CURL_IPRESOLVE_V6
                                                                  : CURL_IPRESOLVE_WHATEVER);
  curl_easy_setopt(
      c, CURLOPT_BUFFERSIZE,
      static_cast<long>(req.receive_buffer ? req.receive_buffer : CURL_MAX_WRITE_SIZE));

  switch (req.verify.kind) {
    case Verify::Off:
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      break;
    case Verify::SystemStore:
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
      break;
    case Verify::File:
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(c, CURLOPT_CAINFO, req.verify.file.c_str());
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
      break;
  }
  if (req.client_cert_file) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, req.client_cert_file->c_str());
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    if (req.client_key_file) curl_easy_setopt(c, CURLOPT_SSLKEY, req.client_key_file->c_str());
    if (req.client_key_password)
      curl_easy_setopt(c, CURLOPT_KEYPASSWD, req.client_key_password->c_str());
  }
  if (req.username || req.password) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, req.username ? req.username->c_str() : "");
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.password ? req.password->c_str() : "");
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // The session's cookies belong to the service's host: curl's cookie engine holds them for
  // this host alone, so a redirect to another host does not carry them along.
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(c, CURLOPT_COOKIELIST, "ALL");
  const std::string host = host_of(req.url);
  for (const auto& [name, value] : cookies()) {
    const std::string line = host + "\tFALSE\t/\tFALSE\t0\t" + name + "\t" + value;
    curl_easy_setopt(c, CURLOPT_COOKIELIST, line.c_str());
  }
  // curl would label a body as a form; without a type of the caller's none is sent.
  const bool typed = std::any_of(req.headers.begin(), req.headers.end(), [](const auto& h) {
    return utils::lower_ascii(h.first) == "content-type";
  });
  if (!typed) headers = curl_slist_append(headers, "Content-Type:");
  // No interim 100-continue round trip before an upload.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && !req.data && !req.upload) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.upload) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_upload);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    if (req.upload_size)
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(*req.upload_size));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    if (req.data || req.method == "POST" || req.method == "PUT") {
      // curl reads the body from the request itself while sending (no copy).
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.data ? req.data->size() : 0));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.data ? req.data->data() : "");
    }
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  t.touch();
  const CURLcode rc = curl_easy_perform(c);
  // curl_easy_reset forgets the cookie file list without freeing it (17 bytes a request with
  // libcurl 7.88): it is freed here, which also ends this request's cookie engine; the next
  // request starts its own with the session's cookies.
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, static_cast<const char*>(nullptr));
  curl_slist_free_all(headers);
  curl_easy_setopt(c, CURLOPT_SHARE, nullptr);
  take_cookies(t.response.headers);
  release(std::move(handle));
  if (t.callback_error) std::rethrow_exception(t.callback_error);
  if (rc == CURLE_OK) return std::move(t.response);

  std::string text = errbuf[0] ? std::string(errbuf.data()) : curl_easy_strerror(rc);
  if (t.read_timed_out || t.deadline_passed || rc == CURLE_OPERATION_TIMEDOUT) {
    if (t.read_timed_out)
      text = "Read timed out. (read timeout=" + seconds_text(req.read_timeout) + ")";
    else if (t.deadline_passed)
      text = "Request timed out: its deadline passed";
    throw TransportError(TransportError::Timeout, text, false);
  }
  bool tls = false;
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
      tls = true;
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      // A TLS alert of the peer after the handshake (TLS 1.3 asks for client certificates
      // late) arrives as a failed read with OpenSSL's text.
      tls = text.find("SSL") != std::string::npos;
      break;
    default:
      break;
  }
  const bool eof =
      tls && (contains_ci(text, "unexpected eof") || contains_ci(text, "ssl_error_syscall"));
  throw TransportError(tls ? TransportError::Tls : TransportError::Other, text, eof);
}

}  // namespace vemocommon::client
