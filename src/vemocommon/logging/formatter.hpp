// Formatters turn a record into its line through a record format: "%(" field ")" followed by
// printf flags, width and a conversion ("%(contextstring)-15s", "%(msecs)03d"). The format is
// parsed once when the formatter is made.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/record.hpp"

namespace vemocommon::logging {

class Formatter {
 public:
  // The framework's default format: the message alone. Without a date format asctime is
  // "YYYY-MM-DD HH:MM:SS,mmm".
  explicit Formatter(std::string_view fmt = "%(message)s",
                     std::optional<std::string> datefmt = std::nullopt);
  virtual ~Formatter() = default;

  // Fills the record's message (and asctime when the format shows it) and returns the line,
  // followed by the error text when the record carries one. Errors of the format (a field that
  // the record lacks, a conversion that does not fit) raise.
  virtual std::string format(LogRecord& record) const;
  // The record's creation time in local time through `datefmt` (strftime directives).
  virtual std::string format_time(const LogRecord& record,
                                  const std::optional<std::string>& datefmt) const;

  virtual const std::string& fmt() const { return fmt_; }
  virtual const std::optional<std::string>& datefmt() const { return datefmt_; }
  virtual bool uses_time() const { return uses_time_; }
  // The framework's text form, "<Formatter (fmt)>".
  virtual std::string describe() const;

 protected:
  // The format applied to the record; `extra` fields are looked up before the record's own
  // extra fields (the colour formatter passes log_color/reset this way).
  std::string render(const LogRecord& record, const Map* extra) const;
  virtual std::string format_message(const LogRecord& record) const;

 private:
  enum class Field : uint8_t {
    Literal,
    Name,
    Levelno,
    Levelname,
    Msg,
    Args,
    Pathname,
    Filename,
    Module,
    Lineno,
    FuncName,
    Created,
    Msecs,
    RelativeCreated,
    Asctime,
    Thread,
    Process,
    Message,
    Vemolevel,
    Context,
    Contextstring,
    ExcText,
    Other
  };
  struct Piece {
    Field field = Field::Literal;
    std::string text;  // literal text, or the field name
    std::string spec;  // "%-15s" (the conversion without the field name)
    bool plain_s = false;
    bool plain_d = false;
  };
  static Field field_of(std::string_view name);
  Value field_value(const LogRecord& r, const Piece& p, const Map* extra) const;

  std::string fmt_;
  std::optional<std::string> datefmt_;
  std::vector<Piece> pieces_;
  bool uses_time_ = false;
};

// Fills "%(log_color)s" with the SGR code of the record's level (nothing for a level without
// colour) and "%(reset)s" with SGR 0.
class ColoredFormatter : public Formatter {
 public:
  ColoredFormatter(std::string_view fmt, std::optional<std::string> datefmt,
                   std::map<std::string, std::string, std::less<>> colors = log_colors());
  std::string describe() const override;

 protected:
  std::string format_message(const LogRecord& record) const override;

 private:
  std::map<std::string, std::string, std::less<>> codes_;  // level name -> SGR sequence
};

}  // namespace vemocommon::logging
