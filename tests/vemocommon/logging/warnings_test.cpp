#include <gtest/gtest.h>

#include "support/capture.hpp"

namespace lg = vemocommon::logging;

TEST(WarningCapture, WarningThenOneRecordPerStackPiece) {
  auto& root = lg::get_logger();
  auto h = std::make_shared<support::CaptureHandler>();
  auto saved_handlers = root.handlers();
  for (const auto& x : *saved_handlers) root.remove_handler(x);
  int saved_level = root.level();
  root.set_level(lg::SECRET);
  root.add_handler(h);

  lg::init_warnings_capture(lg::DEBUG);
  lg::show_warning("old call", "/x/module.py", 12,
                   {"  File \"a\", line 1\n    a()\n", "  File \"b\", line 2\n"});
  lg::init_warnings_capture();
  lg::show_warning("second", "f.cpp", 3, {"only entry\n"});

  root.remove_handler(h);
  for (const auto& x : *saved_handlers) root.add_handler(x);
  root.set_level(saved_level);

  std::vector<std::pair<int, std::string>> got;
  for (std::size_t i = 0; i < h->records.size(); ++i)
    got.emplace_back(h->records[i].levelno, h->lines[i]);
  const std::vector<std::pair<int, std::string>> expected{
      {lg::WARNING, "Warning 'old call' in file '/x/module.py', line 12"},
      {lg::DEBUG, "  File \"a\", line 1"},
      {lg::DEBUG, "    a()"},
      {lg::DEBUG, ""},
      {lg::DEBUG, "  File \"b\", line 2"},
      {lg::DEBUG, ""},
      {lg::WARNING, "Warning 'second' in file 'f.cpp', line 3"},
      {lg::INFO, "only entry"},
      {lg::INFO, ""},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(h->records[0].filename, "warnings_test.cpp");
}
