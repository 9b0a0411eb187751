#include "vemocommon/logging/context.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/capture.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace lg = vemocommon::logging;
using support::IsolatedLogger;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

namespace {
// Each test leaves the thread's context and the filter as it found them.
struct ContextTest : ::testing::Test {
  void TearDown() override {
    lg::set_context(Value());
    lg::context_filter()->set_filter(Value());
  }
};
}  // namespace

TEST_F(ContextTest, SetContextReplaceAndMerge) {
  EXPECT_TRUE(lg::current_context().empty());
  auto t1 = lg::set_context(Value::map({{"instance", "a"}, {"client", "c"}}));
  EXPECT_EQ(lg::current_context().at("instance"), Value("a"));
  const Map* before = &lg::current_context();
  auto t2 = lg::set_context(Value::map({{"instance", "b"}, {"extra", 5}}), false);
  EXPECT_EQ(lg::current_context().at("instance"), Value("b"));
  EXPECT_EQ(lg::current_context().at("client"), Value("c"));
  EXPECT_EQ(lg::current_context().at("extra"), Value(5));
  // The dictionary that was current is left as it was.
  EXPECT_EQ(before->at("instance"), Value("a"));
  EXPECT_FALSE(before->contains("extra"));
  lg::reset_context(t2);
  EXPECT_EQ(lg::current_context().size(), 2u);
  lg::reset_context(t1);
  EXPECT_TRUE(lg::current_context().empty());
}

TEST_F(ContextTest, MergeOnEmptyDefaultLeavesDefaultUntouched) {
  const Map* shared_default = &lg::current_context();
  auto t = lg::set_context(Value::map({{"k", "v"}}), false);
  EXPECT_TRUE(shared_default->empty());
  lg::reset_context(t);
  // Another thread still starts with an empty context.
  bool empty_elsewhere = false;
  auto t2 = lg::set_context(Value::map({{"k", "v"}}));
  std::thread([&] { empty_elsewhere = lg::current_context().empty(); }).join();
  EXPECT_TRUE(empty_elsewhere);
  lg::reset_context(t2);
}

TEST_F(ContextTest, NonDictionaryRefused) {
  auto t = lg::set_context(Value::map({{"k", "v"}}));
  try {
    lg::set_context(Value("text"));
    FAIL();
  } catch (const vemocommon::ValueError& e) {
    EXPECT_STREQ(e.what(), "new_context must be a dictionary");
  }
  EXPECT_EQ(lg::current_context().at("k"), Value("v"));
  lg::reset_context(t);
}

TEST_F(ContextTest, ScopesNestAndUnwindAlsoOnError) {
  {
    lg::log_context outer(Value::map({{"instance", "outer"}}));
    try {
      lg::log_context inner{Value()};
      EXPECT_TRUE(lg::current_context().empty());
      throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(lg::current_context().at("instance"), Value("outer"));
    EXPECT_THROW({ lg::log_context bad{Value(3)}; }, vemocommon::ValueError);
    EXPECT_EQ(lg::current_context().at("instance"), Value("outer"));
  }
  EXPECT_TRUE(lg::current_context().empty());
}

TEST_F(ContextTest, SnapshotCarriesContextIntoOtherThreads) {
  lg::log_context scope(Value::map({{"instance", "creator"}}));
  auto job = lg::bind_context(
      [](int x) { return lg::current_context().at("instance").text() + std::to_string(x); });
  lg::ContextSnapshot snap;
  auto fut = std::async(std::launch::async, [&] {
    std::string seen = job(1);
    // The worker's own context is back once the job has run.
    bool restored = lg::current_context().empty();
    std::string via_snapshot =
        lg::run_with_context(snap, [] { return lg::current_context().at("instance").text(); });
    return seen + "|" + via_snapshot + "|" + (restored ? "restored" : "leaked");
  });
  EXPECT_EQ(fut.get(), "creator1|creator|restored");
}

TEST_F(ContextTest, FilterPutsACopyOfTheContextIntoTheRecord) {
  IsolatedLogger t("ct_attach");
  {
    lg::log_context scope(Value::map({{"instance", "i1"}}));
    t.logger.info("one");
  }
  t.logger.info("two");
  ASSERT_EQ(t.capture->records.size(), 2u);
  EXPECT_EQ(Value(t.capture->records[0].context),
            Value::map({{"instance", "i1"}, {"logger", "ct_attach"}}));
  EXPECT_EQ(Value(t.capture->records[1].context), Value::map({{"logger", "ct_attach"}}));
  EXPECT_TRUE(lg::current_context().empty());  // the "logger" key went into copies only
}

TEST_F(ContextTest, FilterAcceptsOnlyListedValuesWithoutConversion) {
  IsolatedLogger t("ct_filter");
  lg::set_filter(Value::map({{"instance", List{"a", "b"}}, {"num", "5"}}));
  struct Case {
    Value context;
    bool passes;
  };
  const Case cases[] = {
      {Value::map({{"instance", "a"}, {"num", "5"}}), true},
      {Value::map({{"instance", "b"}, {"num", "5"}}), true},
      {Value::map({{"instance", "c"}, {"num", "5"}}), false},
      {Value::map({{"instance", "a"}, {"num", 5}}), false},  // "5" is not 5
      {Value::map({{"instance", "a"}}), false},
      {Value::map({{"instance", ""}, {"num", "5"}}), false},
      {Value::map({{"instance", nullptr}, {"num", "5"}}), false},
  };
  for (const auto& c : cases) {
    t.capture->records.clear();
    lg::log_context scope(c.context);
    t.logger.warning("x");
    EXPECT_EQ(t.capture->records.size(), c.passes ? 1u : 0u) << c.context.display();
  }
}

TEST_F(ContextTest, LoggerWithoutTheFilterPassesUnjudged) {
  IsolatedLogger t("ct_nofilter");
  t.logger.remove_filter(lg::context_filter());
  lg::set_filter(Value::map({{"instance", "only"}}));
  // set_filter attaches the filter to every existing logger again.
  t.logger.remove_filter(lg::context_filter());
  t.logger.info("passes");
  ASSERT_EQ(t.capture->records.size(), 1u);
  EXPECT_TRUE(t.capture->records[0].context.empty());
  lg::add_context_filter_to_logger(t.logger);
}

TEST_F(ContextTest, SetFilterKeepsOldFilterOnBadValue) {
  lg::context_filter()->set_filter(Value::map({{"k", "v"}}));
  EXPECT_THROW(lg::context_filter()->set_filter(Value(List{"k"})), vemocommon::ValueError);
  auto f = lg::context_filter()->get_filter();
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].first, "k");
  EXPECT_EQ((*f)[0].second, List{"v"});
}

TEST_F(ContextTest, FilterFromStringSyntax) {
  struct Case {
    Value input;
    std::vector<std::pair<std::string, List>> expected;
  };
  const Case cases[] = {
      {Value("instance=a, b;client=c"), {{"instance", {"a", "b"}}, {"client", {"c"}}}},
      {Value(" key = x ;key=y"), {{"key", {"y"}}}},
      {Value("a=b=c"), {}},
      {Value("a="), {{"a", {""}}}},
      {Value("novalue"), {}},
      {Value(List{"x=1,2", "bad", "y=3"}), {{"x", {"1", "2"}}, {"y", {"3"}}}},
      {Value(), {}},
  };
  for (const auto& c : cases) {
    lg::set_filter_from_string(c.input);
    auto f = lg::context_filter()->get_filter();
    std::vector<std::pair<std::string, List>> got(f->begin(), f->end());
    EXPECT_EQ(got, c.expected) << c.input.display();
  }
  try {
    lg::set_filter_from_string(Value(5));
    FAIL();
  } catch (const vemocommon::ValueError& e) {
    EXPECT_STREQ(e.what(), "filter_string must be either string or list");
  }
}

TEST_F(ContextTest, EmptyAcceptedValueLetsNothingPass) {
  IsolatedLogger t("ct_emptyval");
  lg::set_filter_from_string(Value("a="));
  lg::log_context scope(Value::map({{"a", ""}}));
  t.logger.error("x");
  EXPECT_TRUE(t.capture->records.empty());
}

TEST_F(ContextTest, RecordThatCarriesAContextKeepsIt) {
  IsolatedLogger t("ct_keep");
  lg::log_context scope(Value::map({{"instance", "current"}}));
  auto r = lg::LogRecord::make("ct_keep", lg::INFO, "m", {}, std::source_location::current());
  r.context.set("instance", "queued");
  t.logger.handle(r);
  ASSERT_EQ(t.capture->records.size(), 1u);
  EXPECT_EQ(Value(t.capture->records[0].context), Value::map({{"instance", "queued"}}));
}
