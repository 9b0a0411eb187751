#include "vemocommon/logging/secret.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/utf8.hpp"

namespace vemocommon::logging {

namespace {
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
}  // namespace

SecretFilter& SecretFilter::instance(int min_length) {
  static auto* f = new SecretFilter(min_length);
  return *f;
}

int SecretFilter::min_length() const {
  std::lock_guard lock(lock_);
  return min_length_;
}

void SecretFilter::set_min_length(int min_length) {
  std::lock_guard lock(lock_);
  min_length_ = min_length;
}

std::string url_encode_secret(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void SecretFilter::add_secrets(const std::vector<std::string>& secrets) {
  // Handlers set up by hand get masking too once a secret exists.
  auto handlers = get_logger().handlers();
  for (const auto& h : *handlers) {
    auto f = h->formatter();
    if (f && !dynamic_cast<const ContextSecretFormatter*>(f.get()))
      h->set_formatter(std::make_shared<ContextSecretFormatter>(f));
  }
  std::lock_guard lock(lock_);
  auto next = std::make_shared<Secrets>(*secrets_);
  auto add = [&](std::string s) {
    if (std::find(next->begin(), next->end(), s) == next->end()) next->push_back(std::move(s));
  };
  for (const auto& s : secrets) {
    if (s.empty() || char_count(s) < static_cast<std::size_t>(std::max(min_length_, 0))) continue;
    add(s);
    add(url_encode_secret(s));
  }
  secrets_ = std::move(next);
}

void SecretFilter::remove_secrets(const std::vector<std::string>& secrets) {
  std::lock_guard lock(lock_);
  auto next = std::make_shared<Secrets>(*secrets_);
  for (const auto& s : secrets) std::erase(*next, s);
  secrets_ = std::move(next);
}

void SecretFilter::clear_secrets() {
  std::lock_guard lock(lock_);
  secrets_ = std::make_shared<const Secrets>();
}

std::shared_ptr<const SecretFilter::Secrets> SecretFilter::secrets() const {
  std::lock_guard lock(lock_);
  return secrets_;
}

namespace {

bool ascii_iequal(char a, char b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return lower(a) == lower(b);
}

std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
  if (from > text.size()) return std::string::npos;
  const auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                              needle.begin(), needle.end(), ascii_iequal);
  return it == text.end() ? std::string::npos : static_cast<std::size_t>(it - text.begin());
}

// Credentials in HTTP headers ("Authorization: Basic <base64>", the proxy's likewise, as a
// trace-level dump of a request shows them) are secrets whether or not anybody registered them:
// the token after the scheme goes.
void mask_authorization_headers(std::string& text) {
  static constexpr std::string_view HEADER = "authorization";
  std::size_t at = 0;
  while ((at = find_ci(text, HEADER, at)) != std::string::npos) {
    // A header line, or the header in a dumped map ("'authorization': 'Basic ...'").
    std::size_t p = at + HEADER.size();
    if (p < text.size() && (text[p] == '\'' || text[p] == '"')) ++p;
    if (p >= text.size() || text[p] != ':') {
      at = p;
      continue;
    }
    ++p;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    if (p < text.size() && (text[p] == '\'' || text[p] == '"')) ++p;
    std::size_t scheme_end = p;
    while (scheme_end < text.size() && std::isalpha(static_cast<unsigned char>(text[scheme_end])))
      ++scheme_end;
    const std::string_view scheme(text.data() + p, scheme_end - p);
    auto is = [&](std::string_view name) {
      return scheme.size() == name.size() && find_ci(scheme, name, 0) == 0;
    };
    p = scheme_end;
    if ((is("basic") || is("bearer")) && p < text.size() && text[p] == ' ') {
      while (p < text.size() && text[p] == ' ') ++p;
      std::size_t end = p;
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                   std::strchr("+/=-._~", text[end])))
        ++end;
      if (end > p) {
        text.replace(p, end - p, SECRET_REPLACEMENT_STRING);
        end = p + SECRET_REPLACEMENT_STRING.size();
      }
      p = end;
    }
    at = p;
  }
}

}  // namespace

void SecretFilter::mask(std::string& text) const {
  mask_authorization_headers(text);
  auto set = secrets();
  for (const auto& secret : *set) {
    if (secret.empty()) continue;
    std::size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), SECRET_REPLACEMENT_STRING);
      pos += SECRET_REPLACEMENT_STRING.size();
    }
  }
}

ContextSecretFormatter::ContextSecretFormatter(std::shared_ptr<const Formatter> orig_formatter)
    : orig_(orig_formatter ? std::move(orig_formatter) : std::make_shared<const Formatter>()) {}

std::string ContextSecretFormatter::context_string(const LogRecord& record) {
  std::string name = get_context_name(record.name);
  std::string out = name;
  bool first = name.empty();
  for (const auto& [key, value] : record.context) {
    if (key == "logger") continue;
    if (key == "instance" && value.is_text() && value.as_text() == name) continue;
    if (!first) out += ',';
    first = false;
    out += value.text();
  }
  return out;
}

std::string ContextSecretFormatter::format(LogRecord& record) const {
  if (!record.context.empty()) record.contextstring = context_string(record);
  std::string line = orig_->format(record);
  secret_filter().mask(line);
  return line;
}

std::string ContextSecretFormatter::format_time(const LogRecord& record,
                                                const std::optional<std::string>& datefmt) const {
  return orig_->format_time(record, datefmt);
}

std::string ContextSecretFormatter::describe() const { return orig_->describe(); }

}  // namespace vemocommon::logging
