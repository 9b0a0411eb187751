#include "vemocommon/utils/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <random>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::utils {

namespace {
std::mutex g_mutex;
std::optional<std::mt19937_64> g_seeded;
}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  {
    std::lock_guard lock(g_mutex);
    if (g_seeded) {
      for (auto& c : out) c = static_cast<char>((*g_seeded)() & 0xff);
      return out;
    }
  }
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = getrandom(out.data() + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno);
    }
    done += static_cast<std::size_t>(r);
  }
  return out;
}

void set_random_seed(std::optional<uint64_t> seed) {
  std::lock_guard lock(g_mutex);
  if (seed)
    g_seeded.emplace(*seed);
  else
    g_seeded.reset();
}

}  // namespace vemocommon::utils
