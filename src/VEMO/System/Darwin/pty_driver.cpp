#include "VEMO/System/Darwin/pty_driver.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/utils/clock.hpp"

namespace VEMO::System::Darwin {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds seconds_of(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// The output with every byte outside ASCII replaced by '?': the prompts are ASCII, the offsets
// stay those of the raw bytes, and the pattern never sees text that is not UTF-8.
std::string ascii_shadow(std::string_view raw) {
  std::string s(raw);
  for (char& c : s)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') c = '?';
  return s;
}

}  // namespace

PtyDriver::PtyDriver(const std::vector<std::string>& argv, double timeout) : timeout_(timeout) {
  vemocommon::system::PopenOptions options;
  options.args = argv;
  options.pty = vemocommon::system::PtySize{};
  child_ = std::make_unique<vemocommon::system::Popen>(std::move(options));
  fd_ = child_->pty_fd();
  // The program's own reading of a password turns the echo off too, but only once it asks; an
  // answer sent before (or a program that reads plainly) would otherwise come back as output.
  termios mode{};
  if (::tcgetattr(fd_, &mode) == 0) {
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    ::tcsetattr(fd_, TCSANOW, &mode);
  }
}

PtyDriver::~PtyDriver() {
  try {
    close();
  } catch (...) {
  }
}

bool PtyDriver::readSome(Clock::time_point deadline) {
  const auto& clock = vemocommon::utils::clock();
  for (;;) {
    const auto now = clock.monotonic();
    if (now >= deadline) return false;
    const auto slice = clock.real_wait_limit(deadline - now);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) vemocommon::OSError::raise_from_errno(errno, "pseudo-terminal");
    if (ready == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    // Linux answers EIO once the last slave end is closed: the program's output is over.
    if (n == 0 || errno == EIO) {
      end_ = true;
      return true;
    }
    if (errno != EINTR && errno != EAGAIN)
      vemocommon::OSError::raise_from_errno(errno, "pseudo-terminal");
  }
}

int PtyDriver::expect(const std::vector<std::string>& patterns, bool orEnd) {
  if (closed_) throw vemocommon::RuntimeError("The pseudo-terminal is closed");
  std::vector<std::unique_ptr<vemocommon::types::Regex>> compiled;
  for (const auto& p : patterns) compiled.push_back(std::make_unique<vemocommon::types::Regex>(p));
  const auto deadline = vemocommon::utils::clock().deadline_after(seconds_of(timeout_));
  for (;;) {
    const std::string shadow = ascii_shadow(output_);
    std::size_t best = std::string::npos, bestEnd = 0;
    int which = -1;
    for (std::size_t i = 0; i < compiled.size(); ++i) {
      const auto m = compiled[i]->search(shadow);
      if (!m || !m->group(0)) continue;
      // The leftmost match of a pattern starts where its text first occurs.
      const auto at = shadow.find(*m->group(0));
      if (at < best) best = at, bestEnd = at + m->group(0)->size(), which = static_cast<int>(i);
    }
    if (which >= 0) {
      output_.erase(0, bestEnd);
      return which;
    }
    if (end_) {
      if (orEnd) return -1;
      throw vemocommon::OSError("End of the output while waiting for a prompt", EIO);
    }
    if (!readSome(deadline)) {
      std::string wanted;
      for (const auto& p : patterns) wanted += (wanted.empty() ? "'" : " or '") + p + "'";
      throw vemocommon::TimeoutError("Timeout after " + std::to_string(int64_t(timeout_)) +
                                     " s waiting for " + (wanted.empty() ? "the end" : wanted));
    }
  }
}

void PtyDriver::expectEnd() { expect({}, true); }

void PtyDriver::sendLine(std::string_view line) {
  std::string data(line);
  data += '\n';
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) vemocommon::OSError::raise_from_errno(errno, "pseudo-terminal");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string PtyDriver::pending() const {
  return vemocommon::codecs::decode_utf8_replacing(output_);
}

int PtyDriver::close() {
  if (closed_) return status_;
  closed_ = true;
  ::close(child_->release_pty());
  fd_ = -1;
  // Without its terminal the program gets a hang-up; one that ignores it is killed.
  if (!child_->poll()) {
    try {
      status_ = child_->wait(5.0);
      return status_;
    } catch (const vemocommon::TimeoutError&) {
      child_->kill();
    }
  }
  status_ = child_->wait();
  return status_;
}

}  // namespace VEMO::System::Darwin
