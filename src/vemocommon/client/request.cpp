// The request layer: time-out defaults, the service-unavailable memo, the retry of a transient
// TLS failure and the mapping of every failure to one error of the service error family.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "vemocommon/client/client_internal.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/random.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::client {

namespace {

// Retry-After as whole seconds clamped to 1..7200; 60 when missing or no integer.
double retry_after_seconds(const Headers& headers) {
  const auto value = headers.get("Retry-After");
  if (!value) return 60;
  const std::string text = utils::trim(*value);
  std::size_t i = (text.starts_with('-') || text.starts_with('+')) ? 1 : 0;
  if (i >= text.size()) return 60;
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return 60;
  if (text.size() - i > 9) return text[0] == '-' ? 1 : 7200;
  const long long n = std::stoll(text);
  return static_cast<double>(std::clamp<long long>(n, 1, 7200));
}

unsigned random_millis(unsigned low, unsigned high) {
  const std::string bytes = utils::random_bytes(4);
  uint32_t n = 0;
  for (char c : bytes) n = (n << 8) | static_cast<unsigned char>(c);
  return low + n % (high - low + 1);
}

std::string lower(std::string_view s) { return utils::lower_ascii(std::string(s)); }

}  // namespace

namespace {
// The deadline of the innermost scope of this thread.
thread_local std::optional<utils::Clock::MonoTime> t_deadline;
}  // namespace

RequestDeadline::RequestDeadline(double seconds) : previous_(t_deadline) {
  const auto deadline =
      utils::clock().deadline_after(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(std::max(seconds, 0.0))));
  t_deadline = previous_ ? std::min(*previous_, deadline) : deadline;
}

RequestDeadline::~RequestDeadline() { t_deadline = previous_; }

std::optional<utils::Clock::MonoTime> RequestDeadline::current() { return t_deadline; }

detail::HttpRequest ServiceClient::Impl::make_request(std::string_view method,
                                                      const std::string& url,
                                                      const RequestOptions& options) const {
  detail::HttpRequest r;
  r.method = std::string(method);
  r.url = url;
  r.headers = default_headers;
  for (const auto& [name, value] : options.headers) {
    std::erase_if(r.headers, [&key = name](const auto& h) { return lower(h.first) == lower(key); });
    r.headers.emplace_back(name, value);
  }
  r.data = options.data;
  r.upload = options.upload;
  r.upload_size = options.upload_size;
  r.connect_timeout =
      options.connect_timeout.value_or(connect_timeout) + options.write_timeout.value_or(0.0);
  r.read_timeout = options.read_timeout.value_or(read_timeout);
  r.deadline = RequestDeadline::current();
  {
    std::lock_guard guard(state_lock);
    if ((username && !username->empty()) || (password && !password->empty())) {
      r.username = username.value_or("");
      r.password = password.value_or("");
    }
    r.verify = options.verify ? *options.verify : session_verify;
    r.proxy = proxy.https_proxy;
    r.no_proxy = proxy.no_proxy;
  }
  r.client_cert_file = client_cert_file;
  r.client_key_file = client_key_file;
  r.client_key_password = client_key_password;
  r.on_body = options.on_body;
  return r;
}

std::string ServiceClient::_get_url(std::string_view path) const {
  std::string url = base_url();
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

Response ServiceClient::_request(std::string_view method, std::string_view path,
                                 const RequestOptions& options) {
  Impl& d = *impl_;
  {
    std::lock_guard guard(d.memo_lock);
    if (d.memo && d.memo_until >= utils::monotonic_seconds()) std::rethrow_exception(d.memo);
    d.memo = nullptr;
  }
  const std::set<int> allowed = options.allow_status_codes.value_or(DEFAULT_ALLOWED_STATUS);
  const auto accepted = [&allowed](int status) {
    return allowed.empty() || allowed.count(status) > 0 || status < 400;
  };
  // The URL is never shown with its user information.
  const std::string url = strip_userinfo(_get_url(path));
  detail::HttpRequest request = d.make_request(method, url, options);
  request.stream_status = accepted;

  for (int attempt = 1;; ++attempt) {
    Response response;
    try {
      response = d.session.perform(request);
    } catch (const detail::TransportError& e) {
      const std::string text = strip_userinfo(error_text(e));
      const std::string low = lower(text);
      if (e.kind == detail::TransportError::Tls) {
        if (low.find("permission denied") != std::string::npos && attempt < 3) {
          const unsigned wait_ms = random_millis(500, 3000);
          client_log().warning("%s, retrying in %0.3f seconds", text, wait_ms / 1000.0);
          utils::clock().sleep_for(std::chrono::milliseconds(wait_ms));
          continue;
        }
        if (low.find("certificate required") != std::string::npos ||
            low.find("unknown ca") != std::string::npos)
          throw VemoServiceClientCertificateError(text);
        if (e.tls_eof) throw VemoServiceConnectionError(text);
        throw VemoServiceVerificationError(text);
      }
      if (e.kind == detail::TransportError::Timeout) throw VemoServiceTimeoutError(text);
      throw VemoServiceConnectionError(text);
    }
    if (accepted(response.status_code)) return response;

    const int status = response.status_code;
    const std::string text = std::to_string(status) +
                             (status < 500 ? " Client Error: " : " Server Error: ") +
                             response.reason + " for url: " + url;
    if (status == 503) {
      const double until = utils::monotonic_seconds() + retry_after_seconds(response.headers);
      auto error = std::make_exception_ptr(
          VemoServiceUnavailableError(text, status, response.content, until));
      {
        std::lock_guard guard(d.memo_lock);
        d.memo = error;
        d.memo_until = until;
      }
      std::rethrow_exception(error);
    }
    if (status == 401) throw VemoServiceAuthenticationError(text, status, response.content);
    if (status == 403) throw VemoServicePermissionError(text, status, response.content);
    throw VemoServiceError(text, status, response.content);
  }
}

Response ServiceClient::request(std::string_view method, std::string_view path,
                                const RequestOptions& options, bool assert_connected_first) {
  if (assert_connected_first) assert_connected();
  RequestOptions plain = options;
  plain.write_timeout.reset();
  plain.verify.reset();
  return _request(method, path, plain);
}

Response ServiceClient::get(std::string_view path, const RequestOptions& options,
                            bool assert_connected_first) {
  return request("GET", path, options, assert_connected_first);
}

Response ServiceClient::post(std::string_view path, const RequestOptions& options,
                             bool assert_connected_first) {
  return request("POST", path, options, assert_connected_first);
}

}  // namespace vemocommon::client
