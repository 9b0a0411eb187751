#include "vemocommon/utils/random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::utils {

namespace {
std::mutex g_mutex;
std::optional<std::mt19937_64> g_seeded;
std::atomic<bool> g_is_seeded{false};

void fill_from_system(char* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = getrandom(p + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno);
    }
    done += static_cast<std::size_t>(r);
  }
}

// Small requests (ids, keys) are served from a per-thread stock of system random bytes: one
// system call per 512 bytes instead of one per id. Every byte is handed out once; a forked
// child drops the stock it inherited, so parent and child never share bytes.
struct RandomStock {
  static constexpr std::size_t kSize = 512;
  char bytes[kSize];
  std::size_t left = 0;
};
thread_local RandomStock t_stock;

void forget_stock_in_child() {
  std::memset(t_stock.bytes, 0, sizeof t_stock.bytes);
  t_stock.left = 0;
}

void take_from_stock(char* p, std::size_t n) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, forget_stock_in_child);
    return true;
  }();
  (void)registered;
  RandomStock& s = t_stock;
  if (s.left < n) {
    fill_from_system(s.bytes, RandomStock::kSize);
    s.left = RandomStock::kSize;
  }
  char* from = s.bytes + (RandomStock::kSize - s.left);
  std::memcpy(p, from, n);
  std::memset(from, 0, n);
  s.left -= n;
}
}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (g_is_seeded.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_mutex);
    if (g_seeded) {
      for (auto& c : out) c = static_cast<char>((*g_seeded)() & 0xff);
      return out;
    }
  }
  if (n <= 64)
    take_from_stock(out.data(), n);
  else
    fill_from_system(out.data(), n);
  return out;
}

void set_random_seed(std::optional<uint64_t> seed) {
  std::lock_guard lock(g_mutex);
  if (seed)
    g_seeded.emplace(*seed);
  else
    g_seeded.reset();
  g_is_seeded.store(seed.has_value(), std::memory_order_release);
}

}  // namespace vemocommon::utils
