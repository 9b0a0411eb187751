#include "vemocommon/client/service_client.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "vemocommon/client/client_internal.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/system/network.hpp"
#include "vemocommon/types/ip_address.hpp"
#include "vemocommon/utils/base64.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::client {

logging::VEMOLogger& client_log() {
  static logging::VEMOLogger& log = logging::get_logger("vemocommon.general");
  return log;
}

namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string exploded_ipv6(const types::IPAddress& ip) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i > 0 && i % 2 == 0) out += ':';
    out += kHex[ip.bytes[i] >> 4];
    out += kHex[ip.bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

std::shared_ptr<config::VemoConfig> get_vemo_config() {
  static const std::shared_ptr<config::VemoConfig> config = config::VemoConfig::instance(false);
  return config;
}

// --- small pieces ------------------------------------------------------------------------------

int compare_server_versions(std::string_view a, std::string_view b) {
  const auto parts = [](std::string_view v) {
    std::vector<long long> out;
    for (const auto& p : utils::split(v, '.')) out.push_back(std::atoll(p.c_str()));
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  return 0;
}

void Headers::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (utils::lower_ascii(k) == utils::lower_ascii(std::string(name))) return v;
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  const std::string wanted = utils::lower_ascii(std::string(name));
  for (const auto& [k, v] : items_)
    if (utils::lower_ascii(k) == wanted) out.push_back(v);
  return out;
}

Map Headers::to_map() const {
  Map out;
  std::map<std::string, std::string> first_name;
  for (const auto& [k, v] : items_) {
    const std::string lower = utils::lower_ascii(k);
    auto [it, fresh] = first_name.emplace(lower, k);
    if (fresh)
      out.set(k, Value(v));
    else
      out.set(it->second, Value(std::string(out.at(it->second).as_text()) + ", " + v));
  }
  return out;
}

std::string Verify::describe() const {
  switch (kind) {
    case Off:
      return "False";
    case SystemStore:
      return "True";
    default:
      return file;
  }
}

std::string_view to_string(VemoCaState state) {
  switch (state) {
    case VemoCaState::UNAVAILABLE:
      return "unavailable";
    case VemoCaState::AVAILABLE:
      return "available";
    default:
      return "expired";
  }
}

std::string strip_userinfo(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const std::size_t start = scheme + 3;
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != ' ' && text[end] != '\'' &&
           text[end] != '"' && text[end] != '\n' && text[end] != '?' && text[end] != '#')
      ++end;
    out.append(text.substr(pos, start - pos));
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string AddressParts::bare_host() const {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return utils::lower_ascii(h);
}

AddressParts split_base_address(const std::string& base) {
  AddressParts parts;
  const auto sep = base.find("://");
  parts.scheme = base.substr(0, sep);
  std::string rest = base.substr(sep + 3);
  if (const auto at = rest.find('@'); at != std::string::npos) {
    const std::string creds = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = creds.find(':');
    parts.username = creds.substr(0, colon);
    if (colon != std::string::npos) parts.password = creds.substr(colon + 1);
  }
  const auto colon = rest.rfind(':');
  parts.host = rest.substr(0, colon);
  parts.port = std::atoi(rest.substr(colon + 1).c_str());
  return parts;
}

// --- callback threads --------------------------------------------------------------------------

namespace {
// Callbacks started and not yet ended. Counted without a lock: only the end of the last one
// takes it, to tell those who wait for all of them.
struct CallbackRegistry {
  std::mutex lock;
  std::condition_variable done;
  std::atomic<int> running{0};
};
CallbackRegistry& callbacks() {
  static auto* r = new CallbackRegistry();  // outlives detached threads at exit
  return *r;
}

// Tells the processor that this is a wait loop (the other hardware thread of the core runs on).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A callback as the pool keeps it: held in the queue itself, not in a function object of its own
// (one heap block less for every message).
// A job of a run stands for the run's calls from `next` on: the queue hands them out one at a
// time, the entry staying at the front until its last call has been taken.
struct CallbackJob {
  logging::ContextSnapshot snapshot;
  std::function<void()> callback;
  std::shared_ptr<CallbackThread::Run> run;
  std::size_t next = 0;
};

void run_callback(CallbackJob& job) {
  job.snapshot.run([&] {
    try {
      if (job.run)
        job.run->call(job.next);
      else
        job.callback();
    } catch (const std::exception& e) {
      client_log().error("Error in %s: %s", std::string(CallbackThread::NAME), error_text(e),
                         logging::ExcInfo{});
    } catch (...) {
      client_log().error("Error in %s: %s", std::string(CallbackThread::NAME), "unknown error");
    }
  });
  job.callback = nullptr;  // what the callback captured goes before the count drops
  job.run.reset();
  if (callbacks().running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Under the lock: a waiter that saw a callback running is asleep by now, or sees none.
    std::lock_guard guard(callbacks().lock);
    callbacks().done.notify_all();
  }
}

// The threads that run callbacks: made when a job finds none free, up to a bound, and kept for
// later jobs (a thread per callback cost more than most callbacks). A sleeping worker is woken
// only when no worker is awake outside a job: the one awake takes queued jobs one after another,
// and a worker that goes into a job with more queued behind it and nobody free to take them
// calls the next worker itself, so a callback that blocks holds up no queue. A worker that ran
// out of jobs looks for new ones a little while before it sleeps (at most one or two at a
// time, leaving a core to the thread that hands out the jobs). Callbacks handed over together
// (a run) wait in the queue as one entry that hands out its calls one at a time: a stream of
// messages costs a wake-up per run, not one per message, which took most of the receiving
// thread's time. The queue's lock is held for a few instructions: a thread that finds it taken
// tries again a little before it sleeps on it (a sleep there costs a wake-up on both sides). The
// bound is high enough that callbacks waiting on one another (a plugin's call that waits for
// another callback's answer) do not starve the pool in practice.
struct CallbackPool {
  std::mutex lock;
  std::condition_variable work;
  std::deque<CallbackJob> jobs;
  // The queue's length for workers looking without the lock.
  std::atomic<std::size_t> queued{0};
  int threads = 0;
  int idle = 0;      // waiting for work
  int busy = 0;      // inside a job
  int waking = 0;    // told to wake, not yet awake
  int spinning = 0;  // looking for work before they wait
  static int limit() {
    static const int n = std::max(16, 4 * static_cast<int>(std::thread::hardware_concurrency()));
    return n;
  }
  // Workers looking for work at once: more would only take processor time from the rest, and
  // one core stays for the thread that hands out the jobs (the process may be held to two).
  static int max_spinning() {
    static const int n = std::clamp(static_cast<int>(system::usable_cpus()) - 1, 1, 2);
    return n;
  }
  // How long a worker looks for work before it sleeps: briefly, for the next job of a caller
  // that hands them out one after another. A stream of messages comes in runs that wake a
  // worker once each; looking longer (it once looked 100 us while jobs kept coming) found
  // little more and took a core's time from the thread that decodes them on a busy machine.
  // In checks of the queue, counted once for this processor when the pool is made (a pause
  // instruction lasts ten times longer on some than on others; the workers never read the
  // clock, which may be gone when they look for work as the process ends).
  static constexpr double kLookMicros = 15;
  const double checks_per_micro = [] {
    constexpr int kProbe = 4096;
    double fastest = 0;  // the least disturbed of a few probes
    for (int round = 0; round < 3; ++round) {
      const auto start = utils::clock().monotonic();
      for (int i = 0; i < kProbe; ++i) cpu_relax();
      const double took =
          std::chrono::duration<double, std::micro>(utils::clock().monotonic() - start).count();
      if (took > 0) fastest = std::max(fastest, kProbe / took);
    }
    // A clock that stands still (a test's) measures nothing: take a common rate.
    return fastest > 0 ? std::clamp(fastest, 1.0, 1000.0) : 40.0;
  }();
  int checks_in(double micros) const { return static_cast<int>(micros * checks_per_micro) + 1; }
  // Tries of a taken lock before sleeping on it.
  static constexpr int kLockTries = 64;

  static void acquire(std::unique_lock<std::mutex>& guard) {
    for (int i = 0; i < kLockTries; ++i) {
      if (guard.try_lock()) return;
      cpu_relax();
    }
    guard.lock();
  }

  // Awake workers that are not inside a job (looking for work, or on their way).
  int free_awake() const { return threads - busy - idle + waking; }

  // The jobs a thread hands over while it holds wake-ups: queued together when it lets go (one
  // turn of the queue's lock for the run instead of one per job). A thread that ends holding
  // some lets go of them then.
  struct Held {
    bool holding = false;
    std::vector<CallbackJob> jobs;
    ~Held();
  };
  static Held& held() {
    thread_local Held h;
    return h;
  }

  void submit(CallbackJob job) {
    if (Held& h = held(); h.holding) {
      h.jobs.push_back(std::move(job));
      return;
    }
    std::unique_lock guard(lock, std::defer_lock);
    acquire(guard);
    jobs.push_back(std::move(job));
    queued.store(jobs.size(), std::memory_order_release);
    if (free_awake() == 0) call_worker(guard);
  }

  void release(Held& h) {
    h.holding = false;
    if (h.jobs.empty()) return;
    std::unique_lock guard(lock, std::defer_lock);
    acquire(guard);
    for (auto& job : h.jobs) jobs.push_back(std::move(job));
    h.jobs.clear();
    queued.store(jobs.size(), std::memory_order_release);
    if (free_awake() == 0) call_worker(guard);
  }

  // Wakes a sleeping worker, or starts one while the pool has room. Returns without the lock:
  // the woken thread would otherwise find it taken and sleep again on it.
  void call_worker(std::unique_lock<std::mutex>& guard) {
    if (idle > waking) {
      ++waking;
      guard.unlock();
      work.notify_one();
      return;
    }
    const bool start = threads < limit();  // else a busy thread takes it when it is free
    if (start) ++threads;
    guard.unlock();
    if (start) std::thread([this] { serve(); }).detach();
  }

  // The front job, or the next call of the run at the front (the run stays for the rest).
  CallbackJob take_job() {
    CallbackJob& front = jobs.front();
    if (front.run && front.next + 1 < front.run->size())
      return CallbackJob{front.snapshot, nullptr, front.run, front.next++};
    CallbackJob job = std::move(front);
    jobs.pop_front();
    return job;
  }

  // Looks for a job a little while without the lock; holds it again when it returns.
  void look_for_work(std::unique_lock<std::mutex>& guard) {
    if (spinning >= max_spinning()) return;
    ++spinning;
    guard.unlock();
    const int checks = checks_in(kLookMicros);
    for (int i = 0; i < checks && queued.load(std::memory_order_acquire) == 0; ++i) cpu_relax();
    acquire(guard);
    --spinning;
  }

  void serve() {
    // The kernel keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), std::string(CallbackThread::NAME).substr(0, 15).c_str());
    std::unique_lock guard(lock);
    for (;;) {
      if (jobs.empty()) look_for_work(guard);
      while (jobs.empty()) {
        ++idle;
        work.wait(guard);
        --idle;
        if (waking > 0) --waking;
      }
      {
        CallbackJob job = take_job();
        queued.store(jobs.size(), std::memory_order_relaxed);
        ++busy;
        if (!jobs.empty() && free_awake() == 0)
          call_worker(guard);
        else
          guard.unlock();
        run_callback(job);
      }  // the job's context goes before the next wait
      acquire(guard);
      --busy;
    }
  }
};
CallbackPool& callback_pool() {
  static auto* p = new CallbackPool();  // its threads run until the process ends
  return *p;
}
}  // namespace

void CallbackThread::start(std::function<void()> callback) {
  callbacks().running.fetch_add(1, std::memory_order_relaxed);
  callback_pool().submit(CallbackJob{logging::ContextSnapshot(), std::move(callback), nullptr});
}

void CallbackThread::start_run(std::shared_ptr<Run> run) {
  if (!run || run->size() == 0) return;
  callbacks().running.fetch_add(static_cast<int>(run->size()), std::memory_order_relaxed);
  callback_pool().submit(CallbackJob{logging::ContextSnapshot(), nullptr, std::move(run)});
}

CallbackPool::Held::~Held() {
  if (!jobs.empty()) callback_pool().release(*this);
}

void CallbackThread::hold_wakeups() { CallbackPool::held().holding = true; }

void CallbackThread::release_wakeups() { callback_pool().release(CallbackPool::held()); }

int CallbackThread::pool_size() { return CallbackPool::limit(); }

bool CallbackThread::wait_all(double timeout) {
  std::unique_lock guard(callbacks().lock);
  return callbacks().done.wait_for(guard, std::chrono::duration<double>(timeout), [] {
    return callbacks().running.load(std::memory_order_acquire) == 0;
  });
}

ServiceConnectionListener::Registration::Registration(
    ServiceClient& client, std::shared_ptr<ServiceConnectionListener> listener)
    : client_(client), listener_(std::move(listener)) {
  client_.register_connection_listener(listener_);
}
ServiceConnectionListener::Registration::~Registration() {
  client_.unregister_connection_listener(listener_);
}

std::vector<std::shared_ptr<ServiceConnectionListener>> ServiceClient::Impl::listener_snapshot() {
  std::lock_guard guard(listener_lock);
  return listeners;
}

void ServiceClient::Impl::emit(const std::function<void(ServiceConnectionListener&)>& event) {
  for (auto& listener : listener_snapshot()) {
    {
      std::lock_guard guard(callbacks_lock);
      ++callbacks_running;
    }
    CallbackThread::start([this, listener, event] {
      // Counted down also when the callback fails (the thread logs the error).
      struct Done {
        Impl* impl;
        ~Done() {
          std::lock_guard guard(impl->callbacks_lock);
          if (--impl->callbacks_running == 0) impl->callbacks_done.notify_all();
        }
      } done{this};
      event(*listener);
    });
  }
}

void ServiceClient::register_connection_listener(
    std::shared_ptr<ServiceConnectionListener> listener) {
  std::lock_guard guard(impl_->listener_lock);
  if (std::find(impl_->listeners.begin(), impl_->listeners.end(), listener) ==
      impl_->listeners.end())
    impl_->listeners.push_back(std::move(listener));
}

void ServiceClient::unregister_connection_listener(
    const std::shared_ptr<ServiceConnectionListener>& listener) {
  std::lock_guard guard(impl_->listener_lock);
  std::erase(impl_->listeners, listener);
}

// --- construction ------------------------------------------------------------------------------

ServiceClient::ServiceClient(const Value& address, ServiceClientOptions options)
    : impl_(std::make_unique<Impl>(*this)) {
  Impl& d = *impl_;
  d.sso = options.sso;
  d.maker_ca =
      ssl::Certificate::from_pem(options.maker_ca_pem ? *options.maker_ca_pem : maker_ca_pem());
  d.maker_ca_common_name =
      ssl::x509_name_to_dict(d.maker_ca->subject()).get("CN", Value("")).as_text();
  d.max_time_diff = options.max_time_diff;
  d.jsonrpc_create_objects = options.jsonrpc_create_objects;
  d.interface_reader = [](ServiceClient& client) { client.read_jsonrpc_interface(); };
  d.jsonrpc_create_methods = options.jsonrpc_create_methods;
  d.browser = options.browser;
  d.server_ca_cert_file = options.server_ca_cert_file;
  d.trust_local_vemoclientd = options.trust_local_vemoclientd;

  set_username(options.username);
  set_password(options.password);
  set_totp(options.totp);

  d.client_cert_file = non_empty(options.client_cert_file);
  d.client_key_file = non_empty(options.client_key_file);
  d.client_key_password = non_empty(options.client_key_password);
  if (d.client_key_password) logging::secret_filter().add_secrets({*d.client_key_password});
  if (d.client_cert_file) {
    client_log().info("Using client certificate file '%s' and key file '%s'", *d.client_cert_file,
                      d.client_key_file ? *d.client_key_file : *d.client_cert_file);
    client_log().debug("Trying to load private key");
    // Fails construction with the key's own error (missing, protected otherwise, not RSA).
    ssl::load_key(d.client_key_file ? *d.client_key_file : *d.client_cert_file,
                  d.client_key_password);
  }
  d.ca_cert_file_arg = non_empty(options.ca_cert_file);
  d.verify = normalize_verification_flags(options.verify);

  d.session_lifetime = std::max(1, options.session_lifetime);
  d.proxy_url = options.proxy_url;
  d.user_agent = options.user_agent ? *options.user_agent
                                    : std::string("vemo-service-client/") + VEMOCOMMON_VERSION;
  d.connect_timeout = std::max(0.0, options.connect_timeout);
  d.default_headers = {{"User-Agent", d.user_agent},
                       {"X-vemo-version", VEMOCOMMON_VERSION},
                       {"X-vemo-session-lifetime", std::to_string(d.session_lifetime)}};
  set_session_cookie(options.session_cookie);
  for (const auto& var : system::CA_BUNDLE_VARIABLES) {
    if (auto value = utils::get_env(var); value && !value->empty())
      client_log().warning("Environment variable %s is set to %r, it is not used", var, *value);
  }
  set_addresses(address);
  if (has_mode(ServiceVerificationFlags::ACCEPT_ALL)) {
    d.session_verify = Verify::off();
  } else if (auto ca = ca_cert_file(); ca && !d.addresses.empty()) {
    d.session_verify = Verify::ca_file(*ca);
  } else {
    d.session_verify = Verify::system_store();
  }
  d.messagebus = std::make_unique<Messagebus>(*this);
}

ServiceClient::~ServiceClient() {
  // The messagebus thread reads this client; it ends first.
  impl_->messagebus.reset();
  // Callbacks of this client's events hold the client; they end before it goes.
  std::unique_lock guard(impl_->callbacks_lock);
  impl_->callbacks_done.wait(guard, [this] { return impl_->callbacks_running == 0; });
}

// --- addresses ---------------------------------------------------------------------------------

std::pair<std::string, std::string> ServiceClient::normalize_service_address(
    std::string_view address) {
  std::string scheme = "https";
  std::string credentials;
  std::string port = std::to_string(DEFAULT_HTTPS_PORT);
  std::string path;
  std::string host_part(address);
  if (const auto sep = address.find("://"); sep != std::string_view::npos) {
    scheme = std::string(address.substr(0, sep));
    const std::string rest(address.substr(sep + 3));
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
      host_part = rest.substr(0, slash);
      std::string tail = rest.substr(slash + 1);
      const auto first = tail.find_first_not_of('/');
      const auto last = tail.find_last_not_of('/');
      path =
          "/" + (first == std::string::npos ? std::string() : tail.substr(first, last - first + 1));
    } else {
      host_part = rest;
    }
  }
  if (scheme != "https") throw ValueError("Protocol " + scheme + " not supported");
  if (const auto at = host_part.find('@'); at != std::string::npos) {
    credentials = host_part.substr(0, at + 1);
    host_part = host_part.substr(at + 1);
  }
  std::string host = host_part;
  const auto colons = std::count(host_part.begin(), host_part.end(), ':');
  const bool brackets =
      host_part.find('[') != std::string::npos && host_part.find(']') != std::string::npos;
  if (colons > 1 || brackets) {
    if (const auto p = host_part.find("]:"); p != std::string::npos) {
      port = host_part.substr(p + 2);
      host = host_part.substr(0, p);
    }
    std::erase(host, '[');
    std::erase(host, ']');
  } else if (colons == 1) {
    const auto p = host_part.find(':');
    host = host_part.substr(0, p);
    port = host_part.substr(p + 1);
  }
  if (!is_digits(port)) throw ValueError("invalid literal for int() with base 10: '" + port + "'");
  port = std::to_string(std::stoll(port));
  if (auto ip = types::IPAddress::try_parse(host); ip && ip->version == 6)
    host = "[" + exploded_ipv6(*ip) + "]";
  return {scheme + "://" + credentials + host + ":" + port, path};
}

void ServiceClient::set_addresses(const Value& address) {
  std::vector<std::string> given;
  if (address.is_text()) {
    given.emplace_back(address.as_text());
  } else if (address.is_list()) {
    for (const auto& a : address.as_list()) given.push_back(a.text());
  } else if (!address.is_null()) {
    throw TypeError("Invalid service address: " + address.display());
  }
  // Everything is checked before anything changes.
  std::vector<std::string> fresh;
  std::optional<std::string> user = username(), pass = password();
  for (const auto& a : given) {
    auto [base, path] = normalize_service_address(a);
    const AddressParts parts = split_base_address(base);
    if (parts.username) {
      if (user && !user->empty() && *user != *parts.username)
        throw ValueError("Different usernames supplied");
      user = parts.username;
    }
    if (parts.password) {
      if (pass && !pass->empty() && *pass != *parts.password)
        throw ValueError("Different passwords supplied");
      pass = parts.password;
    }
    fresh.push_back(base + path);
  }
  set_username(user);
  set_password(pass);
  {
    std::lock_guard guard(impl_->state_lock);
    if (fresh == impl_->addresses) return;
    impl_->addresses = std::move(fresh);
    // Position 0 is selected anew, so that address_changed is raised for it.
    impl_->address_index = static_cast<std::size_t>(-1);
  }
  set_address_index(0);
}

std::vector<std::string> ServiceClient::addresses() const {
  std::lock_guard guard(impl_->state_lock);
  return impl_->addresses;
}

std::size_t ServiceClient::address_index() const {
  std::lock_guard guard(impl_->state_lock);
  return impl_->address_index == static_cast<std::size_t>(-1) ? 0 : impl_->address_index;
}

void ServiceClient::set_address_index(std::size_t index) {
  std::string address;
  bool changed = false;
  {
    std::lock_guard guard(impl_->state_lock);
    auto& d = *impl_;
    if (index >= d.addresses.size()) index = 0;
    if (d.addresses.empty()) {
      d.address_index = 0;
      return;
    }
    changed = index != d.address_index;
    d.address_index = index;
    address = d.addresses[index];
    // The log never shows user information of an address.
    client_log().debug("Now using service address: %r", strip_userinfo(address));
    const auto [base, path] = normalize_service_address(address);
    std::string rpc = path;
    while (!rpc.empty() && rpc.back() == '/') rpc.pop_back();
    if (!rpc.empty() && rpc != "/rpc") d.rpc_path = rpc;
    const AddressParts parts = split_base_address(base);
    d.proxy_session = system::prepare_proxy_environment(parts.bare_host(), d.proxy_url,
                                                        no_proxy_addresses, d.proxy_session);
    d.proxy = system::proxy_options(*d.proxy_session);
  }
  if (!changed) return;
  // In this thread, so that an error reaches the code that selected the address.
  for (auto& listener : impl_->listener_snapshot()) listener->address_changed(*this, address);
}

std::string ServiceClient::base_url() const {
  std::lock_guard guard(impl_->state_lock);
  if (impl_->addresses.empty()) throw ValueError("Service address undefined");
  const std::size_t index =
      impl_->address_index < impl_->addresses.size() ? impl_->address_index : 0;
  return normalize_service_address(impl_->addresses[index]).first;
}

std::string ServiceClient::rpc_path() const {
  std::lock_guard guard(impl_->state_lock);
  return impl_->rpc_path;
}

bool ServiceClient::is_local_address(const std::string& address) {
  static std::mutex lock;
  static std::map<std::string, bool> cache;
  {
    std::lock_guard guard(lock);
    if (auto it = cache.find(address); it != cache.end()) return it->second;
  }
  const std::string host = split_base_address(normalize_service_address(address).first).bare_host();
  if (host.empty()) throw ValueError("Invalid service address: " + address);
  bool local = host == "0000:0000:0000:0000:0000:0000:0000:0001" || host == "127.0.0.1" ||
               host == "localhost" || host == "ip6-localhost" || host == "ip6-loopback";
  if (!local) {
    for (const auto& iface : system::get_network_info().interfaces) {
      const std::string text =
          iface.address.version == 6 ? exploded_ipv6(iface.address) : iface.address.to_string();
      if (text == host) local = true;
    }
  }
  if (!local) {
    const auto names = system::get_hostnames();
    local = names.count(host) > 0;
  }
  std::lock_guard guard(lock);
  cache[address] = local;
  return local;
}

bool ServiceClient::service_is_vemoclientd() const {
  if (!impl_->trust_local_vemoclientd) return false;
  std::string address;
  {
    std::lock_guard guard(impl_->state_lock);
    if (impl_->addresses.empty()) return false;
    address =
        impl_->addresses[impl_->address_index < impl_->addresses.size() ? impl_->address_index : 0];
  }
  const AddressParts parts = split_base_address(normalize_service_address(address).first);
  return parts.port == VEMOCLIENTD_PORT && is_local_address(address);
}

// --- credentials and settings ------------------------------------------------------------------

std::optional<std::string> ServiceClient::username() const {
  std::lock_guard guard(impl_->state_lock);
  return impl_->username;
}
void ServiceClient::set_username(const std::optional<std::string>& username) {
  std::lock_guard guard(impl_->state_lock);
  impl_->username = username;
}
std::optional<std::string> ServiceClient::password() const {
  std::lock_guard guard(impl_->state_lock);
  return impl_->password;
}
void ServiceClient::set_password(const std::optional<std::string>& password) {
  if (password && !password->empty()) logging::secret_filter().add_secrets({*password});
  std::lock_guard guard(impl_->state_lock);
  impl_->password = password;
}
std::optional<std::string> ServiceClient::totp() const {
  std::lock_guard guard(impl_->state_lock);
  return impl_->totp;
}
void ServiceClient::set_totp(const std::optional<std::string>& totp) {
  std::lock_guard guard(impl_->state_lock);
  impl_->totp = non_empty(totp);
}

std::optional<std::string> ServiceClient::session_cookie() const {
  const auto cookies = impl_->session.cookies();
  if (cookies.empty()) return std::nullopt;
  return cookies.back().first + "=" + cookies.back().second;
}

void ServiceClient::set_session_cookie(const std::optional<std::string>& cookie) {
  impl_->session.set_cookies({});
  if (!cookie || cookie->empty()) return;
  const auto eq = cookie->find('=');
  if (eq == std::string::npos) throw ValueError("Invalid session cookie, <name>=<value> is needed");
  const std::string value = cookie->substr(eq + 1);
  if (!value.empty()) logging::secret_filter().add_secrets({value});
  impl_->session.set_cookies({{cookie->substr(0, eq), value}});
}

std::optional<std::string> ServiceClient::proxy_url() const { return impl_->proxy_url; }
std::optional<std::string> ServiceClient::client_cert_file() const {
  return impl_->client_cert_file;
}
std::optional<std::string> ServiceClient::client_key_file() const { return impl_->client_key_file; }
std::optional<std::string> ServiceClient::client_key_password() const {
  return impl_->client_key_password;
}
const std::vector<ServiceVerificationFlags>& ServiceClient::verify() const { return impl_->verify; }
bool ServiceClient::has_mode(ServiceVerificationFlags mode) const {
  return std::find(impl_->verify.begin(), impl_->verify.end(), mode) != impl_->verify.end();
}
std::vector<std::pair<std::string, std::string>> ServiceClient::default_headers() const {
  return impl_->default_headers;
}
double ServiceClient::connect_timeout() const { return impl_->connect_timeout; }

ConnectionSettings ServiceClient::connection_settings() const {
  ConnectionSettings s;
  s.base_url = strip_userinfo(base_url());
  s.headers = impl_->default_headers;
  const auto user = username(), pass = password();
  if ((user && !user->empty()) || (pass && !pass->empty())) {
    const std::string credentials = user.value_or("") + ":" + pass.value_or("");
    s.headers.emplace_back("Authorization", "Basic " + utils::base64_encode(credentials));
  }
  if (const std::string cookies = impl_->session.cookie_header(); !cookies.empty())
    s.headers.emplace_back("Cookie", cookies);
  {
    std::lock_guard guard(impl_->state_lock);
    s.verify = impl_->session_verify;
    s.proxy = impl_->proxy.https_proxy;
    s.no_proxy = impl_->proxy.no_proxy;
  }
  s.client_cert_file = impl_->client_cert_file;
  s.client_key_file = impl_->client_key_file;
  s.client_key_password = impl_->client_key_password;
  s.connect_timeout = impl_->connect_timeout;
  return s;
}

bool ServiceClient::connected() const { return impl_->connected.load(); }

void ServiceClient::set_connected(bool connected) {
  const bool was = impl_->connected.exchange(connected);
  if (!connected) {
    std::lock_guard guard(impl_->state_lock);
    impl_->server_version = "0";
    impl_->server_name.clear();
    impl_->messagebus_available = false;
  }
  if (was == connected) return;
  if (connected)
    impl_->emit([this](ServiceConnectionListener& l) { l.connection_established(*this); });
  else
    impl_->emit([this](ServiceConnectionListener& l) { l.connection_closed(*this); });
}

std::string ServiceClient::server_name() const {
  std::lock_guard guard(impl_->state_lock);
  return impl_->server_name;
}
std::string ServiceClient::server_version() const {
  std::lock_guard guard(impl_->state_lock);
  return impl_->server_version;
}
bool ServiceClient::messagebus_available() {
  if (!connected()) connect();
  std::lock_guard guard(impl_->state_lock);
  return impl_->messagebus_available;
}
std::optional<std::string> ServiceClient::new_host_id() const {
  std::lock_guard guard(impl_->state_lock);
  return impl_->new_host_id;
}
std::optional<std::string> ServiceClient::new_host_key() const {
  std::lock_guard guard(impl_->state_lock);
  return impl_->new_host_key;
}

void ServiceClient::set_interface_reader(std::function<void(ServiceClient&)> reader) {
  impl_->interface_reader = std::move(reader);
}
bool ServiceClient::jsonrpc_create_methods() const { return impl_->jsonrpc_create_methods; }
bool ServiceClient::jsonrpc_create_objects() const { return impl_->jsonrpc_create_objects; }

const ssl::Certificate& ServiceClient::maker_ca_cert() const { return *impl_->maker_ca; }

}  // namespace vemocommon::client
