#include "vemocommon/package/archive.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/package/archive_api.hpp"
#include "vemocommon/package/cpio_scanner.hpp"
#include "vemocommon/package/member_guard.hpp"
#include "vemocommon/package/pipeline.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemocommon::package {

namespace fs = std::filesystem;

namespace {

logging::VEMOLogger& archive_log() { return logging::get_logger("vemocommon.package"); }

constexpr std::size_t FEED_CHUNK = 524288;
constexpr std::size_t READ_BUFFER = 1 << 20;
constexpr int64_t NOBODY_ID = 65534;

int open_read(const path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) OSError::raise_from_errno(errno, file.string());
  return fd;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of digits as a number, held at INT_MAX: version texts come from outside programs.
int saturated_number(std::string_view digits) {
  int64_t n = 0;
  for (char c : digits) n = std::min<int64_t>(n * 10 + (c - '0'), INT32_MAX);
  return static_cast<int>(n);
}

// The numbers of a dotted version ("1.3.8"); empty parts are skipped.
std::vector<int> parse_version(const std::string& text) {
  std::vector<int> parts;
  for (const auto& p : utils::split(text, '.')) {
    if (p.empty()) continue;
    parts.push_back(saturated_number(p));
  }
  return parts;
}

// Whether the text is digits in dot-separated groups, none empty.
bool is_dotted_number(std::string_view text) {
  if (text.empty()) return false;
  bool group_has_digit = false;
  for (char c : text) {
    if (is_digit(c)) {
      group_has_digit = true;
    } else if (c == '.' && group_has_digit) {
      group_has_digit = false;
    } else {
      return false;
    }
  }
  return group_has_digit;
}

bool version_at_least(const std::vector<int>& have, const std::vector<int>& want) {
  for (std::size_t i = 0; i < std::max(have.size(), want.size()); ++i) {
    const int a = i < have.size() ? have[i] : 0;
    const int b = i < want.size() ? want[i] : 0;
    if (a != b) return a > b;
  }
  return true;
}

// Runs a `--version` probe; nullopt when the tool cannot be started or fails.
std::optional<system::CompletedProcess> probe(const std::vector<std::string>& args) {
  try {
    auto result = system::run_command(args);
    if (result.returncode != 0) return std::nullopt;
    return result;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_compression_suffix(const std::string& suffix) {
  return suffix == ".zstd" || suffix == ".gz" || suffix == ".gzip" || suffix == ".bz2" ||
         suffix == ".bzip2";
}

bool among_last_two(const std::vector<std::string>& sfx, const std::string& wanted) {
  const std::size_t n = sfx.size();
  for (std::size_t i = n > 2 ? n - 2 : 0; i < n; ++i)
    if (sfx[i] == wanted) return true;
  return false;
}

std::string last_suffix(const path& file) {
  const auto sfx = detail::suffixes(file);
  return sfx.empty() ? std::string() : sfx.back();
}

// The in-process compression names; the long names are aliases of the short ones.
std::string internal_compression(const std::optional<std::string>& compression) {
  if (!compression || compression->empty()) return "";
  const std::string& c = *compression;
  if (c == "gz" || c == "gzip") return "gz";
  if (c == "bz2" || c == "bzip2") return "bz2";
  if (c == "zstd") return "zstd";
  throw RuntimeError("Unknown compression '" + c + "'");
}

void warn_unsyncable(const std::optional<std::string>& compression) {
  if (compression && (*compression == "bz2" || *compression == "bzip2"))
    archive_log().warning("Creating unsyncable package (no zsync or rsync support)");
}

// The whole list only when someone reads it: it grows with the number of files.
void trace_files(const std::vector<ArchiveFile>& files) {
  if (!archive_log().is_enabled_for(logging::TRACE)) return;
  List items;
  items.reserve(files.size());
  for (const auto& f : files) items.push_back(Value(f.repr()));
  archive_log().trace("Files: %r", Value(std::move(items)));
}

int64_t total_size(const std::vector<ArchiveFile>& files) {
  int64_t total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}

std::unique_ptr<ArchiveProgress> progress_for(
    int64_t total, const std::shared_ptr<ArchiveProgressListener>& listener) {
  if (!listener) return nullptr;
  auto progress = std::make_unique<ArchiveProgress>(total);
  progress->register_progress_listener(listener);
  return progress;
}

void remove_existing(const path& archive) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(archive, ec))) fs::remove(archive);
}

// File names on this system are UTF-8 bytes; libarchive converts names through the locale's
// character set, which in the "C" locale refuses every byte above 127. The calling thread uses
// a UTF-8 locale while libarchive works (the process's locale is left alone).
class Utf8Locale {
 public:
  Utf8Locale() {
    static locale_t utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8) previous_ = ::uselocale(utf8);
  }
  ~Utf8Locale() {
    if (previous_) ::uselocale(previous_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

[[noreturn]] void archive_failure(::archive* a, const std::string& what) {
  const char* message = archive_api().error_string(a);
  throw RuntimeError(what + ": " + (message ? message : "unknown error"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Small rules

namespace detail {

std::vector<std::string> suffixes(const path& file) {
  std::string name = file.filename().string();
  if (name.empty() || name.back() == '.') return {};
  const auto first = name.find_first_not_of('.');
  if (first == std::string::npos) return {};
  name = name.substr(first);
  auto parts = utils::split(name, '.');
  std::vector<std::string> out;
  for (std::size_t i = 1; i < parts.size(); ++i) out.push_back("." + parts[i]);
  return out;
}

bool pigz_version_usable(const std::string& version_output) {
  std::string text = version_output;
  for (std::size_t pos; (pos = text.find("pigz")) != std::string::npos;) text.erase(pos, 4);
  text = utils::trim(text);
  if (!is_dotted_number(text)) return false;
  return version_at_least(parse_version(text), {2, 2, 3});
}

std::string zstd_version(const std::string& version_output) {
  // The first " v" followed by digits and dots.
  auto version_char = [](char c) { return is_digit(c) || c == '.'; };
  for (std::size_t at = version_output.find(" v"); at != std::string::npos;
       at = version_output.find(" v", at + 1)) {
    std::size_t end = at + 2;
    while (end < version_output.size() && version_char(version_output[end])) ++end;
    if (end > at + 2) return version_output.substr(at + 2, end - at - 2);
  }
  return "0";
}

bool zstd_supports_rsyncable(const std::string& version) {
  return version_at_least(parse_version(version), {1, 3, 8});
}

std::optional<int64_t> checkpoint_bytes(const std::string& stderr_so_far) {
  std::string_view text = stderr_so_far;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const auto nl = text.find_last_of("\r\n");
  const std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
  // The first "|<digits>|" of the line.
  for (std::size_t at = last.find('|'); at != std::string_view::npos; at = last.find('|', at + 1)) {
    std::size_t end = at + 1;
    while (end < last.size() && is_digit(last[end])) ++end;
    if (end == at + 1 || end >= last.size() || last[end] != '|') continue;
    const std::string_view digits = last.substr(at + 1, end - at - 1);
    // More records than fit in the progress count are no count tar gives.
    if (digits.size() > 12) return std::nullopt;
    int64_t records = 0;
    for (char c : digits) records = records * 10 + (c - '0');
    return records * 20 * 512;
  }
  return std::nullopt;
}

bool path_matches(const std::string& posix_path, const std::string& pattern) {
  const bool pattern_abs = !pattern.empty() && pattern.front() == '/';
  const bool path_abs = !posix_path.empty() && posix_path.front() == '/';
  auto parts_of = [](const std::string& p) {
    std::vector<std::string> parts;
    for (auto& part : utils::split(p, '/'))
      if (!part.empty() && part != ".") parts.push_back(part);
    return parts;
  };
  const auto pat = parts_of(pattern);
  const auto parts = parts_of(posix_path);
  if (pattern_abs) {
    if (!path_abs || pat.size() != parts.size()) return false;
  } else if (pat.size() > parts.size()) {
    return false;
  }
  const std::size_t offset = parts.size() - pat.size();
  for (std::size_t i = 0; i < pat.size(); ++i) {
    int flags = FNM_NOESCAPE;
    if (system::is_windows()) flags |= FNM_CASEFOLD;
    if (::fnmatch(pat[i].c_str(), parts[offset + i].c_str(), flags) != 0) return false;
  }
  return true;
}

bool decide_use_pigz() {
  const Value configured = config::VemoConfig::instance(false)->get("packages", "use_pigz");
  if (!types::forceBool(configured)) return false;
  auto result = probe({"pigz", "--version"});
  if (!result) return false;
  std::string text = utf8::drop_malformed(result->err + result->out);
  return pigz_version_usable(text);
}

}  // namespace detail

ArchiveFile::ArchiveFile(const std::filesystem::path& file, int64_t size_,
                         std::string archive_path_)
    : path(fs::absolute(file)), size(size_), archive_path(std::move(archive_path_)) {
  if (archive_path.empty() || archive_path.front() != '/') archive_path.insert(0, "/");
}

std::string ArchiveFile::repr() const {
  return "ArchiveFile(path=" + Value(path.string()).display() + ", size=" + std::to_string(size) +
         ", archive_path=" + Value(archive_path).display() + ")";
}

bool use_pigz() {
  static std::mutex mutex;
  static std::optional<bool> decided;
  std::lock_guard lock(mutex);
  if (!decided) decided = detail::decide_use_pigz();
  return *decided;
}

std::string get_file_type(const path& file) {
  utils::UniqueFd fd(open_read(file));
  unsigned char head[262] = {};
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OSError::raise_from_errno(errno, file.string());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // zstd's frame magic is 28 B5 2F FD; its first byte is not looked at.
  if (got >= 4 && head[1] == 0xB5 && head[2] == 0x2F && head[3] == 0xFD) return "zstd";
  if (got >= 3 && head[0] == 0x1F && head[1] == 0x8B && head[2] == 0x08) return "gz";
  if (got >= 3 && std::memcmp(head, "BZh", 3) == 0) return "bzip2";
  if (got >= 5 && std::memcmp(head, "07070", 5) == 0) return "cpio";
  if (got >= 262 && std::memcmp(head + 257, "ustar", 5) == 0) return "tar";
  throw TypeError("get_file_type only accepts gz, bzip2, zstd, cpio and tar files.");
}

std::vector<std::string> extract_command(const path& archive,
                                         const std::optional<std::string>& file_pattern) {
  const auto sfx = detail::suffixes(archive);
  std::vector<std::string> command;
  if (among_last_two(sfx, ".cpio")) {
    command = CPIO_EXTRACT_COMMAND;
  } else if (among_last_two(sfx, ".tar")) {
    command = TAR_EXTRACT_COMMAND;
  } else {
    const std::string kind = get_file_type(archive);
    if (kind == "tar")
      command = TAR_EXTRACT_COMMAND;
    else if (kind == "cpio")
      command = CPIO_EXTRACT_COMMAND;
    else
      throw TypeError("Archive to extract must be 'tar' or 'cpio', found: " + kind);
  }
  if (file_pattern) command.push_back(*file_pattern);
  return command;
}

std::vector<std::string> decompress_command(const path& archive) {
  const std::string suffix = last_suffix(archive);
  std::string tool;
  if (suffix == ".gzip" || suffix == ".gz") {
    tool = use_pigz() ? "pigz" : "gunzip";
  } else if (suffix == ".bzip2" || suffix == ".bz2") {
    tool = "bunzip2";
  } else if (suffix == ".zstd") {
    if (!probe({"zstdcat", "--version"})) throw RuntimeError("Zstdcat not available.");
    tool = "zstd";
  } else {
    throw RuntimeError("Unknown compression of file '" + archive.string() + "'");
  }
  return {tool, "--stdout", "--quiet", "--decompress"};
}

CompressCommand compress_command(const path& archive, const std::string& compression) {
  if (compression == "gzip" || compression == "gz")
    return {{use_pigz() ? "pigz" : "gzip", "--rsyncable", "--quiet", "-"}, true};
  if (compression == "bzip2" || compression == "bz2") return {{"bzip2", "--quiet", "-"}, true};
  if (compression == "zstd") {
    auto result = probe({"zstd", "--version"});
    if (!result) throw RuntimeError("Zstd not available.");
    CompressCommand command{{"zstd", "-"}, false};
    if (detail::zstd_supports_rsyncable(
            detail::zstd_version(utf8::drop_malformed(result->out + result->err))))
      command.args.push_back("--rsyncable");
    command.args.push_back("-o");
    command.args.push_back(archive.string());
    return command;
  }
  throw RuntimeError("Unknown compression '" + compression + "'");
}

// ---------------------------------------------------------------------------------------------
// Extraction

namespace {

// Hands the archive to the extracting tool only as far as its members have been judged. The
// stream (decompressed by the outside decompressor when there is one) passes through this
// process and is read in the one format the tool will read it in: a cpio stream by the strict
// cpio scanner, a tar stream by libarchive's tar reader alone. Each member is judged (the member
// guard, its kind, links already in the destination) and its mode cleared of setuid, setgid and
// sticky before its bytes go on; nothing after the end of the archive goes on, and whatever the
// reader cannot parse, or parses only with a warning, fails the extraction. So a tool that
// writes through planted links, or reads junk leniently, never sees a member that was not judged.
class CheckedRelay {
 public:
  struct Policy {
    path destination;
    bool keep_modes = false;
  };
  CheckedRelay(int file_fd, ArchiveProgress* progress, Pipeline* decompressor, Pipeline& extractor,
               Policy policy)
      : fd_(file_fd),
        progress_(progress),
        decompressor_(decompressor),
        extractor_(extractor),
        policy_(std::move(policy)),
        chunk_(FEED_CHUNK) {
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
    if (cpio)
      run_cpio(what);
    else
      run_tar(what);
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
        m.mode = (m.mode & S_IFMT) | MemberGuard::kept_mode(m.mode & 07777, policy_.keep_modes);
    };
    std::string pending, out;
    try {
      while (!scanner.finished() && fill()) {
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
    ::archive* a = archive_api().read_new();
    std::unique_ptr<::archive, int (*)(::archive*)> reader(a, archive_api().read_free);
    archive_api().read_support_filter_none(a);
    archive_api().read_support_format_tar(a);
    auto fail = [&](::archive* which) {
      if (error_) std::rethrow_exception(error_);
      archive_failure(which, what);
    };
    if (archive_api().read_open(a, this, nullptr, &CheckedRelay::read_callback, nullptr) !=
        ARCHIVE_OK)
      fail(a);
    MemberGuard guard;
    ::archive_entry* entry;
    int r;
    while ((r = archive_api().read_next_header(a, &entry)) == ARCHIVE_OK) {
      const auto member = MemberGuard::describe(entry);
      judge(guard, member);
      if (archive_api().entry_sparse_count(entry) > 0)
        throw RuntimeError("Refusing to extract member '" + member.name + "': it is sparse");
      const int64_t header_end = archive_api().filter_bytes(a, 0);
      if (member.kind != MemberGuard::Kind::Symlink)
        clear_tar_mode(member, header_end, archive_api().entry_mode(entry) & 07777);
      forward(header_end);
      const void* block;
      size_t size;
      la_int64_t offset;
      int rr;
      while ((rr = archive_api().read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK)
        forward(archive_api().filter_bytes(a, 0));
      if (rr != ARCHIVE_EOF) fail(a);
    }
    // A warning is a header the reader took in a way of its own (the tool may take it in
    // another): it fails like an error.
    if (r != ARCHIVE_EOF) fail(a);
    // The end blocks the reader has read go on; nothing after them.
    forward(archive_api().filter_bytes(a, 0));
  }

  // The member's ustar header is the block before `header_end`: its mode loses setuid, setgid
  // and sticky (and its checksum follows). A header that is not where the reader left off, or
  // not in the plain octal form, is refused rather than passed on unchanged.
  void clear_tar_mode(const MemberGuard::Member& member, int64_t header_end, unsigned mode) {
    const unsigned kept = MemberGuard::kept_mode(mode, policy_.keep_modes);
    if (kept == mode) return;
    auto refuse = [&] {
      throw RuntimeError("Refusing to extract member '" + member.name +
                         "': its mode cannot be cleared of setuid, setgid and sticky");
    };
    constexpr int64_t BLOCK = 512, MODE_AT = 100, MODE_SIZE = 8, SUM_AT = 148, SUM_SIZE = 8;
    if (header_end - BLOCK < held_start_ || header_end > held_start_ + int64_t(held_.size()))
      refuse();
    char* header = held_.data() + (header_end - BLOCK - held_start_);
    unsigned recorded = 0;
    int64_t i = 0;
    while (i < MODE_SIZE && header[MODE_AT + i] == ' ') ++i;
    const int64_t digits_at = i;
    for (; i < MODE_SIZE && header[MODE_AT + i] >= '0' && header[MODE_AT + i] <= '7'; ++i)
      recorded = recorded * 8 + unsigned(header[MODE_AT + i] - '0');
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
      if (relay->incoming_.empty()) relay->fill();
      relay->current_.swap(relay->incoming_);
      relay->incoming_.clear();
      relay->held_ += relay->current_;
      *buffer = relay->current_.data();
      return static_cast<la_ssize_t>(relay->current_.size());
    } catch (...) {
      relay->error_ = std::current_exception();
      archive_api().set_error(a, EIO, "reading the archive failed");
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

  // Everything before stream offset `upto` goes to the extracting tool.
  void forward(int64_t upto) {
    if (upto <= held_start_) return;
    const auto n = static_cast<std::size_t>(upto - held_start_);
    send(std::string_view(held_).substr(0, n));
    held_.erase(0, n);
    held_start_ = upto;
  }

  int fd_;
  ArchiveProgress* progress_;
  Pipeline* decompressor_;
  Pipeline& extractor_;
  Policy policy_;
  std::vector<char> chunk_;
  std::string_view feed_;
  bool file_done_ = false, stream_done_ = false, extractor_gone_ = false;
  std::string incoming_, current_, held_;
  int64_t held_start_ = 0;
  std::exception_ptr error_;
};

}  // namespace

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
  if (decompress) decompressor.emplace(PipelineOptions{{*decompress}, cwd});
  Pipeline extractor(PipelineOptions{{extract}, cwd});
  const std::string text = (decompressor ? decompressor->text() + " | " : "") + extractor.text();

  CheckedRelay(input.get(), progress.get(), decompressor ? &*decompressor : nullptr, extractor,
               {dest, options.keep_modes})
      .run(archive.string(), extract.front() == "cpio");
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

long TarReader::read_callback(::archive*, void* self, const void** buffer) {
  auto* reader = static_cast<TarReader*>(self);
  try {
    const int64_t n = reader->input_->read(reader->buffer_.data(), reader->buffer_.size());
    *buffer = reader->buffer_.data();
    return static_cast<long>(n);
  } catch (const std::exception& e) {
    archive_api().set_error(reader->archive_, EIO, "%s", e.what());
    return -1;
  }
}

TarReader::TarReader(const path& archive, ArchiveProgress* progress)
    : file_(archive), buffer_(READ_BUFFER) {
  Utf8Locale utf8;
  const int fd = open_read(archive);
  struct stat st {};
  ::fstat(fd, &st);
  input_ = std::make_unique<ProgressFileWrapper>(st.st_size, fd, progress);
  archive_ = archive_api().read_new();
  archive_api().read_support_filter_gzip(archive_);
  archive_api().read_support_filter_bzip2(archive_);
  archive_api().read_support_filter_zstd(archive_);
  archive_api().read_support_filter_none(archive_);
  archive_api().read_support_format_tar(archive_);
  if (archive_api().read_open(archive_, this, nullptr, &TarReader::read_callback, nullptr) !=
      ARCHIVE_OK) {
    std::string message =
        archive_api().error_string(archive_) ? archive_api().error_string(archive_) : "";
    archive_api().read_free(archive_);
    archive_ = nullptr;
    ::close(fd);
    throw RuntimeError("Failed to read archive '" + archive.string() + "': " + message);
  }
}

TarReader::~TarReader() {
  if (archive_) archive_api().read_free(archive_);
  if (input_) {
    input_->finish();
    ::close(input_->fd());
  }
}

void untar(TarReader& reader, const path& destination,
           const std::optional<std::string>& file_pattern, bool keep_modes) {
  MemberGuard member_guard;
  const std::size_t extracted =
      extract_members(reader.handle(), destination, reader.file().string(), member_guard,
                      {.file_pattern = file_pattern, .keep_modes = keep_modes});
  if (file_pattern && extracted == 0)
    throw FileNotFoundError("Did not find file pattern " + *file_pattern + " in tar file");
}

std::size_t extract_members(::archive* a, const path& destination, const std::string& archive_name,
                            MemberGuard& member_guard, const MemberExtraction& options) {
  const auto& file_pattern = options.file_pattern;
  Utf8Locale utf8;
  ::archive* disk = archive_api().write_disk_new();
  std::unique_ptr<::archive, int (*)(::archive*)> disk_guard(disk, archive_api().write_free);
  // Besides the guard's own checks: no ".." and no link on disk is ever followed, whether it
  // was there before or came with the archive.
  int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
              ARCHIVE_EXTRACT_SECURE_SYMLINKS;
  if (options.restore_owner && ::geteuid() == 0) flags |= ARCHIVE_EXTRACT_OWNER;
  archive_api().write_disk_set_options(disk, flags);
  archive_api().write_disk_set_standard_lookup(disk);

  // Links on the way to the destination are the caller's (the link check starts below them).
  fs::create_directories(destination);
  const path dest = fs::canonical(destination);
  const std::string what = "Failed to read archive '" + archive_name + "'";
  std::size_t extracted = 0;
  struct archive_entry* entry;
  int r;
  while ((r = archive_api().read_next_header(a, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    const std::string name =
        archive_api().entry_pathname(entry) ? archive_api().entry_pathname(entry) : "";
    if (file_pattern && ::fnmatch(file_pattern->c_str(), name.c_str(), 0) != 0) {
      archive_log().debug("Member does not match file pattern %r: %r", *file_pattern, name);
      continue;
    }
    archive_log().debug("Extracting member: %r", name);
    auto member = MemberGuard::describe(entry);
    MemberGuard::check_type(member);
    if (member.kind == MemberGuard::Kind::Symlink) member_guard.add_symlink(member);
    const std::string relative = member_guard.check(member);
    const unsigned mode = archive_api().entry_mode(entry);
    if (member.kind != MemberGuard::Kind::Symlink)
      archive_api().entry_set_perm(entry, MemberGuard::kept_mode(mode & 07777, options.keep_modes));
    archive_api().entry_copy_pathname(entry, (dest / relative).c_str());
    if (member.kind == MemberGuard::Kind::Hardlink)
      archive_api().entry_copy_hardlink(entry,
                                        (dest / MemberGuard::normalize(member.target)).c_str());
    if (archive_api().write_header(disk, entry) != ARCHIVE_OK) archive_failure(disk, what);
    if (archive_api().entry_size(entry) > 0 && member.kind == MemberGuard::Kind::Other) {
      const void* block;
      size_t size;
      la_int64_t offset;
      int rr;
      while ((rr = archive_api().read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_api().write_data_block(disk, block, size, offset) < ARCHIVE_OK)
          archive_failure(disk, what);
      }
      if (rr != ARCHIVE_EOF) archive_failure(a, what);
    }
    if (archive_api().write_finish_entry(disk) < ARCHIVE_WARN) archive_failure(disk, what);
    ++extracted;
  }
  if (r != ARCHIVE_EOF) archive_failure(a, what);
  if (archive_api().write_close(disk) != ARCHIVE_OK) archive_failure(disk, what);
  return extracted;
}

void extract_archive_internal(const path& archive_in, const path& destination,
                              const ExtractOptions& options) {
  const path archive = fs::absolute(archive_in);
  archive_log().info("Extracting archive %s to destination %s", archive.string(),
                     destination.string());
  fs::create_directories(destination);
  const std::string kind = get_file_type(archive);
  if (among_last_two(detail::suffixes(archive), ".cpio") || kind == "cpio")
    throw RuntimeError("Extracting cpio archives is not available on this platform.");
  std::unique_ptr<ArchiveProgress> progress;
  if (options.progress_listener)
    progress = progress_for(fs::file_size(archive), options.progress_listener);
  TarReader reader(archive, progress.get());
  untar(reader, destination, options.file_pattern, options.keep_modes);
}

void extract_archive(const path& archive, const path& destination, const ExtractOptions& options) {
  if (system::is_linux()) {
    const std::string kind = get_file_type(archive);
    const std::string suffix = last_suffix(archive);
    if (among_last_two(detail::suffixes(archive), ".cpio") || kind == "cpio" ||
        ((suffix == ".gz" || suffix == ".gzip" || kind == "gz") && use_pigz()))
      return extract_archive_external(archive, destination, options);
  }
  extract_archive_internal(archive, destination, options);
}

// ---------------------------------------------------------------------------------------------
// Listing

namespace {

struct Walker {
  const ArchiveFilesOptions& options;
  const std::vector<std::string>& exclude_dirs;
  const std::vector<std::string>& exclude_files;
  std::vector<ArchiveFile>& out;

  bool matches_any(const std::string& p, const std::vector<std::string>& patterns) const {
    for (const auto& pattern : patterns)
      if (detail::path_matches(p, pattern)) return true;
    return false;
  }

  static bool is_link(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_symlink(ec);
  }

  void walk(const path& dir, const std::string& rel) {
    std::vector<fs::directory_entry> dirs, files;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::error_code ec;
      if (e.is_directory(ec))
        dirs.push_back(e);
      else
        files.push_back(e);
    }
    auto rel_of = [&](const fs::directory_entry& e) {
      return rel.empty() ? e.path().filename().string() : rel + "/" + e.path().filename().string();
    };
    std::erase_if(dirs, [&](const fs::directory_entry& e) {
      const std::string p = "/" + rel_of(e);
      if (!matches_any(p, exclude_dirs)) return false;
      archive_log().debug("Directory '%s' is excluded", p);
      return true;
    });
    if (dirs.empty() && files.empty()) {
      out.emplace_back(dir, 0, "/" + rel);
      return;
    }
    if (!options.follow_symlinks) {
      for (const auto& d : dirs) {
        if (!is_link(d)) continue;
        const std::string p = rel_of(d);
        if (matches_any(p, exclude_dirs)) {
          archive_log().debug("Symlink to directory '%s' is excluded", p);
          continue;
        }
        out.emplace_back(d.path(), 0, "/" + p);
      }
    }
    for (const auto& f : files) {
      const std::string p = "/" + rel_of(f);
      if (matches_any(p, exclude_files)) {
        archive_log().debug("File '%s' is excluded", p);
        continue;
      }
      int64_t size = 0;
      if (options.follow_symlinks || !is_link(f)) {
        struct stat st {};
        if (::stat(f.path().c_str(), &st) != 0) OSError::raise_from_errno(errno, f.path().string());
        size = st.st_size;
      }
      out.emplace_back(f.path(), size, p);
    }
    for (const auto& d : dirs)
      if (options.follow_symlinks || !is_link(d)) walk(d.path(), rel_of(d));
  }
};

}  // namespace

std::vector<ArchiveFile> get_archive_files(const path& base, const ArchiveFilesOptions& options) {
  std::vector<ArchiveFile> out;
  Walker walker{options, options.exclude_dirs ? *options.exclude_dirs : DEFAULT_EXCLUDE_DIRS,
                options.exclude_files ? *options.exclude_files : DEFAULT_EXCLUDE_FILES, out};
  walker.walk(fs::absolute(base), "");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Creation

struct ProgressTarFile::Impl {
  ::archive* archive = nullptr;
  ArchiveProgress* progress = nullptr;
  std::map<std::pair<dev_t, ino_t>, std::string> inodes;
  std::vector<char> buffer = std::vector<char>(READ_BUFFER);
  std::string file;
  // The archive file, opened here so that a failure names its reason; with zstd the tar
  // stream is compressed here too, since libarchive's zstd writer leaves out the content
  // checksum that lets extraction tell a damaged archive from a good one.
  utils::UniqueFd out;
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> zstd{nullptr, ZSTD_freeCCtx};
  std::string packed;

  void write_out(const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(out.get(), data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) OSError::raise_from_errno(errno, file);
      data += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  void sink(const void* data, std::size_t n, bool end) {
    if (!zstd) return write_out(static_cast<const char*>(data), n);
    ZSTD_inBuffer in{data, n, 0};
    while (true) {
      ZSTD_outBuffer o{packed.data(), packed.size(), 0};
      const size_t left =
          ZSTD_compressStream2(zstd.get(), &o, &in, end ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) throw RuntimeError(std::string("zstd: ") + ZSTD_getErrorName(left));
      write_out(packed.data(), o.pos);
      if (end ? left == 0 : in.pos == in.size) return;
    }
  }

  static la_ssize_t write_callback(::archive* a, void* self, const void* data, size_t n) {
    try {
      static_cast<Impl*>(self)->sink(data, n, false);
      return static_cast<la_ssize_t>(n);
    } catch (const std::exception& e) {
      archive_api().set_error(a, EIO, "%s", e.what());
      return -1;
    }
  }

  static int close_callback(::archive* a, void* self) {
    auto* impl = static_cast<Impl*>(self);
    try {
      if (impl->zstd) impl->sink(nullptr, 0, true);
      impl->zstd.reset();
      if (::close(impl->out.release()) != 0) OSError::raise_from_errno(errno, impl->file);
      return ARCHIVE_OK;
    } catch (const std::exception& e) {
      impl->zstd.reset();
      archive_api().set_error(a, EIO, "%s", e.what());
      return ARCHIVE_FATAL;
    }
  }

  void check(int r) {
    if (r < ARCHIVE_WARN) archive_failure(archive, "Failed to write archive '" + file + "'");
  }

  void add(const path& source, std::string name, bool dereference) {
    struct stat st {};
    const int r = dereference ? ::stat(source.c_str(), &st) : ::lstat(source.c_str(), &st);
    if (r != 0) OSError::raise_from_errno(errno, source.string());
    if (S_ISSOCK(st.st_mode)) return;  // a socket has no archive form
    if (S_ISDIR(st.st_mode) && (name.empty() || name.back() != '/')) name += '/';

    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(
        archive_api().entry_new(), archive_api().entry_free);
    struct archive_entry* e = entry.get();
    archive_api().entry_copy_pathname(e, name.c_str());
    archive_api().entry_set_perm(e, st.st_mode & 07777);
    archive_api().entry_set_mtime(e, st.st_mtim.tv_sec, 0);
    archive_api().entry_set_uid(e, NOBODY_ID);
    archive_api().entry_set_gid(e, NOBODY_ID);
    archive_api().entry_set_uname(e, "nobody");
    archive_api().entry_set_gname(e, "nogroup");
    bool content = false;
    if (S_ISREG(st.st_mode)) {
      const auto key = std::make_pair(st.st_dev, st.st_ino);
      auto seen = inodes.find(key);
      if (!dereference && st.st_nlink > 1 && seen != inodes.end() && seen->second != name) {
        archive_api().entry_set_filetype(e, AE_IFREG);
        archive_api().entry_copy_hardlink(e, seen->second.c_str());
        archive_api().entry_set_size(e, 0);
      } else {
        if (!dereference && st.st_nlink > 1) inodes.emplace(key, name);
        archive_api().entry_set_filetype(e, AE_IFREG);
        archive_api().entry_set_size(e, st.st_size);
        content = true;
      }
    } else if (S_ISDIR(st.st_mode)) {
      archive_api().entry_set_filetype(e, AE_IFDIR);
    } else if (S_ISLNK(st.st_mode)) {
      archive_api().entry_set_filetype(e, AE_IFLNK);
      std::string target(static_cast<std::size_t>(st.st_size) + 256, '\0');
      const ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
      if (n < 0) OSError::raise_from_errno(errno, source.string());
      target.resize(static_cast<std::size_t>(n));
      archive_api().entry_copy_symlink(e, target.c_str());
    } else {
      archive_api().entry_set_filetype(e, st.st_mode & S_IFMT);
      archive_api().entry_set_rdev(e, st.st_rdev);
    }

    if (content) {
      utils::UniqueFd fd(open_read(source));
      check(archive_api().write_header(archive, e));
      ProgressFileWrapper wrapper(st.st_size, fd.get(), progress);
      int64_t left = st.st_size;
      while (left > 0) {
        const int64_t n = wrapper.read(buffer.data(), std::min<int64_t>(left, buffer.size()));
        if (n == 0) break;  // the file shrank; the member is padded to its recorded size
        if (archive_api().write_data(archive, buffer.data(), static_cast<std::size_t>(n)) < 0)
          archive_failure(archive, "Failed to write archive '" + file + "'");
        left -= n;
      }
      wrapper.finish();
      check(archive_api().write_finish_entry(archive));
      return;
    }
    check(archive_api().write_header(archive, e));
    check(archive_api().write_finish_entry(archive));
    if (S_ISDIR(st.st_mode)) {
      std::vector<std::string> children;
      for (const auto& child : fs::directory_iterator(source))
        children.push_back(child.path().filename().string());
      std::sort(children.begin(), children.end());
      for (const auto& child : children) add(source / child, name + child, dereference);
    }
  }
};

ProgressTarFile::ProgressTarFile(const path& archive, const std::optional<std::string>& compression,
                                 ArchiveProgress* progress)
    : impl_(std::make_unique<Impl>()) {
  Utf8Locale utf8;
  const std::string kind = internal_compression(compression);
  impl_->progress = progress;
  impl_->file = archive.string();
  ::archive* a = archive_api().write_new();
  impl_->archive = a;
  archive_api().write_set_format_pax_restricted(a);
  int r = ARCHIVE_OK;
  if (kind == "gz") {
    r = archive_api().write_add_filter_gzip(a);
    if (r == ARCHIVE_OK)
      r = archive_api().write_set_filter_option(a, "gzip", "compression-level", "9");
  } else if (kind == "bz2") {
    r = archive_api().write_add_filter_bzip2(a);
    if (r == ARCHIVE_OK)
      r = archive_api().write_set_filter_option(a, "bzip2", "compression-level", "9");
  } else if (kind == "zstd") {
    impl_->zstd.reset(ZSTD_createCCtx());
    if (!impl_->zstd) throw RuntimeError("zstd: out of memory");
    ZSTD_CCtx_setParameter(impl_->zstd.get(), ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(impl_->zstd.get(), ZSTD_c_checksumFlag, 1);
    impl_->packed.resize(ZSTD_CStreamOutSize());
  }
  // ARCHIVE_WARN would mean an outside program compresses: in process means in process.
  if (r != ARCHIVE_OK) archive_failure(a, "Cannot set up compression " + kind);
  const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) OSError::raise_from_errno(errno, archive.string());
  impl_->out = utils::UniqueFd(fd);
  // Like a file opened by name: the last block is not padded out to a whole record.
  archive_api().write_set_bytes_in_last_block(a, 1);
  if (archive_api().write_open(a, impl_.get(), nullptr, &Impl::write_callback,
                               &Impl::close_callback) != ARCHIVE_OK)
    archive_failure(a, "Failed to open archive '" + archive.string() + "'");
}

ProgressTarFile::~ProgressTarFile() {
  if (impl_ && impl_->archive) archive_api().write_free(impl_->archive);
}

void ProgressTarFile::add(const path& file, const std::string& name, bool dereference) {
  Utf8Locale utf8;
  impl_->add(file, name, dereference);
}

void ProgressTarFile::close() {
  if (!impl_->archive) return;
  Utf8Locale utf8;
  const int r = archive_api().write_close(impl_->archive);
  if (r != ARCHIVE_OK)
    archive_failure(impl_->archive, "Failed to write archive '" + impl_->file + "'");
  archive_api().write_free(impl_->archive);
  impl_->archive = nullptr;
}

void create_archive_internal(const path& archive_in, const std::vector<ArchiveFile>& files,
                             const CreateOptions& options) {
  if (files.empty()) throw ValueError("No files to archive");
  const path archive = fs::absolute(archive_in);
  archive_log().info("Creating archive '%s'", archive.string());
  internal_compression(options.compression);  // an unknown name fails before anything changes
  warn_unsyncable(options.compression);
  remove_existing(archive);
  trace_files(files);
  const int64_t total = total_size(files);
  archive_log().info("Adding %d files with a total size of %d", static_cast<int64_t>(files.size()),
                     total);
  auto progress = progress_for(total, options.progress_listener);
  ProgressTarFile tar(archive, options.compression, progress.get());
  for (const auto& f : files) tar.add(f.path, f.member_name(), options.dereference);
  tar.close();
  if (progress) progress->set_completed(total);
}

void create_archive_external(const path& archive_in, const std::vector<ArchiveFile>& files,
                             const CreateOptions& options) {
  if (!system::is_linux()) throw RuntimeError("External archiving is only available on linux");
  if (files.empty()) throw ValueError("No files to archive");
  const path archive = fs::absolute(archive_in);
  archive_log().info("Creating archive '%s'", archive.string());

  auto base_of = [](const ArchiveFile& f) {
    path base = f.path;
    for (const auto& part : utils::split(f.archive_path, '/'))
      if (!part.empty()) base = base.parent_path();
    return base;
  };
  const path base = base_of(files.front());
  std::string names;
  for (const auto& f : files) {
    const path other = base_of(f);
    if (other != base)
      throw ValueError("Files must be in the same base directory, found: " + base.string() +
                       " and " + other.string());
    // Checked before tar runs, so a bad name never reaches it.
    const std::string name = f.member_name();
    if (name.find('\n') != std::string::npos) throw ValueError("Invalid filename '" + name + "'");
    names += name;
    names += '\n';
  }

  warn_unsyncable(options.compression);
  remove_existing(archive);

  PipelineOptions po;
  const bool compressed = options.compression && !options.compression->empty();
  std::vector<std::string> tar = TAR_CREATE_COMMAND;
  tar.push_back(compressed ? "-" : archive.string());
  if (options.dereference) tar.push_back("--dereference");
  // Names come from the tree being archived: a name starting with "-" must stay a name and
  // never become an option of tar.
  tar.push_back("--verbatim-files-from");
  tar.push_back("--files-from=-");
  tar.push_back("--checkpoint=100");
  tar.push_back("--checkpoint-action=echo=|%u|");
  po.commands.push_back(tar);
  std::optional<utils::UniqueFd> output;
  if (compressed) {
    CompressCommand compressor = compress_command(archive, *options.compression);
    po.commands.push_back(compressor.args);
    if (compressor.archive_is_stdout) {
      const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) OSError::raise_from_errno(errno, archive.string());
      output.emplace(fd);
      po.last_stdout_fd = fd;
    } else {
      po.discard_last_stderr = true;
    }
  }
  po.cwd = base.string();

  trace_files(files);
  const int64_t total = total_size(files);
  archive_log().info("Adding %d files with a total size of %d", static_cast<int64_t>(files.size()),
                     total);
  auto progress = progress_for(total, options.progress_listener);

  Pipeline pipeline(std::move(po));
  output.reset();  // the compressor holds its own copy
  if (progress)
    pipeline.on_first_stderr = [&](const std::string& err) {
      if (auto bytes = detail::checkpoint_bytes(err)) progress->set_completed(*bytes);
    };
  std::string_view pending = names;
  while (!pending.empty()) {
    const std::size_t n = std::min<std::size_t>(pending.size(), 65536);
    if (!pipeline.write(pending.substr(0, n))) break;
    pending.remove_prefix(n);
  }
  archive_log().debug("All filenames sent, closing stdin");
  pipeline.close_input();
  pipeline.wait();
  const auto codes = pipeline.returncodes();
  archive_log().debug("Process ended with exit code %r", codes.back());
  if (progress) progress->set_completed(total);
  const std::string output_text = utf8::drop_malformed(pipeline.out() + pipeline.err());
  bool failed = output_text.find("Exiting with failure status") != std::string::npos;
  for (int code : codes) failed = failed || code != 0;
  if (failed) throw RuntimeError("Command " + pipeline.text() + " failed: " + output_text);
}

void create_archive(const path& archive, const std::vector<ArchiveFile>& files,
                    const CreateOptions& options) {
  if (options.compression && *options.compression == "gz" && system::is_linux() && use_pigz())
    return create_archive_external(archive, files, options);
  create_archive_internal(archive, files, options);
}

}  // namespace vemocommon::package
