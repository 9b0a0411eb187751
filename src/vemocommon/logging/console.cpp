#include "vemocommon/logging/console.hpp"

#include <array>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/utils/random.hpp"

namespace vemocommon::logging {

namespace {
constexpr std::array<std::string_view, 8> kColors{"black", "red",     "green", "yellow",
                                                  "blue",  "magenta", "cyan",  "white"};

// SGR parameters of a style name; nullopt when the name is no style.
std::optional<std::string> sgr_of(std::string_view style) {
  if (style == "bold") return "1";
  if (style == "not bold") return "22";
  bool bright = false;
  std::string_view c = style;
  if (c.starts_with("bright_")) {
    bright = true;
    c.remove_prefix(7);
  }
  for (std::size_t i = 0; i < kColors.size(); ++i)
    if (kColors[i] == c) return std::to_string((bright ? 90 : 30) + static_cast<int>(i));
  if (!bright && c.starts_with("rgb(") && c.ends_with(")")) {
    std::string_view inner = c.substr(4, c.size() - 5);
    std::array<int, 3> rgb{};
    std::size_t k = 0, pos = 0;
    while (k < 3) {
      auto comma = inner.find(',', pos);
      std::string_view part =
          inner.substr(pos, comma == std::string_view::npos ? inner.npos : comma - pos);
      if (part.empty() || part.size() > 3) return std::nullopt;
      int v = 0;
      for (char ch : part) {
        if (ch < '0' || ch > '9') return std::nullopt;
        v = v * 10 + (ch - '0');
      }
      if (v > 255) return std::nullopt;
      rgb[k++] = v;
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    if (k != 3 || inner.find(',', pos) != std::string_view::npos) return std::nullopt;
    return "38;2;" + std::to_string(rgb[0]) + ";" + std::to_string(rgb[1]) + ";" +
           std::to_string(rgb[2]);
  }
  return std::nullopt;
}

// Sixteen random control characters between STX and ETX (64 bits). Control characters only:
// the masking formatter runs over the line while the tokens are in it, and a registered secret
// (a PIN, a port, a number of any kind) must never be able to cut into a token and leave it
// half replaced.
std::string random_token() {
  std::string t = "\x02";
  for (unsigned char byte : utils::random_bytes(8)) {
    t += static_cast<char>(0x10 + (byte & 0xf));
    t += static_cast<char>(0x10 + (byte >> 4));
  }
  return t + "\x03";
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}
}  // namespace

Console::Console(std::shared_ptr<LogStream> out, std::optional<bool> color)
    : out_(out ? std::move(out) : LogStream::standard_error()),
      color_(color ? *color : out_->is_terminal().value_or(false)) {}

std::string Console::render(std::string_view markup) const {
  std::string out;
  std::vector<std::pair<std::string, std::string>> stack;  // style name, SGR parameters
  auto apply_stack = [&] {
    if (!color_) return;
    out += "\x1b[0m";
    for (const auto& [name, sgr] : stack) out += "\x1b[" + sgr + "m";
  };
  std::size_t i = 0;
  while (i < markup.size()) {
    char c = markup[i];
    if (c == '\\' && i + 1 < markup.size() && (markup[i + 1] == '[' || markup[i + 1] == '\\')) {
      out += markup[i + 1];
      i += 2;
      continue;
    }
    if (c != '[') {
      out += c;
      ++i;
      continue;
    }
    auto close = markup.find(']', i + 1);
    if (close == std::string_view::npos) {
      out += markup.substr(i);
      break;
    }
    std::string_view tag = markup.substr(i + 1, close - i - 1);
    if (tag.starts_with("/")) {
      std::string_view name = tag.substr(1);
      if (name.empty()) {
        if (stack.empty()) throw RuntimeError("closing tag '[/]' has nothing to close");
        stack.pop_back();
      } else {
        auto k = static_cast<std::ptrdiff_t>(stack.size()) - 1;
        while (k >= 0 && stack[k].first != name) --k;
        if (k < 0)
          throw RuntimeError("closing tag '[/" + std::string(name) +
                             "]' doesn't match any open tag");
        stack.erase(stack.begin() + k);
      }
      apply_stack();
      i = close + 1;
      continue;
    }
    auto sgr = sgr_of(tag);
    if (!sgr) {
      out += '[';
      ++i;
      continue;
    }
    stack.emplace_back(std::string(tag), *sgr);
    if (color_) out += "\x1b[" + *sgr + "m";
    i = close + 1;
  }
  if (color_ && !stack.empty()) out += "\x1b[0m";
  return out;
}

void Console::print(std::string_view markup) {
  std::string line = render(markup);
  line += '\n';
  out_->write(line);
  out_->flush();
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::map<std::string, ConsoleStyle, std::less<>> console_styles() {
  std::map<std::string, ConsoleStyle, std::less<>> styles;
  for (const auto& [level, color] : LOG_COLORS) {
    std::string weight = "not bold";
    std::string c = color;
    if (color.find("thin") != std::string::npos) {
      if (color == "thin_white")
        c = "rgb(48,48,48)";
      else if (color == "thin_yellow")
        c = "rgb(128,128,0)";
      else
        c = color.substr(color.find("thin_") + 5);
    } else if (color.find("bold") != std::string::npos) {
      weight = "bold";
      auto pos = c.find("bold_");
      c.replace(pos, 5, "bright_");
    }
    styles[level] = {"[" + weight + "][" + c + "]", "[/" + c + "][/" + weight + "]"};
  }
  return styles;
}

RichConsoleHandler::RichConsoleHandler(std::shared_ptr<Console> console, int level)
    : Handler(level),
      console_(console ? std::move(console) : std::make_shared<Console>()),
      styles_(console_styles()),
      open_token_(random_token()),
      close_token_(random_token()) {}

void RichConsoleHandler::emit(LogRecord& record) {
  try {
    auto it = styles_.find(record.levelname);
    if (it == styles_.end()) throw KeyError(text_repr(record.levelname));
    record.extra.set("log_color", open_token_);
    record.extra.set("reset", close_token_);
    std::string line = format(record);
    record.extra.erase("log_color");
    record.extra.erase("reset");
    std::string markup = escape_markup(line);
    replace_all(markup, open_token_, it->second.open);
    replace_all(markup, close_token_, it->second.close);
    console_->print(markup);
  } catch (...) {
    record.extra.erase("log_color");
    record.extra.erase("reset");
    handle_error(record);
  }
}

}  // namespace vemocommon::logging
