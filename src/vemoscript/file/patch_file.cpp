#include "vemoscript/file/patch_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/unique_fd.hpp"
#include "vemoscript/file/safe_write.hpp"
#include "vemoscript/file/text_file.hpp"
#include "vemoscript/interpreters.hpp"

namespace vemoscript::file {

using namespace vemocommon;

namespace {

logging::VEMOLogger& patch_file_log() { return logging::get_logger(); }

constexpr std::uint64_t kPatchNowhere = std::numeric_limits<std::uint64_t>::max();
// Output is gathered into pieces of about this size; a run of unchanged lines at least
// kPatchStraight long goes to the file straight from the read buffer.
constexpr std::size_t kPatchPiece = 1 << 20;
constexpr std::size_t kPatchStraight = 64 * 1024;

// Thrown out of the writing pass when the file turns out not to be UTF-8: the temporary file
// goes, and TextFile decides the encoding from the whole file.
struct PatchNotUtf8 {};

// A break at the end of a line: its length (0 for the last line of a file without one).
std::size_t patch_break_size(const char* at, const char* stop) {
  if (at == stop) return 0;
  return *at == '\r' && at + 1 < stop && at[1] == '\n' ? 2 : 1;
}

// The first line break in [from, stop), or stop.
const char* patch_next_break(const char* from, const char* stop) {
  const auto n = static_cast<std::size_t>(stop - from);
  const void* lf = std::memchr(from, '\n', n);
  const char* end = lf ? static_cast<const char*>(lf) : stop;
  const void* cr = std::memchr(from, '\r', static_cast<std::size_t>(end - from));
  return cr ? static_cast<const char*>(cr) : end;
}

// The last line break in [from, stop), or nullptr.
const char* patch_last_break(const char* from, const char* stop) {
  const auto n = static_cast<std::size_t>(stop - from);
  const void* lf = ::memrchr(from, '\n', n);
  const char* after = lf ? static_cast<const char*>(lf) + 1 : from;
  const void* cr = ::memrchr(after, '\r', static_cast<std::size_t>(stop - after));
  return cr ? static_cast<const char*>(cr) : static_cast<const char*>(lf);
}

// One pass over the file, from its start: the lines split as TextFile splits them (at LF, CR LF
// and a lone CR), the marked ones patched. Without a sink the pass only looks: it stops at the
// first line that patching changes. With one, every line goes to it followed by the line ending.
class PatchPass {
 public:
  PatchPass(int fd, const std::string& path, const PatchParams& params, std::size_t block)
      : fd_(fd), path_(path), params_(params), block_(std::max<std::size_t>(block, 1)) {}

  enum class Result { whole, changed, not_utf8 };

  // Looks for the first change; the ending of the lines seen so far is detected meanwhile.
  Result look() {
    sink_ = nullptr;
    return run();
  }

  // Writes every line, the one that changed first as `look` found it.
  void write(const utils::ReplaceFileSink& sink, std::string_view ending) {
    rewind();
    sink_ = &sink;
    ending_out_ = ending;
    out_.clear();
    out_.reserve(kPatchPiece + kPatchStraight);
    if (run() == Result::not_utf8) throw PatchNotUtf8{};
    sink(out_);
    out_.clear();
  }

  // The ending of the first line that ends in LF or CR LF, searched on from where `look`
  // stopped when it had not seen one yet.
  std::optional<std::string> detect_ending() {
    if (ending_) return ending_;
    std::uint64_t at = base_ + begin_;
    char before = begin_ ? buffer_[begin_ - 1] : '\0';
    std::string piece(block_, '\0');
    while (true) {
      const std::size_t n = read_at(piece.data(), piece.size(), at);
      if (n == 0) return std::nullopt;
      if (const void* lf = std::memchr(piece.data(), '\n', n)) {
        const auto i = static_cast<std::size_t>(static_cast<const char*>(lf) - piece.data());
        ending_ = (i ? piece[i - 1] : before) == '\r' ? "\r\n" : "\n";
        return ending_;
      }
      before = piece[n - 1];
      at += n;
    }
  }

  const std::string& first_changed() const { return changed_line_; }

 private:
  struct MarkerScan {
    std::string_view marker;
    std::uint64_t found = kPatchNowhere;  // the first one at or after `clear`, when known
    std::uint64_t clear = 0;              // none starts before this
  };

  std::size_t read_at(char* into, std::size_t size, std::uint64_t offset) {
    while (true) {
      const ssize_t n = ::pread(fd_, into, size, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) OSError::raise_from_errno(errno, path_);
    }
  }

  void rewind() {
    base_ = 0;
    begin_ = end_ = 0;
    eof_ = false;
    checked_ = 0;
    for (auto* scan : {&open_, &older_}) scan->found = kPatchNowhere, scan->clear = 0;
  }

  // Checks the UTF-8 of the buffer from `checked_` up to `limit`; false at a malformed sequence.
  bool check_to(std::size_t limit) {
    const auto from = static_cast<std::size_t>(checked_ - base_);
    if (from >= limit) return true;
    const auto upto = codecs::check_utf8({buffer_.get(), end_}, from, limit);
    if (!upto) return false;
    checked_ = base_ + *upto;
    return true;
  }

  // Reads the next block behind what is left of the buffer; false when the bytes are no UTF-8.
  bool fill() {
    // What goes out of the buffer must have been checked.
    if (!check_to(begin_)) return false;
    const std::size_t kept = end_ - begin_;
    const std::size_t wanted = kept + block_;
    if (capacity_ < wanted || capacity_ > 2 * wanted + block_) {
      // A line longer than a block grows the buffer; once it is through, the buffer shrinks.
      const std::size_t capacity =
          capacity_ < wanted ? std::max(wanted, std::min(2 * capacity_, wanted + (1 << 26)))
                             : wanted;
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
      if (kept) std::memcpy(bigger.get(), buffer_.get() + begin_, kept);
      buffer_ = std::move(bigger);
      capacity_ = capacity;
    } else if (begin_ && kept) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, kept);
    }
    base_ += begin_;
    begin_ = 0;
    end_ = kept;
    const std::size_t n = read_at(buffer_.get() + end_, block_, base_ + end_);
    end_ += n;
    eof_ = n == 0;
    // A sequence cut at the end of the block is checked once the rest is read.
    return check_to(eof_ ? end_ : end_ - std::min<std::size_t>(end_, 3));
  }

  // Where the complete lines of the buffer end: after the last break, unless that is a CR at
  // the very end, which an LF may still follow.
  std::size_t complete_end() {
    if (eof_) return end_;
    const char* data = buffer_.get();
    const char* last = patch_last_break(data + begin_, data + end_);
    if (last && *last == '\r' && last + 1 == data + end_)
      last = patch_last_break(data + begin_, last);
    return last ? static_cast<std::size_t>(last - data) + 1 : begin_;
  }

  // The next opening marker of either syntax in [from, stop), or stop.
  std::size_t next_marker(MarkerScan& scan, std::size_t from, std::size_t stop) {
    const std::uint64_t at = base_ + from;
    if (scan.found == kPatchNowhere || scan.found < at) {
      const std::uint64_t start = std::max(at, scan.clear);
      const auto offset = static_cast<std::size_t>(start - base_);
      const std::size_t found =
          offset >= end_
              ? std::string_view::npos
              : std::string_view(buffer_.get() + offset, end_ - offset).find(scan.marker);
      if (found == std::string_view::npos) {
        scan.found = kPatchNowhere;
        // A marker may begin with the last byte read.
        scan.clear = std::max(start, base_ + end_ - std::min<std::size_t>(end_, 1));
        return stop;
      }
      scan.found = scan.clear = start + found;
    }
    return std::min(static_cast<std::size_t>(std::min<std::uint64_t>(scan.found - base_, end_)),
                    stop);
  }

  void note_ending(const char* line_end, std::size_t break_size, const char* line_begin) {
    if (ending_ || !break_size) return;
    if (*line_end == '\n') {
      ending_ = line_end > line_begin && line_end[-1] == '\r' ? "\r\n" : "\n";
    } else if (break_size == 2) {
      ending_ = "\r\n";
    }
  }

  void flush_out() {
    if (out_.size() < kPatchPiece) return;
    (*sink_)(out_);
    out_.clear();
  }

  // A line as it stands: its own break kept when it is the line ending.
  void emit_line(const char* begin, const char* end, std::size_t break_size) {
    if (std::string_view(end, break_size) == ending_out_) {
      out_.append(begin, end + break_size);
    } else {
      out_.append(begin, end).append(ending_out_);
    }
  }

  // Lines without a marker, [from, to) of the buffer.
  void plain_lines(std::size_t from, std::size_t to) {
    if (from == to) return;
    const char* begin = buffer_.get() + from;
    const char* stop = buffer_.get() + to;
    if (!sink_) {
      if (!ending_)
        if (const void* lf = std::memchr(begin, '\n', to - from)) {
          const auto* at = static_cast<const char*>(lf);
          note_ending(at, 1, begin);
        }
      return;
    }
    const bool last_open = eof_ && to == end_ && stop[-1] != '\n' && stop[-1] != '\r';
    if (ending_out_ == "\n" && !std::memchr(begin, '\r', to - from)) {
      // Lines that end as they will be written go as they stand.
      if (to - from >= kPatchStraight && !last_open) {
        (*sink_)(out_);
        out_.clear();
        (*sink_)({begin, to - from});
        return;
      }
      out_.append(begin, stop);
      if (last_open) out_.append(ending_out_);
      flush_out();
      return;
    }
    while (begin < stop) {
      const char* end = patch_next_break(begin, stop);
      const std::size_t break_size = patch_break_size(end, stop);
      emit_line(begin, end, break_size);
      begin = end + break_size;
      flush_out();
    }
  }

  // The line [begin, end) of the buffer that holds a marker; false when looking stops here.
  bool marked_line(std::size_t begin, std::size_t end, std::size_t break_size) {
    const char* data = buffer_.get();
    note_ending(data + end, break_size, data + begin);
    const std::uint64_t at = base_ + begin;
    if (sink_ && at < changed_at_) {
      emit_line(data + begin, data + end, break_size);  // looked at already: unchanged
      return true;
    }
    if (sink_ && at == changed_at_) {
      out_.append(changed_line_).append(ending_out_);
      return true;
    }
    std::string line(data + begin, end - begin);
    const bool changed = patch_line(line, params_, path_);
    if (!sink_) {
      if (!changed) return true;
      changed_at_ = at;
      changed_line_ = std::move(line);
      return false;
    }
    if (changed)
      out_.append(line).append(ending_out_);
    else
      emit_line(data + begin, data + end, break_size);
    flush_out();
    return true;
  }

  // Every complete line of the buffer; false when looking stops.
  bool lines(std::size_t stop) {
    const char* data = buffer_.get();
    while (begin_ < stop) {
      const std::size_t marker =
          std::min(next_marker(open_, begin_, stop), next_marker(older_, begin_, stop));
      if (marker == stop) {
        plain_lines(begin_, stop);
        begin_ = stop;
        return true;
      }
      const char* before = patch_last_break(data + begin_, data + marker);
      const std::size_t line = before ? static_cast<std::size_t>(before - data) + 1 : begin_;
      plain_lines(begin_, line);
      const auto end =
          static_cast<std::size_t>(patch_next_break(data + marker, data + stop) - data);
      const std::size_t break_size = patch_break_size(data + end, data + stop);
      begin_ = end + break_size;
      if (!marked_line(line, end, break_size)) return false;
    }
    return true;
  }

  Result run() {
    while (!eof_) {
      if (!fill()) return Result::not_utf8;
      if (!lines(complete_end())) return Result::changed;
    }
    return Result::whole;
  }

  const int fd_;
  const std::string& path_;
  const PatchParams& params_;
  const std::size_t block_;

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0, end_ = 0;  // the bytes not yet taken
  std::uint64_t base_ = 0;           // the file offset of the buffer's first byte
  bool eof_ = false;
  std::uint64_t checked_ = 0;  // file offset up to which the bytes are UTF-8
  MarkerScan open_{"{{"}, older_{"#@"};

  std::optional<std::string> ending_;         // detected
  std::uint64_t changed_at_ = kPatchNowhere;  // where the first changed line starts
  std::string changed_line_;

  const utils::ReplaceFileSink* sink_ = nullptr;
  std::string_view ending_out_;
  std::string out_;
};

// Patches the file in blocks; false when it must be read whole instead (not there, no regular
// file, not UTF-8).
bool patch_in_blocks(const std::string& path, const PatchParams& params, std::size_t block) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const utils::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) OSError::raise_from_errno(errno, path);
  if (!S_ISREG(st.st_mode)) return false;

  auto& log = patch_file_log();
  PatchPass pass(fd, path, params, block);
  const auto looked = pass.look();
  if (looked == PatchPass::Result::not_utf8) return false;
  const std::optional<std::string> detected = pass.detect_ending();
  const std::string ending = detected ? *detected : line_separator();
  if (looked == PatchPass::Result::changed) {
    try {
      write_file_safely(path,
                        [&](const utils::ReplaceFileSink& sink) { pass.write(sink, ending); });
    } catch (const PatchNotUtf8&) {
      return false;
    }
  }
  if (detected)
    log.info("Detected line ending %s for file '%s'", text_repr(ending), path);
  else
    log.info("Could not detect line ending for file '%s', defaulting to %s", path,
             text_repr(ending));
  log.info("Successfully read file '%s' with encoding '%s'", path, std::string("utf-8"));
  if (looked == PatchPass::Result::changed)
    log.info("Successfully wrote file '%s' with encoding '%s'", path, std::string("utf-8"));
  return true;
}

}  // namespace

void patch_text_file(const std::string& path, const PatchOptions& patch,
                     const PatchFileOptions& options) {
  TextFileOptions whole;
  whole.retry_config = options.retry_config;
  whole.codecs = options.codecs;
  PatchParams params;
  try {
    params = collect_patch_params(patch);
  } catch (...) {
    // The file is read before its parameters are gathered: a file that cannot be read is the
    // error to report.
    TextFile(path, whole).read();
    throw;
  }
  log_patch_start(params, path);
  const RetryConfig retry = options.retry_config ? *options.retry_config : get_retry_config();
  if (run_with_retry(retry, [&] { return patch_in_blocks(path, params, options.block_size); }))
    return;
  TextFile file(path, whole);
  file.read();
  file.patch_lines(params);
  file.flush();
}

}  // namespace vemoscript::file
