#include "tftpsrv/protocols.hpp"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "tftpsrv/exceptions.hpp"
#include "tftpsrv/file_io.hpp"
#include "tftpsrv/tftp_packet.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/asio_loop.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/utf8_check.hpp"

namespace tftpsrv {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using vemocommon::logging::get_logger;

// The loop's sockets, timers, signals and posted tasks are the kit's (utils/asio_loop.hpp), whose
// Asio operations are compiled once for the whole program; this file instantiates none of them.
using vemocommon::utils::LoopUdpSocket;
using vemocommon::utils::post_job;
using LoopTask = std::function<void()>;

const OptionMap& default_opts() {
  static const OptionMap opts = [] {
    OptionMap m;
    m.set("timeout", 0.5);
    m.set("conn_timeout", 5.0);
    m.set("blksize", int64_t{512});
    m.set("windowsize", int64_t{1});
    return m;
  }();
  return opts;
}

OptionMap cap_window(OptionMap r_opts) {
  const OptionValue* ws = r_opts.find("windowsize");
  if (!ws) return r_opts;
  const OptionValue* bs = r_opts.find("blksize");
  const int64_t blksize = bs ? static_cast<int64_t>(option_number(*bs)) : 512;
  const int64_t limit = std::max<int64_t>(1, MAX_WINDOW_BYTES / std::max<int64_t>(1, blksize));
  if (static_cast<int64_t>(option_number(*ws)) > limit) r_opts.set("windowsize", limit);
  return r_opts;
}

namespace {

// The address as the log lines show it: "('127.0.0.1', 40000)".
std::string addr_text(const udp::endpoint& ep) {
  return "('" + ep.address().to_string() + "', " + std::to_string(ep.port()) + ")";
}

// Datagram bytes as text for the debug log; bytes that are no UTF-8 are replaced.
std::string shown_text(std::string_view data) {
  if (vemocommon::utils::is_valid_utf8(data)) return std::string(data);
  std::string out;
  for (unsigned char c : data) {
    if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

std::string opts_text(const OptionMap& opts) {
  std::string out = "{";
  for (const auto& [name, value] : opts) {
    if (out.size() > 1) out += ", ";
    out += "'" + name + "': " + option_text(value);
  }
  return out + "}";
}

// Effective options of one transfer.
struct Effective {
  double timeout = 0.5;
  double conn_timeout = 5.0;
  std::size_t blksize = 512;
  int64_t windowsize = 1;
};

Effective effective_options(const OptionMap& extra, const OptionMap& r_opts) {
  OptionMap merged = default_opts();
  for (const auto& [k, v] : extra) merged.set(k, v);
  for (const auto& [k, v] : r_opts) merged.set(k, v);
  Effective e;
  e.timeout = option_number(*merged.find("timeout"));
  e.conn_timeout = option_number(*merged.find("conn_timeout"));
  e.blksize = static_cast<std::size_t>(option_number(*merged.find("blksize")));
  e.windowsize = static_cast<int64_t>(option_number(*merged.find("windowsize")));
  return e;
}

std::chrono::steady_clock::duration interval(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

// Lets ICMP errors (port unreachable) reach an unconnected socket as receive errors.
void enable_recverr(LoopUdpSocket& socket) {
  const int on = 1;
  boost::system::error_code ec;
  if (socket.local_endpoint(ec).address().is_v6())
    ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
  else
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
}

struct QueuedErrors {
  bool any = false;
  int client_errno = 0;  // an error about a datagram sent to the client
};

// Empties the socket's error queue. Only errors about datagrams sent to the client concern the
// transfer: an unreachable stranger (one that got "Unknown transfer id") must not end it.
QueuedErrors drain_error_queue(int fd, const udp::endpoint& client) {
  QueuedErrors out;
  for (;;) {
    sockaddr_storage name{};
    char data[64];
    char control[512];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &name;
    msg.msg_namelen = sizeof name;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    out.any = true;
    udp::endpoint dest;
    if (msg.msg_namelen <= dest.capacity()) {
      std::memcpy(dest.data(), &name, msg.msg_namelen);
      dest.resize(msg.msg_namelen);
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
      const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err ee{};
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (dest == client && ee.ee_errno != 0) out.client_errno = static_cast<int>(ee.ee_errno);
    }
  }
  return out;
}

using Clock = std::chrono::steady_clock;

Clock::time_point now() { return vemocommon::utils::clock().monotonic(); }

// One packet sent with its own re-send deadline. The deadlines of a transfer are served by one
// waiting timer that wakes at the earliest of them: moving a deadline then costs no system call,
// where re-arming a kernel timer for every packet would cost two.
struct Resender {
  Resender(uint16_t block, std::string bytes) : block(block), bytes(std::move(bytes)) {}
  uint16_t block;
  std::string bytes;
  Clock::time_point deadline{};
  bool armed = false;
  void disarm() { armed = false; }
};

// A deadline served lazily by an event-loop timer: the timer sleeps until the deadline that was
// current when it was started and, on waking, sleeps again while the deadline has moved on.
class LazyTimer {
 public:
  explicit LazyTimer(asio::io_context& io) : timer_(io) {}
  // Calls `fire` once `deadline` has passed, unless moved or stopped before. A wait already
  // under way keeps the `fire` it was started with.
  void set(Clock::time_point deadline, LoopTask fire) {
    deadline_ = deadline;
    active_ = true;
    if (!waiting_) wait(std::make_shared<LoopTask>(std::move(fire)));
  }
  void stop() { active_ = false; }
  void cancel() {
    active_ = false;
    timer_.cancel();
  }
  bool active() const { return active_; }

 private:
  void wait(std::shared_ptr<LoopTask> fire) {
    waiting_ = true;
    timer_.expires_after(deadline_ - now());
    timer_.async_wait([this, fire](bool expired) {
      waiting_ = false;
      if (!expired || !active_) return;
      if (now() < deadline_) {
        wait(fire);
        return;
      }
      active_ = false;
      (*fire)();
    });
  }

  vemocommon::utils::WaitTimer timer_;
  Clock::time_point deadline_{};
  bool active_ = false;
  bool waiting_ = false;
};

class BaseTFTPProtocol : public std::enable_shared_from_this<BaseTFTPProtocol> {
 public:
  using OnClosed = std::function<void(BaseTFTPProtocol*)>;
  BaseTFTPProtocol(asio::io_context& io, asio::ip::address host_interface, std::string packet,
                   udp::endpoint remote_addr, OptionMap extra_opts, std::filesystem::path root,
                   OnClosed on_closed)
      : io_(io),
        socket_(io),
        h_timeout_(io),
        resend_timer_(io),
        host_interface_(std::move(host_interface)),
        packet_bytes_(std::move(packet)),
        remote_addr_(std::move(remote_addr)),
        extra_opts_(std::move(extra_opts)),
        root_(std::move(root)),
        on_closed_(std::move(on_closed)),
        packet_factory_(all_supported_options()) {}
  virtual ~BaseTFTPProtocol() = default;

  // Opens the transfer's endpoint on (listening address, 0) and starts the transfer.
  void connection_made() {
    boost::system::error_code ec;
    const udp::endpoint local(host_interface_, 0);
    socket_.open_and_bind(local, ec);
    if (ec) {
      log().error("Cannot open a transfer endpoint for %s: %s", addr_text(remote_addr_),
                  ec.message());
      finish();
      return;
    }
    enable_recverr(socket_);
    handle_initialization();
    start_receive();
  }

  // Closes the endpoint; the timers go with it.
  void close(const std::string& error = {}) {
    if (closed_) return;
    closed_ = true;
    conn_reset();
    h_timeout_.cancel();
    resend_timer_.cancel();
    socket_.close();
    // its slot is free before the end is logged, so that whoever reads the log may count on it
    finish();
    connection_lost(error);
  }

 protected:
  virtual void initialize_transfer() = 0;
  virtual std::string next_datagram() = 0;
  virtual void datagram_received(const BaseTFTPPacket& packet) = 0;
  virtual void retransmit_reset() {
    if (retransmit_) retransmit_->disarm();
  }

  static vemocommon::logging::VEMOLogger& log() { return get_logger(); }

  void handle_initialization() {
    log().debug("Initializing file transfer to %s", addr_text(remote_addr_));
    std::string opening;
    bool refused = false;
    auto refuse = [&](const TFTPErrPacket& err) {
      opening = err.to_bytes();
      refused = true;
    };
    try {
      set_proto_attributes();
      initialize_transfer();
      if (!r_opts_.empty()) {
        counter_ = 0;
        opening = TFTPOckPacket(r_opts_).to_bytes();
      } else {
        opening = next_datagram();
      }
    } catch (const vemocommon::FileExistsError&) {
      log().error("\"%s\" already exists! Cannot overwrite", filename_);
      refuse(TFTPPacketFactory::err_file_exists());
    } catch (const vemocommon::PermissionError&) {
      log().error("Insufficient permissions to operate on \"%s\"", filename_);
      refuse(TFTPPacketFactory::err_access_violation());
    } catch (const vemocommon::FileNotFoundError&) {
      log().error("File \"%s\" does not exist!", filename_);
      refuse(TFTPPacketFactory::err_file_not_found());
    } catch (const vemocommon::OSError& e) {
      // a directory, an input or output error: the system's text, without our paths
      log().error("Cannot open \"%s\": %s", filename_, e.what());
      refuse(TFTPErrPacket(0, std::strerror(e.error_number())));
    } catch (const std::exception& e) {
      log().error("Cannot start the transfer of \"%s\": %s", filename_, e.what());
      refuse(TFTPErrPacket(0, "Transfer could not be started"));
    }
    log().debug("opening pkt: %s", shown_text(opening));
    send_opening_packet(std::move(opening));
    if (refused) handle_err_pkt();
  }

  void set_proto_attributes() {
    auto parsed = packet_factory_.from_bytes(packet_bytes_);
    auto* request = dynamic_cast<TFTPRequestPacket*>(parsed.get());
    if (!request) throw ProtocolException("Received incompatible request, ignoring.");
    filename_ = request->fname;
    mode_ = request->mode;
    r_opts_ = cap_window(request->r_opts);
    opts_ = effective_options(extra_opts_, r_opts_);
    log().debug("Set protocol attributes as %s",
                "{'filename': '" + filename_ + "', 'r_opts': " + opts_text(r_opts_) +
                    ", 'opts': {'timeout': " + option_text(opts_.timeout) +
                    ", 'conn_timeout': " + option_text(opts_.conn_timeout) +
                    ", 'blksize': " + std::to_string(opts_.blksize) +
                    ", 'windowsize': " + std::to_string(opts_.windowsize) + "}}");
  }

  void connection_lost(const std::string& error) {
    if (!error.empty())
      log().error("Error on connection lost: %s.\nTraceback: %s", error, error);
    else
      log().info("Connection to %s:%s terminated", remote_addr_.address().to_string(),
                 remote_addr_.port());
  }

  void error_received(const std::string& error) {
    conn_reset();
    log().error("Error receiving packet from %s: %s. Transfer of \"%s\" aborted.\nTraceback: %s",
                addr_text(remote_addr_), error, filename_, "OSError: " + error);
    close();
  }

  void send_opening_packet(std::string bytes) {
    reply_to_client(new_packet(counter_, std::move(bytes)));
    start_conn_timer();
  }

  std::shared_ptr<Resender> new_packet(uint16_t block, std::string bytes) {
    return std::make_shared<Resender>(block, std::move(bytes));
  }

  // Sends the packet now and again every "timeout" seconds until its timer is disarmed.
  virtual void reply_to_client(std::shared_ptr<Resender> packet) {
    retransmit_ = packet;
    send_and_rearm(std::move(packet));
  }

  void send_and_rearm(const std::shared_ptr<Resender>& packet) {
    if (closed_) return;
    send(packet->bytes, remote_addr_);
    arm(packet);
  }

  // Gives a packet sent just now its re-send deadline.
  void arm(const std::shared_ptr<Resender>& packet) {
    if (closed_) return;
    packet->armed = true;
    packet->deadline = now() + interval(opts_.timeout);
    if (!resend_timer_.active() || packet->deadline < next_resend_)
      set_resend_timer(packet->deadline);
  }

  void set_resend_timer(Clock::time_point when) {
    next_resend_ = when;
    resend_timer_.set(when, [self = shared_from_this()] { self->resend_due(); });
  }

  // The packets whose re-send deadline has passed go out again.
  void resend_due() {
    if (!answered_ && unanswered_resends_++ >= MAX_UNANSWERED_RESENDS) {
      conn_timeout();
      return;
    }
    const auto t = now();
    std::optional<Clock::time_point> next;
    for_each_sent([&](const std::shared_ptr<Resender>& p) {
      if (closed_ || !p->armed) return;
      if (p->deadline <= t) {
        resend(p);
        p->deadline = t + interval(opts_.timeout);
      }
      if (!next || p->deadline < *next) next = p->deadline;
    });
    if (next && !closed_) set_resend_timer(*next);
  }

  // A packet whose re-send deadline passed without an answer.
  virtual void resend(const std::shared_ptr<Resender>& p) { send(p->bytes, remote_addr_); }

  // Every packet that may be waiting for a re-send.
  virtual void for_each_sent(const std::function<void(const std::shared_ptr<Resender>&)>& f) {
    if (retransmit_) f(retransmit_);
  }

  void send(const std::string& bytes, const udp::endpoint& to) {
    boost::system::error_code ec;
    socket_.send_to(bytes, to, ec);
    if (ec && to == remote_addr_) socket_error(ec);
  }

  // Sends the first `count` packets to the client in as few system calls as the kernel takes
  // them; what it does not take at once goes one by one, which waits for room and reports errors.
  void send_many(const std::deque<std::shared_ptr<Resender>>& packets, std::size_t count) {
    constexpr std::size_t BATCH = 64;
    std::array<mmsghdr, BATCH> msgs{};
    std::array<iovec, BATCH> iovs{};
    std::size_t done = 0;
    while (done < count && !closed_) {
      const std::size_t n = std::min(BATCH, count - done);
      for (std::size_t i = 0; i < n; ++i) {
        const std::string& bytes = packets[done + i]->bytes;
        iovs[i] = iovec{const_cast<char*>(bytes.data()), bytes.size()};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(remote_addr_.data());
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(remote_addr_.size());
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int sent =
          ::sendmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else {
        send(packets[done]->bytes, remote_addr_);
        ++done;
      }
    }
  }

  void handle_err_pkt() {
    log().info("Closing connection to %s due to error. \"%s\" Not transmitted.",
               addr_text(remote_addr_), filename_);
    conn_reset();
    post_job(io_, [self = shared_from_this()] { self->close(); });
  }

  void conn_reset() {
    retransmit_reset();
    h_timeout_.stop();
  }

  void conn_timeout() {
    log().error("Connection to %s timed out, \"%s\" not transfered", addr_text(remote_addr_),
                filename_);
    retransmit_reset();
    close();
  }

  void conn_timeout_reset() {
    answered_ = true;
    conn_reset();
    start_conn_timer();
  }

  void start_conn_timer() {
    if (closed_) return;
    h_timeout_.set(now() + interval(opts_.conn_timeout),
                   [self = shared_from_this()] { self->conn_timeout(); });
  }

  // The debug record of a packet that moved nothing; built only when debug records are wanted.
  void log_ignored(const char* text, const BaseTFTPPacket& packet, bool kind_matches) {
    if (log().is_enabled_for(vemocommon::logging::DEBUG))
      log().debug(text, shown_text(packet.to_bytes()), kind_matches, counter_);
  }

  bool is_correct_tid(const udp::endpoint& addr) {
    if (addr == remote_addr_) return true;
    log().info("Unknown transfer id: expected %s, got %s instead.", addr_text(remote_addr_),
               addr_text(addr));
    send(TFTPPacketFactory::err_unknown_tid().to_bytes(), addr);
    return false;
  }

  // A failure of the transfer's own work (reading or writing the file): the client gets an
  // ERROR and the transfer ends.
  void abort_with(const TFTPErrPacket& err, const std::string& error) {
    send(err.to_bytes(), remote_addr_);
    close(error);
  }

  asio::io_context& io_;
  LoopUdpSocket socket_;
  LazyTimer h_timeout_;
  LazyTimer resend_timer_;
  Clock::time_point next_resend_{};
  asio::ip::address host_interface_;
  std::string packet_bytes_;
  udp::endpoint remote_addr_;
  OptionMap extra_opts_;
  std::filesystem::path root_;
  OnClosed on_closed_;
  TFTPPacketFactory packet_factory_;
  std::string filename_;
  std::string mode_;
  OptionMap r_opts_;
  Effective opts_;
  uint16_t counter_ = 0;
  std::shared_ptr<Resender> retransmit_;
  bool closed_ = false;
  // No packet of the client accepted yet: its address may be forged, so re-sends are counted.
  bool answered_ = false;
  int unanswered_resends_ = 0;

 private:
  void start_receive() {
    if (closed_) return;
    socket_.async_receive_from(
        buffer_.data(), buffer_.size(), sender_,
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          self->on_receive(ec, n);
        });
  }

  void on_receive(const boost::system::error_code& ec, std::size_t n) {
    if (closed_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      socket_error(ec);
    } else if (is_correct_tid(sender_)) {
      std::unique_ptr<BaseTFTPPacket> packet;
      try {
        packet = packet_factory_.from_bytes(std::string_view(buffer_.data(), n));
      } catch (const std::exception& e) {
        log().error("Dropped a datagram from %s: %s", addr_text(sender_), e.what());
      }
      if (packet) datagram_received(*packet);
    }
    start_receive();
  }

  void socket_error(const boost::system::error_code& ec) {
    if (closed_) return;
    const QueuedErrors queued = drain_error_queue(socket_.native_handle(), remote_addr_);
    if (queued.client_errno != 0)
      error_received(std::strerror(queued.client_errno));
    else if (!queued.any)
      error_received(ec.message());
  }

  void finish() {
    if (on_closed_) {
      auto cb = std::move(on_closed_);
      on_closed_ = nullptr;
      cb(this);
    }
  }

  std::array<char, 65536> buffer_{};
  udp::endpoint sender_;
};

class RRQProtocol : public BaseTFTPProtocol {
 public:
  template <typename... A>
  explicit RRQProtocol(A&&... args) : BaseTFTPProtocol(std::forward<A>(args)...) {
    log().info("Initiating RRQProtocol with %s", addr_text(remote_addr_));
  }

 protected:
  void initialize_transfer() override {
    counter_ = 1;
    sending_window_ = opts_.windowsize;
    file_handler_ = std::make_unique<FileReader>(filename_, opts_.blksize, mode_, root_);
    if (r_opts_.contains("tsize")) r_opts_.set("tsize", file_handler_->file_size());
  }

  std::string next_datagram() override {
    return TFTPDatPacket(counter_, file_handler_->read_chunk()).to_bytes();
  }

  void datagram_received(const BaseTFTPPacket& packet) override {
    if (packet.is_err()) {
      handle_err_pkt();
      return;
    }
    try {
      if (opts_.windowsize > 1)
        datagram_received_windowsize(packet);
      else
        datagram_received_default(packet);
    } catch (const vemocommon::OSError& e) {
      abort_with(TFTPErrPacket(0, std::strerror(e.error_number())), e.what());
    }
  }

  void datagram_received_default(const BaseTFTPPacket& packet) {
    if (packet.is_ack() && packet.is_correct_sequence(counter_)) {
      conn_timeout_reset();
      if (file_handler_->finished()) {
        close();
        return;
      }
      ++counter_;
      reply_to_client(new_packet(counter_, next_datagram()));
    } else {
      log().debug("Ack: %s; is_ack: %s; counter: %s", shown_text(packet.to_bytes()),
                  packet.is_ack(), counter_);
    }
  }

  bool is_packet_inside_window(uint16_t n) const {
    return static_cast<uint16_t>(counter_ - n) < opts_.windowsize;
  }

  void datagram_received_windowsize(const BaseTFTPPacket& packet) {
    const auto n = packet.block_number();
    if (!packet.is_ack() || !n || !is_packet_inside_window(*n)) {
      log().debug("Ack: %s; is_ack: %s; counter: %s", shown_text(packet.to_bytes()),
                  packet.is_ack(), counter_);
      return;
    }
    conn_timeout_reset();
    if (*n == counter_ && file_handler_->finished()) {
      close();
      return;
    }
    // blocks up to and including n leave the window; later ones (by the same modular distance)
    // stay, also when a stale ACK names a block acknowledged before
    while (!packets_.empty() &&
           static_cast<uint16_t>(*n - packets_.front()->block) < opts_.windowsize)
      packets_.pop_front();
    // every answer lets the window grow back towards the negotiated size
    if (sending_window_ < opts_.windowsize) ++sending_window_;
    while (static_cast<int64_t>(packets_.size()) < sending_window_ && !file_handler_->finished()) {
      ++counter_;
      packets_.push_back(new_packet(counter_, next_datagram()));
    }
    send_window();
  }

  // Sends the window from its first unacknowledged block on, as far as the sending window
  // reaches. Only that first block carries a re-send deadline: when it passes, the window goes
  // out again from there, never each packet on a timer of its own.
  void send_window() {
    const std::size_t count =
        std::min(packets_.size(), static_cast<std::size_t>(std::max<int64_t>(sending_window_, 1)));
    for (std::size_t i = 0; i < packets_.size(); ++i) packets_[i]->disarm();
    if (count == 0) return;
    send_many(packets_, count);
    arm(packets_.front());
  }

  // No answer within the re-send interval: a loss. The window halves (a client whose socket
  // buffer overflowed gets fewer packets at once) and goes out again from its first block.
  void resend(const std::shared_ptr<Resender>& p) override {
    if (opts_.windowsize <= 1 || packets_.empty() || p != packets_.front()) {
      BaseTFTPProtocol::resend(p);
      return;
    }
    sending_window_ = std::max<int64_t>(1, sending_window_ / 2);
    if (log().is_enabled_for(vemocommon::logging::DEBUG))
      log().debug("No answer to block %s: sending window %s", p->block, sending_window_);
    send_many(packets_, std::min(packets_.size(), static_cast<std::size_t>(sending_window_)));
  }

  void for_each_sent(const std::function<void(const std::shared_ptr<Resender>&)>& f) override {
    BaseTFTPProtocol::for_each_sent(f);
    for (const auto& p : packets_) f(p);
  }

  void retransmit_reset() override {
    BaseTFTPProtocol::retransmit_reset();
    for (const auto& p : packets_) p->disarm();
  }

 private:
  std::unique_ptr<FileReader> file_handler_;
  std::deque<std::shared_ptr<Resender>> packets_;
  // How many packets of the window go out at once: the negotiated window size, halved after
  // each loss and grown back by one with each answer.
  int64_t sending_window_ = 1;
};

class WRQProtocol : public BaseTFTPProtocol {
 public:
  template <typename... A>
  explicit WRQProtocol(A&&... args) : BaseTFTPProtocol(std::forward<A>(args)...) {
    log().info("Initiating WRQProtocol with %s", addr_text(remote_addr_));
  }

 protected:
  void initialize_transfer() override {
    counter_ = 0;
    file_handler_ = std::make_unique<FileWriter>(filename_, opts_.blksize, mode_, root_);
  }

  std::string next_datagram() override { return TFTPAckPacket(counter_).to_bytes(); }

  void datagram_received(const BaseTFTPPacket& packet) override {
    if (packet.is_err()) {
      handle_err_pkt();
      return;
    }
    const auto* data = dynamic_cast<const TFTPDatPacket*>(&packet);
    if (!data || !packet.is_correct_sequence(static_cast<uint16_t>(counter_ + 1))) {
      log_ignored("Data: %s; is_data: %s; counter: %s", packet, packet.is_data());
      return;
    }
    conn_timeout_reset();
    counter_ = data->block_no;
    const bool last = data->data.size() < opts_.blksize;
    try {
      if (!last) {
        reply_to_client(new_packet(counter_, next_datagram()));
        file_handler_->write_chunk(data->data);
        return;
      }
      // the last block is stored and named before it is acknowledged, so that a client whose
      // upload could not be kept hears so instead of a final ACK
      file_handler_->write_chunk(data->data);
      send(next_datagram(), remote_addr_);
    } catch (const vemocommon::OSError& e) {
      const int err = e.error_number();
      log().error("Cannot store \"%s\": %s", filename_, e.what());
      if (err == EEXIST)
        abort_with(TFTPPacketFactory::err_file_exists(), {});
      else if (err == ENOSPC || err == EDQUOT)
        abort_with(TFTPErrPacket(3, "Disk full or allocation exceeded"), {});
      else
        abort_with(TFTPErrPacket(0, std::strerror(err)), {});
      return;
    }
    log().info("Receiving file \"%s\" from %s completed", filename_, addr_text(remote_addr_));
    retransmit_reset();
    close();
  }

 private:
  std::unique_ptr<FileWriter> file_handler_;
};

}  // namespace

// A loop that runs transfers: the listening loop itself, or a worker loop on a thread of its own.
// Its transfers are touched only on its own thread.
struct TransferLoop {
  explicit TransferLoop(asio::io_context& listening) : io(&listening) {}
  // A worker: a loop of its own, kept running while it has no transfer by a timer that never
  // comes due.
  TransferLoop() : own(std::make_unique<vemocommon::utils::EventLoop>(1)) {
    io = &own->context();
    idle = std::make_unique<vemocommon::utils::WaitTimer>(*io);
    keep_alive();
    thread = std::thread([this] { own->run(); });
  }
  ~TransferLoop() { shutdown(); }
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  void keep_alive() {
    idle->expires_after(std::chrono::hours(24));
    idle->async_wait([this](bool expired) {
      if (expired) keep_alive();
    });
  }

  void close_all() {
    auto open = transfers;
    for (const auto& t : open) t->close();
    transfers.clear();
  }

  // A worker closes its transfers on its own thread and stops.
  void shutdown() {
    if (!thread.joinable()) return;
    post_job(*io, [this] {
      close_all();
      idle->cancel();
      own->stop();
    });
    thread.join();
    own->poll();  // the cancelled waits finish before their objects go
  }

  std::unique_ptr<vemocommon::utils::EventLoop> own;
  asio::io_context* io;
  std::unique_ptr<vemocommon::utils::WaitTimer> idle;
  std::thread thread;
  std::set<std::shared_ptr<BaseTFTPProtocol>> transfers;
};

struct TFTPServer::Impl {
  vemocommon::utils::EventLoop loop{1};
  asio::io_context& io = loop.context();
  LoopUdpSocket transport{io};
  std::string host;
  asio::ip::address host_interface;
  OptionMap extra_opts;
  ServerSettings settings;
  TFTPPacketFactory packet_factory;
  // Where transfers run: the listening loop alone, or worker loops taken in turn.
  std::vector<std::unique_ptr<TransferLoop>> loops;
  std::size_t next_loop = 0;
  // Transfers counted from their request on (opening one is a task of the loop), by source;
  // released by the loops that ran them.
  std::mutex counts_lock;
  int active = 0;
  std::map<asio::ip::address, int> per_address;
  std::array<char, 65536> buffer{};
  udp::endpoint sender;
  bool listening = false;

  static vemocommon::logging::VEMOLogger& log() { return get_logger(); }

  void connection_made() {
    listening = true;
    log().info("Listening...");
    start_receive();
  }

  void connection_lost() {
    if (!listening) return;
    listening = false;
    transport.close();
    log().info("TFTP server - connection lost");
  }

  void start_receive() {
    transport.async_receive_from(buffer.data(), buffer.size(), sender,
                                 [this](const boost::system::error_code& ec, std::size_t n) {
                                   if (ec == asio::error::operation_aborted || !listening) return;
                                   if (!ec)
                                     datagram_received(std::string(buffer.data(), n), sender);
                                   start_receive();
                                 });
  }

  void datagram_received(std::string data, const udp::endpoint& addr) {
    log().debug("received: %s", shown_text(data));
    std::unique_ptr<BaseTFTPPacket> packet;
    try {
      packet = packet_factory.from_bytes(data);
      select_protocol(*packet);
    } catch (const std::exception& e) {
      log().error("Dropped a datagram from %s: %s", addr_text(addr), e.what());
      return;
    }
    if (!admit(addr)) return;
    // opening the transfer is a task of its loop; the next datagram is handled at once
    const bool write = packet->is_wrq();
    TransferLoop& runner = *loops[next_loop++ % loops.size()];
    post_job(*runner.io, [this, &runner, write, data = std::move(data), addr] {
      std::shared_ptr<BaseTFTPProtocol> transfer;
      auto on_closed = [this, &runner, source = addr.address()](BaseTFTPProtocol* p) {
        release(source);
        for (auto it = runner.transfers.begin(); it != runner.transfers.end(); ++it) {
          if (it->get() == p) {
            runner.transfers.erase(it);
            break;
          }
        }
      };
      if (write)
        transfer = std::make_shared<WRQProtocol>(*runner.io, host_interface, data, addr, extra_opts,
                                                 settings.root, on_closed);
      else
        transfer = std::make_shared<RRQProtocol>(*runner.io, host_interface, data, addr, extra_opts,
                                                 settings.root, on_closed);
      runner.transfers.insert(transfer);
      transfer->connection_made();
    });
  }

  // Counts the request's transfer in, or answers it with an ERROR when a limit is reached.
  bool admit(const udp::endpoint& addr) {
    std::unique_lock guard(counts_lock);
    int& from_source = per_address[addr.address()];
    if (active < settings.max_transfers && from_source < settings.max_transfers_per_address) {
      ++active;
      ++from_source;
      return true;
    }
    const int running = active, from_there = from_source;
    if (from_source == 0) per_address.erase(addr.address());
    guard.unlock();
    log().warning("Refused a request from %s: %d transfers running, %d from that address",
                  addr_text(addr), running, from_there);
    boost::system::error_code ec;
    transport.send_to(TFTPErrPacket(0, "Server busy, try again later").to_bytes(), addr, ec);
    return false;
  }

  void release(const asio::ip::address& source) {
    std::lock_guard guard(counts_lock);
    --active;
    auto it = per_address.find(source);
    if (it != per_address.end() && --it->second <= 0) per_address.erase(it);
  }

  static void select_protocol(const BaseTFTPPacket& packet) {
    log().debug("packet type: %s", packet.pkt_type());
    if (!packet.is_rrq() && !packet.is_wrq())
      throw ProtocolException("Received incompatible request, ignoring.");
  }

  void close_all() {
    connection_lost();
    for (auto& l : loops) {
      if (l->own)
        l->shutdown();
      else
        l->close_all();
    }
  }
};

TFTPServer::TFTPServer(const std::string& host, uint16_t port, OptionMap extra_opts,
                       ServerSettings settings)
    : impl_(std::make_unique<Impl>()) {
  // refused before anything listens; an empty root stays empty: the working directory is read
  // at each request
  const auto served = served_root(settings.root);
  if (!settings.root.empty()) settings.root = served;
  impl_->host = host;
  impl_->extra_opts = std::move(extra_opts);
  impl_->settings = std::move(settings);
  if (impl_->settings.loops <= 1) {
    impl_->loops.push_back(std::make_unique<TransferLoop>(impl_->io));
  } else {
    for (int i = 0; i < impl_->settings.loops; ++i)
      impl_->loops.push_back(std::make_unique<TransferLoop>());
  }
  boost::system::error_code ec;
  impl_->host_interface = asio::ip::make_address(host, ec);
  if (ec) throw vemocommon::OSError("Cannot listen on '" + host + "': " + ec.message(), EINVAL);
  const udp::endpoint local(impl_->host_interface, port);
  impl_->transport.open_and_bind(local, ec);
  if (ec) vemocommon::OSError::raise_from_errno(ec.value(), host + ":" + std::to_string(port));
  impl_->connection_made();
}

TFTPServer::~TFTPServer() {
  impl_->close_all();
  // let the cancelled waits finish before their objects go
  impl_->loop.poll();
}

const std::string& TFTPServer::host() const { return impl_->host; }

uint16_t TFTPServer::port() const {
  boost::system::error_code ec;
  return impl_->transport.local_endpoint(ec).port();
}

void TFTPServer::run(bool stop_on_interrupt) {
  std::optional<vemocommon::utils::SignalWatch> signals;
  if (stop_on_interrupt) {
    signals.emplace(impl_->io, SIGINT);
    signals->async_wait([this](bool received) {
      if (!received) return;
      get_logger().info("Received signal, shutting down");
      impl_->connection_lost();
      impl_->loop.stop();
    });
    // The program holds interrupts back from before "Listening..." until this handler is in
    // place; one that came meanwhile is delivered to it now.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  }
  impl_->loop.run();
}

void TFTPServer::stop() {
  post_job(impl_->io, [this] {
    impl_->connection_lost();
    impl_->loop.stop();
  });
}

}  // namespace tftpsrv
