#include "vemocommon/logging/logger.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>
#include "support/capture.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"

namespace lg = vemocommon::logging;
using support::CaptureHandler;
using support::IsolatedLogger;
using vemocommon::List;
using vemocommon::Value;

TEST(Logger, RootAndSameObjectPerName) {
  auto& root = lg::get_logger();
  EXPECT_TRUE(root.is_root());
  EXPECT_EQ(root.name(), "root");
  EXPECT_EQ(&lg::logger(), &root);
  EXPECT_EQ(&lg::get_logger("root"), &root);
  auto& a = lg::get_logger("lt_same.a.b");
  EXPECT_EQ(&lg::get_logger("lt_same.a.b"), &a);
  std::size_t n = 0;
  auto current = a.filters();
  for (const auto& f : *current)
    if (f == lg::context_filter()) ++n;
  EXPECT_EQ(n, 1u);
}

TEST(Logger, HierarchyParentsAndInheritedLevel) {
  auto& leaf = lg::get_logger("lt_h.x.y.z");
  EXPECT_TRUE(leaf.parent()->is_root());
  auto& mid = lg::get_logger("lt_h.x");
  // A logger created later between root and an existing one becomes its parent.
  EXPECT_EQ(leaf.parent(), &mid);
  EXPECT_TRUE(mid.parent()->is_root());
  auto& other = lg::get_logger("lt_h.xother");
  EXPECT_TRUE(other.parent()->is_root());
  mid.set_level(lg::ERROR);
  EXPECT_EQ(leaf.level(), 0);
  EXPECT_EQ(leaf.effective_level(), lg::ERROR);
  EXPECT_FALSE(leaf.is_enabled_for(lg::WARNING));
  EXPECT_TRUE(leaf.is_enabled_for(lg::CRITICAL));
  EXPECT_THROW(leaf.set_level(-1), vemocommon::LookupError);
  mid.set_level("NOTICE");
  EXPECT_EQ(leaf.effective_level(), lg::NOTICE);
  EXPECT_THROW(mid.set_level("Notice"), vemocommon::ValueError);
  CaptureHandler h;
  h.set_level("TRACE");
  EXPECT_EQ(h.level(), lg::TRACE);
}

TEST(Logger, RecordsGoToEveryAncestorsHandlers) {
  IsolatedLogger top("lt_prop");
  auto& child = lg::get_logger("lt_prop.child");
  auto own = std::make_shared<CaptureHandler>(lg::ERROR);
  child.add_handler(own);
  child.warning("w");
  child.error("e");
  EXPECT_EQ(top.capture->lines, (std::vector<std::string>{"w", "e"}));
  EXPECT_EQ(own->lines, (std::vector<std::string>{"e"}));
  child.set_propagate(false);
  child.error("only own");
  EXPECT_EQ(top.capture->lines.size(), 2u);
  child.remove_handler(own);
}

namespace {
class Refuse : public lg::Filter {
 public:
  bool filter(lg::LogRecord&) override { return false; }
};
}  // namespace

TEST(Logger, FiltersOnlyOnTheLoggerOfTheCall) {
  IsolatedLogger top("lt_filt");
  auto& child = lg::get_logger("lt_filt.child");
  auto refuse = std::make_shared<Refuse>();
  top.logger.add_filter(refuse);
  child.info("from child passes the parent's filter");
  top.logger.info("from top is refused");
  EXPECT_EQ(top.capture->lines,
            (std::vector<std::string>{"from child passes the parent's filter"}));
  top.logger.remove_filter(refuse);
}

TEST(Logger, LevelOperationsAndAliases) {
  IsolatedLogger t("lt_ops");
  auto& l = t.logger;
  l.secret("a");
  l.confidential("a");
  l.trace("a");
  l.debug2("a");
  l.debug("a");
  l.info("a");
  l.notice("a");
  l.warning("a");
  l.warn("a");
  l.error("a");
  l.critical("a");
  l.essential("a");
  l.comment("a");
  l.devel("a");
  l.log(45, "a");
  std::vector<int> levels;
  for (const auto& r : t.capture->records) levels.push_back(r.levelno);
  EXPECT_EQ(levels, (std::vector<int>{10, 10, 20, 20, 30, 40, 50, 60, 60, 70, 80, 90, 90, 90, 45}));
  const auto& r45 = t.capture->records.back();
  EXPECT_EQ(r45.vemolevel, 45);
  EXPECT_EQ(r45.levelname, "Level 45");
  EXPECT_EQ(t.capture->records[0].vemolevel, 9);
  EXPECT_EQ(t.capture->records[0].levelname, "SECRET");
}

TEST(Logger, DisabledCallBuildsNothing) {
  IsolatedLogger t("lt_disabled", lg::WARNING);
  struct Probe {
    int* count;
    operator Value() const {
      ++*count;
      return Value(1);
    }
  };
  int conversions = 0;
  t.logger.debug("x %s", Probe{&conversions});
  EXPECT_EQ(conversions, 0);
  EXPECT_TRUE(t.capture->records.empty());
  t.logger.warning("x %s", Probe{&conversions});
  EXPECT_EQ(conversions, 1);
  EXPECT_EQ(t.capture->lines.back(), "x 1");
}

TEST(Logger, MessageFormattingAndRecordFields) {
  IsolatedLogger t("lt_fields");
  t.logger.info("%s has %d items, %r, %0.2f", "list", 3, "q", 2.5);
  t.logger.info("100% plain");
  t.logger.info("%s", List{1, "a"});
  ASSERT_EQ(t.capture->lines.size(), 3u);
  EXPECT_EQ(t.capture->lines[0], "list has 3 items, 'q', 2.50");
  EXPECT_EQ(t.capture->lines[1], "100% plain");
  EXPECT_EQ(t.capture->lines[2], "[1, 'a']");
  const auto& r = t.capture->records[0];
  EXPECT_EQ(r.name, "lt_fields");
  EXPECT_EQ(r.msg, "%s has %d items, %r, %0.2f");
  EXPECT_EQ(r.args.size(), 4u);
  EXPECT_EQ(r.filename, "logger_test.cpp");
  EXPECT_NE(r.pathname.find("tests/vemocommon/logging/logger_test.cpp"), std::string::npos);
  EXPECT_EQ(r.process, static_cast<long>(::getpid()));
  EXPECT_GT(r.thread, 0);
  EXPECT_GE(r.msecs, 0);
  EXPECT_LE(r.msecs, 999);
  double now = vemocommon::utils::wall_seconds();
  EXPECT_NEAR(r.created, now, 5.0);
}

TEST(Logger, CallSiteIsTheCallersLine) {
  IsolatedLogger t("lt_site");
  auto f = [&] {
    try {
      throw vemocommon::ValueError("bad thing");
    } catch (...) {
      int line = __LINE__ + 1;
      t.logger.exception("failed %s", "here");
      return line;
    }
  };
  int line = f();
  int line2 = __LINE__ + 1;
  t.logger.error("e");
  ASSERT_EQ(t.capture->records.size(), 2u);
  EXPECT_EQ(t.capture->records[0].lineno, line);
  EXPECT_EQ(t.capture->records[0].filename, "logger_test.cpp");
  EXPECT_EQ(t.capture->records[0].levelno, lg::ERROR);
  EXPECT_EQ(t.capture->records[0].exc_text, "ValueError: bad thing");
  EXPECT_EQ(t.capture->lines[0], "failed here\nValueError: bad thing");
  EXPECT_EQ(t.capture->records[1].lineno, line2);
  EXPECT_EQ(t.capture->records[1].funcName, "Logger_CallSiteIsTheCallersLine_Test::TestBody");
  EXPECT_TRUE(t.capture->records[1].exc_text.empty());
}

TEST(Logger, ErrorTextWithANulReachesTheRecordWhole) {
  IsolatedLogger t("lt_nul");
  const std::string nul = std::string("a") + '\0' + "b";
  try {
    throw vemocommon::ValueError("Bad fqdn: '" + nul + "'");
  } catch (...) {
    t.logger.exception("failed");
  }
  ASSERT_EQ(t.capture->records.size(), 1u);
  EXPECT_EQ(t.capture->records[0].exc_text, "ValueError: Bad fqdn: '" + nul + "'");
}

TEST(Logger, ExplicitCallSiteOfCallersThatAreNotCpp) {
  IsolatedLogger t("lt_explicit_site");
  // As the Python bridge names a frame of a plugin.
  t.logger.log_list(lg::WARNING, lg::CallSite{"/opt/plugins/demo/__init__.py", 42, "on_message"},
                    "got %s", List{Value("ping")});
  ASSERT_EQ(t.capture->records.size(), 1u);
  const auto& r = t.capture->records[0];
  EXPECT_EQ(r.pathname, "/opt/plugins/demo/__init__.py");
  EXPECT_EQ(r.filename, "__init__.py");
  EXPECT_EQ(r.module, "__init__");
  EXPECT_EQ(r.lineno, 42);
  EXPECT_EQ(r.funcName, "on_message");
  EXPECT_EQ(r.get_message(), "got ping");
  // A module-level frame has no parentheses to strip.
  t.logger.log_list(lg::WARNING, lg::CallSite{"x.py", 1, "<module>"}, "m", {});
  EXPECT_EQ(t.capture->records.at(1).funcName, "<module>");
  // A site that names no file cannot be determined, whichever way it comes.
  try {
    t.logger.log_list(lg::WARNING, lg::CallSite{"", 3, "f"}, "m", {});
    ADD_FAILURE() << "no error";
  } catch (const vemocommon::ValueError& e) {
    EXPECT_STREQ(e.what(), "Failed to find caller");
  }
  EXPECT_THROW(t.logger.log_list(lg::WARNING, lg::LogMessage("m", std::source_location()), {}),
               vemocommon::ValueError);
  EXPECT_EQ(t.capture->records.size(), 2u);
}

TEST(Logger, ExcInfoArgumentAttachesTheError) {
  IsolatedLogger t("lt_excinfo");
  try {
    throw vemocommon::KeyError("'k'");
  } catch (...) {
    t.logger.warning("lookup %s failed", "k", lg::ExcInfo{});
  }
  ASSERT_EQ(t.capture->records.size(), 1u);
  EXPECT_EQ(t.capture->records[0].args.size(), 1u);
  EXPECT_EQ(t.capture->lines[0], "lookup k failed\nKeyError: 'k'");
}

TEST(Logger, ContextNameBelongsToTheLoggerName) {
  auto& a = lg::get_logger("lt_cn.module");
  a.set_context_name("first");
  auto& b = lg::get_logger("lt_cn.module");
  b.set_context_name("second");
  EXPECT_EQ(a.context_name(), "second");
  EXPECT_EQ(lg::get_logger("lt_cn.other").context_name(), "");
}

TEST(Logger, ConcurrentCreationGivesOneLoggerPerName) {
  std::vector<std::thread> threads;
  std::vector<lg::VEMOLogger*> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { seen[i] = &lg::get_logger("lt_conc.a.b"); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}
