// Carrying out patch instructions: patchers copy the bytes of their instructions into the
// target, reporting progress to listeners; `patch_file` runs them into a temporary file beside
// the output and puts the result in place. Logs under "zsyncer".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zsyncer/instructions.hpp"

namespace zsyncer {

// Where a patcher writes: random access by offset. The caller owns it and keeps it open.
class TargetFile {
 public:
  virtual ~TargetFile() = default;
  virtual void write_at(uint64_t offset, const unsigned char* data, std::size_t size) = 0;
};

// A target over an open descriptor (not owned).
class FdTargetFile : public TargetFile {
 public:
  FdTargetFile(int fd, std::filesystem::path file) : fd_(fd), file_(std::move(file)) {}
  void write_at(uint64_t offset, const unsigned char* data, std::size_t size) override;

 private:
  int fd_;
  std::filesystem::path file_;
};

class Patcher;

class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  virtual void progress_changed(Patcher& patcher, int64_t position, int64_t total,
                                int64_t per_second) {
    (void)patcher, (void)position, (void)total, (void)per_second;
  }
};

class Patcher {
 public:
  // The largest piece read or written in one step.
  static constexpr std::size_t chunk_size = 65536;

  Patcher(std::vector<PatchInstruction> instructions, TargetFile& target_file);
  virtual ~Patcher() = default;
  Patcher(const Patcher&) = delete;
  Patcher& operator=(const Patcher&) = delete;

  // Any thread: the running patcher stops with "Aborted" at its next check.
  void abort() { aborted_.store(true); }
  bool aborted() const { return aborted_.load(); }
  void register_progress_listener(std::shared_ptr<ProgressListener> listener);
  void unregister_progress_listener(const std::shared_ptr<ProgressListener>& listener);
  // Carries out every instruction; the base has nothing to carry them out with.
  virtual void run();

  const std::vector<PatchInstruction>& instructions() const { return instructions_; }
  TargetFile& target_file() { return target_file_; }
  int64_t total_position() const { return total_position_; }
  int64_t total_size() const { return total_size_; }
  int64_t per_second() const { return per_second_; }

 protected:
  // Raises RuntimeError "Aborted" once abort() was called.
  void check_abort() const;
  // Counts bytes done and reports progress.
  void add_progress(int64_t bytes);
  void set_total_position(int64_t position) { total_position_ = position; }
  void report_progress();

 private:
  std::vector<PatchInstruction> instructions_;
  TargetFile& target_file_;
  int64_t total_position_ = 0;
  int64_t total_size_ = 0;
  int64_t per_second_ = 0;
  std::chrono::steady_clock::time_point last_report_time_;
  int64_t last_report_position_ = 0;
  std::mutex listener_lock_;
  std::vector<std::shared_ptr<ProgressListener>> listeners_;
  std::atomic<bool> aborted_{false};
};

// Copies its instructions' bytes from one local file; a source range that several
// instructions share is read once.
class FilePatcher : public Patcher {
 public:
  FilePatcher(std::vector<PatchInstruction> instructions, TargetFile& target_file,
              std::filesystem::path source_file);
  void run() override;
  const std::filesystem::path& source_file() const { return source_file_; }

 private:
  std::filesystem::path source_file_;
};

// Makes the patcher that fetches the remote instructions into the target.
using PatcherFactory = std::function<std::unique_ptr<Patcher>(
    std::vector<PatchInstruction> remote_instructions, TargetFile& target_file)>;

struct PatchFileOptions {
  // Where the result goes; none: the first of the files.
  std::optional<std::filesystem::path> output_file = std::nullopt;
  // Whether the local files (other than the output) are deleted afterwards.
  bool delete_files = true;
  // "sha1", "sha256", or none for no digest.
  std::optional<std::string> return_hash = std::string("sha1");
  // What the control file says the result is (lower-case hex SHA-1; size in bytes). A result
  // that differs never replaces the output: the temporary file stays for a look and the call
  // fails.
  std::optional<std::string> sha1 = std::nullopt;
  std::optional<int64_t> length = std::nullopt;
};

// Builds the target from the instructions (local sources index `files`, which are made
// absolute in place) and returns the raw digest of the result (empty without return_hash).
// On any failure the temporary file stays, and the output and the local files are untouched.
// The temporary file is created new (never through a name someone else made): beside the
// output as "<name>.zsync-tmp-<ms>", or with a random tail when that name is taken.
// Instructions that carry the control file's Length and SHA-1 are always checked against them
// (options that name their own win).
std::string patch_file(std::vector<std::filesystem::path>& files,
                       const PatchInstructions& instructions, const PatcherFactory& patcher_factory,
                       const PatchFileOptions& options = {});

}  // namespace zsyncer
