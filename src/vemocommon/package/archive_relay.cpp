#include "vemocommon/package/archive_relay.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/archive.hpp"
#include "vemocommon/package/archive_internal.hpp"
#include "vemocommon/package/cpio_scanner.hpp"
#include "vemocommon/package/member_guard.hpp"
#include "vemocommon/package/pipeline.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemocommon::package {

namespace fs = std::filesystem;

using namespace archive_support;

namespace {

constexpr std::size_t FEED_CHUNK = 524288;

bool is_compression_suffix(const std::string& suffix) {
  return suffix == ".zstd" || suffix == ".gz" || suffix == ".gzip" || suffix == ".bz2" ||
         suffix == ".bzip2";
}

// Hands the archive to the extracting tool only as far as its members have been judged. The
// stream (decompressed by the outside decompressor when there is one) passes through this
// process and is read in the one format the tool will read it in: a cpio stream by the strict
// cpio scanner, a tar stream by libarchive's tar reader alone. Each member is judged (the member
// guard, its kind, links already in the destination) and its mode cleared of setuid, setgid and
// sticky (except those the caller keeps) before its bytes go on; nothing after the end of the
// archive goes on, and whatever the reader cannot parse, or parses only with a warning, fails the
// extraction. So a tool that writes through planted links, or reads junk leniently, never sees a
// member that was not judged.
class CheckedRelay {
 public:
  struct Policy {
    path destination;
    MemberGuard::SpecialBits keep = MemberGuard::SpecialBits::Clear;
  };
  CheckedRelay(int file_fd, ArchiveProgress* progress, Pipeline* decompressor, Pipeline& extractor,
               Policy policy)
      : fd_(file_fd),
        progress_(progress),
        decompressor_(decompressor),
        extractor_(extractor),
        policy_(std::move(policy)),
        chunk_(decompressor && !decompressor->input_open() ? 0 : FEED_CHUNK) {
    // A decompressor that reads the archive itself leaves nothing for this process to feed.
    if (decompressor_ && !decompressor_->input_open()) file_done_ = true;
    if (decompressor_)
      decompressor_->on_stdout = [this](std::string_view data) { incoming_.append(data); };
  }
  ~CheckedRelay() {
    if (decompressor_) decompressor_->on_stdout = nullptr;
  }
  CheckedRelay(const CheckedRelay&) = delete;
  CheckedRelay& operator=(const CheckedRelay&) = delete;

  void run(const std::string& archive_name, bool cpio) {
    const std::string what = "Cannot read the members of '" + archive_name + "'";
    if (cpio) {
      run_cpio(what);
    } else {
      try {
        run_tar(what);
      } catch (...) {
        // What was judged goes on as it did before the failure was found; the failure stands.
        try {
          flush();
        } catch (...) {
        }
        throw;
      }
      flush();
    }
    // The rest of the stream is read (so the decompressor ends as it should, and its checks of
    // the whole stream count) but goes nowhere.
    while (fill()) incoming_.clear();
  }

 private:
  void judge(MemberGuard& guard, const MemberGuard::Member& member) {
    MemberGuard::check_type(member);
    if (member.kind == MemberGuard::Kind::Symlink) guard.add_symlink(member);
    guard.check(member);
    guard.check_on_disk(policy_.destination, member);
  }

  void run_cpio(const std::string& what) {
    MemberGuard guard;
    CpioScanner scanner;
    scanner.on_member = [&](CpioScanner::Member& m) {
      judge(guard, MemberGuard::describe(m.name, m.mode, m.target));
      if (!S_ISLNK(m.mode))
        m.mode = (m.mode & S_IFMT) |
                 MemberGuard::kept_mode(m.mode & 07777, policy_.keep, S_ISDIR(m.mode));
    };
    std::string pending, out;
    try {
      while (!scanner.finished() && fill()) {
        if (pending.empty())
          pending.swap(incoming_);
        else
          pending += incoming_;
        incoming_.clear();
        scanner.consume(pending, out);
        send(out);
        out.clear();
      }
      scanner.finish();
    } catch (const ValueError& e) {
      throw RuntimeError(what + ": " + e.what());
    }
  }

  void run_tar(const std::string& what) {
    Utf8Locale utf8;
    ::archive* a = archive_read_new();
    std::unique_ptr<::archive, int (*)(::archive*)> reader(a, archive_read_free);
    archive_read_support_filter_none(a);
    archive_read_support_format_tar(a);
    auto fail = [&](::archive* which) {
      if (error_) std::rethrow_exception(error_);
      archive_failure(which, what);
    };
    if (archive_read_open(a, this, nullptr, &CheckedRelay::read_callback, nullptr) != ARCHIVE_OK)
      fail(a);
    MemberGuard guard;
    ::archive_entry* entry;
    int r;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
      const auto member = MemberGuard::describe(entry);
      judge(guard, member);
      if (archive_entry_sparse_count(entry) > 0)
        throw RuntimeError("Refusing to extract member '" + member.name + "': it is sparse");
      const int64_t header_end = archive_filter_bytes(a, 0);
      if (member.kind != MemberGuard::Kind::Symlink)
        clear_tar_mode(member, header_end, archive_entry_mode(entry) & 07777);
      forward(header_end);
      const void* block;
      size_t size;
      la_int64_t offset;
      int rr;
      while ((rr = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK)
        forward(archive_filter_bytes(a, 0));
      if (rr != ARCHIVE_EOF) fail(a);
    }
    // A warning is a header the reader took in a way of its own (the tool may take it in
    // another): it fails like an error.
    if (r != ARCHIVE_EOF) fail(a);
    // The end blocks the reader has read go on; nothing after them.
    forward(archive_filter_bytes(a, 0));
  }

  // The member's ustar header is the block before `header_end`: its mode loses the setuid,
  // setgid and sticky bits the policy does not keep (and its checksum follows). A header that is
  // not where the reader left off, or not in the plain octal form, is refused rather than passed on
  // unchanged.
  void clear_tar_mode(const MemberGuard::Member& member, int64_t header_end, unsigned mode) {
    const unsigned kept =
        MemberGuard::kept_mode(mode, policy_.keep, member.kind == MemberGuard::Kind::Directory);
    auto refuse = [&] {
      throw RuntimeError("Refusing to extract member '" + member.name +
                         "': its mode cannot be cleared of setuid, setgid and sticky");
    };
    constexpr int64_t BLOCK = 512, MODE_AT = 100, MODE_SIZE = 8, SUM_AT = 148, SUM_SIZE = 8;
    if (header_end - BLOCK < judged_ || header_end > held_start_ + int64_t(held_.size())) {
      if (kept == mode) return;
      refuse();
    }
    char* header = held_.data() + (header_end - BLOCK - held_start_);
    unsigned recorded = 0;
    int64_t i = 0;
    while (i < MODE_SIZE && header[MODE_AT + i] == ' ') ++i;
    const int64_t digits_at = i;
    for (; i < MODE_SIZE && header[MODE_AT + i] >= '0' && header[MODE_AT + i] <= '7'; ++i)
      recorded = recorded * 8 + unsigned(header[MODE_AT + i] - '0');
    // The reader stops at the first byte that is no octal digit; GNU tar takes a field such as
    // "0001288" as every mode bit, setuid included. Only blanks and NULs may follow the digits,
    // so that the tool extracts the mode judged here.
    for (int64_t k = i; k < MODE_SIZE; ++k)
      if (header[MODE_AT + k] != ' ' && header[MODE_AT + k] != '\0')
        throw RuntimeError("Refusing to extract member '" + member.name +
                           "': its mode is not a plain octal number");
    if (kept == mode) return;
    if (i == digits_at || (recorded & 07777) != mode) refuse();
    char field[MODE_SIZE + 1];
    std::snprintf(field, sizeof field, "%07o", kept);
    std::memcpy(header + MODE_AT, field, MODE_SIZE);  // seven digits and the NUL
    unsigned sum = 0;
    for (int64_t k = 0; k < BLOCK; ++k)
      sum += (k >= SUM_AT && k < SUM_AT + SUM_SIZE)
                 ? unsigned(' ')
                 : unsigned(static_cast<unsigned char>(header[k]));
    std::snprintf(field, sizeof field, "%06o", sum);
    std::memcpy(header + SUM_AT, field, 7);  // six digits and the NUL; the blank stays
  }

  static la_ssize_t read_callback(::archive* a, void* self, const void** buffer) {
    auto* relay = static_cast<CheckedRelay*>(self);
    try {
      // The reader is done with the buffer it had: what was judged goes on and leaves, the rest
      // (a header the reader has not passed yet) stays, and the new bytes follow it. Nothing
      // else moves the bytes until the next call, so the reader reads them where they are.
      relay->flush();
      relay->held_.erase(0, static_cast<std::size_t>(relay->sent_ - relay->held_start_));
      relay->held_start_ = relay->sent_;
      if (relay->incoming_.empty()) relay->fill();
      const std::size_t at = relay->held_.size();
      // Mostly everything held went on already: the new bytes then become the held ones
      // without a copy.
      if (at == 0)
        relay->held_.swap(relay->incoming_);
      else
        relay->held_ += relay->incoming_;
      relay->incoming_.clear();
      *buffer = relay->held_.data() + at;
      return static_cast<la_ssize_t>(relay->held_.size() - at);
    } catch (...) {
      relay->error_ = std::current_exception();
      archive_set_error(a, EIO, "reading the archive failed");
      return -1;
    }
  }

  // More of the stream into incoming_; false at its end.
  bool fill() {
    if (!decompressor_) {
      const int64_t n = read_file();
      if (n > 0) incoming_.append(chunk_.data(), static_cast<std::size_t>(n));
      return n > 0;
    }
    while (incoming_.empty() && !stream_done_) {
      if (feed_.empty() && !file_done_) {
        const int64_t n = read_file();
        if (n == 0) {
          file_done_ = true;
          decompressor_->close_input();
        } else {
          feed_ = std::string_view(chunk_.data(), static_cast<std::size_t>(n));
        }
      }
      if (!decompressor_->step(feed_)) stream_done_ = true;
      if (!decompressor_->input_open() && !file_done_) {
        // The decompressor stopped reading; its exit code tells why.
        file_done_ = true;
        feed_ = {};
      }
    }
    return !incoming_.empty();
  }

  int64_t read_file() {
    ssize_t n;
    do {
      n = ::read(fd_, chunk_.data(), chunk_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) OSError::raise_from_errno(errno);
    if (progress_ && n > 0) progress_->advance(n);
    return n;
  }

  void send(std::string_view data) {
    if (!data.empty() && !extractor_gone_ && !extractor_.write(data))
      extractor_gone_ = true;  // it stopped reading; its exit code tells why
  }

  // Everything before stream offset `upto` is judged: it goes to the extracting tool with the
  // next flush (before the reader gets more bytes, and at the end), so that the tool gets the
  // stream in large writes rather than a few per member.
  void forward(int64_t upto) {
    if (upto > judged_) judged_ = upto;
  }

  void flush() {
    if (judged_ <= sent_) return;
    send(std::string_view(held_).substr(static_cast<std::size_t>(sent_ - held_start_),
                                        static_cast<std::size_t>(judged_ - sent_)));
    sent_ = judged_;
  }

  int fd_;
  ArchiveProgress* progress_;
  Pipeline* decompressor_;
  Pipeline& extractor_;
  Policy policy_;
  std::vector<char> chunk_;
  std::string_view feed_;
  bool file_done_ = false, stream_done_ = false, extractor_gone_ = false;
  // held_ begins at stream offset held_start_; everything before judged_ was judged, everything
  // before sent_ went to the tool.
  std::string incoming_, held_;
  int64_t held_start_ = 0, sent_ = 0, judged_ = 0;
  std::exception_ptr error_;
};

}  // namespace

void relay_checked_members(int file_fd, Pipeline* decompressor, Pipeline& extractor,
                           const path& destination, bool cpio, const std::string& archive_name,
                           MemberGuard::SpecialBits keep, ArchiveProgress* progress) {
  CheckedRelay(file_fd, progress, decompressor, extractor, {destination, keep})
      .run(archive_name, cpio);
}

void extract_archive_external(const path& archive_in, const path& destination,
                              const ExtractOptions& options) {
  const path archive = fs::absolute(archive_in);
  archive_log().info("Extracting archive %s to destination %s", archive.string(),
                     destination.string());
  fs::create_directories(destination);
  // Links on the way to the destination are the caller's; below it none is followed.
  const path dest = fs::canonical(destination);
  const std::string cwd = dest.string();

  std::optional<std::vector<std::string>> decompress;
  if (is_compression_suffix(last_suffix(archive))) decompress = decompress_command(archive);
  const auto extract = extract_command(archive, options.file_pattern);

  utils::UniqueFd input(open_read(archive));
  struct stat st {};
  ::fstat(input.get(), &st);
  auto progress = progress_for(st.st_size, options.progress_listener);

  std::optional<Pipeline> decompressor;
  // Without progress to count, the decompressor reads the archive itself rather than have every
  // compressed byte copied through this process.
  if (decompress)
    decompressor.emplace(PipelineOptions{
        .commands = {*decompress}, .cwd = cwd, .first_stdin_fd = progress ? -1 : input.get()});
  Pipeline extractor(PipelineOptions{{extract}, cwd});
  const std::string text = (decompressor ? decompressor->text() + " | " : "") + extractor.text();

  relay_checked_members(
      input.get(), decompressor ? &*decompressor : nullptr, extractor, dest,
      extract.front() == "cpio", archive.string(),
      options.keep_modes ? MemberGuard::SpecialBits::Keep : MemberGuard::SpecialBits::Clear,
      progress.get());
  std::vector<int> codes;
  if (decompressor) {
    decompressor->wait(options.timeout);
    codes = decompressor->returncodes();
  }
  extractor.wait(options.timeout);
  for (int code : extractor.returncodes()) codes.push_back(code);

  const std::string output = utf8::drop_malformed(
      extractor.out() + (decompressor ? decompressor->err() : std::string()) + extractor.err());
  archive_log().debug("%s output: %s", text, output);
  // A failing decompressor counts as much as the extracting tool: GNU tar exits 0 on the files
  // it got from a gzip stream with a broken checksum.
  for (int code : codes)
    if (code != 0) throw RuntimeError("Command " + text + " failed: " + output);
}

}  // namespace vemocommon::package
