#include "VEMO/Backend/Depotserver/rsync_files.hpp"

#include <fcntl.h>
#include <librsync.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::Backend::rsync {

using vemocommon::RuntimeError;
using vemocommon::utils::UniqueFd;

namespace {

// Small enough that what one iteration copies stays in the cache between its read and write.
constexpr std::size_t RSYNC_BUFFER = std::size_t{64} << 10;
constexpr mode_t RSYNC_NEW_FILE_MODE = 0644;

void rsync_trace(rs_loglevel, char const* message) {
  // librsync writes its own errors to standard error by default; ours say the same in the log.
  vemocommon::logging::get_logger("vemo.general").debug("librsync: %s", std::string(message));
}

void route_rsync_trace() {
  static std::once_flag once;
  std::call_once(once, [] {
    rs_trace_to(&rsync_trace);
    rs_trace_set_level(RS_LOG_ERR);
  });
}

struct JobFree {
  void operator()(rs_job_t* job) const { rs_job_free(job); }
};
using JobPtr = std::unique_ptr<rs_job_t, JobFree>;
struct SumsetFree {
  void operator()(rs_signature_t* sig) const { rs_free_sumset(sig); }
};
using SignaturePtr = std::unique_ptr<rs_signature_t, SumsetFree>;

JobPtr started(rs_job_t* job) {
  if (!job) throw RuntimeError("librsync job could not be started");
  return JobPtr(job);
}

void run_job(rs_job_t* job, const Source& in, const Sink* out) {
  std::vector<char> input(RSYNC_BUFFER);
  std::vector<char> output(out ? RSYNC_BUFFER : 0);
  rs_buffers_t buffers{};
  bool at_end = false;
  int stalled = 0;
  while (true) {
    if (buffers.avail_in == 0 && !at_end) {
      const std::size_t got = in(input.data(), input.size());
      buffers.next_in = input.data();
      buffers.avail_in = got;
      at_end = got == 0;
      buffers.eof_in = at_end ? 1 : 0;
    }
    buffers.next_out = output.data();
    buffers.avail_out = output.size();
    const std::size_t unread = buffers.avail_in;
    const rs_result result = rs_job_iter(job, &buffers);
    const std::size_t written = output.size() - buffers.avail_out;
    if (written > 0) (*out)(std::string_view(output.data(), written));
    if (result == RS_DONE) return;
    if (result != RS_BLOCKED) throw RuntimeError(rs_strerror(result));
    // A job that neither reads nor writes at the end of its input would spin for ever.
    const bool moved = written > 0 || buffers.avail_in != unread || !at_end;
    stalled = moved ? 0 : stalled + 1;
    if (stalled > 16) throw RuntimeError(rs_strerror(RS_INPUT_ENDED));
  }
}

Source memory_source(std::string_view data) {
  return [data, at = std::size_t{0}](char* buffer, std::size_t size) mutable {
    const std::size_t n = std::min(size, data.size() - at);
    std::copy_n(data.data() + at, n, buffer);
    at += n;
    return n;
  };
}

UniqueFd open_read(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, file);
  return fd;
}

Source fd_source(int fd, const std::string& file) {
  return [fd, file](char* buffer, std::size_t size) {
    while (true) {
      const ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return std::size_t(n);
      if (errno != EINTR) vemocommon::OSError::raise_from_errno(errno, file);
    }
  };
}

SignaturePtr load_signature(std::string_view signature_bytes) {
  rs_signature_t* loaded = nullptr;
  JobPtr job = started(rs_loadsig_begin(&loaded));
  try {
    run_job(job.get(), memory_source(signature_bytes), nullptr);
  } catch (...) {
    if (loaded) rs_free_sumset(loaded);
    throw;
  }
  SignaturePtr sig(loaded);
  if (!sig) throw RuntimeError("signature holds no header");
  const rs_result indexed = rs_build_hash_table(sig.get());
  if (indexed != RS_DONE) throw RuntimeError(rs_strerror(indexed));
  return sig;
}

struct CopyState {
  const Basis* basis;
};

rs_result copy_from_basis(void* opaque, rs_long_t pos, size_t* len, void** buf) {
  auto* state = static_cast<CopyState*>(opaque);
  try {
    if (pos < 0) return RS_CORRUPT;
    const std::size_t wanted = *len;
    *len = (*state->basis)(pos, static_cast<char*>(*buf), wanted);
    // A copy past the end of the basis: the delta was made for another file.
    return *len == 0 && wanted > 0 ? RS_INPUT_ENDED : RS_DONE;
  } catch (...) {
    return RS_IO_ERROR;
  }
}

}  // namespace

void signature(const Source& in, const Sink& out) {
  route_rsync_trace();
  JobPtr job = started(rs_sig_begin(SIGNATURE_BLOCK_LENGTH, SIGNATURE_STRONG_LENGTH,
                                    static_cast<rs_magic_number>(SIGNATURE_MAGIC)));
  run_job(job.get(), in, &out);
}

void delta(std::string_view signature_bytes, const Source& in, const Sink& out) {
  route_rsync_trace();
  SignaturePtr sig = load_signature(signature_bytes);
  JobPtr job = started(rs_delta_begin(sig.get()));
  run_job(job.get(), in, &out);
}

void patch(const Basis& basis, const Source& delta_in, const Sink& out, uint64_t max_output) {
  route_rsync_trace();
  CopyState state{&basis};
  JobPtr job = started(rs_patch_begin(&copy_from_basis, &state));
  uint64_t total = 0;
  const Sink counted = [&](std::string_view piece) {
    total += piece.size();
    if (total > max_output)
      throw RuntimeError("patch output passes the limit of " + std::to_string(max_output) +
                         " bytes");
    out(piece);
  };
  run_job(job.get(), delta_in, &counted);
}

std::string file_signature(const std::string& file) {
  const UniqueFd fd = open_read(file);
  std::string result;
  signature(fd_source(fd.get(), file), [&](std::string_view piece) { result.append(piece); });
  return result;
}

void file_delta(std::string_view signature_bytes, const std::string& file,
                const std::string& delta_file) {
  const UniqueFd fd = open_read(file);
  vemocommon::utils::ReplaceFileOptions options;
  options.new_mode = RSYNC_NEW_FILE_MODE;
  options.sync = false;
  vemocommon::utils::replace_file(
      delta_file,
      [&](const vemocommon::utils::ReplaceFileSink& sink) {
        delta(signature_bytes, fd_source(fd.get(), file), sink);
      },
      options);
}

void file_patch(const std::string& basis_file, const std::string& delta_file,
                const std::string& new_file, uint64_t max_output) {
  const UniqueFd basis_fd = open_read(basis_file);
  const UniqueFd delta_fd = open_read(delta_file);
  const Basis basis = [&](int64_t position, char* buffer, std::size_t size) {
    while (true) {
      const ssize_t n = ::pread(basis_fd.get(), buffer, size, off_t(position));
      if (n >= 0) return std::size_t(n);
      if (errno != EINTR) vemocommon::OSError::raise_from_errno(errno, basis_file);
    }
  };
  vemocommon::utils::ReplaceFileOptions options;
  options.new_mode = RSYNC_NEW_FILE_MODE;
  options.sync = false;
  vemocommon::utils::replace_file(
      new_file,
      [&](const vemocommon::utils::ReplaceFileSink& sink) {
        patch(basis, fd_source(delta_fd.get(), delta_file), sink, max_output);
      },
      options);
}

}  // namespace VEMO::Backend::rsync
