#include "vemocommon/package/archive_relay.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>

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
// What the reader is given at a time when the stream stays in the decompressor's pipe: a
// quarter of the pipe, so the decompressor has room to go on while the piece is judged.
constexpr std::size_t PEEK_CHUNK = detail::RelayMoves{}.piece;
constexpr int PIPE_BYTES = 1 << 20;
constexpr int64_t TAR_BLOCK = 512;

std::atomic<std::size_t> relay_piece{PEEK_CHUNK};
std::atomic<bool> relay_tee_and_splice{true};

// The bytes the reader has been given and that have not all gone on: a buffer that, once
// grown, is reused without being cleared again for every piece.
class HeldBytes {
 public:
  char* data() { return buf_.data(); }
  std::size_t size() const { return len_; }
  void erase_front(std::size_t n) {
    std::memmove(buf_.data(), buf_.data() + n, len_ - n);
    len_ -= n;
  }
  // Room for `n` more bytes at the end; commit() then counts what was put there.
  char* room(std::size_t n) {
    if (buf_.size() < len_ + n) buf_.resize(std::max(len_ + n, 2 * buf_.size()));
    return buf_.data() + len_;
  }
  void commit(std::size_t n) { len_ += n; }
  // Takes over `from` (and empties it), without a copy when nothing is held.
  void take(std::string& from) {
    if (len_ == 0) {
      buf_.swap(from);
      len_ = buf_.size();
    } else {
      std::memcpy(room(from.size()), from.data(), from.size());
      commit(from.size());
    }
    from.clear();
  }

 private:
  std::string buf_;
  std::size_t len_ = 0;
};

// SIGPIPE stays blocked for this thread while the relay writes into a pipe whose reader may be
// gone (the write then fails with EPIPE); one it raised is taken back at the end.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE);
  }
  ~SigpipeBlocked() {
    if (!was_pending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_set_, old_;
  bool was_pending_ = false;
};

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
    std::optional<SigpipeBlocked> quiet_pipes;
    if (!cpio && decompressor_ && file_done_ && extractor_.input_fd() >= 0 && use_kernel_moves())
      quiet_pipes.emplace();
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
    if (moves_)
      drop_rest();
    else
      while (fill()) incoming_.clear();
  }

 private:
  void judge(MemberGuard& guard, const MemberGuard::Member& member) {
    MemberGuard::check_type(member);
    if (member.kind == MemberGuard::Kind::Symlink) guard.add_symlink(member);
    guard.check(member);
    guard.check_on_disk(policy_.destination, member);
    // A hard link to a symbolic link is that link again under another name, where its target
    // means another place, or (to a link that was in the destination already) the way out: the
    // tool would write what follows through it.
    if (member.kind == MemberGuard::Kind::Hardlink) {
      bool to_link = guard.names_link(member.target);
      try {
        // The target as the directories on the way to something below it: none may be a link
        // that was in the destination already.
        guard.check_on_disk(policy_.destination,
                            MemberGuard::describe(member.target + "/-", S_IFREG, ""));
      } catch (const RuntimeError&) {
        to_link = true;
      }
      if (to_link)
        throw RuntimeError("Refusing to extract member '" + member.name + "': its link target '" +
                           member.target + "' is a symbolic link");
    }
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
      in_data_ = true;
      while ((rr = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK)
        forward(archive_filter_bytes(a, 0));
      in_data_ = false;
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
    // The decompressor's pipe still holds the header as recorded: it goes on from held_.
    if (moves_ && header_end - BLOCK >= moves_->pipe_at)
      moves_->changed.push_back(header_end - BLOCK);
  }

  static la_ssize_t read_callback(::archive* a, void* self, const void** buffer) {
    auto* relay = static_cast<CheckedRelay*>(self);
    try {
      // The reader is done with the buffer it had: what was judged goes on and leaves, the rest
      // (a header the reader has not passed yet) stays, and the new bytes follow it. Nothing
      // else moves the bytes until the next call, so the reader reads them where they are.
      // Within a member's data, what the reader has passed is that member's (a block is passed
      // when the next is asked for, so the last one it handed out counts only from here).
      if (relay->in_data_) relay->forward(archive_filter_bytes(a, 0));
      relay->flush();
      relay->held_.erase_front(static_cast<std::size_t>(relay->sent_ - relay->held_start_));
      relay->held_start_ = relay->sent_;
      const std::size_t at = relay->held_.size();
      if (relay->moves_) {
        relay->peek();
      } else {
        if (relay->incoming_.empty()) relay->fill();
        // Mostly everything held went on already: the new bytes then become the held ones
        // without a copy.
        relay->held_.take(relay->incoming_);
      }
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
    if (moves_) return flush_moved();
    send(std::string_view(held_.data() + (sent_ - held_start_),
                          static_cast<std::size_t>(judged_ - sent_)));
    sent_ = judged_;
  }

  // --- The stream left in the decompressor's pipe --------------------------------------------
  // The reader gets a copy of the stream (tee into a pipe of our own, read from there), while the
  // stream itself stays in the decompressor's pipe until it is judged and is then moved into the
  // tool's pipe by the kernel (splice): the bytes are copied into this process once instead of
  // three times, and never out of it. Bytes that left the decompressor's pipe before they were
  // judged (a header cut by the end of a piece), and headers whose mode was cleared, go on from
  // held_ instead.
  struct Moves {
    utils::UniqueFd from;               // the decompressor's output
    utils::UniqueFd peek_out, peek_in;  // the pipe the copies go through
    utils::UniqueFd null;               // where dropped bytes go
    int64_t pipe_at = 0;                // the stream offset of the first byte in `from`
    int64_t peeked = 0;                 // the stream offset up to which the reader has a copy
    std::deque<int64_t> changed;        // headers changed in held_, still in `from` as recorded
    bool tee = true, splice = true;     // false where the kernel refuses them
    std::size_t piece = PEEK_CHUNK;     // the most the reader gets at a time
  };

  bool use_kernel_moves() {
    Moves m;
    m.tee = m.splice = relay_tee_and_splice;
    m.piece = std::max<std::size_t>(relay_piece, 1);
    int peek[2];
    if (::pipe2(peek, O_CLOEXEC) != 0) return false;
    m.peek_out.reset(peek[0]);
    m.peek_in.reset(peek[1]);
    (void)::fcntl(peek[1], F_SETPIPE_SZ, PIPE_BYTES);
    m.null.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (m.null.get() < 0) return false;
    m.from = decompressor_->take_stdout();
    if (m.from.get() < 0) return false;
    moves_.emplace(std::move(m));
    return true;
  }

  // The next piece of the stream appended to held_; false at its end.
  bool peek() {
    auto& m = *moves_;
    // A copy always begins at the front of the pipe: what the reader has there already (the
    // start of a header it has not finished) leaves it first and goes on from held_.
    if (m.pipe_at < m.peeked) {
      drop(m.peeked - m.pipe_at);
      m.pipe_at = m.peeked;
    }
    while (true) {
      ssize_t n;
      if (m.tee) {
        n = ::tee(m.from.get(), m.peek_in.get(), m.piece, SPLICE_F_NONBLOCK);
        if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
          m.tee = false;
          continue;
        }
        if (n > 0) read_exactly(m.peek_out.get(), held_.room(std::size_t(n)), std::size_t(n));
      } else {
        // Without tee the bytes are taken out of the pipe, and go on from held_.
        n = ::read(m.from.get(), held_.room(m.piece), m.piece);
        if (n > 0) m.pipe_at += n;
      }
      if (n > 0) {
        held_.commit(std::size_t(n));
        m.peeked += n;
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) OSError::raise_from_errno(errno);
      decompressor_->wait_for(m.from.get(), POLLIN);
    }
  }

  static void read_exactly(int fd, char* into, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(fd, into, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) OSError::raise_from_errno(errno);
      if (got == 0) throw RuntimeError("The stream's copy ended early");
      into += got;
      n -= static_cast<std::size_t>(got);
    }
  }

  void flush_moved() {
    auto& m = *moves_;
    while (sent_ < judged_) {
      if (sent_ < m.pipe_at) {
        const int64_t n = std::min(m.pipe_at, judged_) - sent_;
        put(held_.data() + (sent_ - held_start_), static_cast<std::size_t>(n));
        sent_ += n;
      } else if (!m.changed.empty() && m.changed.front() == sent_) {
        drop(TAR_BLOCK);
        m.pipe_at += TAR_BLOCK;
        m.changed.pop_front();
      } else {
        const int64_t end = m.changed.empty() ? judged_ : std::min(judged_, m.changed.front());
        pass(end - sent_);
        sent_ = m.pipe_at = end;
      }
    }
  }

  // Judged bytes from held_ into the tool's pipe.
  void put(const char* data, std::size_t n) {
    while (n > 0 && !extractor_gone_) {
      const ssize_t done = ::write(extractor_.input_fd(), data, n);
      if (done > 0) {
        data += done;
        n -= static_cast<std::size_t>(done);
      } else if (done < 0 && errno == EAGAIN) {
        extractor_.wait_input();
      } else if (done < 0 && errno == EPIPE) {
        extractor_gone_ = true;  // it stopped reading; its exit code tells why
      } else if (!(done < 0 && errno == EINTR)) {
        OSError::raise_from_errno(errno);
      }
    }
  }

  // The next `n` judged bytes from the decompressor's pipe into the tool's (where they are
  // already: the reader had its copy of them).
  void pass(int64_t n) {
    auto& m = *moves_;
    while (n > 0) {
      if (extractor_gone_) return drop(n);
      if (!m.splice) {
        char buffer[65536];
        const ssize_t got = ::read(m.from.get(), buffer, std::min<int64_t>(n, sizeof buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) OSError::raise_from_errno(got < 0 ? errno : EPIPE);
        put(buffer, static_cast<std::size_t>(got));
        n -= got;
        continue;
      }
      const ssize_t done = ::splice(m.from.get(), nullptr, extractor_.input_fd(), nullptr,
                                    static_cast<std::size_t>(n), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (done > 0) {
        n -= done;
      } else if (done < 0 && errno == EAGAIN) {
        extractor_.wait_input();
      } else if (done < 0 && errno == EPIPE) {
        extractor_gone_ = true;
      } else if (done < 0 && (errno == EINVAL || errno == ENOSYS)) {
        m.splice = false;
      } else if (!(done < 0 && errno == EINTR)) {
        OSError::raise_from_errno(done < 0 ? errno : EPIPE);
      }
    }
  }

  // The next `n` bytes of the decompressor's pipe go nowhere (the reader has its copy).
  void drop(int64_t n) {
    auto& m = *moves_;
    while (n > 0) {
      const ssize_t done = discard(std::min<int64_t>(n, PIPE_BYTES));
      if (done > 0) {
        n -= done;
      } else if (done == 0) {
        OSError::raise_from_errno(EPIPE);
      } else if (errno == EAGAIN) {
        decompressor_->wait_for(m.from.get(), POLLIN);
      } else if (errno != EINTR) {
        OSError::raise_from_errno(errno);
      }
    }
  }

  // Up to `n` bytes of the decompressor's pipe thrown away: 0 at its end.
  ssize_t discard(int64_t n) {
    auto& m = *moves_;
    if (m.splice) {
      const ssize_t done = ::splice(m.from.get(), nullptr, m.null.get(), nullptr,
                                    static_cast<std::size_t>(n), SPLICE_F_NONBLOCK);
      if (done >= 0 || (errno != EINVAL && errno != ENOSYS)) return done;
      m.splice = false;
    }
    char buffer[65536];
    return ::read(m.from.get(), buffer, std::min<int64_t>(n, sizeof buffer));
  }

  // After the archive's end: the rest of the decompressor's output, to its end.
  void drop_rest() {
    auto& m = *moves_;
    while (true) {
      const ssize_t done = discard(PIPE_BYTES);
      if (done == 0) return;
      if (done < 0 && errno == EAGAIN)
        decompressor_->wait_for(m.from.get(), POLLIN);
      else if (done < 0 && errno != EINTR)
        OSError::raise_from_errno(errno);
    }
  }

  int fd_;
  ArchiveProgress* progress_;
  Pipeline* decompressor_;
  Pipeline& extractor_;
  Policy policy_;
  std::vector<char> chunk_;
  std::string_view feed_;
  bool file_done_ = false, stream_done_ = false, extractor_gone_ = false;
  // The reader is within the data of a member that was judged.
  bool in_data_ = false;
  // held_ begins at stream offset held_start_; everything before judged_ was judged, everything
  // before sent_ went to the tool.
  std::string incoming_;
  HeldBytes held_;
  std::optional<Moves> moves_;
  int64_t held_start_ = 0, sent_ = 0, judged_ = 0;
  std::exception_ptr error_;
};

}  // namespace

void detail::set_relay_moves(const RelayMoves& moves) {
  relay_piece = moves.piece;
  relay_tee_and_splice = moves.tee_and_splice;
}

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
