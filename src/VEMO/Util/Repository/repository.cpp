#include "VEMO/Util/Repository/repository.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "VEMO/System/Posix/network.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/open_beneath.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::Util::Repository {

using vemocommon::Map;
using vemocommon::Value;
namespace fs = std::filesystem;

namespace {

auto& repo_log() { return vemocommon::logging::get_logger("vemo.general"); }

[[noreturn]] void raise_errno(int err) { throw vemocommon::OSError(std::strerror(err), err); }

// Path components without empty ones ("a//b/" gives a, b).
std::vector<std::string> path_components(const std::string& path) {
  std::vector<std::string> out;
  for (auto& part : vemocommon::utils::split(path, '/'))
    if (!part.empty()) out.push_back(std::move(part));
  return out;
}

fs::path join_components(fs::path base, const std::vector<std::string>& parts, std::size_t count) {
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) base /= parts[i];
  return base;
}

std::string join_relative(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// An entry of a tree copy that the kernel, resolving it below the destination, finds elsewhere.
[[noreturn]] void refuse_copy_target(int err, const fs::path& destination,
                                     const std::string& relative) {
  if (err == EXDEV || err == ELOOP)
    throw RepositoryError("Refusing to write '" + relative + "': it lies outside of '" +
                          destination.string() + "'");
  throw vemocommon::OSError(std::strerror(err) + (": '" + (destination / relative).string() + "'"),
                            err);
}

// The directories of `parts` (the first `count`) made below `top` one by one, each resolved by
// the kernel beneath it, so that neither ".." nor a link can take a step outside.
void make_dirs_beneath(int top, const fs::path& destination, const std::vector<std::string>& parts,
                       std::size_t count) {
  vemocommon::utils::BeneathOptions dir;
  dir.flags = O_PATH | O_DIRECTORY;
  for (std::size_t i = 1; i <= count && i <= parts.size(); ++i) {
    const std::string rel = join_relative(parts, i);
    if (vemocommon::utils::open_beneath(top, rel, dir).get() >= 0) continue;
    if (errno != ENOENT) refuse_copy_target(errno, destination, rel);
    const std::string parent = join_relative(parts, i - 1);
    vemocommon::utils::UniqueFd at = parent.empty()
                                         ? vemocommon::utils::UniqueFd(::dup(top))
                                         : vemocommon::utils::open_beneath(top, parent, dir);
    if (at.get() < 0) refuse_copy_target(errno, destination, parent);
    if (::mkdirat(at.get(), parts[i - 1].c_str(), 0777) != 0 && errno != EEXIST)
      refuse_copy_target(errno, destination, rel);
    if (vemocommon::utils::open_beneath(top, rel, dir).get() < 0)
      refuse_copy_target(errno, destination, rel);
  }
}

std::string text_of(const Value& v) { return v.is_null() ? std::string() : v.text(); }

int64_t entry_size(const Entry& e) {
  const Value* v = e.find("size");
  return v && v->is_int() ? v->as_int() : 0;
}

std::string entry_text(const Entry& e, std::string_view key) {
  const Value* v = e.find(key);
  return v ? text_of(*v) : std::string();
}

void add_to_state(ProgressSubject* subject, int64_t amount) {
  if (subject) subject->addToState(Value(amount));
}

// Pauses on the clock seam, so a test's clock lets a held transfer pass without real waits.
void pause_half_second() { vemocommon::utils::clock().sleep_for(std::chrono::milliseconds(500)); }

}  // namespace

vemocommon::Map makeEntry(const std::string& name, const std::string& path, bool isDir,
                          int64_t size) {
  return Map{{"name", Value(name)},
             {"path", Value(path)},
             {"type", Value(isDir ? "dir" : "file")},
             {"size", Value(isDir ? int64_t{0} : size)}};
}

namespace {

// The interface counter as the limiter reads it.
class PlatformRateSource : public NetworkRateSource {
 public:
  explicit PlatformRateSource(const std::string& interface) : counter_(interface) {}
  double getBytesInPerSecond() override { return counter_.getBytesInPerSecond(); }
  double getBytesOutPerSecond() override { return counter_.getBytesOutPerSecond(); }
  void stop() override { counter_.stop(); }

 private:
  System::Posix::NetworkPerformanceCounter counter_;
};

}  // namespace

SpeedLimiterSeams withPlatformCounter(SpeedLimiterSeams seams) {
  if (!seams.make_counter) {
    seams.make_counter = []() -> std::unique_ptr<NetworkRateSource> {
      const auto interface = System::Posix::getDefaultNetworkInterfaceName();
      if (!interface) throw vemocommon::RuntimeError("No default network interface found");
      return std::make_unique<PlatformRateSource>(*interface);
    };
  }
  return seams;
}

FdSource::~FdSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FdSource::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) raise_errno(errno);
  }
}

FdSink::FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  struct stat st {};
  socket_ = ::fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
}

FdSink::~FdSink() {
  if (fd_ >= 0) ::close(fd_);
}

void FdSink::write(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = socket_ ? ::send(fd_, data, size, MSG_NOSIGNAL) : ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_errno(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::optional<std::size_t> FdSink::copyFrom(FdSource& source, std::size_t size) {
  if (socket_) return std::nullopt;
  for (;;) {
    const ssize_t n = ::copy_file_range(source.fd(), nullptr, fd_, nullptr, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF)
      return std::nullopt;
    raise_errno(errno);
  }
}

Repository::Repository(std::string url, const vemocommon::Map& options, SpeedLimiterSeams seams)
    : url_(std::move(url)),
      speedLimiter_(std::make_unique<SpeedLimiter>(SpeedLimiter::DEFAULT_MIN_BUFFER_SIZE,
                                                   SpeedLimiter::DEFAULT_MAX_BUFFER_SIZE,
                                                   withPlatformCounter(std::move(seams)))) {
  setBandwidth(options.get("dynamicBandwidth", Value(false)),
               options.get("maxBandwidth", Value(0)));
}

Repository::~Repository() {
  try {
    Repository::disconnect();
  } catch (...) {
  }
}

std::string Repository::repr() const { return "<" + getClass() + "(" + url_ + ")>"; }

void Repository::setBandwidth(const vemocommon::Value& dynamicBandwidth,
                              const vemocommon::Value& maxBandwidth) {
  dynamicBandwidth_ = vemocommon::types::forceBool(dynamicBandwidth);
  maxBandwidth_ = std::max<int64_t>(0, vemocommon::types::forceInt(maxBandwidth));
  speedLimiter_->set_bandwidth(Value(maxBandwidth_), Value(dynamicBandwidth_));
}

void Repository::setMaxBandwidth(const vemocommon::Value& maxBandwidth) {
  setBandwidth(Value(dynamicBandwidth_), maxBandwidth);
}

void Repository::setDynamicBandwidth(const vemocommon::Value& dynamicBandwidth) {
  setBandwidth(dynamicBandwidth, Value(maxBandwidth_));
}

void Repository::addHook(const std::shared_ptr<RepositoryHook>& hook) {
  if (!hook) throw vemocommon::ValueError("Not a RepositoryHook: None");
  if (std::find(hooks_.begin(), hooks_.end(), hook) == hooks_.end()) hooks_.push_back(hook);
}

void Repository::removeHook(const std::shared_ptr<RepositoryHook>& hook) {
  if (!hook) throw vemocommon::ValueError("Not a RepositoryHook: None");
  std::erase(hooks_, hook);
}

std::vector<Entry> Repository::content(const std::string&, bool) {
  throw RepositoryError("Not implemented");
}

void Repository::download(const std::string&, const std::string&, ProgressSubject*, int64_t,
                          int64_t, const PauseEvent*) {
  throw RepositoryError("Not implemented");
}

void Repository::upload(const std::string&, const std::string&, ProgressSubject*) {
  throw RepositoryError("Not implemented");
}

void Repository::delete_(const std::string&) { throw RepositoryError("Not implemented"); }

void Repository::makeDirectory(const std::string&) { throw RepositoryError("Not implemented"); }

void Repository::disconnect() { speedLimiter_->suspend(); }

void Repository::downloadTo(const std::string& source, const DownloadTarget& target,
                            ProgressSubject* progressSubject) {
  const vemocommon::utils::UniqueFd fd(target.open());
  if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, target.path);
  download(source, "/proc/self/fd/" + std::to_string(fd.get()), progressSubject);
}

std::string Repository::_preProcessPath(const std::string& path) { return path; }

std::vector<std::string> Repository::listdir(const std::string& source) {
  std::vector<std::string> names;
  for (const auto& entry : content(source, false)) names.push_back(entry_text(entry, "name"));
  return names;
}

std::pair<int64_t, int64_t> Repository::getCountAndSize(const std::string& source) {
  int64_t count = 0, size = 0;
  for (const auto& entry : content(source, true)) {
    if (entry_text(entry, "type") != "file") continue;
    ++count;
    size += entry_size(entry);
  }
  return {count, size};
}

Entry Repository::fileInfo(const std::string& source) {
  try {
    const auto slash = source.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : source.substr(0, slash);
    const std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
    // A path that ends in "/" names a directory; nothing needs listing to say so.
    if (name.empty()) {
      const auto dslash = dir.rfind('/');
      return makeEntry(dslash == std::string::npos ? dir : dir.substr(dslash + 1), dir, true, 0);
    }
    for (const auto& entry : content(dir, false))
      if (entry_text(entry, "name") == name) return entry;
    throw vemocommon::RuntimeError("File not found");
  } catch (const std::exception& e) {
    throw RepositoryError("Failed to get file info for '" + source +
                          "': " + vemocommon::error_text(e));
  }
}

bool Repository::exists(const std::string& source) {
  try {
    fileInfo(source);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool Repository::isfile(const std::string& source) {
  try {
    return entry_text(fileInfo(source), "type") == "file";
  } catch (const std::exception&) {
    return false;
  }
}

bool Repository::isdir(const std::string& source) {
  try {
    return entry_text(fileInfo(source), "type") == "dir";
  } catch (const std::exception&) {
    return false;
  }
}

bool Repository::islink(const std::string&) { return false; }

int64_t Repository::_transferDown(ByteSource& src, ByteSink& dst, int64_t size,
                                  ProgressSubject* progressSubject, const PauseEvent* pauseEvent) {
  return _transfer("in", src, dst, size, progressSubject, pauseEvent);
}

int64_t Repository::_transferUp(ByteSource& src, ByteSink& dst, int64_t size,
                                ProgressSubject* progressSubject, const PauseEvent* pauseEvent) {
  return _transfer("out", src, dst, size, progressSubject, pauseEvent);
}

double Repository::beginTransfer(const std::string& direction, const std::string& from,
                                 const std::string& to, int64_t size) {
  repo_log().debug("Transfer %s from %s to %s (size=%s, dynamic bandwidth=%s, max bandwidth=%s)",
                   direction, from, to, size, dynamicBandwidth_, maxBandwidth_);
  speedLimiter_->transfer_started(direction);
  transferDirection_ = direction;
  bytesTransfered_ = 0;
  return vemocommon::utils::monotonic_seconds();
}

void Repository::waitWhilePaused(const PauseEvent* pauseEvent) {
  while (pauseEvent && !pauseEvent->is_set()) {
    repo_log().debug("Transfer paused");
    pause_half_second();
  }
}

void Repository::accountTransfer(int64_t moved, ProgressSubject* progressSubject) {
  bytesTransfered_ += moved;
  add_to_state(progressSubject, moved);
  bufferSize_ = speedLimiter_->limit(moved);
}

int64_t Repository::endTransfer(double start) {
  double elapsed = vemocommon::utils::monotonic_seconds() - start;
  if (elapsed == 0) elapsed = 0.0000001;
  speedLimiter_->transfer_ended();
  const double megabytes = static_cast<double>(bytesTransfered_) / 1000000.0;
  repo_log().info("Transferred %0.3f MB in %0.2f seconds, average speed was %0.2f MB/s", megabytes,
                  static_cast<double>(static_cast<int64_t>(elapsed)), megabytes / elapsed);
  return bytesTransfered_;
}

int64_t Repository::_transfer(const std::string& direction, ByteSource& src, ByteSink& dst,
                              int64_t size, ProgressSubject* progressSubject,
                              const PauseEvent* pauseEvent) {
  try {
    const double start = beginTransfer(direction, src.name(), dst.name(), size);
    // One chunk in memory at a time; the limiter keeps every answer within its buffer bounds.
    // Between two descriptors of files the kernel moves the chunk itself, as cp does.
    std::vector<char> buffer;
    auto* fd_source = dynamic_cast<FdSource*>(&src);
    auto* fd_sink = dynamic_cast<FdSink*>(&dst);
    bool kernel_copy = fd_source && fd_sink;
    while (bytesTransfered_ < size) {
      waitWhilePaused(pauseEvent);
      const int64_t remaining = size - bytesTransfered_;
      // Without a limit the kernel moves large pieces, near to cp's one call for the whole
      // file: at the limiter's chunk size a 512 MiB copy took 2049 calls.
      const int64_t chunk = kernel_copy && !speedLimiter_->limiting()
                                ? std::max(bufferSize_, UNLIMITED_KERNEL_COPY_SIZE)
                                : bufferSize_;
      const int64_t want = std::max<int64_t>(1, std::min(remaining, chunk));
      std::optional<std::size_t> moved;
      if (kernel_copy) {
        moved = fd_sink->copyFrom(*fd_source, static_cast<std::size_t>(want));
        kernel_copy = moved.has_value();
      }
      std::size_t got = 0;
      if (moved) {
        got = *moved;
      } else {
        buffer.resize(static_cast<std::size_t>(want));
        got = src.read(buffer.data(), buffer.size());
      }
      if (got == 0) {
        repo_log().warning("No more data to read, breaking transfer loop");
        break;
      }
      // A source that answers with more than it was asked for is cut at the transfer's size.
      got = std::min<std::size_t>(got, static_cast<std::size_t>(remaining));
      if (!moved) dst.write(buffer.data(), got);
      accountTransfer(static_cast<int64_t>(got), progressSubject);
    }
    return endTransfer(start);
  } catch (const std::exception& e) {
    repo_log().info("Transfer failed: %s", vemocommon::error_text(e));
    throw;
  }
}

Repository::PushedTransfer::PushedTransfer(Repository& repository, const std::string& direction,
                                           const std::string& from, ByteSink& sink, int64_t size,
                                           ProgressSubject* progressSubject,
                                           const PauseEvent* pauseEvent)
    : repository_(repository),
      sink_(sink),
      size_(size),
      progressSubject_(progressSubject),
      pauseEvent_(pauseEvent),
      start_(repository.beginTransfer(direction, from, sink.name(), size)) {}

void Repository::PushedTransfer::push(std::string_view piece) {
  try {
    Repository& r = repository_;
    while (!piece.empty()) {
      if (written_ >= size_)
        throw vemocommon::RuntimeError("Reply body longer than its Content-Length");
      r.waitWhilePaused(pauseEvent_);
      // Under a limit the limiter is handed reads of the size it answered, as the loop's reads
      // would be: pieces are gathered up to it, and one that runs past it is cut there. The
      // network's own pieces (a few hundred bytes to a few dozen KiB) and the ends of cut ones
      // would each count as a read, and the limiter sizes the next read after the last one:
      // its reads shrank to the pieces' ends and its pauses could not hold them near the
      // limit. Without a limit every piece counts whole.
      const bool limiting = r.speedLimiter_->limiting();
      std::size_t n =
          std::min<std::size_t>(piece.size(), static_cast<std::size_t>(size_ - written_));
      if (limiting)
        n = std::min<std::size_t>(
            n, static_cast<std::size_t>(std::max<int64_t>(1, r.bufferSize_ - gathered_)));
      sink_.write(piece.data(), n);
      piece.remove_prefix(n);
      written_ += static_cast<int64_t>(n);
      gathered_ += static_cast<int64_t>(n);
      if (!limiting || gathered_ >= r.bufferSize_ || written_ == size_) account();
    }
  } catch (const std::exception& e) {
    repo_log().info("Transfer failed: %s", vemocommon::error_text(e));
    throw;
  }
}

void Repository::PushedTransfer::account() {
  repository_.accountTransfer(std::exchange(gathered_, 0), progressSubject_);
}

int64_t Repository::PushedTransfer::finish() {
  // A body that ended short of a whole read (or without a length) still counts, and pauses.
  if (gathered_ > 0) account();
  return repository_.endTransfer(start_);
}

std::string repositorySizeText(int64_t size) {
  char buf[64];
  if (size > 1000000) {
    std::snprintf(buf, sizeof buf, "%0.2f MByte", static_cast<double>(size) / 1000000.0);
  } else if (size > 1000) {
    std::snprintf(buf, sizeof buf, "%0.2f kByte", static_cast<double>(size) / 1000.0);
  } else {
    std::snprintf(buf, sizeof buf, "%lld Byte", static_cast<long long>(size));
  }
  return buf;
}

void Repository::copy(const std::string& source, const std::string& destination,
                      ProgressSubject* overallProgressSubject,
                      ProgressSubject* currentProgressSubject) {
  RepositoryCopyArgs args{source, destination, overallProgressSubject, currentProgressSubject};
  try {
    for (const auto& hook : hooks_) args = hook->pre_Repository_copy(args);
    args.source = vemocommon::types::forceFilename(Value(args.source));
    args.destination = vemocommon::types::forceFilename(Value(args.destination));

    bool contentCopy = false;
    for (const char* tail : {"/*.*", "\\*.*", "/*", "\\*"}) {
      if (args.source.ends_with(tail)) {
        args.source.erase(args.source.end() - std::strlen(tail), args.source.end());
        contentCopy = true;
        break;
      }
    }
    if (contentCopy && !isdir(args.source))
      throw vemocommon::OSError("Source directory '" + args.source + "' not found");

    repo_log().info("Copying from '%s' to '%s'", args.source, args.destination);
    const Entry info = fileInfo(args.source);
    const std::string type = entry_text(info, "type");
    int64_t totalSize = 0;
    if (type == "file") {
      totalSize = entry_size(info);
    } else if (type == "dir" && args.overallProgressSubject) {
      totalSize = getCountAndSize(args.source).second;
    }
    if (args.overallProgressSubject) {
      args.overallProgressSubject->reset();
      args.overallProgressSubject->setEnd(Value(totalSize));
    }

    if (type == "file") {
      copyFile(info, args);
    } else if (type == "dir") {
      copyTree(info, args, contentCopy);
    } else {
      throw RepositoryError("Failed to copy: unknown source type '" + args.source + "'");
    }
    repo_log().info("Copy done");
    if (args.overallProgressSubject) args.overallProgressSubject->setState(Value(totalSize));
  } catch (const std::exception& e) {
    for (const auto& hook : hooks_) hook->error_Repository_copy(args, e);
    throw;
  }
  for (const auto& hook : hooks_) hook->post_Repository_copy(args);
}

namespace {

// A download inside a copy may fail to set the target's owner or mode on file systems that do
// not keep them; that alone does not fail the copy.
template <typename F>
void download_tolerating_eperm(F&& download) {
  try {
    download();
  } catch (const vemocommon::OSError& e) {
    if (e.error_number() != EPERM) throw;
    repo_log().debug("%s", vemocommon::error_text(e));
  }
}

}  // namespace

void Repository::copyFile(const Entry& info, const RepositoryCopyArgs& args) {
  const std::string name = entry_text(info, "name");
  const int64_t size = entry_size(info);
  fs::path target = args.destination;
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    const fs::path parent = target.parent_path();
    if (!parent.empty() && !fs::exists(parent, ec)) fs::create_directories(parent);
  }
  if (fs::is_directory(target, ec)) target /= name;
  if (args.overallProgressSubject)
    args.overallProgressSubject->setMessage(
        Value("[1/1] " + name + " (" + repositorySizeText(size) + ")"));
  download_tolerating_eperm(
      [&] { download(args.source, target.string(), args.currentProgressSubject); });
  add_to_state(args.overallProgressSubject, size);
}

void Repository::copyTree(const Entry& info, const RepositoryCopyArgs& args, bool contentCopy) {
  fs::path destination = args.destination;
  std::error_code ec;
  if (!fs::exists(destination, ec)) {
    fs::create_directories(destination);
  } else if (!fs::is_directory(destination, ec)) {
    throw vemocommon::OSError("Cannot copy directory '" + args.source + "' into file '" +
                              args.destination + "'");
  } else if (!contentCopy) {
    destination /= entry_text(info, "name");
  }

  // Every entry is written below the destination as the kernel resolves it there: whatever
  // path a listing names, nothing lands outside. The destination itself is made with the first
  // entry, as each entry's directories were before.
  vemocommon::utils::UniqueFd topFd;
  const auto top = [&]() -> int {
    if (topFd.get() >= 0) return topFd.get();
    if (!fs::is_directory(destination, ec)) fs::create_directories(destination);
    topFd.reset(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (topFd.get() < 0) vemocommon::OSError::raise_from_errno(errno, destination.string());
    return topFd.get();
  };

  const auto entries = content(args.source, true);
  int64_t total = 0;
  for (const auto& entry : entries)
    if (entry_text(entry, "type") == "file") ++total;
  const int width = static_cast<int>(std::to_string(total).size());

  int64_t count = 0;
  for (const auto& entry : entries) {
    const auto parts = path_components(entry_text(entry, "path"));
    if (entry_text(entry, "type") == "dir") {
      make_dirs_beneath(top(), destination, parts, parts.size());
      continue;
    }
    ++count;
    const std::string name = entry_text(entry, "name");
    const int64_t size = entry_size(entry);
    if (args.overallProgressSubject) {
      char head[64];
      std::snprintf(head, sizeof head, "[%*lld/%lld] ", width, static_cast<long long>(count),
                    static_cast<long long>(total));
      args.overallProgressSubject->setMessage(
          Value(head + name + " (" + repositorySizeText(size) + ")"));
    }
    const std::size_t dirs = parts.empty() ? 0 : parts.size() - 1;
    const fs::path targetDir = join_components(destination, parts, dirs);
    if (targetDir.empty())
      throw RepositoryError("Bad target directory '" + targetDir.string() + "'");
    make_dirs_beneath(top(), destination, parts, dirs);
    std::string rel = join_relative(parts, dirs);
    rel += (rel.empty() ? "" : "/") + name;
    const DownloadTarget target{(targetDir / name).string(), [&] {
                                  vemocommon::utils::BeneathOptions file;
                                  file.flags = O_WRONLY | O_CREAT | O_TRUNC;
                                  file.mode = 0666;
                                  vemocommon::utils::UniqueFd fd =
                                      vemocommon::utils::open_beneath(top(), rel, file);
                                  if (fd.get() < 0) refuse_copy_target(errno, destination, rel);
                                  return fd.release();
                                }};
    const std::string from = args.source + "/" + entry_text(entry, "path");
    download_tolerating_eperm([&] { downloadTo(from, target, args.currentProgressSubject); });
    add_to_state(args.overallProgressSubject, size);
  }
}

}  // namespace VEMO::Util::Repository
