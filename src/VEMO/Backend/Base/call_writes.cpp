#include "VEMO/Backend/Base/call_writes.hpp"

#include <algorithm>
#include <exception>
#include <random>

#include "vemocommon/utils/clock.hpp"

namespace VEMO::Backend {

namespace {
// The scopes open on this thread, outermost first.
thread_local std::vector<CallWrites*> t_scopes;
}  // namespace

CallWrites::CallWrites(std::string prefix, std::vector<vemocommon::objects::ObjectPtr> objects,
                       Options options)
    : prefix_(std::move(prefix)),
      objects_(std::move(objects)),
      options_(options),
      outermost_(t_scopes.empty()) {
  t_scopes.push_back(this);
}

CallWrites::~CallWrites() {
  t_scopes.erase(std::find(t_scopes.begin(), t_scopes.end(), this));
  if (!outermost_ || ended_) return;
  // Undone in the reverse order of joining; one store's failure to undo does not keep the
  // others from undoing theirs.
  for (auto it = joined_.rbegin(); it != joined_.rend(); ++it) try {
      it->second(false);
    } catch (...) {
    }
  finishFollowers(false);
}

void CallWrites::commit() {
  if (!outermost_ || ended_) return;
  ended_ = true;
  std::size_t kept = 0;
  try {
    for (; kept < joined_.size(); ++kept) joined_[kept].second(true);
  } catch (...) {
    for (std::size_t i = kept + 1; i < joined_.size(); ++i) try {
        joined_[i].second(false);
      } catch (...) {
      }
    // Some writes of the call were kept, some not: the followers read back which.
    finishFollowers(false);
    throw;
  }
  finishFollowers(true);
}

void CallWrites::finishFollowers(bool keep) noexcept {
  for (auto& [key, finish] : followers_) try {
      finish(keep);
    } catch (...) {
    }
}

CallWrites* CallWrites::current() { return t_scopes.empty() ? nullptr : t_scopes.front(); }

bool CallWrites::storedRecordsOnly() {
  return std::any_of(t_scopes.begin(), t_scopes.end(),
                     [](const CallWrites* s) { return s->options_.storedRecordsOnly; });
}

bool CallWrites::joined(const void* key) const {
  const CallWrites* outer = t_scopes.empty() ? this : t_scopes.front();
  return std::any_of(outer->joined_.begin(), outer->joined_.end(),
                     [&](const auto& j) { return j.first == key; });
}

void CallWrites::join(const void* key, std::function<void(bool keep)> finish, bool undoes) {
  CallWrites* outer = t_scopes.empty() ? this : t_scopes.front();
  if (outer->joined(key)) return;
  outer->joined_.emplace_back(key, std::move(finish));
  outer->allUndo_ = outer->allUndo_ && undoes;
}

void CallWrites::restart() {
  CallWrites* outer = t_scopes.empty() ? this : t_scopes.front();
  outer->restart_ = true;
}

bool CallWrites::following(const void* key) const {
  const CallWrites* outer = t_scopes.empty() ? this : t_scopes.front();
  return std::any_of(outer->followers_.begin(), outer->followers_.end(),
                     [&](const auto& f) { return f.first == key; });
}

void CallWrites::follow(const void* key, std::function<void(bool keep)> finish) {
  CallWrites* outer = t_scopes.empty() ? this : t_scopes.front();
  if (outer->following(key)) return;
  outer->followers_.emplace_back(key, std::move(finish));
}

void CallWrites::pauseBeforeRun(int run) {
  thread_local std::mt19937 random{std::random_device{}()};
  const double ceiling = std::clamp(PAUSE_STEP * run, PAUSE_MIN, PAUSE_MAX);
  vemocommon::utils::sleep_seconds(
      std::uniform_real_distribution<double>(PAUSE_MIN, ceiling)(random));
}

}  // namespace VEMO::Backend
