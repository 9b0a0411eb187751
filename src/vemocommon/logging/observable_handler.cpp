#include "vemocommon/logging/observable_handler.hpp"

#include <algorithm>
#include <typeinfo>

#include "vemocommon/logging/log_exception.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/secret.hpp"

namespace vemocommon::logging {

const std::shared_ptr<ObservableHandler>& ObservableHandler::instance() {
  static const auto* h = new std::shared_ptr<ObservableHandler>(new ObservableHandler);
  return *h;
}

void ObservableHandler::attach_observer(const std::shared_ptr<LogObserver>& observer) {
  bool attached = false;
  for (auto* l : get_all_loggers()) {
    auto hs = l->handlers();
    if (std::find(hs->begin(), hs->end(), shared_from_this()) != hs->end()) attached = true;
  }
  if (!attached) get_logger().add_handler(shared_from_this());
  std::lock_guard lock(observers_lock_);
  if (std::find(observers_->begin(), observers_->end(), observer) != observers_->end()) return;
  auto next = std::make_shared<std::vector<std::shared_ptr<LogObserver>>>(*observers_);
  next->push_back(observer);
  observers_ = std::move(next);
}

void ObservableHandler::detach_observer(const std::shared_ptr<LogObserver>& observer) {
  bool none_left;
  {
    std::lock_guard lock(observers_lock_);
    auto next = std::make_shared<std::vector<std::shared_ptr<LogObserver>>>(*observers_);
    std::erase(*next, observer);
    none_left = next->empty();
    observers_ = std::move(next);
  }
  if (!none_left) return;
  for (auto* l : get_all_loggers()) {
    auto hs = l->handlers();
    for (const auto& h : *hs) {
      if (typeid(*h) != typeid(ObservableHandler)) continue;
      h->close();
      l->remove_handler(h);
    }
  }
}

std::vector<std::shared_ptr<LogObserver>> ObservableHandler::observers() const {
  std::lock_guard lock(observers_lock_);
  return *observers_;
}

void ObservableHandler::emit(LogRecord& record) {
  std::shared_ptr<const std::vector<std::shared_ptr<LogObserver>>> list;
  {
    std::lock_guard lock(observers_lock_);
    list = observers_;
  }
  if (list->empty()) return;
  std::string line;
  try {
    if (formatter()) {
      line = format(record);
    } else {
      line = record.get_message();
      if (!record.exc_text.empty()) line += "\n" + record.exc_text;
    }
    secret_filter().mask(line);
  } catch (...) {
    handle_error(record);
    return;
  }
  for (const auto& o : *list) {
    try {
      o->messageChanged(*this, line);
    } catch (...) {
      handle_log_exception(std::current_exception());
    }
  }
}

}  // namespace vemocommon::logging
