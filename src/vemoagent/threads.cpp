#include "vemoagent/threads.hpp"

#include <pthread.h>

#include <chrono>
#include <list>

#include "vemocommon/logging/context.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemoagent {

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

bool Event::wait(std::optional<double> timeout) const {
  std::unique_lock lock(mutex_);
  if (!timeout) {
    cv_.wait(lock, [&] { return flag_; });
    return true;
  }
  // On the clock seam, so that a test's manual clock ends the agent's timed waits.
  return vemocommon::utils::clock().wait_for(
      cv_, lock,
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(std::max(0.0, *timeout))),
      [&] { return flag_; });
}

struct AgentThread::State {
  std::string name;
  ThreadOptions options;
  Event done;
  std::thread::id id;
};

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::list<std::shared_ptr<AgentThread::State>>& registry() {
  static std::list<std::shared_ptr<AgentThread::State>> r;
  return r;
}

}  // namespace

AgentThread::AgentThread(std::string name, std::function<void()> fn, ThreadOptions options)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->options = options;
  {
    std::lock_guard lock(registry_mutex());
    registry().push_back(state_);
  }
  vemocommon::logging::ContextSnapshot context;
  thread_ = std::thread([state = state_, fn = std::move(fn), context = std::move(context)] {
    // The kernel's limit; the registry keeps the full name.
    ::pthread_setname_np(::pthread_self(), state->name.substr(0, 15).c_str());
    try {
      context.run(fn);
    } catch (...) {
      // The function reports its own errors; nothing may escape a thread.
    }
    {
      std::lock_guard lock(registry_mutex());
      registry().remove(state);
    }
    state->done.set();
  });
  std::lock_guard lock(registry_mutex());
  state_->id = thread_.get_id();
}

AgentThread::~AgentThread() {
  if (!thread_.joinable()) return;
  // The last owner can be the thread itself (its function held the object that holds this
  // handle); it cannot join itself.
  if (state_->done.is_set() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
  else
    thread_.detach();
}

bool AgentThread::join(std::optional<double> timeout) {
  if (!state_->done.wait(timeout)) return false;
  if (thread_.joinable()) thread_.join();
  return true;
}

bool AgentThread::is_alive() const { return !state_->done.is_set(); }
const std::string& AgentThread::name() const { return state_->name; }

std::string ThreadDescription::describe() const {
  return "<Thread(" + name + ", started" + (pool_worker ? " pool worker" : "") + ")>";
}

namespace {

std::mutex& thread_sources_mutex() {
  static std::mutex m;
  return m;
}

std::vector<ThreadSource>& thread_sources() {
  static std::vector<ThreadSource> s;
  return s;
}

}  // namespace

void add_thread_source(ThreadSource source) {
  std::lock_guard lock(thread_sources_mutex());
  thread_sources().push_back(std::move(source));
}

std::vector<ThreadDescription> running_threads() {
  std::vector<ThreadDescription> out;
  {
    std::lock_guard lock(registry_mutex());
    for (const auto& s : registry())
      out.push_back({.name = s->name, .pool_worker = s->options.pool_worker, .id = s->id});
  }
  std::vector<ThreadSource> sources;
  {
    std::lock_guard lock(thread_sources_mutex());
    sources = thread_sources();
  }
  for (const auto& source : sources)
    for (auto& t : source()) out.push_back(std::move(t));
  return out;
}

}  // namespace vemoagent
