#include "vemocommon/logging/stream_handler.hpp"

#include <unistd.h>

#include <mutex>
#include <ostream>

namespace vemocommon::logging {

namespace {
class FileStream : public LogStream {
 public:
  FileStream(std::FILE* f, std::string name) : f_(f), name_(std::move(name)) {}
  void write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), f_); }
  void flush() override { std::fflush(f_); }
  std::optional<bool> is_terminal() const override { return ::isatty(::fileno(f_)) == 1; }
  std::string name() const override { return name_; }

 private:
  std::FILE* f_;
  std::string name_;
};

// A C++ stream has no lock of its own (a C stream has). Several handlers may share one
// LogStream: the handler being replaced by a reconfiguration still writes the records that were
// on their way to it while its successor writes new ones.
class OStream : public LogStream {
 public:
  OStream(std::ostream& out, std::optional<bool> terminal) : out_(out), terminal_(terminal) {}
  void write(std::string_view text) override {
    std::lock_guard guard(lock_);
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  void flush() override {
    std::lock_guard guard(lock_);
    out_.flush();
  }
  std::optional<bool> is_terminal() const override { return terminal_; }

 private:
  std::mutex lock_;
  std::ostream& out_;
  std::optional<bool> terminal_;
};
}  // namespace

std::shared_ptr<LogStream> LogStream::standard_error() {
  static const auto s = std::make_shared<FileStream>(stderr, "<stderr>");
  return s;
}

std::shared_ptr<LogStream> LogStream::from_file(std::FILE* file, std::string name) {
  return std::make_shared<FileStream>(file, std::move(name));
}

std::shared_ptr<LogStream> LogStream::from_ostream(std::ostream& out,
                                                   std::optional<bool> terminal) {
  return std::make_shared<OStream>(out, terminal);
}

StreamHandler::StreamHandler(std::shared_ptr<LogStream> stream, int level)
    : Handler(level), stream_(std::move(stream)) {}

void StreamHandler::emit(LogRecord& record) {
  try {
    std::string line = format(record);
    line += '\n';
    if (stream_) {
      stream_->write(line);
      stream_->flush();
    }
  } catch (...) {
    handle_error(record);
  }
}

void StreamHandler::flush() {
  if (stream_) stream_->flush();
}

std::string StreamHandler::describe() const {
  std::string n = stream_ ? stream_->name() : "";
  return "<" + type_name() + " " + n + " (" + level_name(level()) + ")>";
}

}  // namespace vemocommon::logging
