// A small console renderer with markup, and the handler that prints log lines through it.
//
// Markup: "[style]" opens a style, "[/style]" closes it, "[/]" closes the newest; "\[" is a
// literal bracket. Styles: "bold", "not bold", the colours black, red, green, yellow, blue,
// magenta, cyan, white and their "bright_" forms, and "rgb(r,g,b)". Bracketed text that names no
// style is shown as it stands. On a terminal the styles become SGR sequences (bold 1, not bold
// 22, colours 30-37, bright 90-97, rgb 38;2;r;g;b); elsewhere only the text is written.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vemocommon/logging/handler.hpp"
#include "vemocommon/logging/stream_handler.hpp"

namespace vemocommon::logging {

class Console : public LogStream {
 public:
  // `color` forces styles on or off; by default they are used when the stream is a terminal.
  explicit Console(std::shared_ptr<LogStream> out = LogStream::standard_error(),
                   std::optional<bool> color = std::nullopt);
  // Renders the markup and writes it with a line feed. RuntimeError for a closing tag that
  // matches no open style (nothing is written then).
  void print(std::string_view markup);
  // Renders without writing.
  std::string render(std::string_view markup) const;

  void write(std::string_view text) override { out_->write(text); }
  void flush() override { out_->flush(); }
  std::optional<bool> is_terminal() const override { return out_->is_terminal(); }
  std::string name() const override { return out_->name(); }
  bool color() const { return color_; }

 private:
  std::shared_ptr<LogStream> out_;
  bool color_;
};

// Text that the renderer shows as it stands: every "[" and "\" is escaped.
std::string escape_markup(std::string_view text);

struct ConsoleStyle {
  std::string open;   // "[bold][bright_yellow]"
  std::string close;  // "[/bright_yellow][/bold]"
};
// The styles of the level names, derived from LOG_COLORS.
std::map<std::string, ConsoleStyle, std::less<>> console_styles();

// Prints records through a console. The formatted line is escaped before the level's style is
// put around it, so a message holding "[red]" or "[/x]" prints exactly as it was logged.
class RichConsoleHandler : public Handler {
 public:
  explicit RichConsoleHandler(std::shared_ptr<Console> console = std::make_shared<Console>(),
                              int level = 0);
  void emit(LogRecord& record) override;
  void flush() override { console_->flush(); }
  std::string type_name() const override { return "RichConsoleHandler"; }
  const std::shared_ptr<Console>& console() const { return console_; }

 private:
  std::shared_ptr<Console> console_;
  std::map<std::string, ConsoleStyle, std::less<>> styles_;
  // Stand-ins for the style markup while the line is formatted and escaped; random per handler
  // so that no message can forge them.
  std::string open_token_;
  std::string close_token_;
};

}  // namespace vemocommon::logging
