#include "vemoagent/command_helpers.hpp"

#include <algorithm>
#include <cstdio>

#include "vemoagent/config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/stream_handler.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemoagent {

using namespace vemocommon;
using logging::Console;
using logging::LogStream;

std::optional<double> CommandHost::_log_follow_timeout;

namespace {

constexpr const char* LEVEL_NAMES[] = {"none",   "essential", "critical", "error", "warning",
                                       "notice", "info",      "debug",    "trace", "secret"};

}  // namespace

const std::vector<std::string>& LOG_LEVELS() {
  static const std::vector<std::string> levels = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 10; ++i) {
      out.push_back(std::to_string(i));
      out.emplace_back(LEVEL_NAMES[i]);
    }
    return out;
  }();
  return levels;
}

std::optional<int> to_log_level(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string v = utils::lower_ascii(*value);
  for (int i = 0; i < 10; ++i)
    if (v == std::to_string(i) || v == LEVEL_NAMES[i]) return i;
  throw ValueError("Invalid log level " + text_repr(*value));
}

std::string styled(std::string_view text, std::string_view style) {
  std::string open, close;
  std::size_t start = 0;
  while (start < style.size()) {
    auto end = style.find(' ', start);
    if (end == std::string_view::npos) end = style.size();
    if (end > start) {
      const std::string word(style.substr(start, end - start));
      open += "[" + word + "]";
      close.insert(0, "[/" + word + "]");
    }
    start = end + 1;
  }
  return open + logging::escape_markup(text) + close;
}

std::shared_ptr<Console> get_console(OutputType output_type, std::shared_ptr<LogStream> file) {
  if (!file)
    file = output_type == OutputType::DATA ? LogStream::from_file(stdout, "<stdout>")
                                           : LogStream::standard_error();
  return std::make_shared<Console>(std::move(file));
}

void console_print(const std::vector<std::string>& values, const PrintOptions& options) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += " ";
    text += options.markup ? values[i] : logging::escape_markup(values[i]);
  }
  std::optional<std::string_view> style;
  if (options.style) {
    style = *options.style;
  } else {
    switch (options.output_type) {
      case OutputType::WARNING_MESSAGE:
        style = RichStyle::WARNING;
        break;
      case OutputType::ERROR_MESSAGE:
        style = RichStyle::ERROR;
        break;
      case OutputType::SUCCESS_MESSAGE:
        style = RichStyle::SUCCESS;
        break;
      case OutputType::INFO_MESSAGE:
        style = RichStyle::INFO;
        break;
      default:
        break;
    }
  }
  if (style && !style->empty()) {
    // The text is markup already: wrap it without escaping it again.
    const std::string empty = styled("", *style);
    const auto split = empty.find("[/");
    text = empty.substr(0, split) + text + (split == std::string::npos ? "" : empty.substr(split));
  }
  auto console = get_console(options.output_type, options.file);
  console->write(console->render(text) + options.end);
  console->flush();
}

namespace {

// Styles of the JSON printer's tokens.
constexpr std::string_view JSON_KEY = "blue bold";
constexpr std::string_view JSON_TEXT = "green";
constexpr std::string_view JSON_NUMBER = "cyan bold";
constexpr std::string_view JSON_TRUE = "bright_green";
constexpr std::string_view JSON_FALSE = "bright_red";
constexpr std::string_view JSON_NULL = "magenta";
constexpr std::string_view JSON_BRACE = "bold";

}  // namespace

std::string json_markup(std::string_view json) {
  std::string out;
  std::size_t i = 0;
  const auto word_at = [&](std::string_view word) { return json.substr(i, word.size()) == word; };
  while (i < json.size()) {
    const char c = json[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, json.size());
      std::size_t next = end;
      while (next < json.size() && (json[next] == ' ' || json[next] == '\n')) ++next;
      const bool key = next < json.size() && json[next] == ':';
      out += styled(json.substr(i, end - i), key ? JSON_KEY : JSON_TEXT);
      i = end;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i + 1;
      while (end < json.size() &&
             std::string_view("0123456789.eE+-").find(json[end]) != std::string_view::npos)
        ++end;
      out += styled(json.substr(i, end - i), JSON_NUMBER);
      i = end;
    } else if (word_at("true") || word_at("false") || word_at("null")) {
      const std::string_view word = word_at("true") ? "true" : word_at("false") ? "false" : "null";
      out += styled(word, word == "true" ? JSON_TRUE : word == "false" ? JSON_FALSE : JSON_NULL);
      i += word.size();
    } else if (c == '{' || c == '}' || c == '[' || c == ']') {
      out += styled(json.substr(i, 1), JSON_BRACE);
      ++i;
    } else {
      out += logging::escape_markup(json.substr(i, 1));
      ++i;
    }
  }
  return out;
}

void print_json(std::string_view json_text, std::shared_ptr<LogStream> file) {
  const std::string indented = json_dumps_indented(utils::json_decode(json_text), 2);
  auto console = get_console(OutputType::DATA, std::move(file));
  console->write(console->render(json_markup(indented)) + "\n");
  console->flush();
}

}  // namespace vemoagent
