#include "vemocommon/logging/logger.hpp"

#include <algorithm>
#include <map>
#include <shared_mutex>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/setup.hpp"
#include "vemocommon/logging/stream_handler.hpp"

namespace vemocommon::logging {

// Owns every logger. Loggers are never destroyed: references handed out stay valid for the whole
// process, also inside exit handlers.
class Manager {
 public:
  Manager() : root_(new VEMOLogger("root", nullptr, WARNING)) {}

  VEMOLogger& root() { return *root_; }

  // Returns the logger and whether it was created by this call.
  std::pair<VEMOLogger*, bool> get(std::string_view name) {
    std::lock_guard lock(lock_);
    auto it = loggers_.find(name);
    if (it != loggers_.end()) return {it->second, false};
    auto* created = new VEMOLogger(std::string(name), nearest_ancestor(name), NOTSET);
    // Loggers below the new one that hung on a higher ancestor now hang on it.
    std::string prefix = std::string(name) + ".";
    for (auto* l : order_) {
      VEMOLogger* p = l->parent();
      if (l->name().starts_with(prefix) && (p->is_root() || !p->name().starts_with(prefix)))
        l->parent_.store(created, std::memory_order_release);
    }
    // Attached before the logger is published, so no record of it escapes the filter.
    add_context_filter_to_logger(*created);
    loggers_.emplace(created->name(), created);
    order_.push_back(created);
    return {created, true};
  }

  std::vector<VEMOLogger*> all() {
    std::lock_guard lock(lock_);
    std::vector<VEMOLogger*> out;
    out.reserve(order_.size() + 1);
    out.push_back(root_);
    out.insert(out.end(), order_.begin(), order_.end());
    return out;
  }

 private:
  VEMOLogger* nearest_ancestor(std::string_view name) {
    while (true) {
      auto dot = name.rfind('.');
      if (dot == std::string_view::npos) return root_;
      name = name.substr(0, dot);
      auto it = loggers_.find(name);
      if (it != loggers_.end()) return it->second;
    }
  }

  std::mutex lock_;
  VEMOLogger* root_;
  std::map<std::string, VEMOLogger*, std::less<>> loggers_;
  std::vector<VEMOLogger*> order_;
};

namespace {
Manager& manager() {
  static Manager* m = new Manager;
  return *m;
}

struct ContextNames {
  std::shared_mutex lock;
  std::map<std::string, std::string, std::less<>> names;
};
ContextNames& context_names() {
  static ContextNames* n = new ContextNames;
  return *n;
}

// Where records go when no handler exists anywhere on the chain.
Handler& last_resort() {
  static auto* h = new StreamHandler(LogStream::standard_error(), WARNING);
  return *h;
}
}  // namespace

VEMOLogger::VEMOLogger(std::string name, VEMOLogger* parent, int level)
    : name_(std::move(name)),
      parent_(parent),
      level_(level),
      handlers_(std::make_shared<const Handlers>()) {}

void VEMOLogger::set_level(int level) {
  if (level < 0) throw KeyError(std::to_string(level));
  level_.store(level, std::memory_order_relaxed);
}

void VEMOLogger::set_level(std::string_view level_name) { set_level(level_from_name(level_name)); }

namespace detail {
std::atomic<int> disabled_level{0};
}

void disable(int level) { detail::disabled_level.store(level, std::memory_order_relaxed); }

int VEMOLogger::effective_level() const {
  for (const VEMOLogger* l = this; l; l = l->parent()) {
    int lv = l->level();
    if (lv) return lv;
  }
  return NOTSET;
}

void VEMOLogger::add_handler(std::shared_ptr<Handler> handler) {
  replace_handler(nullptr, std::move(handler));
}

void VEMOLogger::remove_handler(const std::shared_ptr<Handler>& handler) {
  replace_handler(handler, nullptr);
}

void VEMOLogger::replace_handler(const std::shared_ptr<Handler>& old,
                                 std::shared_ptr<Handler> replacement) {
  if (replacement) Handler::track(replacement);
  std::lock_guard lock(handlers_lock_);
  const auto has = [this](const std::shared_ptr<Handler>& h) {
    return std::find(handlers_->begin(), handlers_->end(), h) != handlers_->end();
  };
  if (old == replacement) return;
  const bool removes = old && has(old);
  const bool adds = replacement && !has(replacement);
  if (!removes && !adds) return;
  auto next = std::make_shared<Handlers>(*handlers_);
  if (removes) next->erase(std::remove(next->begin(), next->end(), old), next->end());
  if (adds) next->push_back(std::move(replacement));
  handlers_ = std::move(next);
}

std::shared_ptr<const VEMOLogger::Handlers> VEMOLogger::handlers() const {
  std::lock_guard lock(handlers_lock_);
  return handlers_;
}

bool VEMOLogger::has_handlers() const {
  for (const VEMOLogger* l = this; l; l = l->parent()) {
    if (!l->handlers()->empty()) return true;
    if (!l->propagate()) break;
  }
  return false;
}

std::string VEMOLogger::context_name() const { return get_context_name(name_); }

void VEMOLogger::set_context_name(std::string_view context_name) const {
  logging::set_context_name(name_, context_name);
}

void VEMOLogger::make_record_and_handle(int level, std::string_view msg, List args,
                                        const CallSite& where, std::exception_ptr exc) {
  if (where.file.empty()) throw ValueError("Failed to find caller");
  LogRecord record = LogRecord::make(name_, level, msg, std::move(args), where, std::move(exc));
  handle(record);
}

void VEMOLogger::log_list(int level, const CallSite& site, std::string_view msg, List args,
                          std::string exc_text) {
  if (!is_enabled_for(level)) return;
  LogRecord record = LogRecord::make(name_, level, msg, std::move(args), site);
  record.exc_text = std::move(exc_text);
  handle(record);
}

void VEMOLogger::handle(LogRecord& record) {
  if (!filter(record)) return;
  call_handlers(record);
}

void VEMOLogger::call_handlers(LogRecord& record) {
  std::size_t found = 0;
  for (VEMOLogger* l = this; l; l = l->parent()) {
    auto list = l->handlers();
    for (const auto& h : *list) {
      ++found;
      if (record.levelno >= h->level()) h->handle(record);
    }
    if (!l->propagate()) break;
  }
  if (found == 0 && record.levelno >= last_resort().level()) last_resort().handle(record);
}

std::string VEMOLogger::describe() const {
  int lv = effective_level();
  // The level tables of the process have no name for 0: it shows as "Level 0".
  std::string lvname = level_name(lv);
  if (is_root()) return "<RootLogger root (" + lvname + ")>";
  return "<VEMOLogger " + name_ + " (" + lvname + ")>";
}

VEMOLogger& get_logger(std::string_view name) {
  ensure_started();
  // The root logger's own name names it too: a second logger called "root" would shadow it in
  // every list by name.
  if (name.empty() || name == manager().root().name()) return manager().root();
  return *manager().get(name).first;
}

VEMOLogger& logger() { return get_logger(); }

std::vector<VEMOLogger*> get_all_loggers() { return manager().all(); }

std::string get_context_name(std::string_view logger_name) {
  auto& n = context_names();
  std::shared_lock lock(n.lock);
  auto it = n.names.find(logger_name);
  return it == n.names.end() ? std::string() : it->second;
}

void set_context_name(std::string_view logger_name, std::string_view context_name) {
  auto& n = context_names();
  std::unique_lock lock(n.lock);
  n.names.insert_or_assign(std::string(logger_name), std::string(context_name));
}

void clear_context_names() {
  auto& n = context_names();
  std::unique_lock lock(n.lock);
  n.names.clear();
}

}  // namespace vemocommon::logging
