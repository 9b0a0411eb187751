// Adapters, interface matching and the interface-table network counter of the Windows layer.
#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_map>

#include "VEMO/System/Windows/windows.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/clock.hpp"

namespace VEMO::System::Windows {

namespace api = vemocommon::system;

namespace {

auto& net_log() { return vemocommon::logging::get_logger("vemo.general"); }

// A buffer-filling call is asked again with the size it reports, a few times at most (the list
// may grow between two calls), and never for more than a sane amount.
constexpr int kBufferAttempts = 5;
constexpr uint32_t kBufferLimit = 64u << 20;

template <typename Call>
auto grow_and_call(uint32_t size, uint32_t overflow_error, const char* what, Call call) {
  for (int attempt = 0;; ++attempt) {
    auto answer = call(size);
    if (answer.error != overflow_error) return answer;
    if (attempt + 1 >= kBufferAttempts || answer.needed <= size || answer.needed > kBufferLimit)
      api::raise_winerror(overflow_error, what);
    size = answer.needed;
  }
}

std::u32string code_points(const std::string& s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (auto cp = vemocommon::utf8::decode(s, i))
      out += *cp;
    else
      out += static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(s[i++]));
  }
  return out;
}

// The matcher of difflib over two code-point sequences: b2j with the popular elements of a long
// b removed, the longest block by the j2len table, blocks found left and right of it.
class BlockMatcher {
 public:
  BlockMatcher(const std::u32string& a, const std::u32string& b) : a_(a), b_(b) {
    for (std::size_t j = 0; j < b.size(); ++j) b2j_[b[j]].push_back(static_cast<int>(j));
    const std::size_t n = b.size();
    if (n >= 200) {
      const std::size_t ntest = n / 100 + 1;
      for (auto it = b2j_.begin(); it != b2j_.end();)
        it = it->second.size() > ntest ? b2j_.erase(it) : std::next(it);
    }
  }

  std::size_t matched() {
    std::size_t total = 0;
    std::vector<std::array<int, 4>> queue{
        {0, static_cast<int>(a_.size()), 0, static_cast<int>(b_.size())}};
    while (!queue.empty()) {
      auto [alo, ahi, blo, bhi] = queue.back();
      queue.pop_back();
      auto [i, j, k] = longest(alo, ahi, blo, bhi);
      if (!k) continue;
      total += static_cast<std::size_t>(k);
      if (alo < i && blo < j) queue.push_back({alo, i, blo, j});
      if (i + k < ahi && j + k < bhi) queue.push_back({i + k, ahi, j + k, bhi});
    }
    return total;
  }

 private:
  std::tuple<int, int, int> longest(int alo, int ahi, int blo, int bhi) const {
    int besti = alo, bestj = blo, bestsize = 0;
    std::unordered_map<int, int> j2len, next;
    static const std::vector<int> nothing;
    for (int i = alo; i < ahi; ++i) {
      next.clear();
      auto found = b2j_.find(a_[static_cast<std::size_t>(i)]);
      const std::vector<int>& js = found == b2j_.end() ? nothing : found->second;
      for (int j : js) {
        if (j < blo) continue;
        if (j >= bhi) break;
        auto prev = j2len.find(j - 1);
        const int k = next[j] = (prev == j2len.end() ? 0 : prev->second) + 1;
        if (k > bestsize) {
          besti = i - k + 1;
          bestj = j - k + 1;
          bestsize = k;
        }
      }
      std::swap(j2len, next);
    }
    // Without a junk function nothing is junk: popular elements still extend a block.
    while (besti > alo && bestj > blo &&
           a_[static_cast<std::size_t>(besti - 1)] == b_[static_cast<std::size_t>(bestj - 1)]) {
      --besti;
      --bestj;
      ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi &&
           a_[static_cast<std::size_t>(besti + bestsize)] ==
               b_[static_cast<std::size_t>(bestj + bestsize)])
      ++bestsize;
    return {besti, bestj, bestsize};
  }

  const std::u32string& a_;
  const std::u32string& b_;
  std::unordered_map<char32_t, std::vector<int>> b2j_;
};

double now_seconds() {
  return std::chrono::duration<double>(vemocommon::utils::clock().monotonic().time_since_epoch())
      .count();
}

}  // namespace

std::vector<api::AdapterInfo> getNetworkInterfaces() {
  try {
    auto answer =
        grow_and_call(10 * api::ADAPTER_INFO_SIZE, api::ERROR_BUFFER_OVERFLOW, "GetAdaptersInfo",
                      [](uint32_t size) { return api::windows_api().get_adapters_info(size); });
    // ERROR_NO_DATA: no adapter at all.
    if (answer.error == 232) return {};
    if (answer.error) api::raise_winerror(answer.error, "GetAdaptersInfo");
    return std::move(answer.rows);
  } catch (const std::exception& e) {
    net_log().error("Failed to get network interfaces: %s", e.what());
    throw vemocommon::RuntimeError(std::string("Failed to get network interfaces: ") + e.what());
  }
}

std::optional<std::string> getDefaultNetworkInterfaceName() {
  for (const auto& adapter : getNetworkInterfaces())
    if (!adapter.gateway_list.empty() && !adapter.gateway_list.front().address.empty())
      return adapter.description;
  return std::nullopt;
}

double sequence_ratio(const std::string& a, const std::string& b) {
  const std::u32string ca = code_points(a), cb = code_points(b);
  const std::size_t total = ca.size() + cb.size();
  if (!total) return 1.0;
  return 2.0 * static_cast<double>(BlockMatcher(ca, cb).matched()) / static_cast<double>(total);
}

InterfaceMatch match_interface(const std::string& wanted,
                               const std::vector<std::string>& candidates) {
  InterfaceMatch best;
  for (const auto& candidate : candidates) {
    const double ratio = sequence_ratio(wanted, candidate);
    net_log().info(
        "NetworkPerformanceCounter: searching for interface '%s', got interface '%s', match "
        "ratio: %s",
        wanted, candidate, ratio);
    if (ratio > best.ratio) {
      best.name = candidate;
      best.ratio = ratio;
    }
  }
  if (best.name)
    net_log().info("NetworkPerformanceCounter: using interface '%s' match ratio (%s)", *best.name,
                   best.ratio);
  return best;
}

void RateState::sample(uint64_t in, uint64_t out, double now) {
  const double elapsed = prev_time ? now - *prev_time : 1.0;
  if (elapsed > 0) {
    if (prev_in != 0) {
      const double r = (static_cast<double>(in) - static_cast<double>(prev_in)) / elapsed;
      in_rate = r < 0 ? 0 : r;
    }
    if (prev_out != 0) {
      const double r = (static_cast<double>(out) - static_cast<double>(prev_out)) / elapsed;
      out_rate = r < 0 ? 0 : r;
    }
  }
  prev_in = in;
  prev_out = out;
  prev_time = now;
}

namespace {

std::vector<api::IfRow> interface_rows() {
  auto answer =
      grow_and_call(4 + 32 * api::MIB_IFROW_SIZE, api::ERROR_INSUFFICIENT_BUFFER, "GetIfTable",
                    [](uint32_t size) { return api::windows_api().get_if_table(size, false); });
  if (answer.error) api::raise_winerror(answer.error, "GetIfTable");
  return std::move(answer.rows);
}

}  // namespace

NetworkPerformanceCounter::NetworkPerformanceCounter(const std::string& interface, bool run) {
  const auto rows = interface_rows();
  if (rows.empty())
    throw vemocommon::RuntimeError("No network interfaces found while searching for interface '" +
                                   interface + "'");
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.descr);
  const InterfaceMatch match = match_interface(interface, names);
  if (!match.name) throw vemocommon::ValueError("Network interface '" + interface + "' not found");
  interface_ = match.name;
  if (!run) return;
  thread_ = std::thread([this] {
    while (!signal_.stopped()) {
      try {
        sample_once();
      } catch (const std::exception& e) {
        net_log().error("NetworkPerformanceCounter: sample failed: %s", e.what());
      }
      if (signal_.sleep(std::chrono::seconds(1))) break;
    }
  });
}

NetworkPerformanceCounter::~NetworkPerformanceCounter() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void NetworkPerformanceCounter::stop() { signal_.stop(); }

void NetworkPerformanceCounter::sample_once() {
  const double now = now_seconds();
  uint64_t in = 0, out = 0;
  for (const auto& row : interface_rows())
    if (row.descr == *interface_) {
      in = row.in_octets;
      out = row.out_octets;
      break;
    }
  // Only the sampling thread (or a test driving it alone) writes the state.
  state_.sample(in, out, now);
  in_rate_.store(state_.in_rate);
  out_rate_.store(state_.out_rate);
}

}  // namespace VEMO::System::Windows

// --- the performance data helper's counter ------------------------------------------------------

namespace VEMO::System::Windows {

namespace {

std::string localized(const std::string& english) {
  api::WindowsApi& w = api::windows_api();
  return w.pdh_lookup_perf_name_by_index(w.perf_name_index(english));
}

}  // namespace

NetworkPerformanceCounterPDH::NetworkPerformanceCounterPDH(const std::string& interface, bool run) {
  api::WindowsApi& w = api::windows_api();
  const std::string object = localized("Network Interface");
  const std::string in_name = localized("Bytes In/sec");
  const std::string out_name = localized("Bytes Sent/sec");
  const auto items = w.pdh_enum_object_items(object);
  // The choice is logged below with the counter list, so the matcher logs candidates only.
  InterfaceMatch match;
  for (const auto& instance : items.instances) {
    const double ratio = sequence_ratio(interface, instance);
    net_log().info(
        "NetworkPerformanceCounter: searching for interface '%s', got interface '%s', match "
        "ratio: %s",
        interface, instance, ratio);
    if (ratio > match.ratio) match = {instance, ratio};
  }
  if (!match.name) throw vemocommon::ValueError("Network interface '" + interface + "' not found");
  interface_ = match.name;
  std::string counters;
  for (const auto& c : items.counters) counters += (counters.empty() ? "" : ", ") + c;
  net_log().info(
      "NetworkPerformanceCounter: using interface '%s' match ratio (%s) with available "
      "counters: %s",
      *interface_, match.ratio, counters);
  try {
    query_ = w.pdh_open_query();
    in_path_ = w.pdh_make_counter_path(object, *interface_, in_name);
    out_path_ = w.pdh_make_counter_path(object, *interface_, out_name);
    try {
      in_counter_ = w.pdh_add_counter(query_, in_path_);
    } catch (const std::exception& e) {
      throw vemocommon::RuntimeError("Failed to add inCounterHandle " + object + "->" + in_name +
                                     ": " + e.what());
    }
    try {
      out_counter_ = w.pdh_add_counter(query_, out_path_);
    } catch (const std::exception& e) {
      throw vemocommon::RuntimeError("Failed to add outCounterHandle " + object + "->" + out_name +
                                     ": " + e.what());
    }
  } catch (...) {
    // What was opened before the failure is not left behind.
    release();
    throw;
  }
  if (!run) return;
  thread_ = std::thread([this] {
    try {
      while (!signal_.stopped()) cycle_once();
    } catch (const std::exception& e) {
      net_log().error("NetworkPerformanceCounter: %s", e.what());
    }
    release();
  });
}

NetworkPerformanceCounterPDH::~NetworkPerformanceCounterPDH() {
  stop();
  if (thread_.joinable())
    thread_.join();
  else
    release();
}

void NetworkPerformanceCounterPDH::stop() { signal_.stop(); }

void NetworkPerformanceCounterPDH::cycle_once() {
  api::WindowsApi& w = api::windows_api();
  int64_t in_sum = 0, out_sum = 0;
  for (int i = 0; i < 10; ++i) {
    w.pdh_collect_query_data(query_);
    in_sum += w.pdh_get_formatted_long(in_counter_);
    out_sum += w.pdh_get_formatted_long(out_counter_);
    signal_.sleep(std::chrono::milliseconds(100));
  }
  in_rate_.store(static_cast<double>(in_sum) / 10);
  out_rate_.store(static_cast<double>(out_sum) / 10);
}

void NetworkPerformanceCounterPDH::release() noexcept {
  api::WindowsApi& w = api::windows_api();
  for (WinHandle* counter : {&in_counter_, &out_counter_})
    if (*counter) {
      try {
        w.pdh_remove_counter(std::exchange(*counter, 0));
      } catch (...) {
      }
    }
  if (query_) {
    try {
      w.pdh_close_query(std::exchange(query_, 0));
    } catch (...) {
    }
  }
}

}  // namespace VEMO::System::Windows

// --- the WMI counter
// ------------------------------------------------------------------------------

namespace VEMO::System::Windows {

NetworkPerformanceCounterWMI::NetworkPerformanceCounterWMI(const std::string& interface)
    : interface_(interface) {
  thread_ = std::thread([this] { run(); });
}

NetworkPerformanceCounterWMI::~NetworkPerformanceCounterWMI() {
  stop();
  join();
}

void NetworkPerformanceCounterWMI::join() {
  if (thread_.joinable()) thread_.join();
}

void NetworkPerformanceCounterWMI::stop() { signal_.stop(); }

void NetworkPerformanceCounterWMI::run() {
  api::WindowsApi& w = api::windows_api();
  try {
    w.co_initialize();
    std::vector<std::string> names;
    for (const auto& row : w.wmi_network_interfaces(std::nullopt)) names.push_back(row.name);
    if (const auto match = match_interface(interface_, names); match.name) interface_ = *match.name;
  } catch (const std::exception& e) {
    net_log().error("NetworkPerformanceCounter: %s", e.what());
  }
  try {
    while (!signal_.stopped()) {
      const double now = now_seconds();
      uint64_t in = 0, out = 0;
      for (const auto& row : w.wmi_network_interfaces(interface_)) {
        in = row.bytes_received;
        out = row.bytes_sent;
      }
      state_.sample(in, out, now);
      in_rate_.store(state_.in_rate);
      out_rate_.store(state_.out_rate);
      if (signal_.sleep(std::chrono::seconds(1))) break;
    }
  } catch (const std::exception& e) {
    // A failed sample ends the counter; the rates keep their last values.
    net_log().error("NetworkPerformanceCounter: %s", e.what());
  }
  try {
    w.co_uninitialize();
  } catch (...) {
  }
}

}  // namespace VEMO::System::Windows
