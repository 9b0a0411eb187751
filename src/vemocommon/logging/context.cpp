#include "vemocommon/logging/context.hpp"
#include "vemocommon/utils/strings.hpp"

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/task_locals.hpp"

namespace vemocommon::logging {

namespace {
const std::shared_ptr<const Map>& empty_context() {
  static const auto* e = new std::shared_ptr<const Map>(std::make_shared<const Map>());
  return *e;
}

// The context lives with the thread's or task's other locals, so that the event-loop kit carries
// it across a coroutine's suspensions. Null stands for the shared empty default.
std::shared_ptr<const Map>& slot() { return utils::task_locals().log_context; }

const std::shared_ptr<const Map>& current_ptr() {
  const auto& c = slot();
  return c ? c : empty_context();
}

}  // namespace

const Map& current_context() { return *current_ptr(); }

ContextToken set_context(const Value& new_context, bool replace) {
  if (!new_context.is_null() && !new_context.is_map())
    throw ValueError("new_context must be a dictionary");
  ContextToken token;
  auto& t_context = slot();
  token.previous_ = t_context;
  token.valid_ = true;
  if (replace) {
    t_context =
        new_context.is_null() ? empty_context() : std::make_shared<const Map>(new_context.as_map());
  } else {
    auto next = std::make_shared<Map>(current_context());
    if (new_context.is_map()) next->update(new_context.as_map());
    t_context = std::move(next);
  }
  return token;
}

void reset_context(const ContextToken& token) {
  if (token.valid_) slot() = token.previous_;
}

ContextSnapshot::ContextSnapshot() : context_(current_ptr()) {}

ContextSnapshot::Installed::Installed(const std::shared_ptr<const Map>& ctx) : previous(slot()) {
  slot() = ctx;
}

ContextSnapshot::Installed::~Installed() { slot() = std::move(previous); }

const std::shared_ptr<ContextFilter>& ContextFilter::instance() {
  static const auto* f = new std::shared_ptr<ContextFilter>(new ContextFilter);
  return *f;
}

std::shared_ptr<const ContextFilter::Accepted> ContextFilter::get_filter() const {
  std::lock_guard lock(lock_);
  return accepted_;
}

bool ContextFilter::filter(LogRecord& record) {
  if (record.context.empty()) {
    record.context = current_context();
    record.context.set("logger", record.name);
  }
  auto accepted = get_filter();
  for (const auto& [key, values] : *accepted) {
    const Value* v = record.context.find(key);
    if (!v || v->is_null() || (v->is_text() && v->as_text().empty())) return false;
    bool match = false;
    for (const auto& a : values) {
      // Plain equality without conversion: the text "5" is not the number 5.
      if (a == *v) {
        match = true;
        break;
      }
    }
    if (!match) return false;
  }
  return true;
}

void ContextFilter::set_filter(const Value& filter_dict) {
  auto next = std::make_shared<Accepted>();
  if (!filter_dict.is_null()) {
    if (!filter_dict.is_map()) throw ValueError("filter_dict must be a dictionary");
    for (const auto& [key, value] : filter_dict.as_map())
      next->emplace_back(key, value.is_list() ? value.as_list() : List{value});
  }
  std::lock_guard lock(lock_);
  accepted_ = std::move(next);
}

void add_context_filter_to_logger(VEMOLogger& logger) {
  const auto& f = context_filter();
  if (!logger.has_filter(f.get())) logger.add_filter(f);
}

void add_context_filter_to_loggers() {
  for (auto* l : get_all_loggers()) add_context_filter_to_logger(*l);
}

void set_filter(const Value& filter_dict) {
  add_context_filter_to_loggers();
  context_filter()->set_filter(filter_dict);
}

void set_filter_from_string(const Value& filter_string) {
  if (filter_string.is_null()) {
    set_filter(Value());
    return;
  }
  std::vector<std::string> entries;
  if (filter_string.is_text()) {
    entries = utils::split(filter_string.as_text(), ';');
  } else if (filter_string.is_list()) {
    for (const auto& e : filter_string.as_list()) {
      if (!e.is_text()) throw ValueError("filter_string must be either string or list");
      entries.emplace_back(e.as_text());
    }
  } else {
    throw ValueError("filter_string must be either string or list");
  }
  Map filter;
  for (const auto& entry : entries) {
    auto parts = utils::split(entry, '=');
    if (parts.size() != 2) continue;
    List values;
    for (const auto& v : utils::split(parts[1], ',')) values.emplace_back(utils::trim(v));
    filter.set(utils::trim(parts[0]), Value(std::move(values)));
  }
  set_filter(Value(std::move(filter)));
}

}  // namespace vemocommon::logging
