#include "VEMO/Util/File/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string_view>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/config.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/package/archive.hpp"
#include "vemocommon/package/archive_relay.hpp"
#include "vemocommon/package/pipeline.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::Util::File {

namespace fs = std::filesystem;
namespace package = vemocommon::package;
using VEMO::System::Posix::which;
using vemocommon::NotImplementedError;
using vemocommon::OSError;
using vemocommon::RuntimeError;
using vemocommon::Value;
using vemocommon::ValueError;

namespace {

auto& arc_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string arc_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string arc_join(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

std::vector<std::string> arc_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (auto& line : vemocommon::utils::split(text, '\n'))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

int64_t arc_count_lf(std::string_view data) {
  int64_t n = 0;
  for (char c : data) n += c == '\n';
  return n;
}

// Error output can be long (cpio lists every member there): its end says what went wrong.
std::string arc_error_text(const std::string& err) {
  constexpr std::size_t KEEP = 8192;
  const std::string tail = err.size() > KEEP ? err.substr(err.size() - KEEP) : err;
  return vemocommon::utf8::drop_malformed(tail);
}

void arc_set_end(ProgressSubject* p, int64_t n) {
  if (p) p->setEnd(Value(n));
}
void arc_set_state(ProgressSubject* p, int64_t n) {
  if (p) p->setState(Value(n));
}
void arc_add(ProgressSubject* p, int64_t n) {
  if (p && n > 0) p->addToState(Value(n));
}

// A step that must be wrapped: the wrapping text, then the failure's own.
template <typename F>
void arc_wrapped(const std::string& prefix, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    throw RuntimeError(prefix + e.what());
  }
}

System::Posix::ExecuteOptions arc_no_shell() {
  System::Posix::ExecuteOptions options;
  options.shell = false;
  return options;
}

package::PipelineOptions arc_pipeline(std::vector<std::vector<std::string>> commands,
                                      std::optional<std::string> cwd = std::nullopt) {
  package::PipelineOptions options;
  options.commands = std::move(commands);
  options.cwd = std::move(cwd);
  return options;
}

// The target made absolute, created (one level) when it is no directory yet.
std::string arc_target_dir(const std::string& targetPath) {
  const std::string target = fs::weakly_canonical(fs::absolute(targetPath)).string();
  if (!fs::is_directory(target)) {
    std::error_code ec;
    fs::create_directory(target, ec);
    if (ec)
      throw OSError("Failed to create target dir '" + targetPath + "': " + ec.message(),
                    ec.value());
  }
  return target;
}

std::string arc_base_dir(const std::string& baseDir) {
  const std::string base = fs::absolute(baseDir).string();
  if (!fs::is_directory(base)) throw OSError("Base dir '" + base + "' not found", ENOENT);
  return base;
}

}  // namespace

namespace detail {

int64_t LineCounter::feed(const std::string& so_far) {
  if (so_far.size() < seen_) seen_ = 0;
  const int64_t n = arc_count_lf(std::string_view(so_far).substr(seen_));
  seen_ = so_far.size();
  return n;
}

bool decide_pigz_available(const std::string& conf_file) {
  try {
    // The file's own kind is kept: a text such as "no" counts as its truth value.
    if (!vemocommon::types::forceBool(
            VEMO::Config::mainConfig(conf_file)->get("packages", "use_pigz")))
      return false;
  } catch (const OSError&) {
    // An unreadable configuration file switches nothing off.
  }
  try {
    const auto result =
        System::Posix::execute(std::vector<std::string>{"pigz", "--version"}, arc_no_shell());
    std::string version = result.lines.empty() ? std::string() : result.lines.front();
    version = version.size() > 5 ? version.substr(5) : std::string();
    arc_log().debug("Detected pigz version: %s", version);
    if (!package::detail::pigz_version_usable(version)) {
      arc_log().debug("pigz not available: pigz version >= 2.2.3 needed, but %s found", version);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    arc_log().debug("pigz not available: %s", e.what());
    return false;
  }
}

bool decide_zstd_available() {
  try {
    const auto result =
        System::Posix::execute(std::vector<std::string>{"zstd", "--version"}, arc_no_shell());
    arc_log().debug("Detected zstd version: %s", arc_join(result.lines));
    return true;
  } catch (const std::exception& e) {
    arc_log().debug("zstd not available: %s", e.what());
    return false;
  }
}

std::vector<std::string> taken_names(const std::vector<std::string>& names,
                                     const std::vector<std::string>& patterns) {
  if (patterns.empty()) return names;
  std::vector<std::unique_ptr<vemocommon::types::Regex>> compiled;
  for (const auto& pattern : patterns) {
    std::string text;
    for (char c : pattern) text += c == '*' ? std::string(".*") : std::string(1, c);
    try {
      compiled.push_back(std::make_unique<vemocommon::types::Regex>(text));
    } catch (const ValueError& e) {
      throw ValueError("Bad pattern '" + text + "': " + e.what());
    }
  }
  std::vector<std::string> taken;
  for (const auto& name : names)
    for (const auto& re : compiled)
      if (re->search(name)) {
        taken.push_back(name);
        break;
      }
  return taken;
}

}  // namespace detail

bool is_pigz_available() {
  static const bool available = detail::decide_pigz_available("/etc/vemo/vemo.conf");
  return available;
}

bool is_zstd_available() {
  static const bool available = detail::decide_zstd_available();
  return available;
}

std::string getFileType(const std::string& filename) {
  std::string kind;
  try {
    kind = package::get_file_type(filename);
  } catch (const vemocommon::TypeError&) {
    throw NotImplementedError("getFileType only accepts .gz, .bzip2, .zst, .cpio and .tar files.");
  }
  if (kind == "zstd") return ".zst";
  return "." + kind;
}

BaseArchive::BaseArchive(const std::string& filename, const std::optional<std::string>& compression,
                         ProgressSubject* progressSubject)
    : filename_(filename), progress_(progressSubject) {
  if (compression && !compression->empty()) {
    const std::string c = arc_lower(*compression);
    if (c != "gzip" && c != "bzip2" && c != "zstd")
      throw ValueError("Compression '" + *compression + "' not supported");
    compression_ = c;
  } else if (fs::exists(filename_)) {
    const std::string type = getFileType(filename_);
    arc_log().debug("Identified fileType %s for file %s", type, filename_);
    if (type.find("gz") != std::string::npos)
      compression_ = "gzip";
    else if (type.find("bzip2") != std::string::npos)
      compression_ = "bzip2";
    else if (type.find("zst") != std::string::npos)
      compression_ = "zstd";
  }
}

void BaseArchive::require_zstd() const {
  if (compression_ == "zstd" && !is_zstd_available()) throw RuntimeError("Zstd not available");
}

std::vector<std::string> BaseArchive::decompress_stage() const {
  if (!compression_) return {};
  if (*compression_ == "gzip") {
    if (is_pigz_available()) return {which("pigz"), "--stdout", "--decompress"};
    return {which("zcat")};
  }
  if (*compression_ == "bzip2") return {which("bzcat")};
  return {which("zstdcat")};
}

std::vector<std::string> BaseArchive::list_stage() const {
  if (!compression_) return {which("cat"), filename_};
  auto stage = decompress_stage();
  stage.push_back(filename_);
  return stage;
}

std::vector<std::string> BaseArchive::compress_stage(bool after_cpio) const {
  if (!compression_) return {};
  if (*compression_ == "gzip") return {which(is_pigz_available() ? "pigz" : "gzip"), "--rsyncable"};
  if (*compression_ == "bzip2") return {which("bzip2")};
  if (after_cpio) return {which("zstd")};
  return {which("zstd"), "--rsyncable"};
}

void BaseArchive::run_extract(const std::vector<std::string>& extractor,
                              const std::string& target_in, bool cpio, int64_t expected) {
  vemocommon::utils::UniqueFd input(::open(filename_.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) OSError::raise_from_errno(errno, filename_);
  // Links on the way to the target are the caller's; below it the guard follows none.
  const std::string target = fs::canonical(target_in).string();
  const auto decompress = decompress_stage();
  std::optional<package::Pipeline> decompressor;
  if (!decompress.empty()) {
    // The decompressor reads the archive itself: no progress here counts its bytes.
    auto options = arc_pipeline({decompress}, target);
    options.first_stdin_fd = input.get();
    decompressor.emplace(std::move(options));
  }
  package::Pipeline tool(arc_pipeline({extractor}, target));
  const std::string display =
      (decompressor ? decompressor->text() + " < " + filename_ + " | " : "") + tool.text() +
      (decompressor ? "" : " < " + filename_);
  try {
    arc_log().info("Executing: %s", display);
    arc_set_end(progress_, expected);
    arc_set_state(progress_, 0);
    detail::LineCounter counted;
    if (cpio)
      tool.on_first_stderr = [&](const std::string& err) { arc_add(progress_, counted.feed(err)); };
    else
      tool.on_stdout = [&](std::string_view out) { arc_add(progress_, arc_count_lf(out)); };
    package::relay_checked_members(input.get(), decompressor ? &*decompressor : nullptr, tool,
                                   target, cpio, filename_, keep_);
    std::vector<int> codes;
    std::string errors;
    if (decompressor) {
      decompressor->wait();
      codes = decompressor->returncodes();
      errors = decompressor->err();
    }
    tool.wait();
    for (int code : tool.returncodes()) codes.push_back(code);
    errors += tool.err();
    int ret = 0;
    for (int code : codes)
      if (code != 0) ret = code;
    arc_log().info("Exit code: %s", ret);
    if (ret != 0) {
      const std::string error = arc_error_text(errors);
      arc_log().error("%s", error);
      throw RuntimeError("Command '" + display + "' failed with code " + std::to_string(ret) +
                         ": " + error);
    }
    arc_set_state(progress_, expected);
  } catch (const std::exception& e) {
    arc_log().error("%s", e.what());
    throw;
  }
}

void BaseArchive::run_create(const std::vector<std::string>& archiver,
                             const std::vector<std::string>& files, const std::string& baseDir) {
  const std::vector<std::string> compressor = compress_stage(getClass() == "CpioArchive");
  std::vector<std::vector<std::string>> commands{archiver};
  if (!compressor.empty()) commands.push_back(compressor);
  vemocommon::utils::UniqueFd out(
      ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) OSError::raise_from_errno(errno, filename_);
  package::PipelineOptions options = arc_pipeline(commands, baseDir);
  options.last_stdout_fd = out.get();
  package::Pipeline chain(std::move(options));
  out.reset();
  const std::string display = chain.text() + " > " + filename_;
  arc_log().info("Executing: %s", display);
  const auto count = static_cast<int64_t>(files.size());
  arc_set_end(progress_, count);
  arc_set_state(progress_, 0);
  detail::LineCounter counted;
  chain.on_first_stderr = [&](const std::string& err) { arc_add(progress_, counted.feed(err)); };
  const fs::path base(baseDir);
  const std::string prefix = baseDir;
  // The names go to the tool in large writes: one name per write made the tool wait for each
  // next name, so every file cost two hand-overs between the processes.
  std::string names;
  try {
    for (const auto& name : files) {
      if (name.empty()) continue;
      // A line feed would split the name into two the tool takes each on its own.
      if (name.find('\n') != std::string::npos)
        throw ValueError("File name '" + name + "' holds a line feed");
      std::error_code ec;
      const fs::path p = fs::path(name).is_absolute() ? fs::path(name) : base / name;
      if (!fs::exists(p, ec)) throw OSError("File '" + name + "' not found", ENOENT);
      std::string relative = name;
      // Below the base only: "/base2/x" does not begin with the base "/base".
      if (relative.starts_with(prefix) &&
          (relative.size() == prefix.size() || relative[prefix.size()] == '/')) {
        relative = relative.substr(prefix.size());
        relative.erase(0, relative.find_first_not_of('/'));
      }
      arc_log().info("Adding file '%s'", relative);
      names += relative;
      names += '\n';
    }
    // A tool that stops reading closes the input: its exit code says why.
    for (std::string_view rest = names; !rest.empty() && chain.input_open();) chain.step(rest);
  } catch (...) {
    chain.close_input();
    chain.wait();
    throw;
  }
  chain.wait();
  const auto codes = chain.returncodes();
  int ret = 0;
  for (int code : codes)
    if (code != 0) ret = code;
  arc_log().info("Exit code: %s", ret);
  if (ret != 0) {
    const std::string error = arc_error_text(chain.err());
    arc_log().error("%s", error);
    throw RuntimeError("Command '" + display + "' failed with code " + std::to_string(ret) + ": " +
                       error);
  }
  arc_set_state(progress_, count);
}

// --- tar ----------------------------------------------------------------------------------------

std::vector<std::string> TarArchive::tar_option() const {
  if (!compression_) return {};
  if (*compression_ == "gzip")
    return {is_pigz_available() ? "--use-compress-program=pigz" : "--gunzip"};
  if (*compression_ == "bzip2") return {"--bzip2"};
  return {"--use-compress-program=zstd"};
}

std::vector<std::string> TarArchive::content() {
  std::vector<std::string> names;
  arc_wrapped("Failed to get archive content '" + filename_ + "': ", [&] {
    if (!fs::exists(filename_))
      throw OSError("Archive file not found: '" + filename_ + "'", ENOENT);
    require_zstd();
    std::vector<std::string> cmd{which("tar")};
    for (auto& o : tar_option()) cmd.push_back(o);
    // Names as they are: tar's default escapes backslashes and other bytes, and an escaped
    // name neither matches a pattern nor excludes the member it names.
    for (const char* a : {"--quoting-style=literal", "--list", "--file"}) cmd.emplace_back(a);
    cmd.push_back(filename_);
    for (auto& line : System::Posix::execute(cmd, arc_no_shell()).lines)
      if (!line.empty()) names.push_back(line);
  });
  return names;
}

void TarArchive::extract(const std::string& targetPath, const std::vector<std::string>& patterns) {
  arc_wrapped("Failed to extract archive '" + filename_ + "': ", [&] {
    const std::string target = arc_target_dir(targetPath);
    require_zstd();
    // The listing costs a whole pass over the archive: it is only read when names are to be
    // excluded or counted for progress.
    const auto names = patterns.empty() && !progress_ ? std::vector<std::string>{} : content();
    const auto taken = detail::taken_names(names, patterns);
    // A directory of a taken member stays, else tar would leave out everything below it.
    std::set<std::string> keep(taken.begin(), taken.end());
    for (const auto& name : taken)
      for (auto slash = name.find('/'); slash != std::string::npos;
           slash = name.find('/', slash + 1)) {
        keep.insert(name.substr(0, slash));
        keep.insert(name.substr(0, slash + 1));
      }
    // The names are matched whole and literally: an unanchored or wildcard exclusion would
    // also leave out taken members whose names merely end in, or match, an excluded one.
    std::vector<std::string> cmd{which("tar"), "--anchored", "--no-wildcards"};
    // tar lists a directory with a trailing slash but matches exclusions against the name
    // without it: "--exclude=e/" would leave the directory e in.
    for (const auto& name : names)
      if (!keep.count(name)) {
        std::string_view bare = name;
        while (bare.size() > 1 && bare.ends_with('/')) bare.remove_suffix(1);
        cmd.push_back("--exclude=" + std::string(bare));
      }
    for (const char* a : {"--directory"}) cmd.emplace_back(a);
    cmd.push_back(target);
    for (const char* a : {"--extract", "--verbose", "--file", "-"}) cmd.emplace_back(a);
    run_extract(cmd, target, false, static_cast<int64_t>(taken.size()));
  });
}

void TarArchive::create(const std::vector<std::string>& fileList, const std::string& baseDir,
                        bool dereference) {
  arc_wrapped("Failed to create archive '" + filename_ + "': ", [&] {
    const std::string base = arc_base_dir(baseDir);
    require_zstd();
    // Names come verbatim, one a line: one beginning with "-" is a member, never an option.
    std::vector<std::string> tar{
        which("tar"), "--no-recursion",        "--verbose",    "--create", "--file",
        "-",          "--verbatim-files-from", "--files-from", "-"};
    if (dereference) tar.emplace_back("--dereference");
    run_create(tar, fileList, base);
  });
}

// --- cpio ---------------------------------------------------------------------------------------

std::vector<std::string> CpioArchive::content() {
  std::vector<std::string> names;
  arc_wrapped("Failed to get archive content '" + filename_ + "': ", [&] {
    if (!fs::exists(filename_))
      throw OSError("Archive file not found: '" + filename_ + "'", ENOENT);
    require_zstd();
    package::Pipeline chain(
        arc_pipeline({list_stage(), {which("cpio"), "--quiet", "--extract", "--list"}}));
    chain.wait();
    const auto codes = chain.returncodes();
    const std::string output = vemocommon::utf8::drop_malformed(chain.out() + chain.err());
    if (codes.back() != 0)
      throw RuntimeError("Command '" + chain.text() + "' failed (" + std::to_string(codes.back()) +
                         "):\n" + output);
    names = arc_lines(output);
  });
  return names;
}

void CpioArchive::extract(const std::string& targetPath, const std::vector<std::string>& patterns) {
  arc_wrapped("Failed to extract archive '" + filename_ + "': ", [&] {
    const std::string target = arc_target_dir(targetPath);
    require_zstd();
    // cpio selects by the patterns itself: the listing only gives the count for progress (the
    // patterns are judged either way).
    const auto taken =
        detail::taken_names(progress_ ? content() : std::vector<std::string>{}, patterns);
    std::vector<std::string> cmd{which("cpio"), "--quiet", "--extract", "--make-directories",
                                 "--unconditional", "--preserve-modification-time", "--verbose",
                                 "--no-preserve-owner", "--no-absolute-filenames",
                                 // From a pipe, cpio's 512-byte reads cost more than the
                                 // extraction itself; the block size only matters to tapes.
                                 "--io-size=65536"};
    // A pattern beginning with "-" is a pattern, never an option.
    if (!patterns.empty()) cmd.emplace_back("--");
    for (const auto& p : patterns) cmd.push_back(p);
    run_extract(cmd, target, true, static_cast<int64_t>(taken.size()));
  });
}

void CpioArchive::create(const std::vector<std::string>& fileList, const std::string& baseDir,
                         bool dereference) {
  arc_wrapped("Failed to create archive '" + filename_ + "': ", [&] {
    const std::string base = arc_base_dir(baseDir);
    std::vector<std::string> cpio{which("cpio"), "--create", "--quiet",
                                  "--verbose",   "--format", "crc"};
    if (dereference) cpio.emplace_back("--dereference");
    run_create(cpio, fileList, base);
  });
}

// --- factory ------------------------------------------------------------------------------------

std::unique_ptr<BaseArchive> Archive(const std::string& filename,
                                     const std::optional<std::string>& format,
                                     const std::optional<std::string>& compression,
                                     ProgressSubject* progressSubject) {
  bool tar = false, cpio = false;
  if (format && !format->empty()) {
    const std::string f = arc_lower(*format);
    if (f == "tar")
      tar = true;
    else if (f == "cpio")
      cpio = true;
    else
      throw ValueError("Unsupported format '" + *format + "'");
  } else if (fs::exists(filename)) {
    const std::string type = getFileType(filename);
    arc_log().debug("Identified fileType %s for file %s", type, filename);
    if (type.find("tar") != std::string::npos) {
      tar = true;
    } else if (type.find("cpio") != std::string::npos) {
      cpio = true;
    } else {
      const std::string name = arc_lower(filename);
      for (const char* end : {"tar", "tar.gz", "tar.zst", "tar.bz2"})
        if (name.ends_with(end)) tar = true;
      for (const char* end : {"cpio", "cpio.gz", "cpio.zst", "cpio.bz2"})
        if (name.ends_with(end)) cpio = true;
    }
  }
  if (tar) return std::make_unique<TarArchive>(filename, compression, progressSubject);
  if (cpio) return std::make_unique<CpioArchive>(filename, compression, progressSubject);
  throw RuntimeError("Failed to guess archive type of '" + filename + "'");
}

}  // namespace VEMO::Util::File
