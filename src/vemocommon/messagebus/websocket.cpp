#include "vemocommon/messagebus/websocket.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>

#include "vemocommon/utils/base64.hpp"

namespace vemocommon::messagebus {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// These two stay outside the anonymous namespace: the Impl and its coroutine frames hold them.

// An opening stage that failed; carries what the error handler is told.
struct WebsocketStageError : std::runtime_error {
  explicit WebsocketStageError(WebsocketError e)
      : std::runtime_error(e.message), error(std::move(e)) {}
  WebsocketError error;
};

struct WebsocketPending {
  std::string data;
  std::shared_ptr<std::promise<void>> done;  // null: nobody waits
  std::function<void(std::exception_ptr)> written =
      {};  // or this is told, on the connection's thread

  void settle(std::exception_ptr error) {
    if (done) {
      if (error)
        done->set_exception(error);
      else
        done->set_value();
    }
    if (written) {
      try {
        written(error);
      } catch (...) {
        // The caller's completion reports its own errors; the writer goes on.
      }
    }
  }
};

// Where the completions of the frame reads run. Beast hands a frame that is already buffered to
// its reader through the loop's queue, and the loop polls the socket (a system call) before each
// handler it takes from there: one poll per message, a third of the receiving thread's time on a
// stream of small messages. A completion handed on this executor from a completion it ran
// itself waits in a short queue of its own instead, worked off as soon as the running one
// returns; the loop's queue and the socket get their turn after a few dozen (so writes, pings
// and timers are not held up by a long stream). Elsewhere, and for completions that may run at
// once, it behaves as the loop's executor.
class WebsocketReadExecutor {
 public:
  struct Job {
    struct Base {
      virtual ~Base() = default;
      virtual void run() = 0;
    };
    template <typename F>
    struct Fn final : Base {
      template <typename G>
      explicit Fn(G&& x) : f(std::forward<G>(x)) {}
      void run() override { std::move(f)(); }
      F f;
    };
    std::unique_ptr<Base> fn;
  };
  // Kept by the connection's state, declared before its loop so that it outlives the loop's
  // handlers. Touched by the loop's thread alone.
  struct State {
    explicit State(asio::io_context& io) : loop(io.get_executor()) {}
    asio::io_context::executor_type loop;
    std::deque<Job> ready;  // empty unless a drain runs
    bool draining = false;
    // Set by the reader when it handed a message over during a drain: `paused` is called once
    // the drain ends, the run of messages that came together being over.
    bool delivered = false;
    std::function<void()> paused;
  };
  static constexpr int kTurn = 32;  // completions run in a row before the loop's own turn

  explicit WebsocketReadExecutor(State& state, bool never = false)
      : state_(&state), never_(never) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return state_->loop.context();
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  WebsocketReadExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return WebsocketReadExecutor(*state_, true);
  }
  WebsocketReadExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return WebsocketReadExecutor(*state_, false);
  }
  friend bool operator==(const WebsocketReadExecutor& a, const WebsocketReadExecutor& b) noexcept {
    return a.state_ == b.state_ && a.never_ == b.never_;
  }
  friend bool operator!=(const WebsocketReadExecutor& a, const WebsocketReadExecutor& b) noexcept {
    return !(a == b);
  }

  template <typename F>
  void execute(F&& f) const {
    State* s = state_;
    if (!s->loop.running_in_this_thread()) {
      post_drain(s, make_job(std::forward<F>(f)));
    } else if (s->draining) {
      if (never_)
        s->ready.push_back(make_job(std::forward<F>(f)));
      else
        std::forward<F>(f)();  // inside a completion of this reader: as the loop would run it
    } else if (never_) {
      post_drain(s, make_job(std::forward<F>(f)));
    } else {
      std::deque<Job> first;
      first.push_back(make_job(std::forward<F>(f)));
      drain(s, std::move(first));
    }
  }

 private:
  template <typename F>
  static Job make_job(F&& f) {
    return Job{std::make_unique<Job::Fn<std::decay_t<F>>>(std::forward<F>(f))};
  }
  static void post_drain(State* s, Job job) {
    std::deque<Job> jobs;
    jobs.push_back(std::move(job));
    post_rest(s, std::move(jobs));
  }
  static void post_rest(State* s, std::deque<Job> jobs) {
    asio::post(s->loop, [s, jobs = std::move(jobs)]() mutable { drain(s, std::move(jobs)); });
  }
  static void drain(State* s, std::deque<Job> jobs) {
    s->draining = true;
    s->ready = std::move(jobs);
    // Also when a completion throws: what is queued goes back to the loop, in its order.
    struct Ending {
      State* s;
      ~Ending() {
        s->draining = false;
        if (!s->ready.empty()) post_rest(s, std::exchange(s->ready, {}));
        if (std::exchange(s->delivered, false) && s->paused) s->paused();
      }
    } ending{s};
    for (int ran = 0; ran < kTurn && !s->ready.empty(); ++ran) {
      Job job = std::move(s->ready.front());
      s->ready.pop_front();
      job.fn->run();
    }
  }

  State* state_;
  bool never_;
};

// A completion handler of one type for every operation the websocket runs on its TLS link, so
// that the TLS and socket operations below are compiled once instead of once per websocket
// operation (each one nests its caller's handler type). It keeps the caller's executor.
template <typename... Args>
class WebsocketLinkHandler {
 public:
  using executor_type = asio::any_io_executor;
  template <typename H>
  WebsocketLinkHandler(H&& h, const asio::any_io_executor& fallback)
      : executor_(asio::get_associated_executor(h, fallback)),
        fn_(new Fn<std::decay_t<H>>(std::forward<H>(h))) {}
  executor_type get_executor() const noexcept { return executor_; }
  void operator()(Args... a) { fn_.release()->invoke(a...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void invoke(Args... a) = 0;  // frees itself before the call
  };
  template <typename H>
  struct Fn final : Base {
    explicit Fn(H&& x) : h(std::move(x)) {}
    void invoke(Args... a) override {
      H local(std::move(h));
      delete this;
      std::move(local)(a...);
    }
    H h;
  };
  asio::any_io_executor executor_;
  std::unique_ptr<Base> fn_;
};

// TLS over a plain socket, as the websocket sees it. Reads and writes behave as through
// beast::ssl_stream: a read fills the first non-empty buffer, a write sends the first buffer
// alone or up to 16 KB of the leading buffers copied into one (so TLS records come out as
// before). Every time-out is a timer of the client's own or the websocket's handshake timer.
class WebsocketTlsLink {
 public:
  using executor_type = asio::any_io_executor;
  using Tls = asio::ssl::stream<tcp::socket>;
  using IoHandler = WebsocketLinkHandler<beast::error_code, std::size_t>;
  using DoneHandler = WebsocketLinkHandler<beast::error_code>;

  WebsocketTlsLink(asio::io_context& io, asio::ssl::context& ctx) : tls_(io, ctx) {}
  Tls& tls() { return tls_; }
  tcp::socket& socket() { return tls_.next_layer(); }
  executor_type get_executor() noexcept { return tls_.get_executor(); }

  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto h, asio::mutable_buffer b) {
          read_some(b, IoHandler(std::move(h), get_executor()));
        },
        handler,
        asio::detail::buffer_sequence_adapter<asio::mutable_buffer, Buffers>::first(buffers));
  }
  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto h, const Buffers& bs) {
          write_some(leading(bs), IoHandler(std::move(h), get_executor()));
        },
        handler, buffers);
  }
  void teardown(beast::role_type role, DoneHandler h);

 private:
  static constexpr std::size_t flat_limit = 16 * 1024;
  template <typename Buffers>
  asio::const_buffer leading(const Buffers& bs) {
    auto it = asio::buffer_sequence_begin(bs);
    const auto end = asio::buffer_sequence_end(bs);
    if (it == end) return {};
    const asio::const_buffer first(*it);
    std::size_t size = first.size();
    std::size_t count = 1;
    if (size < flat_limit) {
      for (++it; it != end; ++it) {
        const std::size_t n = asio::const_buffer(*it).size();
        if (size + n > flat_limit) break;
        size += n;
        ++count;
      }
    }
    if (count == 1) return first;
    flat_.resize(size);
    asio::buffer_copy(asio::buffer(flat_), bs, size);
    return asio::buffer(flat_);
  }
  void read_some(asio::mutable_buffer b, IoHandler h);
  void write_some(asio::const_buffer b, IoHandler h);

  static constexpr std::size_t kReadChunk = 16 * 1024;
  Tls tls_;
  std::vector<char> flat_;
  std::vector<char> chunk_;  // a read of the TLS stream lands here
  std::vector<char> in_;     // what the last one brought beyond the caller's buffer
  std::size_t in_start_ = 0;
};

void WebsocketTlsLink::read_some(asio::mutable_buffer b, IoHandler h) {
  if (!in_.empty()) {
    // What an earlier read brought: handed over through the caller's executor, as a read that
    // completed at once would be, without a turn of the loop.
    const std::size_t n =
        asio::buffer_copy(b, asio::buffer(in_.data() + in_start_, in_.size() - in_start_));
    in_start_ += n;
    if (in_start_ == in_.size()) {
      in_.clear();
      in_start_ = 0;
    }
    const auto ex = h.get_executor();
    asio::post(ex, [h = std::move(h), n]() mutable { h(beast::error_code(), n); });
    return;
  }
  if (b.size() >= kReadChunk) {
    tls_.async_read_some(b, std::move(h));
    return;
  }
  // The websocket reads a frame's worth at a time: the link reads a TLS record's worth and
  // keeps the rest (a read of the TLS stream that its buffer could serve still costs a turn of
  // the loop).
  chunk_.resize(kReadChunk);
  const auto ex = h.get_executor();
  tls_.async_read_some(
      asio::buffer(chunk_),
      asio::bind_executor(
          ex, [this, b, h = std::move(h)](beast::error_code ec, std::size_t got) mutable {
            const std::size_t n = asio::buffer_copy(b, asio::buffer(chunk_.data(), got));
            if (n < got) {
              in_.assign(chunk_.data() + n, chunk_.data() + got);
              in_start_ = 0;
            }
            h(ec, n);
          }));
}
void WebsocketTlsLink::write_some(asio::const_buffer b, IoHandler h) {
  tls_.async_write_some(b, std::move(h));
}
void WebsocketTlsLink::teardown(beast::role_type role, DoneHandler h) {
  beast::async_teardown(role, tls_, std::move(h));
}

// How the websocket closes the link: the TLS closing handshake, then the socket; on a time-out
// the socket alone.
template <typename Handler>
void async_teardown(beast::role_type role, WebsocketTlsLink& link, Handler&& handler) {
  link.teardown(role,
                WebsocketTlsLink::DoneHandler(std::forward<Handler>(handler), link.get_executor()));
}
void beast_close_socket(WebsocketTlsLink& link) {
  beast::error_code ignored;
  link.socket().close(ignored);
}

namespace {

[[noreturn]] void fail(std::string message) {
  WebsocketError e;
  e.message = std::move(message);
  throw WebsocketStageError(std::move(e));
}

std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

template <typename Fields>
std::string header_text(const Fields& fields) {
  std::ostringstream s;
  for (const auto& f : fields) s << f.name_string() << ": " << f.value() << "\r\n";
  return s.str();
}

// The loop of one connection attempt. Its handlers hold the attempt's state, and the resolver's
// worker thread lives as long as the loop's services: both must go when the attempt has ended,
// not when the last reference to the state does (the handlers are such references).
class WebsocketLoop : public asio::io_context {
 public:
  using asio::io_context::shutdown;
};

}  // namespace

struct WebsocketClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(WebsocketOptions o, WebsocketHandlers h) : opt(std::move(o)), handlers(std::move(h)) {
    reading = std::make_unique<WebsocketReadExecutor::State>(io);
    reading->paused = [this] { call(handlers.on_pause); };
  }

  WebsocketOptions opt;
  WebsocketHandlers handlers;
  // Before the loop: the loop's handlers may refer to it until the loop is gone.
  std::unique_ptr<WebsocketReadExecutor::State> reading;
  WebsocketLoop io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  using Stream = websocket::stream<WebsocketTlsLink>;
  std::unique_ptr<Stream> ws;
  tcp::resolver resolver{io};
  asio::steady_timer deadline{io};
  asio::steady_timer pinger{io};
  bool timed_out = false;
  std::atomic<bool> open{false};
  bool closing = false;
  bool pong_seen = true;
  std::optional<WebsocketError> failure;  // set by the pinger before it cuts the connection

  std::mutex finished_lock;
  bool finished = false;
  std::deque<WebsocketPending> queue;
  bool writing = false;

  template <typename F, typename... A>
  void call(const F& f, A&&... a) {
    if (!f) return;
    try {
      f(std::forward<A>(a)...);
    } catch (...) {
      // The handlers report their own errors; the connection goes on.
    }
  }
  bool tracing() {
    if (!handlers.dump || !handlers.trace_enabled) return false;
    try {
      return handlers.trace_enabled();
    } catch (...) {
      return false;
    }
  }

  void cut() {
    beast::error_code ignored;
    resolver.cancel();
    if (ws) ws->next_layer().socket().close(ignored);
  }

  // Each opening stage gets the whole connect time-out.
  void arm_deadline() {
    deadline.expires_after(to_ms(opt.connect_timeout));
    deadline.async_wait([self = shared_from_this(), this](beast::error_code ec) {
      if (ec) return;
      timed_out = true;
      cut();
    });
  }
  [[noreturn]] void stage_failed(const std::string& stage, const beast::error_code& ec) {
    if (timed_out) fail(stage + " timed out");
    fail(stage + ": " + ec.message());
  }

  void setup_tls(const std::string& host) {
    if (opt.tls.verify) {
      tls.set_verify_mode(asio::ssl::verify_peer);
      if (opt.tls.ca_file) {
        tls.load_verify_file(*opt.tls.ca_file);
      } else {
        tls.set_default_verify_paths();
      }
    } else {
      tls.set_verify_mode(asio::ssl::verify_none);
    }
    if (opt.tls.cert_file) {
      if (opt.tls.key_password) {
        const std::string password = *opt.tls.key_password;
        tls.set_password_callback(
            [password](std::size_t, asio::ssl::context::password_purpose) { return password; });
      }
      tls.use_certificate_chain_file(*opt.tls.cert_file);
      tls.use_private_key_file(opt.tls.key_file.value_or(*opt.tls.cert_file),
                               asio::ssl::context::pem);
    }
    ws = std::make_unique<Stream>(io, tls);
    auto& ssl = ws->next_layer().tls();
    if (opt.tls.verify) ssl.set_verify_callback(asio::ssl::host_name_verification(host));
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    // Names go out as SNI; address literals may not.
    if (ec) SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str());
  }

  awaitable<void> open_connection() {
    const auto url = boost::urls::parse_uri(opt.url);
    if (!url) fail("Invalid websocket URL: " + opt.url);
    std::string host = url->host_address();
    const std::string port = url->has_port() ? std::string(url->port()) : "443";
    std::string target(url->encoded_target());
    if (target.empty()) target = "/";
    std::string host_header(url->encoded_host_and_port());

    try {
      setup_tls(host);
    } catch (const std::exception& e) {
      fail(e.what());
    }
    auto& stream = ws->next_layer().socket();

    const bool proxied = !opt.proxy.host.empty();
    const std::string connect_host = proxied ? opt.proxy.host : host;
    const std::string connect_port = proxied ? std::to_string(opt.proxy.port.value_or(80)) : port;
    arm_deadline();
    auto [rec, endpoints] = co_await resolver.async_resolve(connect_host, connect_port, as_tuple);
    if (rec) stage_failed("Resolving " + connect_host, rec);
    auto [cec, ep] = co_await asio::async_connect(stream, endpoints, as_tuple);
    if (cec) stage_failed("Connecting to " + connect_host + ":" + connect_port, cec);
    deadline.cancel();

    beast::flat_buffer buffer;
    if (proxied) {
      // The proxy resolves the name: it is given as the caller wrote it.
      arm_deadline();
      const std::string authority =
          (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
      http::request<http::empty_body> req{http::verb::connect, authority, 11};
      req.set(http::field::host, authority);
      if (opt.proxy.username || opt.proxy.password) {
        req.set(http::field::proxy_authorization,
                "Basic " + utils::base64_encode(opt.proxy.username.value_or("") + ":" +
                                                opt.proxy.password.value_or("")));
      }
      auto [wec, wn] = co_await http::async_write(stream, req, as_tuple);
      if (wec) stage_failed("Proxy tunnel", wec);
      http::response_parser<http::empty_body> parser;
      parser.skip(true);
      auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, as_tuple);
      if (hec) stage_failed("Proxy tunnel", hec);
      const auto& res = parser.get();
      if (res.result_int() != 200) {
        // Not the service's answer: no status, so it does not read as the service's refusal.
        fail("Proxy refused the tunnel: " + std::to_string(res.result_int()) + " " +
             std::string(res.reason()));
      }
      deadline.cancel();
    }

    arm_deadline();
    auto [tec] =
        co_await ws->next_layer().tls().async_handshake(asio::ssl::stream_base::client, as_tuple);
    if (tec) stage_failed("TLS handshake", tec);
    deadline.cancel();

    ws->set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      for (const auto& [name, value] : opt.headers) req.set(name, value);
      if (opt.cookie) req.set(http::field::cookie, *opt.cookie);
      if (tracing()) call(handlers.dump, "request header", header_text(req));
    }));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = to_ms(opt.connect_timeout);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->set_option(timeouts);
    ws->binary(true);
    ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        pong_seen = true;
        call(handlers.on_pong, std::string(payload));
      } else if (kind == websocket::frame_type::ping) {
        call(handlers.on_ping, std::string(payload));
      }
    });

    arm_deadline();
    websocket::response_type res;
    auto [uec] = co_await ws->async_handshake(res, host_header, target, as_tuple);
    deadline.cancel();
    if (tracing()) call(handlers.dump, "response header", header_text(res));
    if (uec) {
      WebsocketError e;
      if (res.result_int() != 0 && res.result_int() != 101) {
        e.status = res.result_int();
        e.message =
            "Handshake status " + std::to_string(e.status) + " " + std::string(res.reason());
        for (const auto& f : res) e.headers.emplace_back(f.name_string(), f.value());
        e.body = res.body();
        throw WebsocketStageError(std::move(e));
      }
      stage_failed("Websocket handshake", uec);
    }
  }

  awaitable<void> ping_loop() {
    auto self = shared_from_this();
    while (open) {
      pinger.expires_after(to_ms(opt.ping_interval));
      auto [ec] = co_await pinger.async_wait(as_tuple);
      if (ec || !open) co_return;
      pong_seen = false;
      auto [pec] = co_await ws->async_ping({}, as_tuple);
      if (pec || !open) co_return;
      pinger.expires_after(to_ms(opt.ping_timeout));
      auto [tec] = co_await pinger.async_wait(as_tuple);
      if (tec || !open) co_return;
      if (!pong_seen) {
        WebsocketError e;
        e.message = "ping/pong timed out";
        failure = std::move(e);
        cut();
        co_return;
      }
    }
  }

  void start_writer() {
    if (writing || queue.empty()) return;
    writing = true;
    asio::co_spawn(io, write_loop(), asio::detached);
  }
  awaitable<void> write_loop() {
    auto self = shared_from_this();
    while (!queue.empty()) {
      WebsocketPending p = std::move(queue.front());
      queue.pop_front();
      beast::error_code ec;
      if (open) {
        auto [wec, n] = co_await ws->async_write(asio::buffer(p.data), as_tuple);
        ec = wec;
      } else {
        ec = asio::error::not_connected;
      }
      p.settle(
          ec ? std::make_exception_ptr(std::runtime_error("Websocket send failed: " + ec.message()))
             : nullptr);
    }
    writing = false;
  }

  awaitable<void> session() {
    auto self = shared_from_this();
    try {
      co_await open_connection();
    } catch (const WebsocketStageError& e) {
      cut();
      call(handlers.on_error, e.error);
      call(handlers.on_close, std::nullopt, std::nullopt);
      // The stream's own handshake timer outlives a refused upgrade: waiting for it held the
      // next attempt back by the whole connect time-out.
      io.stop();
      co_return;
    }
    open = true;
    call(handlers.on_open);
    if (closing) asio::co_spawn(io, close_frame(1000, {}), asio::detached);
    asio::co_spawn(io, ping_loop(), asio::detached);
    start_writer();
    beast::error_code ec;
    // One buffer for every frame: it keeps its memory from one message to the next, up to a
    // size (a large file chunk's room is given back).
    constexpr std::size_t kKeptBuffer = 1 << 20;
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws->async_read(
          buffer, asio::bind_executor(WebsocketReadExecutor(*reading), as_tuple));
      if (rec) {
        ec = rec;
        break;
      }
      std::string data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (buffer.capacity() > kKeptBuffer) buffer.shrink_to_fit();
      call(handlers.on_message, std::move(data), ws->got_binary());
      if (reading->draining)
        reading->delivered = true;
      else
        call(handlers.on_pause);
    }
    open = false;
    pinger.cancel();
    const auto& reason = ws->reason();
    // A close frame arrived (the teardown after it may still report a socket error), or this
    // side closed: a close, not a failure.
    if (ec == websocket::error::closed || reason.code != websocket::close_code::none ||
        (closing && !failure)) {
      if (reason.code != websocket::close_code::none) {
        call(handlers.on_close, std::optional<int>(reason.code),
             std::optional<std::string>(std::string(reason.reason.data(), reason.reason.size())));
      } else {
        call(handlers.on_close, std::nullopt, std::nullopt);
      }
    } else {
      WebsocketError e;
      if (failure) {
        e = *failure;
      } else {
        e.message = ec.message();
      }
      cut();
      call(handlers.on_error, e);
      call(handlers.on_close, std::nullopt, std::nullopt);
    }
  }

  awaitable<void> close_frame(int code, std::string reason) {
    auto self = shared_from_this();
    websocket::close_reason cr(static_cast<websocket::close_code>(code));
    cr.reason = reason;
    // A server that does not answer the close frame is cut off after the connect time-out.
    pinger.expires_after(to_ms(opt.connect_timeout));
    pinger.async_wait([self](beast::error_code ec) {
      if (!ec) self->cut();
    });
    auto [ec] = co_await ws->async_close(cr, as_tuple);
    if (ec) cut();
  }
};

WebsocketClient::WebsocketClient(WebsocketOptions options, WebsocketHandlers handlers)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handlers))) {}

WebsocketClient::~WebsocketClient() = default;

void WebsocketClient::run() {
  Impl& d = *impl_;
  asio::co_spawn(d.io, d.session(), asio::detached);
  d.io.run();
  {
    std::lock_guard guard(d.finished_lock);
    d.finished = true;
  }
  // Sends posted while the connection ended fail now instead of waiting for ever.
  d.io.restart();
  d.io.poll();
  for (auto& p : d.queue) p.settle(std::make_exception_ptr(std::runtime_error("Websocket closed")));
  d.queue.clear();
  // Destroys the handlers still pending (timers, the stream's own) with the references to this
  // state they hold, and joins the resolver's thread: a refused attempt leaves nothing behind.
  d.io.shutdown();
}

void WebsocketClient::send_binary(std::string data) {
  Impl& d = *impl_;
  if (d.io.get_executor().running_in_this_thread()) {
    if (!d.open) throw std::runtime_error("Websocket is not open");
    d.queue.push_back({std::move(data), nullptr});
    d.start_writer();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  {
    std::lock_guard guard(d.finished_lock);
    if (d.finished || !d.open) throw std::runtime_error("Websocket is not open");
    asio::post(d.io, [impl = impl_, data = std::move(data), done]() mutable {
      impl->queue.push_back({std::move(data), done});
      impl->start_writer();
    });
  }
  future.get();
}

void WebsocketClient::send_binary_async(std::string data,
                                        std::function<void(std::exception_ptr)> written) {
  Impl& d = *impl_;
  std::lock_guard guard(d.finished_lock);
  if (d.finished || !d.open) throw std::runtime_error("Websocket is not open");
  asio::post(d.io, [impl = impl_, data = std::move(data), written = std::move(written)]() mutable {
    impl->queue.push_back({std::move(data), nullptr, std::move(written)});
    impl->start_writer();
  });
}

void WebsocketClient::close(int code, std::string reason) {
  std::lock_guard guard(impl_->finished_lock);
  if (impl_->finished) return;
  asio::post(impl_->io, [impl = impl_, code, reason = std::move(reason)]() mutable {
    if (impl->closing) return;
    impl->closing = true;
    if (impl->open)
      asio::co_spawn(impl->io, impl->close_frame(code, std::move(reason)), asio::detached);
  });
}

bool WebsocketClient::is_open() const { return impl_->open; }

}  // namespace vemocommon::messagebus
