#include "vemocommon/logging/formatter.hpp"

#include <cmath>
#include <ctime>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::logging {

Formatter::Formatter(std::string_view fmt, std::optional<std::string> datefmt)
    : fmt_(fmt), datefmt_(std::move(datefmt)) {
  std::string literal;
  auto flush_literal = [&] {
    if (literal.empty()) return;
    Piece p;
    p.field = Field::Literal;
    p.text = std::move(literal);
    pieces_.push_back(std::move(p));
    literal.clear();
  };
  std::size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      literal += c;
      ++i;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      literal += '%';
      i += 2;
      continue;
    }
    if (i + 1 >= fmt.size() || fmt[i + 1] != '(')
      throw ValueError("Invalid format '" + std::string(fmt) + "' for '%' style");
    auto close = fmt.find(')', i + 2);
    if (close == std::string_view::npos)
      throw ValueError("Invalid format '" + std::string(fmt) + "' for '%' style");
    std::string name(fmt.substr(i + 2, close - i - 2));
    std::size_t j = close + 1;
    std::string spec = "%";
    while (j < fmt.size() && std::string_view("-+ #0").find(fmt[j]) != std::string_view::npos)
      spec += fmt[j++];
    while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) spec += fmt[j++];
    if (j < fmt.size() && fmt[j] == '.') {
      spec += fmt[j++];
      while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) spec += fmt[j++];
    }
    if (j >= fmt.size() ||
        std::string_view("diouxXeEfFgGcrsa").find(fmt[j]) == std::string_view::npos)
      throw ValueError("Invalid format '" + std::string(fmt) + "' for '%' style");
    spec += fmt[j++];
    flush_literal();
    Piece p;
    p.field = field_of(name);
    p.text = std::move(name);
    p.spec = std::move(spec);
    p.plain_s = p.spec == "%s";
    p.plain_d = p.spec == "%d";
    if (p.field == Field::Asctime) uses_time_ = true;
    pieces_.push_back(std::move(p));
    i = j;
  }
  flush_literal();
}

Formatter::Field Formatter::field_of(std::string_view n) {
  static const std::map<std::string_view, Field> kFields{
      {"name", Field::Name},
      {"levelno", Field::Levelno},
      {"levelname", Field::Levelname},
      {"msg", Field::Msg},
      {"args", Field::Args},
      {"pathname", Field::Pathname},
      {"filename", Field::Filename},
      {"module", Field::Module},
      {"lineno", Field::Lineno},
      {"funcName", Field::FuncName},
      {"created", Field::Created},
      {"msecs", Field::Msecs},
      {"relativeCreated", Field::RelativeCreated},
      {"asctime", Field::Asctime},
      {"thread", Field::Thread},
      {"process", Field::Process},
      {"message", Field::Message},
      {"vemolevel", Field::Vemolevel},
      {"context", Field::Context},
      {"contextstring", Field::Contextstring},
      {"exc_text", Field::ExcText},
  };
  auto it = kFields.find(n);
  return it == kFields.end() ? Field::Other : it->second;
}

Value Formatter::field_value(const LogRecord& r, const Piece& p, const Map* extra) const {
  switch (p.field) {
    case Field::Name:
      return r.name;
    case Field::Levelno:
      return r.levelno;
    case Field::Levelname:
      return r.levelname;
    case Field::Msg:
      return r.msg;
    case Field::Args:
      return Value(r.args);
    case Field::Pathname:
      return r.pathname;
    case Field::Filename:
      return r.filename;
    case Field::Module:
      return r.module;
    case Field::Lineno:
      return r.lineno;
    case Field::FuncName:
      return r.funcName;
    case Field::Created:
      return r.created;
    case Field::Msecs:
      return static_cast<double>(r.msecs);
    case Field::RelativeCreated:
      return r.relative_created;
    case Field::Asctime:
      return r.asctime;
    case Field::Thread:
      return static_cast<int64_t>(r.thread);
    case Field::Process:
      return static_cast<int64_t>(r.process);
    case Field::Message:
      return r.message;
    case Field::Vemolevel:
      return r.vemolevel;
    case Field::Context:
      return Value(r.context);
    case Field::Contextstring:
      return r.contextstring;
    case Field::ExcText:
      return r.exc_text.empty() ? Value() : Value(r.exc_text);
    case Field::Literal:
      return p.text;
    case Field::Other:
      break;
  }
  if (extra)
    if (const Value* v = extra->find(p.text)) return *v;
  if (const Value* v = r.extra.find(p.text)) return *v;
  throw KeyError(text_repr(p.text));
}

std::string Formatter::render(const LogRecord& r, const Map* extra) const {
  std::string out;
  out.reserve(r.message.size() + 96);
  for (const auto& p : pieces_) {
    if (p.field == Field::Literal) {
      out += p.text;
      continue;
    }
    if (p.plain_s) {
      // The common text fields go straight into the line.
      const std::string* s = nullptr;
      switch (p.field) {
        case Field::Message:
          s = &r.message;
          break;
        case Field::Name:
          s = &r.name;
          break;
        case Field::Levelname:
          s = &r.levelname;
          break;
        case Field::Filename:
          s = &r.filename;
          break;
        case Field::Asctime:
          s = &r.asctime;
          break;
        case Field::Contextstring:
          s = &r.contextstring;
          break;
        default:
          break;
      }
      if (s) {
        out += *s;
        continue;
      }
    }
    if (p.plain_d) {
      int v = 0;
      bool direct = true;
      switch (p.field) {
        case Field::Vemolevel:
          v = r.vemolevel;
          break;
        case Field::Lineno:
          v = r.lineno;
          break;
        case Field::Levelno:
          v = r.levelno;
          break;
        default:
          direct = false;
      }
      if (direct) {
        out += std::to_string(v);
        continue;
      }
    }
    Value v = field_value(r, p, extra);
    if (p.plain_s && v.is_text())
      out += v.as_text();
    else
      out += percent_format(p.spec, List{std::move(v)});
  }
  return out;
}

std::string Formatter::format_message(const LogRecord& record) const {
  return render(record, nullptr);
}

std::string Formatter::format(LogRecord& record) const {
  record.message = record.get_message();
  if (uses_time()) record.asctime = format_time(record, datefmt());
  std::string s = format_message(record);
  if (!record.exc_text.empty()) {
    if (!s.empty() && s.back() != '\n') s += '\n';
    s += record.exc_text;
  }
  return s;
}

std::string Formatter::format_time(const LogRecord& record,
                                   const std::optional<std::string>& datefmt) const {
  // Many records share a second: keep the last text per thread.
  thread_local long long last_second = -1;
  thread_local std::string last_fmt;
  thread_local std::string last_text;
  const std::string& f = datefmt ? *datefmt : std::string(DATETIME_FORMAT);
  long long second = static_cast<long long>(std::floor(record.created));
  if (second != last_second || f != last_fmt) {
    std::time_t t = static_cast<std::time_t>(second);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[256];
    std::size_t n = std::strftime(buf, sizeof buf, f.c_str(), &tm);
    last_text.assign(buf, n);
    last_second = second;
    last_fmt = f;
  }
  if (datefmt) return last_text;
  char ms[8];
  std::snprintf(ms, sizeof ms, ",%03d", record.msecs);
  return last_text + ms;
}

std::string Formatter::describe() const { return "<Formatter (" + fmt() + ")>"; }

ColoredFormatter::ColoredFormatter(std::string_view fmt, std::optional<std::string> datefmt,
                                   std::map<std::string, std::string, std::less<>> colors)
    : Formatter(fmt, std::move(datefmt)) {
  for (const auto& [level, color] : colors) codes_.emplace(level, color_code(color));
}

std::string ColoredFormatter::format_message(const LogRecord& record) const {
  auto it = codes_.find(record.levelname);
  Map colors{{"log_color", it == codes_.end() ? std::string() : it->second},
             {"reset", std::string(RESET_CODE)}};
  return render(record, &colors);
}

std::string ColoredFormatter::describe() const { return "<ColoredFormatter (" + fmt() + ")>"; }

}  // namespace vemocommon::logging
