// Hands every formatted log line to observers (a log view in a user interface, say). One
// process-wide instance; it hangs on the root logger only while it has observers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vemocommon/logging/handler.hpp"

namespace vemocommon::logging {

class LogObserver {
 public:
  virtual ~LogObserver() = default;
  virtual void messageChanged(Handler& handler, const std::string& message) = 0;
};

class ObservableHandler : public Handler {
 public:
  static const std::shared_ptr<ObservableHandler>& instance();

  // Puts the handler on the root logger when it hangs on no logger, then appends the observer
  // unless it is there already.
  void attach_observer(const std::shared_ptr<LogObserver>& observer);
  void attachObserver(const std::shared_ptr<LogObserver>& observer) { attach_observer(observer); }
  // Removes the observer; with none left, every handler of this type leaves every logger.
  void detach_observer(const std::shared_ptr<LogObserver>& observer);
  void detachObserver(const std::shared_ptr<LogObserver>& observer) { detach_observer(observer); }
  std::vector<std::shared_ptr<LogObserver>> observers() const;

  // The line (the handler's formatter, else the message and the error text), secrets masked, to
  // each observer in order; an observer's error is reported and the next one still served.
  void emit(LogRecord& record) override;
  std::string type_name() const override { return "ObservableHandler"; }

 private:
  ObservableHandler() = default;
  mutable std::mutex observers_lock_;
  std::shared_ptr<const std::vector<std::shared_ptr<LogObserver>>> observers_ =
      std::make_shared<const std::vector<std::shared_ptr<LogObserver>>>();
};

inline const std::shared_ptr<ObservableHandler>& observable_handler() {
  return ObservableHandler::instance();
}

}  // namespace vemocommon::logging
