// An expect-style dialogue with a program on a pseudo-terminal, for the tools that read answers
// (passwords above all) from their terminal and nowhere else: start an argument vector, wait for
// a prompt or the end of the output, answer with a line, read the exit status. Every wait ends
// after its time-out, measured on the system clock, so a program that never prompts or hangs
// cannot hold the caller. The terminal's echo is off, so an answer never comes back as output.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vemocommon::system {
class Popen;
}

namespace VEMO::System::Darwin {

class PtyDriver {
 public:
  static constexpr double DEFAULT_TIMEOUT = 30;

  // Starts argv[0] (found on PATH by the caller) on a new pseudo-terminal.
  explicit PtyDriver(const std::vector<std::string>& argv, double timeout = DEFAULT_TIMEOUT);
  ~PtyDriver();
  PtyDriver(const PtyDriver&) = delete;
  PtyDriver& operator=(const PtyDriver&) = delete;

  // Waits until one of the patterns (regular expressions) matches the output not consumed yet,
  // and returns its index; the output up to the end of the match is consumed. With `orEnd`, the
  // end of the output answers -1. TimeoutError after the time-out; the end of the output without
  // `orEnd` is an OSError.
  int expect(const std::vector<std::string>& patterns, bool orEnd = false);
  // Waits for the end of the output.
  void expectEnd();
  // Sends the text and a line end.
  void sendLine(std::string_view line);
  // The output not consumed by a prompt, decoded as UTF-8 (undecodable bytes replaced).
  std::string pending() const;
  // Closes the terminal and returns the exit status (minus the signal number for a signal). A
  // program still running is hung up on, and killed when it does not end.
  int close();

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline);
  std::unique_ptr<vemocommon::system::Popen> child_;
  int fd_ = -1;
  double timeout_;
  std::string output_;
  bool end_ = false;
  bool closed_ = false;
  int status_ = 0;
};

}  // namespace VEMO::System::Darwin
