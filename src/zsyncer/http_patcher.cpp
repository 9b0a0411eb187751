#include "zsyncer/http_patcher.hpp"

#include <algorithm>
#include <charconv>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/strings.hpp"
#include "zsyncer/http_stream.hpp"

namespace zsyncer {

using vemocommon::RuntimeError;
using vemocommon::utils::trim;

namespace {

vemocommon::logging::VEMOLogger& http_patcher_log() {
  return vemocommon::logging::get_logger("zsyncer");
}

std::string instruction_text(const PatchInstruction& i) {
  return "<PatchInstruction source=" + std::to_string(i.source) +
         " source_offset=" + std::to_string(i.source_offset) +
         " target_offset=" + std::to_string(i.target_offset) + " size=" + std::to_string(i.size) +
         ">";
}

uint64_t last_source_byte(const PatchInstruction& i) { return i.source_offset + i.size - 1; }

int64_t parse_decimal(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < 0)
    throw vemocommon::ValueError("invalid literal for int() with base 10: " +
                                 vemocommon::Value(text).display());
  return value;
}

// RFC 2046 lets the boundary parameter be a quoted string.
std::string unquote_boundary(const std::string& value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

// The length of the longest end of `buffer` that could begin `delimiter` (shorter than it):
// bytes that may turn out to be the start of a delimiter split across two reads.
std::size_t partial_delimiter_length(const std::string& buffer, const std::string& delimiter) {
  for (std::size_t n = std::min(buffer.size(), delimiter.size() - 1); n > 0; --n)
    if (buffer.compare(buffer.size() - n, n, delimiter, 0, n) == 0) return n;
  return 0;
}

}  // namespace

HTTPPatcher::HTTPPatcher(std::vector<PatchInstruction> instructions, TargetFile& target_file,
                         std::string url, HTTPPatcherOptions options)
    : HTTPPatcher(std::move(instructions), target_file, std::move(url),
                  std::make_shared<CaseInsensitiveDict>(std::move(options.headers)),
                  options.max_ranges_per_request, options.read_timeout) {}

HTTPPatcher::HTTPPatcher(std::vector<PatchInstruction> instructions, TargetFile& target_file,
                         std::string url, std::shared_ptr<CaseInsensitiveDict> headers,
                         std::size_t max_ranges_per_request, double read_timeout)
    : Patcher(std::move(instructions), target_file),
      url_(std::move(url)),
      headers_(headers ? std::move(headers) : std::make_shared<CaseInsensitiveDict>()),
      max_ranges_(max_ranges_per_request),
      read_timeout_(read_timeout) {
  // scheme://netloc/path?query#fragment: only the path is requested.
  const auto scheme_end = url_.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "" : url_.substr(0, scheme_end);
  const std::string rest = scheme_end == std::string::npos ? url_ : url_.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?#");
  netloc_ = rest.substr(0, path_start);
  if (path_start != std::string::npos) {
    const std::string tail = rest.substr(path_start);
    path_ = tail.substr(0, tail.find_first_of("?#"));
  }
  if (path_.empty()) path_ = "/";
  tls_ = vemocommon::utils::lower_ascii(scheme) != "http";
  headers_->set("Accept-Encoding", "identity");
  for (std::size_t i = 0; i < this->instructions().size(); ++i) pending_.push_back(i);
}

HTTPPatcher::~HTTPPatcher() = default;

std::string HTTPPatcher::instructions_text(const std::vector<std::size_t>& indexes) const {
  std::string text = "[";
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    if (i) text += ", ";
    text += instruction_text(instructions()[indexes[i]]);
  }
  return text + "]";
}

void HTTPPatcher::send_request() {
  auto& log = http_patcher_log();
  content_range_.reset();
  part_index_ = -1;
  boundary_.clear();
  in_body_ = true;
  response_finished_ = false;
  at_response_start_ = false;

  std::vector<std::size_t> taken(
      pending_.begin(), pending_.begin() + std::ptrdiff_t(std::min(max_ranges_, pending_.size())));
  if (taken == request_)
    throw RuntimeError("Did not process any instructions with the last request (" +
                       instructions_text(request_) + ")");
  request_ = std::move(taken);
  ++request_number_;
  std::string ranges;
  for (std::size_t index : request_) {
    const PatchInstruction& inst = instructions()[index];
    if (!ranges.empty()) ranges += ",";
    ranges += std::to_string(inst.source_offset) + "-" + std::to_string(last_source_byte(inst));
  }
  headers_->set("Range", "bytes=" + ranges);

  log.info("Sending GET request #%d to %s", request_number_, url_);
  if (log.is_enabled_for(vemocommon::logging::DEBUG)) {
    CaseInsensitiveDict shown = *headers_;
    for (const auto& [name, value] : headers_->items())
      if (vemocommon::utils::lower_ascii(name) == "authorization")
        shown.set(name, std::string(vemocommon::logging::SECRET_REPLACEMENT_STRING));
    log.debug("Sending GET request with headers: %s", shown.display());
  }
  response_.reset();  // the previous connection is closed before the next one opens
  response_ =
      std::make_unique<HttpStream>(HttpTarget{tls_, netloc_, path_}, *headers_, read_timeout_);
  const HttpStream& response = *response_;
  log.debug("Received response: %s, headers: %s",
            "<HTTPResponse " + std::to_string(response.status()) + " " + response.reason() + ">",
            response.headers().display());

  if (response.status() < 200 || response.status() > 299) {
    const std::string body = response_->read(chunk_size);
    throw RuntimeError("Failed to fetch ranges from " + url_ + ": " +
                       std::to_string(response.status()) + " - " +
                       vemocommon::utf8::replace_malformed(body));
  }
  const std::string* content_type = response.headers().find("Content-Type");
  if (!content_type) log.debug("No Content-Type header found");
  if (content_type && content_type->starts_with("multipart/byteranges")) {
    bool found = false;
    for (const std::string& item : vemocommon::utils::split(*content_type, ';')) {
      const std::string param = trim(item);
      if (!param.starts_with("boundary=")) continue;
      boundary_ = unquote_boundary(trim(param.substr(param.find('=') + 1)));
      found = true;
      break;
    }
    if (!found) throw RuntimeError("No boundary found in Content-Type");
    in_body_ = false;
    at_response_start_ = true;
    return;
  }
  const std::string* content_range = response.headers().find("Content-Range");
  if (!content_range) throw RuntimeError("Content-Range header missing");
  read_content_range(*content_range);
}

void HTTPPatcher::read_content_range(const std::string& value) {
  const auto blank = value.find(' ');
  if (blank == std::string::npos)
    throw RuntimeError("Failed to parse Content-Range: Invalid Content-Range " + value);
  const std::string unit = value.substr(0, blank);
  if (trim(unit) != "bytes") throw RuntimeError("Invalid Content-Range unit " + unit);
  try {
    const std::string range = value.substr(blank + 1);
    const auto bounds = vemocommon::utils::split(range.substr(0, range.find('/')), '-');
    if (bounds.size() < 2) throw vemocommon::ValueError("Invalid range " + range);
    content_range_ = Range{parse_decimal(trim(bounds[0])), parse_decimal(trim(bounds[1]))};
    part_.clear();
    for (std::size_t index : request_) {
      const PatchInstruction& inst = instructions()[index];
      if (int64_t(inst.source_offset) >= content_range_->start &&
          int64_t(last_source_byte(inst)) <= content_range_->end)
        part_.push_back(index);
    }
    if (part_.empty())
      throw RuntimeError("Content-Range " + value + " does not match any requested ranges " +
                         instructions_text(request_));
  } catch (const vemocommon::Error& e) {
    throw RuntimeError("Failed to parse Content-Range: " + e.text());
  }
}

void HTTPPatcher::write_data(const std::string& data) {
  auto& log = http_patcher_log();
  const int64_t first = position_, last = position_ + int64_t(data.size()) - 1;
  std::vector<std::size_t> completed;
  for (std::size_t index : part_) {
    const PatchInstruction& inst = instructions()[index];
    const int64_t start = int64_t(inst.source_offset), end = int64_t(last_source_byte(inst));
    const int64_t from = std::max(start, first), to = std::min(end, last);
    if (from <= to)
      target_file().write_at(inst.target_offset + uint64_t(from - start),
                             reinterpret_cast<const unsigned char*>(data.data()) + (from - first),
                             std::size_t(to - from + 1));
    if (end >= first && end <= last) {
      log.debug("Instruction %s was processed", instruction_text(inst));
      completed.push_back(index);
    }
  }
  for (std::size_t index : completed) {
    part_.erase(std::find(part_.begin(), part_.end(), index));
    const auto it = std::find(pending_.begin(), pending_.end(), index);
    if (it == pending_.end())
      log.warning("Instruction %s was processed more than once",
                  instruction_text(instructions()[index]));
    else
      pending_.erase(it);
  }
  position_ += int64_t(data.size());
  set_total_position(std::min(total_position() + int64_t(data.size()), total_size()));
  report_progress();
}

void HTTPPatcher::read_part_headers() {
  auto& log = http_patcher_log();
  const std::string delimiter = "\r\n--" + boundary_;
  const auto start = buffer_.find(delimiter);
  const auto headers_start = start + delimiter.size();
  const auto end = buffer_.find("\r\n\r\n", headers_start);
  ++part_index_;
  CaseInsensitiveDict headers;
  const std::string block = buffer_.substr(headers_start, end - headers_start);
  for (std::size_t at = 0; at <= block.size();) {
    const auto line_end = std::min(block.find("\r\n", at), block.size());
    const std::string line = block.substr(at, line_end - at);
    at = line_end + 2;
    if (line.find(':') == std::string::npos) continue;
    const std::string text = vemocommon::utf8::replace_malformed(line);
    const auto split_at = text.find(':');
    headers.set(trim(text.substr(0, split_at)), trim(text.substr(split_at + 1)));
  }
  log.debug("Multipart headers: %s", headers.display());
  const std::string* content_range = headers.find("Content-Range");
  if (!content_range)
    throw RuntimeError("Content-Range header missing in part #" + std::to_string(part_index_));
  read_content_range(*content_range);
  buffer_.erase(0, end + 4);
  in_body_ = true;
  position_ = content_range_->start;
}

void HTTPPatcher::run() {
  buffer_.clear();
  position_ = content_range_ ? content_range_->start : -1;
  bool need_read = true;
  bool body_ended = false;
  for (;;) {
    check_abort();
    const bool multipart = !boundary_.empty();
    const bool range_done = !content_range_ || position_ > content_range_->end;
    // A multipart response is left only at its end: a part that ends with a piece read is
    // mostly followed by more parts, and dropping them would ask for them again.
    if (buffer_.empty() && range_done && (!multipart || response_finished_ || pending_.empty())) {
      if (pending_.empty()) return;
      send_request();
      buffer_.clear();
      body_ended = false;
      position_ = boundary_.empty() ? content_range_->start : -1;
      need_read = true;
    }
    bool read_now = false;
    if (need_read || buffer_.empty()) {
      const std::string piece = response_->read(chunk_size);
      body_ended = piece.size() < chunk_size;
      if (body_ended && !boundary_.empty()) response_finished_ = true;
      buffer_ += piece;
      need_read = false;
      read_now = true;
    }

    std::string data;
    if (!boundary_.empty()) {
      const std::string delimiter = "\r\n--" + boundary_;
      if (at_response_start_) {
        // RFC 2046 lets the body begin with the delimiter itself, without the line break.
        at_response_start_ = false;
        if (buffer_.compare(0, delimiter.size() - 2, delimiter, 2) == 0) buffer_.insert(0, "\r\n");
      }
      if (!in_body_) {
        const auto start = buffer_.find(delimiter);
        const bool closing =
            start != std::string::npos && buffer_.compare(start + delimiter.size(), 2, "--") == 0;
        const bool complete =
            start != std::string::npos &&
            (closing || buffer_.find("\r\n\r\n", start + delimiter.size()) != std::string::npos);
        if (!complete) {
          if (!read_now && !body_ended) {
            need_read = true;
            continue;
          }
          throw RuntimeError("Failed to read multipart");
        }
        if (closing) {
          buffer_.clear();
          response_finished_ = true;
          continue;
        }
        read_part_headers();
      }
      const auto next = buffer_.find(delimiter);
      if (next == std::string::npos) {
        const std::size_t keep = body_ended ? 0 : partial_delimiter_length(buffer_, delimiter);
        data = buffer_.substr(0, buffer_.size() - keep);
        buffer_.erase(0, buffer_.size() - keep);
        if (data.empty() && !body_ended) {
          need_read = true;
          continue;
        }
      } else {
        data = buffer_.substr(0, next);
        buffer_.erase(0, next);
        in_body_ = false;
        if (data.empty()) continue;
      }
    } else {
      data = std::move(buffer_);
      buffer_.clear();
    }
    if (data.empty()) throw RuntimeError("Failed to read data");
    write_data(data);
  }
}

}  // namespace zsyncer
