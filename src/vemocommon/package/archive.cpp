#include "vemocommon/package/archive.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/archive_internal.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemocommon::package {

namespace fs = std::filesystem;

using namespace archive_support;

namespace {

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

void create_archive(const path& archive, const std::vector<ArchiveFile>& files,
                    const CreateOptions& options) {
  if (options.compression && *options.compression == "gz" && system::is_linux() && use_pigz())
    return create_archive_external(archive, files, options);
  create_archive_internal(archive, files, options);
}

}  // namespace vemocommon::package
