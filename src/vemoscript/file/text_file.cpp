#include "vemoscript/file/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/system/linux.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/unique_fd.hpp"
#include "vemocommon/utils/utf8_check.hpp"
#include "vemoscript/exceptions.hpp"
#include "vemoscript/file/safe_write.hpp"
#include "vemoscript/interpreters.hpp"

namespace vemoscript::file {

using namespace vemocommon;

namespace {

logging::VEMOLogger& text_file_log() { return logging::get_logger(); }

constexpr std::string_view kPositions[] = {"selected", "above_selected", "below_selected", "top",
                                           "bottom"};

bool text_file_windows() { return line_separator() == "\r\n"; }

std::string registry_form(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// The names a registry knows, worked out once per registry.
bool encoding_known(const TextCodecs& codecs, const std::string& name) {
  static std::mutex mutex;
  static std::map<const TextCodecs*, std::set<std::string, std::less<>>> known;
  std::lock_guard lock(mutex);
  auto [at, fresh] = known.try_emplace(&codecs);
  if (fresh) at->second.insert(codecs.names().begin(), codecs.names().end());
  return at->second.count(registry_form(name)) > 0;
}

void check_encoding(const TextCodecs& codecs, const std::string& encoding) {
  if (encoding_known(codecs, encoding)) return;
  std::string all;
  for (const auto& name : codecs.names()) all += (all.empty() ? "" : ", ") + name;
  throw ValueError("Encoding '" + encoding +
                   "' is not available on this system. Available encodings: " + all);
}

void check_line_ending(const std::string& line_ending) {
  if (line_ending != "\n" && line_ending != "\r\n" && !line_ending.empty())
    throw ValueError("Line ending must be '\\n', '\\r\\n' or ''");
}

// Splits text at LF, CR LF and lone CR, appending the lines without their ends. The first CR LF
// or LF sets `ending` when it is none. With `more` set, a CR at the very end may still be
// followed by an LF: the text from the last complete line on is left (its offset returned).
// False at the first line that `valid` refuses.
template <typename Valid>
bool split_read_lines(std::string_view text, bool more, std::vector<std::string>& lines,
                      std::optional<std::string>& ending, std::size_t& rest, Valid&& valid) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r') continue;
    if (c == '\r' && more && i + 1 == text.size()) break;
    const std::string_view line = text.substr(begin, i - begin);
    if (!valid(line)) return false;
    lines.emplace_back(line);
    const bool crlf = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if (!ending && (crlf || c == '\n')) ending = crlf ? "\r\n" : "\n";
    if (crlf) ++i;
    begin = i + 1;
  }
  if (!more && begin < text.size()) {
    if (!valid(text.substr(begin))) return false;
    lines.emplace_back(text.substr(begin));
    begin = text.size();
  }
  rest = begin;
  return true;
}

std::size_t count_breaks(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n') +
                                  std::count(text.begin(), text.end(), '\r'));
}

constexpr std::size_t kReadPiece = 1 << 20;

std::size_t read_piece(int fd, char* buffer, std::size_t size, const std::string& path) {
  while (true) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) OSError::raise_from_errno(errno, path);
  }
}

void rewind_file(int fd, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) != 0) OSError::raise_from_errno(errno, path);
}

std::shared_ptr<const std::string> read_whole(int fd, const std::string& path, std::size_t size) {
  rewind_file(fd, path);
  auto data = std::make_shared<std::string>();
  // Room for the end-of-file probe, so that a large file is never moved while it is read.
  data->reserve(size + kReadPiece);
  std::size_t got = 0;
  while (true) {
    if (data->size() < got + kReadPiece) data->resize(got + kReadPiece);
    const std::size_t n = read_piece(fd, data->data() + got, kReadPiece, path);
    if (n == 0) break;
    got += n;
  }
  data->resize(got);
  return data;
}

// UTF-8 lines read piece by piece, so that a large file is never held whole beside its lines;
// a first pass counts the breaks, so that the list of lines is never moved either. False at
// the first line that is not UTF-8.
bool read_utf8_lines(int fd, const std::string& path, std::vector<std::string>& lines,
                     std::optional<std::string>& ending) {
  std::vector<char> piece(kReadPiece);
  rewind_file(fd, path);
  std::size_t breaks = 0;
  while (const std::size_t n = read_piece(fd, piece.data(), piece.size(), path))
    breaks += count_breaks(std::string_view(piece.data(), n));
  lines.reserve(breaks + 1);
  rewind_file(fd, path);
  std::string carry;
  const auto valid = [](std::string_view line) { return utils::is_valid_utf8(line); };
  while (true) {
    const std::size_t n = read_piece(fd, piece.data(), piece.size(), path);
    carry.append(piece.data(), n);
    std::size_t rest = 0;
    if (!split_read_lines(carry, n > 0, lines, ending, rest, valid)) return false;
    carry.erase(0, rest);
    if (n == 0) return true;
  }
}

}  // namespace

std::string invalid_position_message(std::string_view kind, std::string_view quoted) {
  std::string names;
  for (const auto name : kPositions) names += (names.empty() ? "" : ", ") + text_repr(name);
  return "Invalid " + std::string(kind) + " position " + std::string(quoted) +
         ", must be one of: " + names;
}

TypeWhere type_where(std::string_view name, std::string_view kind) {
  for (std::size_t i = 0; i < std::size(kPositions); ++i)
    if (kPositions[i] == name) return static_cast<TypeWhere>(i);
  throw ValueError(invalid_position_message(kind, text_repr(name)));
}

const std::vector<std::string>& TextFile::encodings_to_try() {
  static const std::vector<std::string> candidates = {"utf-8", "utf-16", "cp1250"};
  return candidates;
}

TextFile::TextFile(std::string path, TextFileOptions options)
    : path_(std::move(path)),
      retry_config_(options.retry_config ? std::move(*options.retry_config) : get_retry_config()),
      codecs_(options.codecs ? std::move(options.codecs) : native_text_codecs()) {
  if (options.encoding) set_encoding(*options.encoding);
  if (options.line_ending) set_line_ending(*options.line_ending);
}

void TextFile::apply_defaults() {
  if (!encoding_) {
    encoding_ = text_file_windows() ? "utf-16" : "utf-8";
    text_file_log().info("No encoding specified for file '%s', defaulting to '%s'", path_,
                         *encoding_);
  }
  if (!line_ending_) {
    line_ending_ = line_separator();
    text_file_log().info("No line ending specified for file '%s', defaulting to %s", path_,
                         text_repr(*line_ending_));
  }
}

void TextFile::read_once() {
  lines_.clear();
  file_read_ = false;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) OSError::raise_from_errno(errno, path_);
    file_read_ = true;
    changed_ = false;
    apply_defaults();
    return;
  }
  const utils::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) OSError::raise_from_errno(errno, path_);
  if (S_ISDIR(st.st_mode)) OSError::raise_from_errno(EISDIR, path_);
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));

  std::shared_ptr<const std::string> data;  // the whole file, once a candidate needs it
  const std::vector<std::string> candidates =
      encoding_ ? std::vector<std::string>{*encoding_} : encodings_to_try();
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const std::string& candidate = candidates[k];
    std::vector<std::string> lines;
    std::optional<std::string> ending = line_ending_;
    try {
      const auto native = native_codec(registry_form(candidate));
      if (native == NativeCodec::utf_8 && read_utf8_lines(fd, path_, lines, ending)) {
        // read and split as it went
      } else {
        if (!data) data = read_whole(fd, path_, size);
        std::string storage;
        const std::string_view text = native ? decode_native(*native, data, storage)
                                             : (storage = codecs_->decode(candidate, *data));
        lines.clear();
        lines.reserve(count_breaks(text) + 1);
        std::size_t rest = 0;
        split_read_lines(text, false, lines, ending, rest, [](std::string_view) { return true; });
      }
    } catch (const OSError&) {
      throw;  // for the retry policy, never for the next candidate
    } catch (const std::exception& e) {
      text_file_log().debug("Failed to read file '%s' with encoding '%s': %s", path_, candidate,
                            std::string(e.what()));
      if (k + 1 == candidates.size()) throw;
      continue;
    }
    data.reset();
    encoding_ = candidate;
    if (!line_ending_ && ending)
      text_file_log().info("Detected line ending %s for file '%s'", text_repr(*ending), path_);
    line_ending_ = ending;
    if (!line_ending_) {
      line_ending_ = line_separator();
      text_file_log().info("Could not detect line ending for file '%s', defaulting to %s", path_,
                           text_repr(*line_ending_));
    }
    text_file_log().info("Successfully read file '%s' with encoding '%s'", path_, candidate);
    lines_ = std::move(lines);
    break;
  }
  file_read_ = true;
  changed_ = false;
  apply_defaults();
}

void TextFile::read() {
  run_with_retry(retry_config_, [this] { read_once(); });
}

void TextFile::ensure_read() {
  if (!file_read_) read();
}

void TextFile::write_once() {
  const auto native = native_codec(registry_form(*encoding_));
  if (!native) {
    // A codec of Python's sees the whole text at once, as it would writing a stream.
    std::string text;
    for (const auto& line : lines_) text += line + *line_ending_;
    const std::string data = codecs_->encode(*encoding_, text);
    write_file_safely(path_, data);
    return;
  }
  // Encoded piece by piece into the temporary file: a large file is not held twice. A
  // character the encoding cannot hold ends the write before the old file is replaced.
  constexpr std::size_t kPiece = 1 << 20;
  write_file_safely(path_, [&](const utils::ReplaceFileSink& sink) {
    std::string buffer;
    buffer.reserve(2 * kPiece);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      encode_native(*native, lines_[i], buffer, i == 0);
      encode_native(*native, *line_ending_, buffer, false);
      if (buffer.size() >= kPiece) {
        sink(buffer);
        buffer.clear();
      }
    }
    sink(buffer);
  });
}

void TextFile::flush() {
  // Before any read there are no lines to write: a set encoding or line ending alone must not
  // empty the file.
  if (!changed_ || !file_read_) return;
  apply_defaults();
  run_with_retry(retry_config_, [this] { write_once(); });
  text_file_log().info("Successfully wrote file '%s' with encoding '%s'", path_, *encoding_);
  changed_ = false;
}

std::string TextFile::get_encoding() {
  if (!encoding_) ensure_read();
  return *encoding_;
}

void TextFile::set_encoding(const std::string& encoding) {
  check_encoding(*codecs_, encoding);
  if (encoding_ != encoding) changed_ = true;
  encoding_ = encoding;
}

std::string TextFile::get_line_ending() {
  if (!line_ending_) ensure_read();
  return *line_ending_;
}

void TextFile::set_line_ending(const std::string& line_ending) {
  check_line_ending(line_ending);
  if (line_ending_ != line_ending) changed_ = true;
  line_ending_ = line_ending;
}

int64_t TextFile::get_selected_line_number() {
  ensure_read();
  return line_index_ + 1;
}

int64_t TextFile::select_line_number(int64_t line_number) {
  ensure_read();
  line_number = std::max<int64_t>(line_number, 1);
  if (static_cast<int64_t>(lines_.size()) < line_number) {
    lines_.resize(static_cast<std::size_t>(line_number));
    changed_ = true;
  }
  line_index_ = line_number - 1;
  return line_number;
}

int64_t TextFile::select_first_line() { return select_line_number(1); }

int64_t TextFile::select_last_line() {
  ensure_read();
  return select_line_number(static_cast<int64_t>(lines_.size()));
}

int64_t TextFile::select_next_line() {
  ensure_read();
  return select_line_number(line_index_ + 2);
}

int64_t TextFile::select_previous_line() {
  ensure_read();
  return select_line_number(line_index_);
}

int64_t TextFile::find_line(const std::string& pattern, std::string_view start, bool ignore_case) {
  const TypeWhere where = type_where(start, "start");
  ensure_read();
  types::Regex::Options options;
  options.ignore_case = ignore_case;
  const types::Regex regex(pattern, options);
  const auto n = static_cast<int64_t>(lines_.size());
  const int64_t i = line_index_;
  int64_t from = 0, step = 1;
  switch (where) {
    case TypeWhere::selected:
      from = i;
      break;
    case TypeWhere::below_selected:
      from = i + 1;
      break;
    case TypeWhere::top:
      break;
    case TypeWhere::above_selected:
      from = i - 1, step = -1;
      break;
    case TypeWhere::bottom:
      from = n - 1, step = -1;
      break;
  }
  // A selection off the lines starts the search at their nearest end.
  from = step > 0 ? std::max<int64_t>(from, 0) : std::min(from, n - 1);
  for (int64_t at = from; at >= 0 && at < n; at += step) {
    if (regex.search(lines_[static_cast<std::size_t>(at)])) {
      line_index_ = at;
      return at + 1;
    }
  }
  return 0;
}

std::string TextFile::get_line() {
  ensure_read();
  if (line_index_ < 0 || line_index_ >= static_cast<int64_t>(lines_.size())) return {};
  return lines_[static_cast<std::size_t>(line_index_)];
}

int64_t TextFile::insert_lines(const std::vector<std::string>& lines, std::string_view where) {
  const TypeWhere w = type_where(where, "insert");
  ensure_read();
  const auto n = static_cast<int64_t>(lines_.size());
  int64_t p = 0;
  switch (w) {
    case TypeWhere::selected:
    case TypeWhere::above_selected:
      p = line_index_;
      break;
    case TypeWhere::below_selected:
      p = line_index_ + 1;
      break;
    case TypeWhere::top:
      p = 0;
      break;
    case TypeWhere::bottom:
      p = n;
      break;
  }
  // A selection off the lines inserts at their nearest end: nothing is ever written outside
  // them. The selection still counts from the position asked for.
  const int64_t at_index = std::clamp<int64_t>(p, 0, n);
  auto at = lines_.begin() + at_index;
  if (w == TypeWhere::selected && at_index < n) at = lines_.erase(at);
  lines_.insert(at, lines.begin(), lines.end());
  line_index_ = p + static_cast<int64_t>(lines.size()) - 1;
  changed_ = true;
  return line_index_ + 1;
}

int64_t TextFile::insert_line(const std::string& text, std::string_view where) {
  return insert_lines({text}, where);
}

int64_t TextFile::set_line(const std::string& text) { return insert_line(text, "selected"); }

int64_t TextFile::delete_lines(std::string_view where, std::optional<int64_t> count) {
  const TypeWhere w = type_where(where, "delete");
  ensure_read();
  const auto n = static_cast<int64_t>(lines_.size());
  if (n == 0) return line_index_ + 1;
  if (count == 0) count.reset();
  const int64_t i = std::clamp<int64_t>(line_index_, 0, n);
  int64_t first = 0, end = n, selected = i;
  bool moves_up = false;
  switch (w) {
    case TypeWhere::selected:
      first = i, end = count ? i + *count : i + 1;
      break;
    case TypeWhere::above_selected:
      first = count ? i - *count : 0, end = i, moves_up = true;
      break;
    case TypeWhere::below_selected:
      first = i + 1, end = count ? i + 1 + *count : n;
      break;
    case TypeWhere::top:
      first = 0, end = count ? *count : n, moves_up = true;
      break;
    case TypeWhere::bottom:
      first = count ? n - *count : 0, end = n;
      break;
  }
  // A negative count gives an empty range rather than one that runs backwards.
  end = std::clamp<int64_t>(end, 0, n);
  first = std::clamp<int64_t>(first, 0, end);
  lines_.erase(lines_.begin() + first, lines_.begin() + end);
  if (moves_up) selected -= end - first;
  const auto left = static_cast<int64_t>(lines_.size());
  line_index_ = std::clamp<int64_t>(selected, 0, std::max<int64_t>(left - 1, 0));
  changed_ = true;
  return line_index_ + 1;
}

int64_t TextFile::delete_line(std::string_view where) { return delete_lines(where, 1); }

const std::vector<std::string>& TextFile::get_lines() {
  ensure_read();
  return lines_;
}

int64_t TextFile::get_line_count() {
  ensure_read();
  return static_cast<int64_t>(lines_.size());
}

std::string TextFile::read_text() {
  ensure_read();
  std::string out;
  for (const auto& line : lines_) out += line + *line_ending_;
  return out;
}

int64_t TextFile::write_text(std::string_view text) {
  ensure_read();
  lines_ = split_lines(text);
  changed_ = true;
  return static_cast<int64_t>(lines_.size());
}

void TextFile::patch(const PatchOptions& options) {
  ensure_read();
  auto& log = text_file_log();
  PatchParams params;
  if (options.kernel_params) {
    if (!system::is_linux())
      throw OperatingSystemUnsupportedError(
          "Kernel parameters can only be retrieved on Linux systems");
    log.notice("Getting params from kernel commandline");
    for (const auto& [key, value] : system::linux_os::get_kernel_params()) params.set(key, value);
  }
  if (options.params_file && !options.params_file->empty()) {
    log.notice("Reading params from file '%s'", *options.params_file);
    params.merge(get_params_from_file(*options.params_file));
  }
  if (options.params && !options.params->empty()) {
    log.notice("Using params from function arguments");
    params.merge(*options.params);
  }
  if (log.is_enabled_for(logging::INFO)) {
    std::string text = "Params:";
    for (const auto& [key, value] : params.items()) text += "\n   " + key + " = " + value;
    log.info("%s", text + "\n");
  }
  log.notice("Patching file '%s'", path_);
  for (auto& line : lines_)
    if (patch_line(line, params, path_)) changed_ = true;
}

}  // namespace vemoscript::file
