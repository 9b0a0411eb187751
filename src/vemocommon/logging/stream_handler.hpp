// Output streams for handlers and the stream handler: one line and a line feed per record,
// flushed after each record.
#pragma once

#include <cstdio>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vemocommon/logging/handler.hpp"

namespace vemocommon::logging {

// Where a stream handler writes. Tests hand in string streams; the process uses stderr.
class LogStream {
 public:
  virtual ~LogStream() = default;
  virtual void write(std::string_view text) = 0;
  virtual void flush() {}
  // Whether the stream is a terminal; nullopt when the stream cannot say.
  virtual std::optional<bool> is_terminal() const { return std::nullopt; }
  // "<stderr>", a path, ... (the handler's text form shows it).
  virtual std::string name() const { return ""; }

  // The process's standard error (one shared object, so it compares equal to itself).
  static std::shared_ptr<LogStream> standard_error();
  // A C stream; `name` for the text form.
  static std::shared_ptr<LogStream> from_file(std::FILE* file, std::string name);
  // A C++ stream that the caller keeps alive; `terminal` is what is_terminal answers (a string
  // stream is no terminal).
  static std::shared_ptr<LogStream> from_ostream(std::ostream& out,
                                                 std::optional<bool> terminal = false);
};

class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::shared_ptr<LogStream> stream = LogStream::standard_error(),
                         int level = 0);
  void emit(LogRecord& record) override;
  void flush() override;
  std::string type_name() const override { return "StreamHandler"; }
  std::string describe() const override;
  const std::shared_ptr<LogStream>& stream() const { return stream_; }

 protected:
  // For subclasses that open their stream themselves.
  void set_stream(std::shared_ptr<LogStream> stream) { stream_ = std::move(stream); }

 private:
  std::shared_ptr<LogStream> stream_;
};

}  // namespace vemocommon::logging
