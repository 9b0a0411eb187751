#include "VEMO/Util/Message/subjects.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/clock.hpp"

namespace VEMO::Util::Message {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
namespace types = vemocommon::types;

namespace {

auto& general_log() { return vemocommon::logging::get_logger("vemo.general"); }

template <typename T>
void erase_one(std::vector<T*>& list, const T* item) {
  const auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
}

template <typename T>
bool holds(const std::vector<T*>& list, const T* item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Whole seconds of the wall clock: the firing rule and the time spent work in these.
int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(vemocommon::utils::clock().now().time_since_epoch()).count();
}

List int_list(const std::vector<int64_t>& v) {
  List out;
  out.reserve(v.size());
  for (int64_t i : v) out.emplace_back(i);
  return out;
}

List text_list(const std::vector<std::string>& v) {
  List out;
  out.reserve(v.size());
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

}  // namespace

// --- observers ---------------------------------------------------------------------------------

MessageObserver::~MessageObserver() {
  for (Subject* subject : watched_) erase_one(subject->observers_, this);
}

void MessageObserver::messageChanged(Subject&, const std::string&) {}
void MessageObserver::selectedIndexesChanged(Subject&, const std::vector<int64_t>&) {}
void MessageObserver::choicesChanged(Subject&, const std::vector<std::string>&) {}
void MessageObserver::progressChanged(Subject&, int64_t, double, double, int64_t, int64_t) {}
void MessageObserver::endChanged(Subject&, int64_t) {}

SubjectsObserver::~SubjectsObserver() = default;

void SubjectsObserver::setSubjects(const std::vector<Subject*>& subjects) {
  for (Subject* s : subjects_) s->detachObserver(*this);
  subjects_ = subjects;
  for (Subject* s : subjects_) s->attachObserver(*this);
  subjectsChanged(subjects_);
}

void SubjectsObserver::addSubject(Subject& subject) {
  if (!holds(subjects_, &subject)) {
    subjects_.push_back(&subject);
    subject.attachObserver(*this);
  }
  subjectsChanged(subjects_);
}

void SubjectsObserver::removeSubject(Subject& subject) {
  if (holds(subjects_, &subject)) {
    subject.detachObserver(*this);
    erase_one(subjects_, &subject);
  }
  subjectsChanged(subjects_);
}

void SubjectsObserver::subjectsChanged(const std::vector<Subject*>&) {}

// --- Subject -----------------------------------------------------------------------------------

Subject::Subject(const Value& id, const SubjectOptions& options)
    : id_(types::forceUnicode(id)),
      type_(types::forceUnicode(Value(options.type))),
      title_(types::forceUnicode(Value(options.title))) {}

Subject::~Subject() {
  for (const auto& fn : destroyed_) fn(*this);
  for (MessageObserver* o : observers_) {
    erase_one(o->watched_, this);
    if (auto* holder = dynamic_cast<SubjectsObserver*>(o)) erase_one(holder->subjects_, this);
  }
}

void Subject::setTitle(const Value& title) { title_ = types::forceUnicode(title); }

void Subject::attachObserver(MessageObserver& observer) {
  if (holds(observers_, &observer)) return;
  observers_.push_back(&observer);
  observer.watched_.push_back(this);
}

void Subject::detachObserver(MessageObserver& observer) {
  if (!holds(observers_, &observer)) return;
  erase_one(observers_, &observer);
  erase_one(observer.watched_, this);
}

Map Subject::serializable() const {
  Map m;
  m.set("id", id_);
  m.set("type", type_);
  m.set("title", title_);
  m.set("class", getClass());
  return m;
}

std::string Subject::str() const {
  return "<" + getClass() + " type: " + type_ + ", id: " + id_ + ">";
}

void Subject::notify(const std::function<void(MessageObserver&)>& fn) {
  // An observer detached (or destroyed) by an earlier one during this event is skipped. The
  // snapshot of the usual few observers lives on the stack: a copy copying progress notifies
  // tens of thousands of times, and a heap block per event was most of what a notification cost.
  const size_t count = observers_.size();
  if (count == 0) return;
  constexpr size_t kOnStack = 8;
  MessageObserver* on_stack[kOnStack];
  std::vector<MessageObserver*> on_heap;
  MessageObserver** snapshot = on_stack;
  if (count > kOnStack) {
    on_heap = observers_;
    snapshot = on_heap.data();
  } else {
    std::copy(observers_.begin(), observers_.end(), on_stack);
  }
  for (size_t i = 0; i < count; ++i)
    if (holds(observers_, snapshot[i])) fn(*snapshot[i]);
}

// --- MessageSubject ----------------------------------------------------------------------------

MessageSubject::MessageSubject(const Value& id, const SubjectOptions& options)
    : Subject(id, options) {
  if (options.message) message_ = types::forceUnicode(*options.message);
  if (options.severity) severity_ = types::forceInt(*options.severity);
  general_log().debug("MessageSubject '%s' created", getId());
}

void MessageSubject::reset_message() {
  message_.clear();
  severity_ = 0;
}

void MessageSubject::reset() { reset_message(); }

void MessageSubject::setMessage(const Value& message, const Value& severity) {
  std::string text = types::forceUnicode(message);
  const int64_t weight = types::forceInt(severity);
  message_ = std::move(text);
  severity_ = weight;
  notify([&](MessageObserver& o) { o.messageChanged(*this, message_); });
}

Map MessageSubject::serializable() const {
  Map m = Subject::serializable();
  m.set("message", message_);
  m.set("severity", severity_);
  return m;
}

// --- choices -----------------------------------------------------------------------------------

void ChoiceState::reset() {
  choices_.clear();
  selected_.clear();
  multiValue_ = true;
}

void ChoiceState::apply(const SubjectOptions& options) {
  if (options.multiValue) multiValue_ = types::forceBool(*options.multiValue);
  if (options.choices) choices_ = types::forceUnicodeList(*options.choices);
  if (options.selectedIndexes) selected_ = types::forceIntList(*options.selectedIndexes);
  if (options.callbacks) callbacks_ = *options.callbacks;
}

void ChoiceState::setSelectedIndexes(Subject& owner, const Value& indexes) {
  const std::vector<int64_t> given = types::forceIntList(indexes);
  std::vector<int64_t> chosen;
  const auto count = static_cast<int64_t>(choices_.size());
  for (int64_t i : given) {
    if (i < 0 || i >= count || std::find(chosen.begin(), chosen.end(), i) != chosen.end()) continue;
    // Multi-value keeps every position in the given order; single-value keeps only the last.
    if (!multiValue_) chosen.clear();
    chosen.push_back(i);
  }
  selected_ = std::move(chosen);
  notify([&](MessageObserver& o) { o.selectedIndexesChanged(owner, selected_); });
}

void ChoiceState::setChoices(Subject& owner, const Value& choices) {
  choices_ = types::forceUnicodeList(choices);
  if (!choices_.empty() && selected_.empty()) selected_.push_back(0);
  notify([&](MessageObserver& o) { o.choicesChanged(owner, choices_); });
}

void ChoiceState::selectChoice(Subject& owner) {
  general_log().debug("ChoiceSubject.selectChoice()");
  const std::vector<int64_t> selected = selected_;
  const auto callbacks = callbacks_;
  for (int64_t i : selected) {
    if (i < 0 || i >= static_cast<int64_t>(callbacks.size())) continue;
    general_log().notice("Executing callback %s", "<callback " + std::to_string(i) + ">");
    callbacks[static_cast<std::size_t>(i)](owner);
  }
}

ChoiceSubject::ChoiceSubject(const Value& id, const SubjectOptions& options)
    : MessageSubject(id, options) {
  choice_.notify = [this](const std::function<void(MessageObserver&)>& fn) { notify(fn); };
  choice_.apply(options);
  general_log().debug("ChoiceSubject '%s' created", getId());
}

void ChoiceSubject::reset() {
  MessageSubject::reset();
  choice_.reset();
}

Map ChoiceSubject::serializable() const {
  Map m = MessageSubject::serializable();
  m.set("choices", text_list(choice_.getChoices()));
  m.set("selectedIndexes", int_list(choice_.getSelectedIndexes()));
  return m;
}

// --- progress ----------------------------------------------------------------------------------

ProgressSubject::ProgressSubject(const Value& id, const SubjectOptions& options)
    : MessageSubject(id, options) {
  // The defaults of a reset, which nobody hears yet; the message options survive it.
  const std::string message = getMessage();
  const int64_t severity = getSeverity();
  reset();
  if (options.message || options.severity) MessageSubject::setMessage(message, severity);
  fireAlways_ = true;
  endChangable_ = true;
  if (options.end) end_ = std::max<int64_t>(0, types::forceInt(*options.end));
  if (options.percent) percent_ = *options.percent;
  if (options.state) state_ = *options.state;
  if (options.timeStarted) timeStarted_ = *options.timeStarted;
  if (options.timeSpend) timeSpend_ = *options.timeSpend;
  if (options.timeLeft) timeLeft_ = *options.timeLeft;
  if (options.timeFired) timeFired_ = *options.timeFired;
  if (options.speed) speed_ = *options.speed;
  if (options.fireAlways) fireAlways_ = types::forceBool(*options.fireAlways);
  general_log().debug("ProgressSubject '%s' created", getId());
}

void ProgressSubject::reset() {
  reset_message();
  end_ = 0;
  endChangable_ = true;
  percent_ = 0;
  state_ = 0;
  timeStarted_ = vemocommon::utils::wall_seconds();
  timeSpend_ = 0;
  timeLeft_ = 0;
  timeFired_ = 0;
  speed_ = 0;
  notify([&](MessageObserver& o) { o.endChanged(*this, 0); });
  notify([&](MessageObserver& o) { o.progressChanged(*this, 0, 0, 0, 0, 0); });
}

void ProgressSubject::setEndChangable(const Value& changable) {
  endChangable_ = types::forceBool(changable);
}

void ProgressSubject::setEnd(const Value& end) {
  if (!endChangable_) return;
  end_ = std::max<int64_t>(0, types::forceInt(end));
  setState(state_);
  notify([&](MessageObserver& o) { o.endChanged(*this, end_); });
}

void ProgressSubject::setState(const Value& state) {
  int64_t value = types::forceInt(state);
  if (value <= 0) {
    value = 0;
    percent_ = 0;
  }
  if (value > end_) {
    value = end_;
    percent_ = 100;
  }
  state_ = value;
  const int64_t now = now_seconds();
  if (!fireAlways_ && now == timeFired_ && state_ != 0 && state_ != end_) return;
  percent_ = state_ == 0 ? 0.0 : 100.0 * static_cast<double>(state_) / static_cast<double>(end_);
  timeSpend_ = static_cast<double>(now) - timeStarted_;
  if (timeSpend_ != 0) {
    speed_ = static_cast<int64_t>(std::trunc(static_cast<double>(state_) / timeSpend_));
    if (speed_ < 0) speed_ = 0;
    if (speed_ > 0) {
      const double left = static_cast<double>(end_ - state_) / static_cast<double>(speed_);
      timeLeft_ =
          static_cast<int64_t>(std::trunc((2.0 * static_cast<double>(timeLeft_) + left) / 3.0));
    }
  }
  timeFired_ = now;
  notify([&](MessageObserver& o) {
    o.progressChanged(*this, state_, percent_, timeSpend_, timeLeft_, speed_);
  });
}

void ProgressSubject::addToState(const Value& amount) {
  setState(Value(state_ + types::forceInt(amount)));
}

Map ProgressSubject::serializable() const {
  Map m = MessageSubject::serializable();
  m.set("end", end_);
  m.set("state", state_);
  m.set("percent", percent_);
  m.set("timeSpend", timeSpend_);
  m.set("timeLeft", timeLeft_);
  m.set("speed", speed_);
  return m;
}

// --- proxies -----------------------------------------------------------------------------------

MessageSubjectProxy::MessageSubjectProxy(const Value& id, const SubjectOptions& options)
    : ProgressSubject(id, options) {
  choice_.notify = [this](const std::function<void(MessageObserver&)>& fn) { notify(fn); };
  choice_.apply(options);
  general_log().debug("ChoiceSubject '%s' created", getId());
}

void MessageSubjectProxy::messageChanged(Subject& subject, const std::string& message) {
  int64_t severity = 0;
  if (auto* sender = dynamic_cast<MessageSubject*>(&subject)) severity = sender->getSeverity();
  setMessage(message, severity);
}

void MessageSubjectProxy::selectedIndexesChanged(Subject&, const std::vector<int64_t>& indexes) {
  setSelectedIndexes(int_list(indexes));
}

void MessageSubjectProxy::choicesChanged(Subject&, const std::vector<std::string>& choices) {
  setChoices(text_list(choices));
}

void MessageSubjectProxy::progressChanged(Subject&, int64_t state, double, double, int64_t,
                                          int64_t) {
  setState(state);
}

void MessageSubjectProxy::endChanged(Subject&, int64_t end) { setEnd(end); }

}  // namespace VEMO::Util::Message
