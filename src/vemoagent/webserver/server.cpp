// One worker's server. Connections are watched with uv_poll on their raw descriptors rather than
// as uv_tcp streams: file bodies go out by sendfile straight from the loop, which a libuv stream
// cannot do, and reads and writes stay one system call each. Requests of a connection are
// answered strictly in order; handlers marked off_loop (Python) run on a small pool and hand
// their answer back through the loop's async handle.
#include "vemoagent/webserver/server.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <condition_variable>
#include <deque>
#include <unordered_map>

#include "vemoagent/threads.hpp"
#include "vemoagent/webserver/app.hpp"
#include "vemoagent/webserver/request_parser.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/subprocess.hpp"

namespace vemoagent::webserver {

using vemocommon::OSError;
using vemocommon::utils::UniqueFd;

namespace {

// Output held per connection before it stops reading further pipelined requests.
constexpr std::size_t OUT_HIGH_WATER = 1 << 20;
// Parsed requests held per connection before it stops reading.
constexpr std::size_t READY_LIMIT = 64;
// Connections taken per wake-up of the listening socket.
constexpr int ACCEPT_BATCH = 4;
// How long, and for how many bytes, a closing connection's input is read and dropped.
constexpr double LINGER_SECONDS = 5.0;
constexpr std::size_t LINGER_BYTES = 64 << 20;
// Largest piece handed to one sendfile call, so one big file does not hog the loop.
constexpr std::size_t SENDFILE_CHUNK = 4 << 20;

// Handlers that may block run here, never on an event loop. Created on first use and kept for
// the life of the process (its threads are pool workers, excused at shutdown).
class HandlerPool {
 public:
  static HandlerPool& instance() {
    static HandlerPool* pool = new HandlerPool(4);
    return *pool;
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  explicit HandlerPool(int size) {
    for (int i = 1; i <= size; ++i)
      threads_.push_back(std::make_unique<AgentThread>(
          "WebServerHandler-" + std::to_string(i), [this] { work(); },
          ThreadOptions{.pool_worker = true}));
  }
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
        // A job reports its own errors.
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::unique_ptr<AgentThread>> threads_;
};

}  // namespace

// Types the server's Impl holds (a named namespace: an anonymous one would give Impl internal
// linkage parts).
namespace server_internal {

struct Completion {
  std::uint64_t conn_id;
  Response response;
};

// What other threads may hand to a loop; outlives the loop, so late answers are dropped.
struct Mailbox {
  std::mutex mutex;
  uv_async_t* async = nullptr;
  bool stop = false;
  std::deque<Completion> done;

  void post(Completion c) {
    std::lock_guard lock(mutex);
    if (!async) return;
    done.push_back(std::move(c));
    uv_async_send(async);
  }
  void request_stop() {
    std::lock_guard lock(mutex);
    stop = true;
    if (async) uv_async_send(async);
  }
};

using Pending = ParsedRequest;

struct Segment {
  std::string bytes;
  std::size_t off = 0;
  std::optional<FileBody> file;
};

enum class TimerMode { NONE, IDLE, IN_REQUEST, WRITING, BUSY, LINGER };

struct Conn;

}  // namespace server_internal

using namespace server_internal;

struct HttpServer::Impl {
  ServerConfig config;
  WebApplication& app;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  uv_loop_t loop{};
  uv_async_t async{};
  uv_poll_t listen_poll{};
  // Wakes a listener paused for want of descriptors.
  uv_timer_t accept_timer{};
  int listen_fd = -1;
  bool shutting_down = false;
  bool accept_paused = false;
  // The descriptor shortage is logged once while it lasts, not on every retry.
  bool fd_shortage = false;
  std::shared_ptr<PeerCounter> peers;
  std::unordered_map<std::uint64_t, Conn*> conns;
  std::uint64_t next_id = 1;
  std::string default_headers;  // pre-rendered
  char read_buffer[64 * 1024];

  Impl(ServerConfig c, WebApplication& a) : config(std::move(c)), app(a) {
    peers = config.peers ? config.peers
                         : std::make_shared<PeerCounter>(config.limits.max_connections_per_peer);
  }
};

using Impl = HttpServer::Impl;

struct server_internal::Conn {
  Impl* srv = nullptr;
  std::uint64_t id = 0;
  int fd = -1;
  uv_poll_t poll{};
  uv_timer_t timer{};
  int open_handles = 0;
  int events = -1;
  TimerMode timer_mode = TimerMode::NONE;
  std::unique_ptr<RequestParser> parser;
  std::string client_host;
  int client_port = 0;

  std::deque<Pending> ready;
  bool busy = false;
  std::string busy_what;  // method and path, for the log when it overruns
  bool busy_keep_alive = true;
  bool busy_head = false;

  std::deque<Segment> out;
  std::size_t out_bytes = 0;

  bool eof = false;
  bool no_more = false;  // nothing after the current request is read (error, close, upgrade)
  bool close_after_write = false;
  // The last answer is out and the sending side shut; what the client still sends is read and
  // dropped for a while, so that closing with unread input (a reset) does not destroy the
  // answer before the client has read it (a 413 in the middle of a large upload).
  bool lingering = false;
  std::size_t discarded = 0;
  bool closed = false;
};

namespace {

void close_conn(Conn* c);
void pump(Conn* c);
void arm_timer(Conn* c);
void queue_bytes(Conn* c, std::string bytes);
void settle(Conn* c);

void append_header_line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  // A line break inside a value would start a header of the handler's choosing.
  for (char ch : value) out += (ch == '\r' || ch == '\n') ? ' ' : ch;
  out += "\r\n";
}

void queue_bytes(Conn* c, std::string bytes) {
  c->out_bytes += bytes.size();
  if (!c->out.empty() && !c->out.back().file && c->out.back().off == 0 &&
      c->out.back().bytes.size() < 16 * 1024)
    c->out.back().bytes += bytes;
  else
    c->out.push_back({std::move(bytes), 0, std::nullopt});
}

void queue_response(Conn* c, Response& r, bool keep_alive, bool head) {
  std::string h;
  h.reserve(256 + (r.file ? 0 : r.body.size()));
  h += "HTTP/1.1 ";
  h += std::to_string(r.status);
  h += ' ';
  h += reason_phrase(r.status);
  h += "\r\n";
  for (const auto& [name, value] : r.headers) append_header_line(h, name, value);
  h += c->srv->default_headers;
  if (!keep_alive) h += "connection: close\r\n";
  h += "\r\n";
  const bool body = !head && r.status != 204 && r.status != 304;
  if (body && !r.file) h += r.body;
  queue_bytes(c, std::move(h));
  if (body && r.file && r.file->length > 0) c->out.push_back({{}, 0, std::move(r.file)});
  if (!keep_alive) {
    c->close_after_write = true;
    c->no_more = true;
    c->ready.clear();
  }
}

void queue_error(Conn* c, int status) {
  Response r = Response::text(status, std::string(reason_phrase(status)));
  r.headers.emplace_back("content-length", std::to_string(r.body.size()));
  queue_response(c, r, false, false);
}

// Writes what the socket takes now; false when the connection had to be closed.
bool flush(Conn* c) {
  bool progressed = false;
  while (!c->out.empty()) {
    Segment& s = c->out.front();
    if (!s.file) {
      const ssize_t n = ::send(c->fd, s.bytes.data() + s.off, s.bytes.size() - s.off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        close_conn(c);
        return false;
      }
      progressed = true;
      s.off += static_cast<std::size_t>(n);
      c->out_bytes -= static_cast<std::size_t>(n);
      if (s.off == s.bytes.size()) c->out.pop_front();
    } else {
      FileBody& f = *s.file;
      off_t offset = f.offset;
      ssize_t n;
      {
        // sendfile takes no MSG_NOSIGNAL: a client gone mid-file must end its connection, not
        // the process by SIGPIPE.
        const vemocommon::system::SigpipeGuard quiet(true);
        n = ::sendfile(c->fd, *f.fd, &offset, std::min<std::size_t>(f.length, SENDFILE_CHUNK));
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        close_conn(c);
        return false;
      }
      if (n == 0) {  // the file shrank: the announced length cannot be kept
        close_conn(c);
        return false;
      }
      progressed = true;
      f.offset += n;
      f.length -= n;
      if (f.length == 0) c->out.pop_front();
    }
  }
  if (progressed && c->timer_mode == TimerMode::WRITING) c->timer_mode = TimerMode::NONE;
  if (c->out.empty() && c->close_after_write) {
    if (c->eof) {
      close_conn(c);
      return false;
    }
    if (!c->lingering) {
      c->lingering = true;
      ::shutdown(c->fd, SHUT_WR);
    }
  }
  return true;
}

void on_timeout(uv_timer_t* t) {
  Conn* c = static_cast<Conn*>(t->data);
  if (c->busy) {
    // The handler cannot be stopped; its client is answered and its late answer dropped.
    webserver_logger().warning("Request %s of %s got no answer within %s s", c->busy_what,
                               c->client_host, c->srv->config.limits.handler_timeout);
    c->busy = false;
    queue_error(c, 503);
    if (flush(c)) settle(c);
    return;
  }
  webserver_logger().debug2("Closing connection of %s after time-out", c->client_host);
  close_conn(c);
}

void arm_timer(Conn* c) {
  if (c->closed) return;
  const auto& limits = c->srv->config.limits;
  TimerMode mode;
  if (c->lingering)
    mode = TimerMode::LINGER;
  else if (c->busy)
    mode = TimerMode::BUSY;
  else if (!c->out.empty())
    mode = TimerMode::WRITING;
  else if (c->parser->in_message())
    mode = TimerMode::IN_REQUEST;
  else
    mode = TimerMode::IDLE;
  if (mode == c->timer_mode) return;
  c->timer_mode = mode;
  const double seconds = mode == TimerMode::LINGER       ? LINGER_SECONDS
                         : mode == TimerMode::BUSY       ? limits.handler_timeout
                         : mode == TimerMode::IN_REQUEST ? limits.request_timeout
                                                         : limits.keep_alive_timeout;
  uv_timer_start(&c->timer, on_timeout, static_cast<std::uint64_t>(seconds * 1000), 0);
}

void on_poll(uv_poll_t* handle, int status, int events);

void update_events(Conn* c) {
  if (c->closed) return;
  int want = 0;
  if (c->lingering) want = UV_READABLE;
  // Nothing more is read while a request is with its handler: pipelined requests behind a slow
  // one would otherwise pile up with their bodies.
  if (!c->eof && !c->no_more && !c->busy && c->ready.size() < READY_LIMIT &&
      c->out_bytes < OUT_HIGH_WATER)
    want |= UV_READABLE;
  if (!c->out.empty()) want |= UV_WRITABLE;
  if (want == c->events) return;
  c->events = want;
  if (want == 0)
    uv_poll_stop(&c->poll);
  else
    uv_poll_start(&c->poll, want, on_poll);
}

void settle(Conn* c) {
  if (c->closed) return;
  if (c->eof && !c->busy && c->ready.empty() && c->out.empty()) {
    close_conn(c);
    return;
  }
  arm_timer(c);
  update_events(c);
}

void submit_off_loop(Conn* c, Pending& p, const Target& target) {
  c->busy = true;
  c->busy_keep_alive = p.keep_alive;
  c->busy_head = p.head;
  c->busy_what = p.request.method + " " + p.request.path;
  auto request = std::make_shared<Request>(std::move(p.request));
  HandlerPool::instance().submit(vemocommon::logging::bind_context(
      [mailbox = c->srv->mailbox, id = c->id, request, target, &app = c->srv->app] {
        Response r = app.call(*request, target);
        mailbox->post({id, std::move(r)});
      }));
}

void pump(Conn* c) {
  while (!c->closed && !c->busy && !c->ready.empty() && c->out_bytes < OUT_HIGH_WATER) {
    Pending p = std::move(c->ready.front());
    c->ready.pop_front();
    if (p.error) {
      queue_error(c, p.error);
      break;
    }
    const Target target = c->srv->app.resolve(p.request);
    if (target.off_loop) {
      submit_off_loop(c, p, target);
      break;
    }
    Response r = c->srv->app.call(p.request, target);
    queue_response(c, r, p.keep_alive, p.head);
  }
  if (!flush(c)) return;
  settle(c);
}

void feed(Conn* c, const char* data, std::size_t n) {
  if (c->no_more) return;  // after a closing request or an error nothing more is read
  if (c->parser->feed(data, n, c->ready)) return;
  c->no_more = true;
  if (!c->ready.empty() && c->ready.back().error)
    webserver_logger().debug("Bad request from %s: %s", c->client_host, c->ready.back().error_text);
}

void on_poll(uv_poll_t* handle, int status, int events) {
  Conn* c = static_cast<Conn*>(handle->data);
  if (status < 0) {
    close_conn(c);
    return;
  }
  if (c->lingering) {
    const ssize_t n = ::read(c->fd, c->srv->read_buffer, sizeof c->srv->read_buffer);
    if (n > 0) c->discarded += static_cast<std::size_t>(n);
    if (n == 0 || c->discarded > LINGER_BYTES ||
        (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      close_conn(c);
    return;
  }
  if (events & UV_WRITABLE) {
    if (!flush(c)) return;
  }
  if ((events & UV_READABLE) && !c->no_more) {
    const ssize_t n = ::read(c->fd, c->srv->read_buffer, sizeof c->srv->read_buffer);
    if (n > 0) {
      feed(c, c->srv->read_buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      c->eof = true;
      // A request cut off half way gets no answer.
      c->parser->end_of_input();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      close_conn(c);
      return;
    }
  }
  pump(c);
}

void resume_accepting(Impl* srv);

void on_conn_handle_closed(uv_handle_t* h) {
  Conn* c = static_cast<Conn*>(h->data);
  if (--c->open_handles > 0) return;
  ::close(c->fd);
  Impl* srv = c->srv;
  delete c;
  // A descriptor and a place are free again.
  if (srv->accept_paused) resume_accepting(srv);
}

void close_conn(Conn* c) {
  if (c->closed) return;
  c->closed = true;
  c->srv->conns.erase(c->id);
  c->srv->peers->release(c->client_host);
  uv_close(reinterpret_cast<uv_handle_t*>(&c->poll), on_conn_handle_closed);
  uv_close(reinterpret_cast<uv_handle_t*>(&c->timer), on_conn_handle_closed);
}

std::string peer_host(const sockaddr_storage& addr, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  return text;
}

void on_listen(uv_poll_t* handle, int status, int events);

// Stops watching the listening socket; with a retry time, a timer watches it again later.
void pause_accepting(Impl* srv, double retry_seconds) {
  if (!srv->accept_paused) {
    srv->accept_paused = true;
    uv_poll_stop(&srv->listen_poll);
  }
  if (retry_seconds > 0)
    uv_timer_start(
        &srv->accept_timer, [](uv_timer_t* t) { resume_accepting(static_cast<Impl*>(t->data)); },
        static_cast<std::uint64_t>(retry_seconds * 1000), 0);
}

void resume_accepting(Impl* srv) {
  if (!srv->accept_paused || srv->shutting_down) return;
  if (srv->conns.size() >= srv->config.limits.max_connections) return;
  srv->accept_paused = false;
  uv_timer_stop(&srv->accept_timer);
  uv_poll_start(&srv->listen_poll, UV_READABLE, on_listen);
  // After a shortage, find out now whether it is over (nothing may be waiting to wake the poll).
  if (srv->fd_shortage) on_listen(&srv->listen_poll, 0, UV_READABLE);
}

// Answers a connection that is refused at once; the peer has sent nothing that needs reading.
void refuse_connection(int fd) {
  static constexpr std::string_view answer =
      "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\n"
      "content-length: 19\r\nconnection: close\r\n\r\nService Unavailable";
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void on_listen(uv_poll_t* handle, int status, int) {
  auto* srv = static_cast<Impl*>(handle->data);
  if (status < 0 || srv->shutting_down) return;
  const ServerLimits& limits = srv->config.limits;
  // Several workers wake for one connection; the ones that find none go back to waiting. A few
  // per wake-up only, so that a burst of connections spreads over the workers instead of all
  // landing on the first one awake. After a shortage of descriptors, until the backlog is empty:
  // only that tells the shortage is over.
  for (int i = 0; i < ACCEPT_BATCH || srv->fd_shortage; ++i) {
    if (srv->conns.size() >= limits.max_connections) {
      // Full: the other workers (or the backlog) take the next ones until one of ours closes.
      pause_accepting(srv, 0);
      return;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(srv->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Every waiting connection taken: a shortage is over (not merely eased by one close).
        if (srv->fd_shortage) {
          srv->fd_shortage = false;
          webserver_logger().notice("Accepting connections again");
        }
        return;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // The waiting connection stays in the backlog and keeps the socket readable: watching
        // it now would wake the loop for ever. Try again later, or when one of ours closes.
        if (srv->fd_shortage)
          webserver_logger().debug2("Still out of descriptors");
        else
          webserver_logger().error(
              "Accepting a connection failed: %s; not accepting for now (%s connections open)",
              std::string(std::strerror(err)), srv->conns.size());
        srv->fd_shortage = true;
        pause_accepting(srv, limits.accept_retry);
        return;
      }
      webserver_logger().error("Accepting a connection failed: %s",
                               std::string(std::strerror(err)));
      return;
    }
    auto* c = new Conn;
    c->srv = srv;
    c->fd = fd;
    c->client_host = peer_host(addr, c->client_port);
    if (!srv->peers->acquire(c->client_host)) {
      webserver_logger().debug("Refusing a connection of %s: %s connections of it are open",
                               c->client_host, limits.max_connections_per_peer);
      refuse_connection(fd);
      delete c;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->id = srv->next_id++;
    RequestParser::Hooks hooks;
    hooks.on_begin = [c] { arm_timer(c); };
    // A client that waits for the go-ahead gets it only when nothing before it is still owed.
    hooks.on_headers = [c](const Request& r) {
      if (!c->ready.empty() || c->busy || !c->out.empty()) return;
      const std::string expect = r.header("expect");
      if (expect.size() == 12 && strncasecmp(expect.c_str(), "100-continue", 12) == 0)
        queue_bytes(c, "HTTP/1.1 100 Continue\r\n\r\n");
    };
    // The route decides how large a body it takes.
    hooks.body_limit = [srv](Request& r) {
      return srv->app.resolve(r).max_body_bytes.value_or(srv->config.limits.max_body_bytes);
    };
    c->parser = std::make_unique<RequestParser>(
        ParserLimits{limits.max_header_bytes, limits.max_body_bytes}, c->client_host,
        c->client_port, std::move(hooks));
    uv_poll_init(&srv->loop, &c->poll, fd);
    c->poll.data = c;
    uv_timer_init(&srv->loop, &c->timer);
    c->timer.data = c;
    c->open_handles = 2;
    srv->conns.emplace(c->id, c);
    settle(c);
  }
}

void begin_shutdown(Impl* srv) {
  if (srv->shutting_down) return;
  srv->shutting_down = true;
  uv_poll_stop(&srv->listen_poll);
  uv_close(reinterpret_cast<uv_handle_t*>(&srv->accept_timer), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&srv->listen_poll), [](uv_handle_t* h) {
    auto* s = static_cast<Impl*>(h->data);
    ::close(s->listen_fd);
    s->listen_fd = -1;
  });
  std::vector<Conn*> open;
  for (auto& [id, c] : srv->conns) open.push_back(c);
  for (Conn* c : open) close_conn(c);
  {
    std::lock_guard lock(srv->mailbox->mutex);
    srv->mailbox->async = nullptr;
    srv->mailbox->done.clear();
  }
  uv_close(reinterpret_cast<uv_handle_t*>(&srv->async), nullptr);
}

void on_async(uv_async_t* handle) {
  auto* srv = static_cast<Impl*>(handle->data);
  std::deque<Completion> done;
  bool stop;
  {
    std::lock_guard lock(srv->mailbox->mutex);
    done.swap(srv->mailbox->done);
    stop = srv->mailbox->stop;
  }
  if (stop) {
    begin_shutdown(srv);
    return;
  }
  for (auto& d : done) {
    const auto it = srv->conns.find(d.conn_id);
    if (it == srv->conns.end()) continue;  // the client left meanwhile
    Conn* c = it->second;
    if (!c->busy) continue;  // answered 503 when its handler overran
    c->busy = false;
    queue_response(c, d.response, c->busy_keep_alive, c->busy_head);
    pump(c);
  }
}

}  // namespace

bool PeerCounter::acquire(const std::string& peer) {
  std::lock_guard lock(mutex_);
  auto& n = counts_[peer];
  if (n >= limit_) return false;
  ++n;
  return true;
}

void PeerCounter::release(const std::string& peer) {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(peer);
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
}

UniqueFd bind_listening_socket(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v6;
  } else {
    throw vemocommon::ValueError("Not an IP address: " + host);
  }
  UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) OSError::raise_from_errno(errno);
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd.get(), 2048) != 0) {
    const int err = errno;
    std::string text = "error while attempting to bind on address ('" + host + "', " +
                       std::to_string(port) + "): " + std::strerror(err);
    if (err == EACCES || err == EPERM) throw vemocommon::PermissionError(err, text, "");
    throw OSError(err, text, "");
  }
  return fd;
}

int socket_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  int port = 0;
  peer_host(addr, port);
  return port;
}

HttpServer::HttpServer(ServerConfig config, WebApplication& app)
    : impl_(std::make_shared<Impl>(std::move(config), app)) {
  // The pool's threads start here rather than on a worker's first off-loop request: a thread
  // begins with its creator's name, and for a moment they would pass for workers.
  HandlerPool::instance();
  for (const auto& [name, value] : impl_->config.default_headers)
    append_header_line(impl_->default_headers, name, value);
}

HttpServer::~HttpServer() = default;

void HttpServer::stop() { impl_->mailbox->request_stop(); }

void HttpServer::run(UniqueFd listen_fd) {
  Impl* srv = impl_.get();
  if (uv_loop_init(&srv->loop) != 0) throw vemocommon::RuntimeError("Cannot create an event loop");
  srv->listen_fd = listen_fd.release();
  uv_async_init(&srv->loop, &srv->async, on_async);
  srv->async.data = srv;
  uv_poll_init(&srv->loop, &srv->listen_poll, srv->listen_fd);
  srv->listen_poll.data = srv;
  uv_timer_init(&srv->loop, &srv->accept_timer);
  srv->accept_timer.data = srv;
  uv_poll_start(&srv->listen_poll, UV_READABLE, on_listen);
  bool stop_early;
  {
    std::lock_guard lock(srv->mailbox->mutex);
    srv->mailbox->async = &srv->async;
    stop_early = srv->mailbox->stop;
  }
  if (stop_early) begin_shutdown(srv);
  uv_run(&srv->loop, UV_RUN_DEFAULT);
  uv_loop_close(&srv->loop);
}

}  // namespace vemoagent::webserver
