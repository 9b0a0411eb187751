#include "vemocommon/logging/formatter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/capture.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace lg = vemocommon::logging;
using vemocommon::List;
using vemocommon::Value;

namespace {
lg::LogRecord sample(int level) {
  lg::LogRecord r = lg::LogRecord::make("fmt.test", level, "hello %s", List{"world"},
                                        std::source_location::current());
  r.created = 1704164645.0071;  // 2024-01-02 03:04:05.007 UTC
  r.msecs = 7;
  r.pathname = "/src/dir/module.cpp";
  r.filename = "module.cpp";
  r.module = "module";
  r.lineno = 42;
  return r;
}

std::string local_time(double t, const char* fmt) {
  std::time_t s = static_cast<std::time_t>(t);
  std::tm tm{};
  ::localtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}
}  // namespace

TEST(Formatter, DefaultFormatLayout) {
  lg::Formatter f(lg::DEFAULT_FORMAT, std::string(lg::DATETIME_FORMAT));
  auto r = sample(lg::WARNING);
  std::string expected = "[4] [" + local_time(r.created, "%Y-%m-%d %H:%M:%S") +
                         ".007] [               ] hello world   (module.cpp:42)";
  EXPECT_EQ(f.format(r), expected);
  EXPECT_EQ(r.message, "hello world");
  auto r45 = sample(45);
  r45.contextstring = "a-context-string-longer-than-15";
  std::string line = f.format(r45);
  EXPECT_EQ(line.substr(0, 5), "[45] ");
  EXPECT_NE(line.find("] [a-context-string-longer-than-15] hello"), std::string::npos);
}

TEST(Formatter, FieldConversionsAndPercent) {
  auto r = sample(lg::INFO);
  struct Case {
    const char* fmt;
    std::string out;
  };
  const Case cases[] = {
      {"%(levelname)s/%(levelno)d/%(vemolevel)d", "INFO/40/6"},
      {"%(name)-10s|", "fmt.test  |"},
      {"%(name)10s|", "  fmt.test|"},
      {"%(lineno)05d %(msecs)03d", "00042 007"},
      {"100%% %(filename)s", "100% module.cpp"},
      {"%(module)s %(pathname)s", "module /src/dir/module.cpp"},
      {"%(msg)r %(args)s", "'hello %s' ['world']"},
      {"%(message)s", "hello world"},
  };
  for (const auto& c : cases) {
    lg::Formatter f(c.fmt);
    EXPECT_EQ(f.format(r), c.out) << c.fmt;
  }
  EXPECT_THROW(lg::Formatter("%(unclosed"), vemocommon::ValueError);
  EXPECT_THROW(lg::Formatter("%(name)"), vemocommon::ValueError);
  EXPECT_THROW(lg::Formatter("plain %s"), vemocommon::ValueError);
  lg::Formatter unknown("%(nosuchfield)s");
  EXPECT_THROW(unknown.format(r), vemocommon::KeyError);
  r.extra.set("nosuchfield", "extra works");
  EXPECT_EQ(unknown.format(r), "extra works");
}

TEST(Formatter, DefaultDateFormatHasMilliseconds) {
  lg::Formatter f("%(asctime)s");
  auto r = sample(lg::INFO);
  EXPECT_EQ(f.format(r), local_time(r.created, "%Y-%m-%d %H:%M:%S") + ",007");
  lg::Formatter g("%(asctime)s", std::string("%H:%M"));
  EXPECT_EQ(g.format(r), local_time(r.created, "%H:%M"));
  EXPECT_FALSE(lg::Formatter("%(message)s").uses_time());
}

TEST(Formatter, ColouredFormatFillsLevelColour) {
  lg::ColoredFormatter f("%(log_color)s[%(vemolevel)d]%(reset)s %(message)s", std::nullopt);
  struct Case {
    int level;
    std::string start;
  };
  const Case cases[] = {{lg::ESSENTIAL, "\x1b[1;36m"},
                        {lg::ERROR, "\x1b[31m"},
                        {lg::TRACE, "\x1b[2;37m"},
                        {lg::NONE, ""},
                        {45, ""}};
  for (const auto& c : cases) {
    auto r = sample(c.level);
    std::string line = f.format(r);
    EXPECT_EQ(line,
              c.start + "[" + std::to_string(lg::to_vemo_level(c.level)) + "]\x1b[0m hello world")
        << c.level;
  }
}

TEST(Formatter, ErrorTextFollowsTheLine) {
  lg::Formatter f("%(message)s");
  auto r = sample(lg::ERROR);
  r.exc_text = "ValueError: boom";
  EXPECT_EQ(f.format(r), "hello world\nValueError: boom");
}
