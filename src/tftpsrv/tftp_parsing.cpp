#include "tftpsrv/tftp_parsing.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tftpsrv/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/value.hpp"

namespace tftpsrv {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Integer text as a decimal number with an optional sign and surrounding white space; values
// beyond 64 bits saturate, which the clamping parsers lower anyway.
int64_t parse_integer(std::string_view raw) {
  std::string_view s = strip(raw);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty())
    throw vemocommon::ValueError("invalid literal for int() with base 10: '" + std::string(raw) +
                                 "'");
  int64_t value = 0;
  bool saturated = false;
  for (char c : s) {
    if (c < '0' || c > '9')
      throw vemocommon::ValueError("invalid literal for int() with base 10: '" + std::string(raw) +
                                   "'");
    if (!saturated) {
      if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) {
        saturated = true;
        value = std::numeric_limits<int64_t>::max();
      } else {
        value = value * 10 + (c - '0');
      }
    }
  }
  return negative ? -value : value;
}

// Decimal number with optional fraction and exponent; "nan" and "inf" come back as such so that
// the range check refuses them.
double parse_number(std::string_view raw) {
  const std::string_view s = strip(raw);
  const std::string text(s);
  auto lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view body = (!lower.empty() && (lower[0] == '+' || lower[0] == '-'))
                                    ? std::string_view(lower).substr(1)
                                    : std::string_view(lower);
  if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (body == "inf" || body == "infinity")
    return lower[0] == '-' ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity();
  bool digits = false;
  for (char c : body) {
    if (c >= '0' && c <= '9')
      digits = true;
    else if (c != '.' && c != 'e' && c != '+' && c != '-')
      throw vemocommon::ValueError("could not convert string to float: '" + std::string(raw) + "'");
  }
  if (!digits)
    throw vemocommon::ValueError("could not convert string to float: '" + std::string(raw) + "'");
  double value = 0;
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  if (end != text.data() + text.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range))
    throw vemocommon::ValueError("could not convert string to float: '" + std::string(raw) + "'");
  return value;
}

std::string shown(std::string_view v) { return std::string(strip(v)); }

}  // namespace

OptionValue blksize_parser(std::string_view value) {
  const int64_t n = parse_integer(value);
  if (n < MIN_BLKSIZE)
    throw UnacknowledgedOption("Requested blksize \"" + shown(value) + "\" below RFC-spec limit (" +
                               std::to_string(MIN_BLKSIZE) + ")");
  return n > MAX_BLKSIZE ? MAX_BLKSIZE : n;
}

OptionValue timeout_parser(std::string_view value) {
  const double t = parse_number(value);
  // nan fails every comparison, so it is refused by the explicit test rather than let through
  if (!(t >= MIN_TIMEOUT && t <= MAX_TIMEOUT))
    throw UnacknowledgedOption("Requested timeout \"" + shown(value) +
                               "\" outside of RFC-spec range (" + option_text(MIN_TIMEOUT) + " - " +
                               option_text(MAX_TIMEOUT) + ")");
  return t;
}

OptionValue tsize_parser(std::string_view value) { return parse_integer(value); }

OptionValue windowsize_parser(std::string_view value) {
  const int64_t n = parse_integer(value);
  if (n < MIN_WINDOWSIZE)
    throw UnacknowledgedOption("Requested windowsize \"" + shown(value) +
                               "\" below RFC-spec limit (" + std::to_string(MIN_WINDOWSIZE) + ")");
  return n > MAX_WINDOWSIZE ? MAX_WINDOWSIZE : n;
}

const SupportedOptions& all_supported_options() {
  static const SupportedOptions opts = {{"blksize", blksize_parser},
                                        {"timeout", timeout_parser},
                                        {"tsize", tsize_parser},
                                        {"windowsize", windowsize_parser}};
  return opts;
}

ParsedRequest parse_req(std::string_view req) {
  auto& log = vemocommon::logging::get_logger();
  if (log.is_enabled_for(vemocommon::logging::DEBUG))
    log.debug("Request: %r", vemocommon::Bytes(std::string(req)));
  std::vector<std::string_view> fields;
  fields.reserve(static_cast<std::size_t>(std::count(req.begin(), req.end(), '\0')) + 1);
  std::size_t start = 0;
  while (start <= req.size()) {
    std::size_t nul = req.find('\0', start);
    if (nul == std::string_view::npos) nul = req.size();
    if (nul > start) fields.push_back(req.substr(start, nul - start));
    start = nul + 1;
  }
  if (fields.size() < 2) {
    throw BadRequest("Could not parse request: " +
                     vemocommon::Value(vemocommon::Bytes(std::string(req))).display());
  }
  ParsedRequest out{std::string(fields[0]), std::string(fields[1]), {}};
  out.options.reserve((fields.size() - 2) / 2);
  // a last name without a value is dropped
  for (std::size_t i = 2; i + 1 < fields.size(); i += 2)
    out.options.set(fields[i], std::string(fields[i + 1]));
  return out;
}

ValidatedRequest validate_req(std::string_view fname, std::string_view mode, const RawOptions& opts,
                              const SupportedOptions& supported_opts) {
  auto& log = vemocommon::logging::get_logger();
  ValidatedRequest out;
  for (const auto& [name, value] : opts) {
    log.debug("%s", name);
    const OptionParser* parser = nullptr;
    for (const auto& [supported, p] : supported_opts)
      if (supported == name) parser = &p;
    if (!parser) continue;
    try {
      out.options.set(name, (*parser)(value));
    } catch (const UnacknowledgedOption& e) {
      log.debug("%s", e.what());
    } catch (const vemocommon::ValueError&) {
      log.debug("Client passed malformed option \"%s\": \"%s\", ignoring", name, value);
    }
  }
  for (unsigned char c : fname)
    if (c > 0x7f)
      throw vemocommon::ValueError(
          "'ascii' codec can't decode byte in file name: ordinal not in range(128)");
  out.fname = std::string(fname);
  out.mode = std::string(mode);
  return out;
}

std::string text_to_bytes(std::string_view text) {
  for (unsigned char c : text)
    if (c > 0x7f)
      throw vemocommon::ValueError(
          "'ascii' codec can't encode character: ordinal not in range(128)");
  return std::string(text);
}

double option_number(const OptionValue& v) {
  return std::visit([](auto x) { return static_cast<double>(x); }, v);
}

std::string option_text(const OptionValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  const double d = std::get<double>(v);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  return std::string(buf, end);
}

}  // namespace tftpsrv
