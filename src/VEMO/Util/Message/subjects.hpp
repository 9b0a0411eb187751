// Subjects report the messages and the progress of long operations (copies, images, archives,
// package installs, repository transfers) to the observers attached to them, synchronously and
// in the thread that drives the subject. Proxies observe other subjects and repeat their events
// as their own.
//
// Neither side owns the other: an observer that goes away detaches itself from every subject it
// watches, and a subject that goes away detaches every observer, so no notification ever reaches
// a destroyed object.
//
// An observer that throws ends the notification: the error leaves the operation that notified
// and the observers after it are not called for that event. Observers that draw (the console
// interface) or forward to a server must therefore not throw.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::Util::Message {

class Subject;
class MessageSubject;
class ChoiceSubject;

// Every event any subject sends; each does nothing unless a derived class overrides it, so an
// observer implements only what it needs.
class MessageObserver {
 public:
  MessageObserver() = default;
  MessageObserver(const MessageObserver&) = delete;
  MessageObserver& operator=(const MessageObserver&) = delete;
  virtual ~MessageObserver();

  virtual void messageChanged(Subject& subject, const std::string& message);
  virtual void selectedIndexesChanged(Subject& subject, const std::vector<int64_t>& indexes);
  virtual void choicesChanged(Subject& subject, const std::vector<std::string>& choices);
  virtual void progressChanged(Subject& subject, int64_t state, double percent, double timeSpend,
                               int64_t timeLeft, int64_t speed);
  virtual void endChanged(Subject& subject, int64_t end);

 private:
  friend class Subject;
  std::vector<Subject*> watched_;
};

class ChoiceObserver : public MessageObserver {};
class ProgressObserver : public MessageObserver {};

// Construction options; what a class does not know it ignores.
struct SubjectOptions {
  std::string type = {};
  std::string title = {};
  std::optional<vemocommon::Value> message = {};
  std::optional<vemocommon::Value> severity = {};
  std::optional<vemocommon::Value> multiValue = {};
  std::optional<vemocommon::Value> choices = {};
  std::optional<vemocommon::Value> selectedIndexes = {};
  std::optional<std::vector<std::function<void(Subject&)>>> callbacks = {};
  std::optional<vemocommon::Value> end = {};
  std::optional<double> percent = {}, timeStarted = {}, timeSpend = {};
  std::optional<int64_t> state = {}, timeLeft = {}, timeFired = {}, speed = {};
  std::optional<vemocommon::Value> fireAlways = {};
};

class Subject {
 public:
  explicit Subject(const vemocommon::Value& id, const SubjectOptions& options = {});
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;
  virtual ~Subject();

  virtual void reset() {}
  virtual std::string getClass() const { return "Subject"; }
  const std::string& getId() const { return id_; }
  const std::string& getType() const { return type_; }
  const std::string& getTitle() const { return title_; }
  void setTitle(const vemocommon::Value& title);
  void attachObserver(MessageObserver& observer);
  void detachObserver(MessageObserver& observer);
  const std::vector<MessageObserver*>& observers() const { return observers_; }
  virtual vemocommon::Map serializable() const;
  // "<Class type: t, id: i>"
  std::string str() const;
  // Runs fn as the subject is destroyed (its derived parts are gone by then, its id is not): a
  // binding that handed the subject to another language without giving it ownership ends its
  // handle there, so that a kept handle never reaches freed memory.
  void whenDestroyed(std::function<void(Subject&)> fn) { destroyed_.push_back(std::move(fn)); }

 protected:
  // Calls fn for every observer attached when the event starts, in attachment order.
  void notify(const std::function<void(MessageObserver&)>& fn);

 private:
  friend class MessageObserver;
  std::string id_, type_, title_;
  std::vector<MessageObserver*> observers_;
  std::vector<std::function<void(Subject&)>> destroyed_;
};

class MessageSubject : public Subject {
 public:
  explicit MessageSubject(const vemocommon::Value& id, const SubjectOptions& options = {});
  void reset() override;
  std::string getClass() const override { return "MessageSubject"; }
  void setMessage(const vemocommon::Value& message, const vemocommon::Value& severity = 0);
  const std::string& getMessage() const { return message_; }
  int64_t getSeverity() const { return severity_; }
  vemocommon::Map serializable() const override;

 protected:
  void reset_message();

 private:
  std::string message_;
  int64_t severity_ = 0;
};

// The choice half, shared by ChoiceSubject and the proxies (which are progress subjects too).
class ChoiceState {
 public:
  using Callback = std::function<void(Subject&)>;
  void reset();
  void apply(const SubjectOptions& options);
  bool getMultiValue() const { return multiValue_; }
  void setSelectedIndexes(Subject& owner, const vemocommon::Value& indexes);
  const std::vector<int64_t>& getSelectedIndexes() const { return selected_; }
  void setChoices(Subject& owner, const vemocommon::Value& choices);
  const std::vector<std::string>& getChoices() const { return choices_; }
  void selectChoice(Subject& owner);
  void setCallbacks(std::vector<Callback> callbacks) { callbacks_ = std::move(callbacks); }

  // Events reach observers through the owner; ChoiceState itself holds none.
  std::function<void(const std::function<void(MessageObserver&)>&)> notify;

 private:
  std::vector<std::string> choices_;
  std::vector<int64_t> selected_;
  bool multiValue_ = true;
  std::vector<Callback> callbacks_;
};

// The choice operations of a subject that holds the choice half (ChoiceSubject, the proxies).
template <typename Self>
class ChoiceOperations {
 public:
  bool getMultiValue() const { return choice_.getMultiValue(); }
  void setSelectedIndexes(const vemocommon::Value& i) { choice_.setSelectedIndexes(self(), i); }
  const std::vector<int64_t>& getSelectedIndexes() const { return choice_.getSelectedIndexes(); }
  void setChoices(const vemocommon::Value& c) { choice_.setChoices(self(), c); }
  const std::vector<std::string>& getChoices() const { return choice_.getChoices(); }
  void selectChoice() { choice_.selectChoice(self()); }
  void setCallbacks(std::vector<ChoiceState::Callback> c) { choice_.setCallbacks(std::move(c)); }

 protected:
  ChoiceState choice_;

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

class ChoiceSubject : public MessageSubject, public ChoiceOperations<ChoiceSubject> {
 public:
  explicit ChoiceSubject(const vemocommon::Value& id, const SubjectOptions& options = {});
  void reset() override;
  std::string getClass() const override { return "ChoiceSubject"; }
  vemocommon::Map serializable() const override;
};

class ProgressSubject : public MessageSubject {
 public:
  explicit ProgressSubject(const vemocommon::Value& id, const SubjectOptions& options = {});
  void reset() override;
  std::string getClass() const override { return "ProgressSubject"; }
  void setEndChangable(const vemocommon::Value& changable);
  void setEnd(const vemocommon::Value& end);
  void setState(const vemocommon::Value& state);
  void addToState(const vemocommon::Value& amount);
  void setFireAlways(bool fire) { fireAlways_ = fire; }
  int64_t getEnd() const { return end_; }
  int64_t getState() const { return state_; }
  double getPercent() const { return percent_; }
  double getTimeSpend() const { return timeSpend_; }
  int64_t getTimeLeft() const { return timeLeft_; }
  int64_t getSpeed() const { return speed_; }
  bool getFireAlways() const { return fireAlways_; }
  bool getEndChangable() const { return endChangable_; }
  double getTimeStarted() const { return timeStarted_; }
  vemocommon::Map serializable() const override;

 private:
  int64_t end_ = 0;
  bool endChangable_ = true;
  bool fireAlways_ = true;
  int64_t state_ = 0;
  double percent_ = 0;
  double timeStarted_ = 0;
  double timeSpend_ = 0;
  int64_t timeLeft_ = 0;
  int64_t timeFired_ = 0;
  int64_t speed_ = 0;
};

// Holds a list of subjects and watches each of them.
class SubjectsObserver : public MessageObserver {
 public:
  ~SubjectsObserver() override;
  void setSubjects(const std::vector<Subject*>& subjects);
  void addSubject(Subject& subject);
  void removeSubject(Subject& subject);
  const std::vector<Subject*>& getSubjects() const { return subjects_; }
  virtual void subjectsChanged(const std::vector<Subject*>& subjects);

 private:
  // A subject that goes leaves the list, as it leaves every observer.
  friend class Subject;
  std::vector<Subject*> subjects_;
};

// A progress subject with the choice fields that repeats, as its own, the events of the
// subjects it observes: progress and end through its own end, clock and firing rule.
class MessageSubjectProxy : public ProgressSubject,
                            public MessageObserver,
                            public ChoiceOperations<MessageSubjectProxy> {
 public:
  explicit MessageSubjectProxy(const vemocommon::Value& id, const SubjectOptions& options = {});
  std::string getClass() const override { return "MessageSubjectProxy"; }

  void messageChanged(Subject& subject, const std::string& message) override;
  void selectedIndexesChanged(Subject& subject, const std::vector<int64_t>& indexes) override;
  void choicesChanged(Subject& subject, const std::vector<std::string>& choices) override;
  void progressChanged(Subject& subject, int64_t state, double percent, double timeSpend,
                       int64_t timeLeft, int64_t speed) override;
  void endChanged(Subject& subject, int64_t end) override;
};

class ChoiceSubjectProxy : public MessageSubjectProxy {
 public:
  using MessageSubjectProxy::MessageSubjectProxy;
  std::string getClass() const override { return "ChoiceSubjectProxy"; }
};

class ProgressSubjectProxy : public MessageSubjectProxy {
 public:
  using MessageSubjectProxy::MessageSubjectProxy;
  std::string getClass() const override { return "ProgressSubjectProxy"; }
};

}  // namespace VEMO::Util::Message
