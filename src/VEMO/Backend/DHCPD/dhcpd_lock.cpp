#include "VEMO/Backend/DHCPD/dhcpd_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/file_lock.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/unique_fd.hpp"
#include "vemocommon/utils/utf8_check.hpp"

namespace VEMO::Backend {

namespace {

// A history line is far shorter (a program name is at most 255 bytes); only this much of the end
// of a file that anyone may fill is ever read.
constexpr off_t LOCK_READ_LIMIT = 64 * 1024;

bool lock_all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool lock_line_ok(std::string_view line) {
  if (!vemocommon::utils::is_valid_utf8(line)) return false;
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ';') {
      fields.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() != 4) return false;
  const auto dot = fields[0].find('.');
  if (!lock_all_digits(fields[0].substr(0, dot))) return false;
  if (dot != std::string_view::npos && !lock_all_digits(fields[0].substr(dot + 1))) return false;
  if (!lock_all_digits(fields[2]) || fields[2].size() > 10) return false;
  for (char c : fields[1])
    if (c == '\r' || c == '\0') return false;
  const std::string_view type = fields[3];
  return type.empty() || type == "config_read" || type == "config_update" ||
         type == "config_reload";
}

std::string lock_program_name() {
  std::string name = program_invocation_short_name ? program_invocation_short_name : "";
  // The name is a field of a ";"-separated line.
  for (char& c : name)
    if (c == ';' || c == '\n' || c == '\r' || c == '\0') c = '_';
  if (!vemocommon::utils::is_valid_utf8(name)) name = "?";
  return name;
}

std::string lock_read_tail(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) vemocommon::OSError::raise_from_errno(errno, path);
  const off_t from = st.st_size > LOCK_READ_LIMIT ? st.st_size - LOCK_READ_LIMIT : 0;
  std::string data(static_cast<std::size_t>(st.st_size - from), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pread(fd, data.data() + done, data.size() - done, from + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      vemocommon::OSError::raise_from_errno(errno, path);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  // A cut through a line leaves its tail, which is no line.
  if (from > 0) {
    const auto nl = data.find('\n');
    data.erase(0, nl == std::string::npos ? data.size() : nl + 1);
  }
  return data;
}

void lock_write_all(int fd, const std::string& text, const std::string& path) {
  if (::ftruncate(fd, 0) != 0) vemocommon::OSError::raise_from_errno(errno, path);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      vemocommon::OSError::raise_from_errno(errno, path);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::vector<std::string> dhcpdLockHistory(std::string_view content) {
  std::deque<std::string> kept;
  std::size_t start = 0;
  while (start < content.size()) {
    const auto nl = content.find('\n', start);
    // The last line may lack its line feed (a writer that stopped half-way): dropped.
    if (nl == std::string_view::npos) break;
    const std::string_view line = content.substr(start, nl - start);
    start = nl + 1;
    if (!lock_line_ok(line)) continue;
    kept.emplace_back(line);
    kept.back() += '\n';
    if (kept.size() > DHCPD_LOCK_HISTORY_KEEP) kept.pop_front();
  }
  return {kept.begin(), kept.end()};
}

std::string dhcpdLockLine(double time, std::string_view program, long pid, std::string_view type) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%.6f", time);
  std::string line = stamp;
  line += ';';
  line += program;
  line += ';';
  line += std::to_string(pid);
  line += ';';
  line += type;
  line += '\n';
  return line;
}

void dhcpd_lock(const std::string& lockFile, const std::string& lockType,
                const std::function<void()>& body) {
  // O_NONBLOCK: a FIFO planted at the path must not stall the open.
  vemocommon::utils::UniqueFd fd(
      ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, lockFile);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) vemocommon::OSError::raise_from_errno(errno, lockFile);
  // The directory is writable by everyone: a hard link there could name any file of the system.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    throw vemocommon::OSError(EPERM, "Not a regular file with one name", lockFile);
  // Another owner's file keeps its mode; the lock works all the same.
  (void)::fchmod(fd.get(), 0666);

  vemocommon::system::LockOptions options;
  options.exclusive = true;
  options.timeout = 20.0;
  std::optional<vemocommon::system::FileLock> lock;
  lock.emplace(fd.get(), options);

  std::vector<std::string> lines = dhcpdLockHistory(lock_read_tail(fd.get(), lockFile));
  lines.push_back(dhcpdLockLine(vemocommon::utils::wall_seconds(), lock_program_name(),
                                static_cast<long>(::getpid()), lockType));
  std::string text;
  for (const auto& l : lines) text += l;
  lock_write_all(fd.get(), text, lockFile);

  body();
  if (lockType == "config_reload") vemocommon::utils::sleep_seconds(4.0);
}

}  // namespace VEMO::Backend
