#include "vemoscript/file/text_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/unique_fd.hpp"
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
bool encoding_known(const codecs::TextCodecs& codecs, const std::string& name) {
  static std::mutex mutex;
  static std::map<const codecs::TextCodecs*, std::set<std::string, std::less<>>> known;
  std::lock_guard lock(mutex);
  auto [at, fresh] = known.try_emplace(&codecs);
  if (fresh) at->second.insert(codecs.names().begin(), codecs.names().end());
  return at->second.count(registry_form(name)) > 0;
}

void check_encoding(const codecs::TextCodecs& codecs, const std::string& encoding) {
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

// Splits text at LF, CR LF and lone CR into views of the lines without their ends, piece by
// piece as the text grows; the first CR LF or LF sets `ending` when it is none. The breaks are
// found with memchr (string_view's find), a CR only where the text holds one at all.
class ReadLineSplitter {
 public:
  explicit ReadLineSplitter(std::optional<std::string> ending) : ending(std::move(ending)) {}

  // Splits what `text` holds beyond the lines already taken. Unless `final` is set, the text
  // may go on: the last line is left open, and so is a CR at the very end (an LF may follow).
  void feed(std::string_view text, bool final) {
    const std::size_t size = text.size();
    std::size_t cr = std::min(text.find('\r', scanned_), size);
    while (true) {
      const std::size_t lf = text.substr(0, cr).find('\n', scanned_);
      const std::size_t brk = lf == std::string_view::npos ? cr : lf;
      if (brk == size) {
        if (final && begin_ < size) lines.push_back(text.substr(begin_));
        scanned_ = size;
        if (final) begin_ = size;
        return;
      }
      if (text[brk] == '\r' && brk + 1 == size && !final) {
        scanned_ = brk;
        return;
      }
      lines.push_back(text.substr(begin_, brk - begin_));
      if (text[brk] == '\n') {
        if (!ending) ending = "\n";
        begin_ = scanned_ = brk + 1;
        continue;
      }
      const bool crlf = brk + 1 < size && text[brk + 1] == '\n';
      if (!ending && crlf) ending = "\r\n";
      begin_ = scanned_ = brk + (crlf ? 2 : 1);
      cr = std::min(text.find('\r', scanned_), size);
    }
  }

  std::vector<std::string_view> lines;
  std::optional<std::string> ending;

 private:
  std::size_t begin_ = 0;    // where the open line starts
  std::size_t scanned_ = 0;  // up to here the open line holds no break
};

std::size_t read_piece(int fd, char* buffer, std::size_t size, const std::string& path) {
  while (true) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) OSError::raise_from_errno(errno, path);
  }
}

// Large buffers ask for huge pages: a 100 MB file then takes some fifty page faults instead of
// some twenty-five thousand, which on a virtual machine cost more than reading the file.
void text_file_huge_pages(const void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = 2 << 20;
  const auto from = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)data, (void)size;
#endif
}

// A file's bytes, in a buffer that is never cleared first (a large file is written to memory
// once, by the read).
struct FileBytes {
  std::shared_ptr<const char[]> owner;
  std::string_view bytes;
};

// Small enough for the cache: each piece is checked and split right after it is read, so a
// large file goes through memory once.
constexpr std::size_t kReadPiece = 256 * 1024;

// The whole file: a byte beyond the size seen finds the end, and a file that grew meanwhile is
// read on. With `utf8` given, every piece is checked as UTF-8 and split into its lines as it
// comes; at the first malformed sequence `utf8` is reset and the rest only read.
FileBytes read_whole(int fd, const std::string& path, std::size_t size,
                     std::optional<ReadLineSplitter>& utf8) {
  std::size_t capacity = size + 1, got = 0, checked = 0;
  std::shared_ptr<char[]> buffer(new char[capacity]);
  text_file_huge_pages(buffer.get(), capacity);
  while (true) {
    if (got == capacity) {
      capacity += std::max<std::size_t>(capacity / 2, 1 << 16);
      std::shared_ptr<char[]> bigger(new char[capacity]);
      std::memcpy(bigger.get(), buffer.get(), got);
      if (utf8)
        for (auto& line : utf8->lines)
          line = {bigger.get() + (line.data() - buffer.get()), line.size()};
      buffer = std::move(bigger);
    }
    const std::size_t n =
        read_piece(fd, buffer.get() + got, std::min(capacity - got, kReadPiece), path);
    got += n;
    if (!utf8) {
      if (n == 0) break;
      continue;
    }
    const std::string_view text(buffer.get(), got);
    const std::optional<std::size_t> upto =
        codecs::check_utf8(text, checked, n ? got - std::min<std::size_t>(got, 3) : got);
    if (!upto) {
      utf8.reset();
    } else {
      checked = *upto;
      const bool first = utf8->lines.empty();
      utf8->feed(text, n == 0);
      // The first piece tells how long lines are: the list is sized once, for a little more
      // than the whole file's lines would take at that rate (untouched room costs no memory).
      if (first && n && got < size) {
        const std::size_t most = utf8->lines.size() + (size - got) + 1;
        utf8->lines.reserve(std::min(utf8->lines.size() * (size / got + 1) + 64, most));
        text_file_huge_pages(utf8->lines.data(), utf8->lines.capacity() * sizeof(std::string_view));
      }
    }
    if (n == 0) break;
  }
  return {buffer, {buffer.get(), got}};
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
      codecs_(options.codecs ? std::move(options.codecs) : codecs::native_text_codecs()) {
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

  const std::vector<std::string> candidates =
      encoding_ ? std::vector<std::string>{*encoding_} : encodings_to_try();
  // Every candidate decodes the same bytes. UTF-8, the first candidate whenever it is one, is
  // checked and split while the file is read.
  std::optional<ReadLineSplitter> utf8;
  if (codecs::native_codec(registry_form(candidates.front())) == codecs::NativeCodec::utf_8)
    utf8.emplace(line_ending_);
  const FileBytes data = read_whole(fd, path_, size, utf8);
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const std::string& candidate = candidates[k];
    std::shared_ptr<const void> owner;  // of the decoded text, which the lines view
    std::string_view text;
    std::optional<ReadLineSplitter> split;
    try {
      const auto native = codecs::native_codec(registry_form(candidate));
      if (k == 0 && utf8) {
        // Checked in place: the lines view the bytes read.
        owner = data.owner;
        text = data.bytes;
        split = std::move(utf8);
      } else {
        std::string storage;
        if (native)
          codecs::decode_native(*native, data.bytes, storage);  // UTF-8 here fails, telling where
        else
          storage = codecs_->decode(candidate, data.bytes);
        const auto decoded = std::make_shared<const std::string>(std::move(storage));
        text = *decoded;
        owner = decoded;
        split.emplace(line_ending_);
        split->feed(text, true);
      }
    } catch (const OSError&) {
      throw;  // for the retry policy, never for the next candidate
    } catch (const std::exception& e) {
      text_file_log().debug("Failed to read file '%s' with encoding '%s': %s", path_, candidate,
                            std::string(e.what()));
      if (k + 1 == candidates.size()) throw;
      continue;
    }
    auto& lines = split->lines;
    const auto& ending = split->ending;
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
    lines_.assign(std::move(owner), text, std::move(lines));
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

// Pieces of about this size go to the temporary file.
constexpr std::size_t kWritePiece = 1 << 20;

void TextFile::write_utf8(const std::function<void(std::string_view)>& sink) const {
  // Unedited lines followed by the ending in the text read are that text: runs of them are
  // written as they stand, long ones straight from it, short ones gathered with the edited
  // lines into pieces.
  constexpr std::size_t kStraight = 64 * 1024;
  const std::string_view ending = *line_ending_;
  std::string buffer;
  buffer.reserve(kWritePiece + kStraight);
  const char* run = nullptr;
  std::size_t run_size = 0;
  const auto end_run = [&] {
    if (run_size < kStraight) {
      buffer.append(run, run_size);
    } else {
      sink(buffer);
      buffer.clear();
      sink({run, run_size});
    }
    run_size = 0;
  };
  for (const auto line : lines_) {
    if (lines_.followed_in_text(line, ending)) {
      if (run_size && run + run_size == line.data()) {
        run_size += line.size() + ending.size();
        continue;
      }
      if (run_size) end_run();
      run = line.data();
      run_size = line.size() + ending.size();
    } else {
      if (run_size) end_run();
      buffer.append(line).append(ending);
    }
    if (buffer.size() >= kWritePiece) {
      sink(buffer);
      buffer.clear();
    }
  }
  if (run_size) end_run();
  sink(buffer);
}

void TextFile::write_once() {
  const auto native = codecs::native_codec(registry_form(*encoding_));
  if (!native) {
    // A codec of Python's sees the whole text at once, as it would writing a stream.
    write_file_safely(path_, codecs_->encode(*encoding_, joined()));
    return;
  }
  if (*native == codecs::NativeCodec::utf_8) {
    write_file_safely(path_, [this](const utils::ReplaceFileSink& sink) { write_utf8(sink); });
    return;
  }
  // Encoded piece by piece into the temporary file: a large file is not held twice. A
  // character the encoding cannot hold ends the write before the old file is replaced.
  write_file_safely(path_, [&](const utils::ReplaceFileSink& sink) {
    std::string buffer;
    buffer.reserve(2 * kWritePiece);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      codecs::encode_native(*native, lines_[i], buffer, i == 0);
      codecs::encode_native(*native, *line_ending_, buffer, false);
      if (buffer.size() >= kWritePiece) {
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
    lines_.grow(static_cast<std::size_t>(line_number));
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
  return std::string(lines_[static_cast<std::size_t>(line_index_)]);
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
  const auto at = static_cast<std::size_t>(std::clamp<int64_t>(p, 0, n));
  lines_.splice(at, w == TypeWhere::selected && at < lines_.size() ? at + 1 : at, lines);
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
  // A count of 0 counts as none.
  const int64_t c = count.value_or(0);
  const int64_t i = std::clamp<int64_t>(line_index_, 0, n);
  int64_t first = 0, end = n, selected = i;
  bool moves_up = false;
  switch (w) {
    case TypeWhere::selected:
      first = i, end = c ? i + c : i + 1;
      break;
    case TypeWhere::above_selected:
      first = c ? i - c : 0, end = i, moves_up = true;
      break;
    case TypeWhere::below_selected:
      first = i + 1, end = c ? i + 1 + c : n;
      break;
    case TypeWhere::top:
      first = 0, end = c ? c : n, moves_up = true;
      break;
    case TypeWhere::bottom:
      first = c ? n - c : 0, end = n;
      break;
  }
  // A negative count gives an empty range rather than one that runs backwards.
  end = std::clamp<int64_t>(end, 0, n);
  first = std::clamp<int64_t>(first, 0, end);
  lines_.splice(static_cast<std::size_t>(first), static_cast<std::size_t>(end), {});
  if (moves_up) selected -= end - first;
  const auto left = static_cast<int64_t>(lines_.size());
  line_index_ = std::clamp<int64_t>(selected, 0, std::max<int64_t>(left - 1, 0));
  changed_ = true;
  return line_index_ + 1;
}

int64_t TextFile::delete_line(std::string_view where) { return delete_lines(where, 1); }

std::vector<std::string> TextFile::get_lines() {
  ensure_read();
  return lines_.to_vector();
}

int64_t TextFile::get_line_count() {
  ensure_read();
  return static_cast<int64_t>(lines_.size());
}

std::string TextFile::read_text() {
  ensure_read();
  return joined();
}

std::string TextFile::joined() const {
  std::size_t size = 0;
  for (const auto line : lines_) size += line.size() + line_ending_->size();
  std::string out;
  out.reserve(size);
  for (const auto line : lines_) out.append(line).append(*line_ending_);
  return out;
}

int64_t TextFile::write_text(std::string_view text) {
  ensure_read();
  auto whole = std::make_shared<const std::string>(text);
  auto lines = split_line_views(*whole);
  lines_.assign(whole, *whole, std::move(lines));
  changed_ = true;
  return static_cast<int64_t>(lines_.size());
}

void TextFile::patch(const PatchOptions& options) {
  ensure_read();
  const PatchParams params = collect_patch_params(options);
  log_patch_start(params, path_);
  patch_lines(params);
}

void TextFile::patch_lines(const PatchParams& params) {
  ensure_read();
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (!may_hold_placeholder(lines_[i])) continue;
    std::string line(lines_[i]);
    if (!patch_line(line, params, path_)) continue;
    lines_.set(i, line);
    changed_ = true;
  }
}

}  // namespace vemoscript::file
