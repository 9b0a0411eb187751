#include "vemocommon/utils/spare_memory.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "vemocommon/types/value_arena.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemocommon::utils {

namespace {

// Never destroyed: the thread waits on it while the process runs its exit handlers.
struct Trimmer {
  std::mutex mutex;
  std::condition_variable cv;
  bool kept = false;     // the arena started keeping memory
  bool restart = false;  // another clock was installed: wait on that one
  std::atomic<const Clock*> waiting_on{nullptr};
};

// The trimmer of this process: a child of fork has no thread of its parent's and takes a
// fresh one (the parent's lock may have been held at the fork).
std::atomic<Trimmer*> g_trimmer{nullptr};
std::atomic<pid_t> g_started_in{0};
std::mutex g_start;

void wake() noexcept {
  Trimmer* t = g_trimmer.load(std::memory_order_acquire);
  if (!t || g_started_in.load(std::memory_order_acquire) != ::getpid()) return;
  {
    std::lock_guard lock(t->mutex);
    t->kept = true;
  }
  t->cv.notify_one();
}

void run(Trimmer& t) {
  std::unique_lock lock(t.mutex);
  for (;;) {
    t.cv.wait(lock, [&] { return t.kept; });
    t.kept = false;
    // Each period gives back what the one before kept and this one did not use, until the
    // arena keeps nothing.
    for (bool left = true; left;) {
      const Clock& c = clock();
      t.waiting_on.store(&c, std::memory_order_release);
      t.restart = false;
      if (c.wait_until(t.cv, lock, c.deadline_after(kSpareMemoryRest), [&] { return t.restart; }))
        continue;
      lock.unlock();
      left = value_internal::trim_spare();
      lock.lock();
    }
    t.waiting_on.store(nullptr, std::memory_order_release);
  }
}

}  // namespace

void watch_spare_memory() noexcept {
  const pid_t self = ::getpid();
  if (g_started_in.load(std::memory_order_acquire) == self) {
    Trimmer* t = g_trimmer.load(std::memory_order_acquire);
    const Clock* on = t->waiting_on.load(std::memory_order_acquire);
    if (on && on != &clock()) {
      {
        std::lock_guard lock(t->mutex);
        t->restart = true;
      }
      t->cv.notify_one();
    }
    return;
  }
  std::lock_guard start(g_start);
  if (g_started_in.load(std::memory_order_relaxed) == self) return;
  auto* t = new Trimmer;
  try {
    std::thread(run, std::ref(*t)).detach();
  } catch (const std::system_error&) {
    delete t;  // no thread: the arena keeps little, as without a watcher
    return;
  }
  g_trimmer.store(t, std::memory_order_release);
  g_started_in.store(self, std::memory_order_release);
  value_internal::set_spare_watcher(&wake);
}

}  // namespace vemocommon::utils
