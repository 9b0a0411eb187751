#include "VEMO/Util/Message/subjects.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"

namespace {

using namespace VEMO::Util::Message;
using vemocommon::List;
using vemocommon::Value;
using vemocommon::utils::ManualClock;
using vemocommon::utils::ScopedClock;

// Every event as one line of text, in order.
class EventLog : public SubjectsObserver {
 public:
  std::vector<std::string> events;
  void messageChanged(Subject& s, const std::string& m) override {
    events.push_back(s.getId() + " message " + m);
  }
  void selectedIndexesChanged(Subject& s, const std::vector<int64_t>& i) override {
    std::string line = s.getId() + " selected";
    for (auto v : i) line += " " + std::to_string(v);
    events.push_back(line);
  }
  void choicesChanged(Subject& s, const std::vector<std::string>& c) override {
    std::string line = s.getId() + " choices";
    for (const auto& v : c) line += " " + v;
    events.push_back(line);
  }
  void progressChanged(Subject& s, int64_t state, double percent, double spent, int64_t left,
                       int64_t speed) override {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s progress %lld %.2f %.1f %lld %lld", s.getId().c_str(),
                  static_cast<long long>(state), percent, spent, static_cast<long long>(left),
                  static_cast<long long>(speed));
    events.push_back(buf);
  }
  void endChanged(Subject& s, int64_t end) override {
    events.push_back(s.getId() + " end " + std::to_string(end));
  }
  int subjects_changed = 0;
  void subjectsChanged(const std::vector<Subject*>&) override { ++subjects_changed; }
};

class Subjects : public ::testing::Test {
 protected:
  // A whole second, so the time spent is exact.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(ManualClock::WallTime(std::chrono::seconds(1700000000)));
  ScopedClock scoped_{clock_};
  void advance(int seconds) { clock_->advance(std::chrono::seconds(seconds)); }
};

TEST_F(Subjects, ResetNotifiesEndThenProgressAndKeepsTheFiringRule) {
  ProgressSubject p("p", {.end = Value(10), .fireAlways = Value(false)});
  EventLog log;
  p.attachObserver(log);
  p.reset();
  EXPECT_EQ(log.events, (std::vector<std::string>{"p end 0", "p progress 0 0.00 0.0 0 0"}));
  EXPECT_FALSE(p.getFireAlways());
  EXPECT_EQ(p.getEnd(), 0);
}

TEST_F(Subjects, StateAndEndAreClamped) {
  ProgressSubject p("p", {.end = Value(100)});
  p.setState(-5);
  EXPECT_EQ(p.getState(), 0);
  EXPECT_EQ(p.getPercent(), 0);
  p.setState(150);
  EXPECT_EQ(p.getState(), 100);
  EXPECT_EQ(p.getPercent(), 100);
  p.setState(1);
  p.setEnd(3);
  EXPECT_NEAR(p.getPercent(), 100.0 / 3, 1e-12);
  p.setEnd(-3);
  EXPECT_EQ(p.getEnd(), 0);
  EXPECT_EQ(p.getState(), 0);
  p.setState(7);
  EXPECT_EQ(p.getState(), 0);
  EXPECT_EQ(p.getPercent(), 0);
  EXPECT_THROW(p.setState("x"), vemocommon::ValueError);
}

TEST_F(Subjects, FrozenEndIgnoresSetEndUntilReset) {
  ProgressSubject p("p");
  EventLog log;
  p.setEnd(50);
  p.setEndChangable(false);
  p.attachObserver(log);
  p.setEnd(10);
  EXPECT_EQ(p.getEnd(), 50);
  EXPECT_TRUE(log.events.empty());
  p.reset();
  p.setEnd(10);
  EXPECT_EQ(p.getEnd(), 10);
  EXPECT_EQ(log.events.back(), "p end 10");
}

TEST_F(Subjects, SpeedIsTheAverageAndTimeLeftIsSmoothed) {
  ProgressSubject p("p");
  p.reset();
  p.setEnd(100);
  EventLog log;
  p.attachObserver(log);
  advance(2);
  p.setState(10);
  EXPECT_EQ(p.getSpeed(), 5);
  EXPECT_EQ(p.getTimeLeft(), 6);
  advance(2);
  p.setState(20);
  EXPECT_EQ(p.getSpeed(), 5);
  EXPECT_EQ(p.getTimeLeft(), 9);
  EXPECT_EQ(log.events.back(), "p progress 20 20.00 4.0 9 5");
}

TEST_F(Subjects, WithoutFireAlwaysOneProgressPerSecondButZeroAndEndAlways) {
  ProgressSubject p("p", {.end = Value(100), .fireAlways = Value(false)});
  EventLog log;
  p.attachObserver(log);
  advance(1);
  p.setState(10);
  p.setState(20);
  EXPECT_EQ(p.getState(), 20);
  EXPECT_EQ(log.events.size(), 1u);
  p.setState(100);
  p.setState(0);
  EXPECT_EQ(log.events.size(), 3u);
  advance(1);
  p.setState(30);
  EXPECT_EQ(log.events.size(), 4u);
}

TEST_F(Subjects, ChoicesAndSelection) {
  ChoiceSubject c("c");
  EventLog log;
  c.attachObserver(log);
  c.setChoices(List{Value("a"), Value("b")});
  EXPECT_EQ(c.getSelectedIndexes(), std::vector<int64_t>{0});
  EXPECT_EQ(log.events, std::vector<std::string>{"c choices a b"});
  c.setSelectedIndexes(List{Value(5), Value(-1)});
  EXPECT_TRUE(c.getSelectedIndexes().empty());
  EXPECT_EQ(log.events.back(), "c selected");
  c.setSelectedIndexes(List{Value(1), Value(0), Value(1)});
  EXPECT_EQ(c.getSelectedIndexes(), (std::vector<int64_t>{1, 0}));

  std::vector<int> called;
  c.setCallbacks({[&](Subject&) { called.push_back(0); }});
  c.selectChoice();  // position 1 has no callback
  EXPECT_EQ(called, std::vector<int>{0});

  const auto m = c.serializable();
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.emplace_back(std::string(k));
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "title", "class", "message", "severity",
                                            "choices", "selectedIndexes"}));
  EXPECT_EQ(c.str(), "<ChoiceSubject type: , id: c>");
}

TEST_F(Subjects, ObserversAreKeptOnceAndNeitherSideOutlivesTheOther) {
  EventLog log;
  auto m = std::make_unique<MessageSubject>("m");
  m->attachObserver(log);
  m->attachObserver(log);
  m->detachObserver(log);
  m->detachObserver(log);
  EXPECT_TRUE(m->observers().empty());
  {
    EventLog gone;
    m->attachObserver(gone);
    m->attachObserver(log);
  }
  m->setMessage("after");  // the destroyed observer is no longer called
  EXPECT_EQ(log.events.back(), "m message after");
  log.addSubject(*m);
  log.addSubject(*m);
  EXPECT_EQ(log.subjects_changed, 2);
  EXPECT_EQ(m->observers().size(), 1u);
  m.reset();  // the subject goes first: the observer must not touch it later
  EXPECT_TRUE(log.getSubjects().empty());  // nor hand it out
  log.setSubjects({});
}

// An observer that, on its first event, detaches another one of the same subject.
class Detacher : public EventLog {
 public:
  Subject* subject = nullptr;
  MessageObserver* victim = nullptr;
  void messageChanged(Subject& s, const std::string& m) override {
    EventLog::messageChanged(s, m);
    if (victim) subject->detachObserver(*victim), victim = nullptr;
  }
};

TEST_F(Subjects, AnObserverDetachedDuringAnEventIsNotCalledWhateverTheirNumber) {
  // Few observers and more than a handful take different snapshot paths.
  for (size_t count : {2u, 8u, 9u, 20u}) {
    SCOPED_TRACE(count);
    MessageSubject m("m");
    Detacher first;
    std::vector<std::unique_ptr<EventLog>> rest;
    m.attachObserver(first);
    for (size_t i = 1; i < count; ++i) {
      rest.push_back(std::make_unique<EventLog>());
      m.attachObserver(*rest.back());
    }
    first.subject = &m;
    first.victim = rest.back().get();
    m.setMessage("x");
    EXPECT_EQ(first.events.size(), 1u);
    for (size_t i = 0; i + 1 < rest.size(); ++i) EXPECT_EQ(rest[i]->events.size(), 1u) << i;
    EXPECT_TRUE(rest.back()->events.empty());
    m.setMessage("y");
    EXPECT_TRUE(rest.back()->events.empty());
    EXPECT_EQ(first.events.size(), 2u);
  }
}

TEST_F(Subjects, ProxyRepeatsEventsThroughItsOwnEnd) {
  ProgressSubject source("src");
  ProgressSubjectProxy proxy("proxy");
  EventLog log;
  proxy.attachObserver(log);
  source.attachObserver(proxy);
  proxy.setEnd(200);
  proxy.setEndChangable(false);
  source.setEnd(100);  // ignored by the frozen proxy
  source.setState(50);
  EXPECT_EQ(proxy.getEnd(), 200);
  EXPECT_EQ(proxy.getState(), 50);
  EXPECT_EQ(proxy.getPercent(), 25);
  source.setMessage("copying", 3);
  EXPECT_EQ(proxy.getMessage(), "copying");
  EXPECT_EQ(proxy.getSeverity(), 3);
  EXPECT_EQ(proxy.getClass(), "ProgressSubjectProxy");
  EXPECT_EQ(proxy.serializable().size(), 12u);
}

TEST_F(Subjects, MessageOptionsSurviveConstruction) {
  ProgressSubject p("p", {.message = Value("hello"), .severity = Value(2)});
  EXPECT_EQ(p.getMessage(), "hello");
  EXPECT_EQ(p.getSeverity(), 2);
  p.reset();
  EXPECT_EQ(p.getMessage(), "");
}

TEST_F(Subjects, AThrowingObserverEndsTheNotification) {
  struct Thrower : MessageObserver {
    void messageChanged(Subject&, const std::string&) override {
      throw vemocommon::RuntimeError("observer failed");
    }
  } thrower;
  EventLog after;
  MessageSubject m("m");
  m.attachObserver(thrower);
  m.attachObserver(after);
  EXPECT_THROW(m.setMessage("x"), vemocommon::RuntimeError);
  EXPECT_TRUE(after.events.empty());
  EXPECT_EQ(m.getMessage(), "x");
}

}  // namespace
