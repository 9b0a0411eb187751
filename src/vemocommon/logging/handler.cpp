#include "vemocommon/logging/handler.hpp"

#include <algorithm>
#include <cstdio>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"

namespace vemocommon::logging {

namespace {
std::atomic<bool> g_raise_exceptions{true};

struct Tracked {
  std::mutex lock;
  std::vector<std::weak_ptr<Handler>> handlers;
};
// Never destroyed: handlers may be closed from exit handlers that run after static
// destructors of other files.
Tracked& tracked() {
  static Tracked* t = new Tracked;
  return *t;
}
}  // namespace

void Filterer::add_filter(std::shared_ptr<Filter> f) {
  std::lock_guard lock(filters_lock_);
  for (const auto& existing : *filters_)
    if (existing == f) return;
  auto next = std::make_shared<Filters>(*filters_);
  next->push_back(std::move(f));
  filters_ = std::move(next);
}

void Filterer::remove_filter(const std::shared_ptr<Filter>& f) {
  std::lock_guard lock(filters_lock_);
  auto next = std::make_shared<Filters>(*filters_);
  next->erase(std::remove(next->begin(), next->end(), f), next->end());
  filters_ = std::move(next);
}

bool Filterer::has_filter(const Filter* f) const {
  auto list = filters();
  return std::any_of(list->begin(), list->end(), [&](const auto& x) { return x.get() == f; });
}

std::shared_ptr<const Filterer::Filters> Filterer::filters() const {
  std::lock_guard lock(filters_lock_);
  return filters_;
}

bool Filterer::filter(LogRecord& record) const {
  auto list = filters();
  for (const auto& f : *list)
    if (!f->filter(record)) return false;
  return true;
}

Handler::Handler(int level) : level_(level) {
  if (level < 0) throw KeyError(std::to_string(level));
}

Handler::~Handler() = default;

void Handler::set_level(int level) {
  if (level < 0) throw KeyError(std::to_string(level));
  level_.store(level, std::memory_order_relaxed);
}

void Handler::set_level(std::string_view level_name) { set_level(level_from_name(level_name)); }

std::shared_ptr<const Formatter> Handler::formatter() const {
  std::lock_guard lock(formatter_lock_);
  return formatter_;
}

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard lock(formatter_lock_);
  formatter_ = std::move(formatter);
}

bool Handler::handle(LogRecord& record) {
  if (record.levelno < level()) return false;
  if (!filter(record)) return false;
  std::shared_ptr<Handler> successor;
  {
    std::lock_guard lock(lock_);
    if (!successor_) {
      emit(record);
      return true;
    }
    successor = successor_;
  }
  // Outside this handler's lock: the successor may itself be handing over.
  return successor->handle(record);
}

void Handler::hand_over(std::shared_ptr<Handler> successor) {
  {
    std::lock_guard lock(lock_);
    successor_ = std::move(successor);
  }
  close();
}

void Handler::close() {
  closed_.store(true);
  auto& t = tracked();
  std::lock_guard lock(t.lock);
  std::erase_if(t.handlers, [this](const std::weak_ptr<Handler>& w) {
    auto h = w.lock();
    return !h || h.get() == this;
  });
}

std::string Handler::format(LogRecord& record) const {
  auto f = formatter();
  if (f) return f->format(record);
  static const Formatter kDefault;
  return kDefault.format(record);
}

void Handler::handle_error(const LogRecord& record) const {
  if (!g_raise_exceptions.load()) return;
  std::string text = "--- Logging error ---\n";
  auto exc = std::current_exception();
  if (exc) text += format_exception(exc) + "\n";
  text += "Call stack:\n  File \"" + record.pathname + "\", line " + std::to_string(record.lineno) +
          ", in " + record.funcName + "\n";
  text +=
      "Message: " + text_repr(record.msg) + "\nArguments: " + Value(record.args).display() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string Handler::describe() const {
  return "<" + type_name() + " (" + level_name(level()) + ")>";
}

void Handler::track(const std::shared_ptr<Handler>& handler) {
  auto& t = tracked();
  std::lock_guard lock(t.lock);
  for (const auto& w : t.handlers)
    if (w.lock() == handler) return;
  t.handlers.push_back(handler);
}

void shutdown() {
  std::vector<std::shared_ptr<Handler>> open;
  {
    auto& t = tracked();
    std::lock_guard lock(t.lock);
    for (auto it = t.handlers.rbegin(); it != t.handlers.rend(); ++it)
      if (auto h = it->lock()) open.push_back(std::move(h));
  }
  for (const auto& h : open) {
    try {
      std::lock_guard lock(h->lock_);
      h->flush();
    } catch (...) {
    }
    try {
      h->close();
    } catch (...) {
    }
  }
  std::fflush(stderr);
}

void set_raise_exceptions(bool on) { g_raise_exceptions.store(on); }

}  // namespace vemocommon::logging
