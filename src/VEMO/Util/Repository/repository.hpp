// A repository is a place that holds files (a local directory, a web server, a share) seen
// through one interface: list, describe, test, copy down with progress, download a byte range,
// upload, delete, create directories. Every transfer runs through one chunked loop that reports
// progress, can be held by the caller and is throttled by the repository's SpeedLimiter.
//
// A kind provides `content` and `download` (and, where it can, `upload`, `delete_`,
// `makeDirectory`); `fileInfo`, `exists`, `isfile`, `isdir`, `listdir`, `getCountAndSize` and
// `copy` then work through those two. A kind moves its bytes with `_transferDown` /
// `_transferUp` over a ByteSource and a ByteSink of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VEMO/Util/Repository/speed_limiter.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Util::Message {
class ProgressSubject;
}

namespace VEMO::Util::Repository {

using Message::ProgressSubject;
using vemocommon::RepositoryError;

// An entry: `name`, `path` (relative to the listed directory, in the kind's own form), `type`
// ("file" or "dir") and `size` (bytes, 0 for directories), in this order.
using Entry = vemocommon::Map;
vemocommon::Map makeEntry(const std::string& name, const std::string& path, bool isDir,
                          int64_t size);

// Set: a transfer runs; cleared: the transfer holds before its next read. Another thread may set
// and clear it while a transfer runs.
class PauseEvent {
 public:
  explicit PauseEvent(bool set = true) : set_(set) {}
  void set() { set_.store(true); }
  void clear() { set_.store(false); }
  bool is_set() const { return set_.load(); }

 private:
  std::atomic<bool> set_;
};

// What a transfer reads: `read` fills at most `size` bytes and returns how many; 0 is the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // How the transfer's log line names it.
  virtual std::string name() const { return "<stream>"; }
};

// What a transfer writes to: the whole chunk or an error.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const char* data, std::size_t size) = 0;
  virtual std::string name() const { return "<stream>"; }
};

// A source or sink over an open descriptor, owned by it. A sink on a socket sends (without
// SIGPIPE); any other descriptor is written to. Errors are OSError with the errno.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd, std::string name = "<fd>") : fd_(fd), name_(std::move(name)) {}
  ~FdSource() override;
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  std::size_t read(char* buffer, std::size_t size) override;
  std::string name() const override { return name_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string name_;
};

class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd, std::string name = "<fd>");
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;
  void write(const char* data, std::size_t size) override;
  std::string name() const override { return name_; }
  int fd() const { return fd_; }
  // Moves up to `size` bytes from `source` inside the kernel (no copy through user space); the
  // number moved, 0 at the source's end, or nullopt where the kernel cannot do it for these two
  // (a socket, different file systems on old kernels, special files).
  std::optional<std::size_t> copyFrom(FdSource& source, std::size_t size);

 private:
  int fd_;
  std::string name_;
  bool socket_ = false;
};

// The arguments of a copy as the hooks see them and may replace them.
struct RepositoryCopyArgs {
  std::string source;
  std::string destination;
  ProgressSubject* overallProgressSubject = nullptr;
  ProgressSubject* currentProgressSubject = nullptr;
};

// Where a tree copy writes one file: the copy opens it itself (below its destination) once the
// download is ready to write, and messages name it `path`.
struct DownloadTarget {
  std::string path;
  // A descriptor open for writing, or -1 with errno set.
  std::function<int()> open;
};

// An observer of copies. The defaults pass the arguments on unchanged and do nothing.
class RepositoryHook {
 public:
  virtual ~RepositoryHook() = default;
  virtual RepositoryCopyArgs pre_Repository_copy(const RepositoryCopyArgs& args) { return args; }
  virtual void post_Repository_copy(const RepositoryCopyArgs& /*args*/) {}
  virtual void error_Repository_copy(const RepositoryCopyArgs& /*args*/,
                                     const std::exception& /*error*/) {}
};

class Repository {
 public:
  static constexpr int64_t DEFAULT_BUFFER_SIZE = 32000;
  // What one kernel copy between two files asks for when no limit holds the transfer back:
  // progress and a pause still come every few tens of milliseconds.
  static constexpr int64_t UNLIMITED_KERNEL_COPY_SIZE = int64_t{64} << 20;

  // Options: `maxBandwidth` (bytes per second, 0: none) and `dynamicBandwidth` (false); options
  // a kind does not know are ignored. `seams` reach the limiter (tests hand it a clock and a
  // counter); without a counter factory the platform's network performance counter is used.
  explicit Repository(std::string url, const vemocommon::Map& options = {},
                      SpeedLimiterSeams seams = {});
  // Calls disconnect() and ignores its errors. A kind that holds connections or mounts releases
  // them in its own destructor: the base cannot reach the kind's disconnect from here.
  virtual ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  virtual std::string getClass() const { return "Repository"; }
  // "<Class(url)>"
  std::string repr() const;
  const std::string& url() const { return url_; }
  const std::string& basePath() const { return path_; }

  void setBandwidth(const vemocommon::Value& dynamicBandwidth,
                    const vemocommon::Value& maxBandwidth);
  void setMaxBandwidth(const vemocommon::Value& maxBandwidth);
  void setDynamicBandwidth(const vemocommon::Value& dynamicBandwidth);
  int64_t maxBandwidth() const { return maxBandwidth_; }
  bool dynamicBandwidth() const { return dynamicBandwidth_; }
  SpeedLimiter& speed_limiter() { return *speedLimiter_; }

  // A hook is added once; removing an absent one is no error. A null hook is a ValueError
  // "Not a RepositoryHook: None".
  void addHook(const std::shared_ptr<RepositoryHook>& hook);
  void removeHook(const std::shared_ptr<RepositoryHook>& hook);
  const std::vector<std::shared_ptr<RepositoryHook>>& hooks() const { return hooks_; }

  virtual std::vector<Entry> content(const std::string& source = "", bool recursive = false);
  std::vector<std::string> listdir(const std::string& source = "");
  // Number of files in the recursive content and the sum of their sizes.
  std::pair<int64_t, int64_t> getCountAndSize(const std::string& source = "");
  virtual Entry fileInfo(const std::string& source);
  virtual bool exists(const std::string& source);
  virtual bool isfile(const std::string& source);
  virtual bool isdir(const std::string& source);
  virtual bool islink(const std::string& source);

  void copy(const std::string& source, const std::string& destination,
            ProgressSubject* overallProgressSubject = nullptr,
            ProgressSubject* currentProgressSubject = nullptr);
  // Bytes `startByteNumber` to `endByteNumber` inclusive (-1: from the start, to the end).
  virtual void download(const std::string& source, const std::string& destination,
                        ProgressSubject* progressSubject = nullptr, int64_t startByteNumber = -1,
                        int64_t endByteNumber = -1, const PauseEvent* pauseEvent = nullptr);
  virtual void upload(const std::string& source, const std::string& destination,
                      ProgressSubject* progressSubject = nullptr);
  // `delete` in the library's other faces; the name is taken in C++.
  virtual void delete_(const std::string& destination);
  virtual void makeDirectory(const std::string& destination);
  virtual void disconnect();

  // The size of the next read; carries over from one transfer to the next.
  int64_t bufferSize() const { return bufferSize_; }
  int64_t bytesTransfered() const { return bytesTransfered_; }
  const std::string& transferDirection() const { return transferDirection_; }

  // The kind's own form of a repository path (the base returns it unchanged).
  virtual std::string _preProcessPath(const std::string& path);
  // The transfer loop, downwards ("in") or upwards ("out"); the number of bytes moved.
  int64_t _transferDown(ByteSource& src, ByteSink& dst, int64_t size,
                        ProgressSubject* progressSubject = nullptr,
                        const PauseEvent* pauseEvent = nullptr);
  int64_t _transferUp(ByteSource& src, ByteSink& dst, int64_t size,
                      ProgressSubject* progressSubject = nullptr,
                      const PauseEvent* pauseEvent = nullptr);

 protected:
  // Kinds fill the base path at construction.
  void setBasePath(std::string path) { path_ = std::move(path); }
  // A download into a target the caller opens. A kind that writes only to paths (the base) is
  // handed the opened file's own /proc/self/fd path.
  virtual void downloadTo(const std::string& source, const DownloadTarget& target,
                          ProgressSubject* progressSubject);
  int64_t _transfer(const std::string& direction, ByteSource& src, ByteSink& dst, int64_t size,
                    ProgressSubject* progressSubject, const PauseEvent* pauseEvent);

  // A transfer whose bytes arrive through a callback (a network library's) instead of reads:
  // the loop's limiter, progress and pause, with each piece written on the thread that hands it
  // over. A queue and a thread between network and disk held downloads at a third of curl's.
  class PushedTransfer {
   public:
    PushedTransfer(Repository& repository, const std::string& direction, const std::string& from,
                   ByteSink& sink, int64_t size, ProgressSubject* progressSubject,
                   const PauseEvent* pauseEvent);
    PushedTransfer(const PushedTransfer&) = delete;
    PushedTransfer& operator=(const PushedTransfer&) = delete;
    // Writes the piece; bytes beyond the transfer's size are an error.
    void push(std::string_view piece);
    // Ends the transfer: the number of bytes moved.
    int64_t finish();

   private:
    // Hands the gathered bytes to the limiter and the progress.
    void account();

    Repository& repository_;
    ByteSink& sink_;
    int64_t size_;
    ProgressSubject* progressSubject_;
    const PauseEvent* pauseEvent_;
    double start_;
    int64_t written_ = 0;
    // Written but not yet handed to the limiter: less than its last answer.
    int64_t gathered_ = 0;
  };

 private:
  // The transfer loop's steps, shared with pushed transfers.
  double beginTransfer(const std::string& direction, const std::string& from, const std::string& to,
                       int64_t size);
  void waitWhilePaused(const PauseEvent* pauseEvent);
  void accountTransfer(int64_t moved, ProgressSubject* progressSubject);
  int64_t endTransfer(double start);

  void copyFile(const Entry& info, const RepositoryCopyArgs& args);
  void copyTree(const Entry& info, const RepositoryCopyArgs& args, bool contentCopy);

  std::string url_;
  std::string path_;
  int64_t maxBandwidth_ = 0;
  bool dynamicBandwidth_ = false;
  int64_t bufferSize_ = DEFAULT_BUFFER_SIZE;
  int64_t bytesTransfered_ = 0;
  std::string transferDirection_;
  std::vector<std::shared_ptr<RepositoryHook>> hooks_;
  std::unique_ptr<SpeedLimiter> speedLimiter_;
};

// The limiter's seams with the platform's network performance counter of the default interface
// as counter factory, unless one is given.
SpeedLimiterSeams withPlatformCounter(SpeedLimiterSeams seams);

// "12 Byte", "1.50 kByte", "2.00 MByte": sizes as the copy's progress messages show them.
std::string repositorySizeText(int64_t size);

}  // namespace VEMO::Util::Repository
