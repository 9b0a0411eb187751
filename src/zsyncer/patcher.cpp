#include "zsyncer/patcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/hashing.hpp"
#include "vemocommon/utils/unique_fd.hpp"
#include "zsyncer/file_io.hpp"

namespace zsyncer {

namespace fs = std::filesystem;
using vemocommon::OSError;

namespace {

vemocommon::logging::VEMOLogger& zsync_log() { return vemocommon::logging::get_logger("zsyncer"); }

// Same file when both resolve to one path (a missing file resolves as far as it exists).
bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const fs::path ra = fs::weakly_canonical(a, ec1), rb = fs::weakly_canonical(b, ec2);
  if (ec1 || ec2) return a.lexically_normal() == b.lexically_normal();
  return ra == rb;
}

// A new, empty part file at `path`, or, when that name is taken (by anything: a planted link
// must not make us write through it), at `path` with a random tail; `path` becomes the name.
int create_part_file(fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    std::string name = path.string() + "-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    // As readable as a file made by the first open (mkostemp keeps it to the owner).
    if (fd >= 0 && ::fchmod(fd, 0644) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(name.c_str());
      OSError::raise_from_errno(err, name);
    }
    path = name;
  }
  if (fd < 0) OSError::raise_from_errno(errno, path.string());
  return fd;
}

}  // namespace

void FdTargetFile::write_at(uint64_t offset, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, data + done, size - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno, file_.string());
    }
    done += std::size_t(n);
  }
}

Patcher::Patcher(std::vector<PatchInstruction> instructions, TargetFile& target_file)
    : instructions_(std::move(instructions)),
      target_file_(target_file),
      last_report_time_(vemocommon::utils::clock().monotonic()) {
  for (const PatchInstruction& inst : instructions_) total_size_ += int64_t(inst.size);
}

void Patcher::register_progress_listener(std::shared_ptr<ProgressListener> listener) {
  std::lock_guard lock(listener_lock_);
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
    listeners_.push_back(std::move(listener));
}

void Patcher::unregister_progress_listener(const std::shared_ptr<ProgressListener>& listener) {
  std::lock_guard lock(listener_lock_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void Patcher::run() { throw vemocommon::NotImplementedError("Not implemented"); }

void Patcher::check_abort() const {
  if (aborted()) throw vemocommon::RuntimeError("Aborted");
}

void Patcher::add_progress(int64_t bytes) {
  total_position_ += bytes;
  report_progress();
}

void Patcher::report_progress() {
  const auto now = vemocommon::utils::clock().monotonic();
  const double seconds = std::chrono::duration<double>(now - last_report_time_).count();
  const double speed =
      seconds > 0 ? double(total_position_ - last_report_position_) / seconds : 0.0;
  per_second_ = int64_t(0.7 * double(per_second_) + 0.3 * speed);
  last_report_time_ = now;
  last_report_position_ = total_position_;
  std::lock_guard lock(listener_lock_);
  for (const auto& listener : listeners_) {
    try {
      listener->progress_changed(*this, total_position_, total_size_, per_second_);
    } catch (const std::exception& e) {
      zsync_log().warning("%s", std::string(e.what()));
    }
  }
}

FilePatcher::FilePatcher(std::vector<PatchInstruction> instructions, TargetFile& target_file,
                         fs::path source_file)
    : Patcher(std::move(instructions), target_file), source_file_(std::move(source_file)) {}

void FilePatcher::run() {
  vemocommon::utils::UniqueFd fd(open_for_reading(source_file_));
  std::vector<unsigned char> buffer(chunk_size);
  for (const auto& [range, group] : instructions_by_source_range(instructions())) {
    check_abort();
    for (int64_t done = 0; done < range.size();) {
      const std::size_t want = std::size_t(std::min<int64_t>(chunk_size, range.size() - done));
      const std::size_t got =
          read_fully(fd.get(), buffer.data(), want, source_file_, range.start + done);
      if (got < want)
        throw vemocommon::RuntimeError("Failed to read bytes " + std::to_string(range.start) + "-" +
                                       std::to_string(range.end) + " from " +
                                       source_file_.string());
      for (const PatchInstruction& inst : group)
        target_file().write_at(inst.target_offset + uint64_t(done), buffer.data(), got);
      done += int64_t(got);
      add_progress(int64_t(got));
    }
  }
}

namespace {

std::string patch_checked(std::vector<fs::path>& files,
                          const std::vector<PatchInstruction>& instructions,
                          const PatcherFactory& patcher_factory, const PatchFileOptions& options) {
  auto& log = zsync_log();
  if (options.return_hash && *options.return_hash != "sha1" && *options.return_hash != "sha256")
    throw vemocommon::ValueError("Invalid hash '" + *options.return_hash +
                                 "', supported are 'sha1' and 'sha256'");
  if (files.empty() && !options.output_file)
    throw vemocommon::ValueError("No output file and no local file given");
  fs::path output = options.output_file ? *options.output_file : files.front();
  output = fs::absolute(output);

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      vemocommon::utils::clock().now().time_since_epoch())
                      .count();
  const fs::path temp =
      output.parent_path() / (output.filename().string() + ".zsync-tmp-" + std::to_string(ms));
  for (fs::path& f : files) {
    f = fs::absolute(f);
    if (f == temp) throw vemocommon::ValueError("Invalid filename " + f.string());
  }

  std::map<int64_t, std::vector<PatchInstruction>> groups;
  for (const PatchInstruction& inst : instructions) {
    if (inst.source != SOURCE_REMOTE && (inst.source < 0 || inst.source >= int64_t(files.size())))
      throw vemocommon::IndexError("No local file for source index " + std::to_string(inst.source));
    groups[inst.source].push_back(inst);
  }
  if (groups.count(SOURCE_REMOTE) && !patcher_factory)
    throw vemocommon::ValueError("Remote instructions need a patcher factory");

  fs::path part = temp;
  vemocommon::utils::UniqueFd fd(create_part_file(part));
  log.debug("Patching temp file '%s'", part.string());
  {
    FdTargetFile target(fd.get(), part);
    for (auto& [source, group] : groups) {
      log.debug("Processing %d instructions for source %s", int64_t(group.size()), source);
      std::unique_ptr<Patcher> patcher;
      if (source == SOURCE_REMOTE) {
        patcher = patcher_factory(std::move(group), target);
        if (!patcher) throw vemocommon::ValueError("The patcher factory made no patcher");
      } else {
        patcher =
            std::make_unique<FilePatcher>(std::move(group), target, files[std::size_t(source)]);
      }
      patcher->run();
    }
  }
  log.debug("Temp file '%s' patching completed", part.string());

  // The result is checked while it is still the part file: wrong bytes from a server must
  // never replace the output or cost the local files.
  if (options.length) {
    const int64_t size = file_size_of(fd.get(), part);
    if (size != *options.length)
      throw vemocommon::RuntimeError("The patched file '" + part.string() + "' has " +
                                     std::to_string(size) + " bytes where " +
                                     std::to_string(*options.length) + " are wanted");
  }
  std::vector<std::string> algorithms;
  if (options.sha1) algorithms.push_back("sha1");
  if (options.return_hash && (!options.sha1 || *options.return_hash != "sha1"))
    algorithms.push_back(*options.return_hash);
  std::vector<std::string> digests;
  if (!algorithms.empty()) {
    log.debug("Calculating %s hash digest of temp file '%s'", algorithms.back(), part.string());
    digests = fd_digests(fd.get(), part, algorithms);
  }
  if (options.sha1) {
    const std::string got = vemocommon::utils::hex_text(digests.front());
    std::string want = *options.sha1;
    for (char& c : want) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (got != want)
      throw vemocommon::RuntimeError("The patched file '" + part.string() + "' has SHA-1 " + got +
                                     " where the control file wants " + want);
  }
  fd.reset();

  // Renamed over the output in one step: there is never a moment without an output file.
  log.debug("Moving temp file '%s' to output file '%s'", part.string(), output.string());
  fs::rename(part, output);

  if (options.delete_files) {
    for (const fs::path& f : files) {
      std::error_code ec;
      if (!fs::exists(f, ec) || same_path(f, output)) continue;
      log.debug("Deleting file '%s'", f.string());
      fs::remove(f);
    }
  }
  if (!options.return_hash) return {};
  return digests.back();
}

}  // namespace

std::string patch_file(std::vector<fs::path>& files, const PatchInstructions& instructions,
                       const PatcherFactory& patcher_factory, const PatchFileOptions& options) {
  PatchFileOptions checked = options;
  if (!checked.length) checked.length = instructions.target_length;
  if (!checked.sha1) checked.sha1 = instructions.target_sha1;
  return patch_checked(files, instructions, patcher_factory, checked);
}

}  // namespace zsyncer
