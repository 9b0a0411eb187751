#include "tftpsrv/transfer.hpp"

#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "tftpsrv/exceptions.hpp"
#include "tftpsrv/protocol_options.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/utf8_check.hpp"

namespace tftpsrv::detail {

std::string addr_text(const udp::endpoint& ep) {
  return "('" + ep.address().to_string() + "', " + std::to_string(ep.port()) + ")";
}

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

void enable_recverr(LoopUdpSocket& socket) {
  const int on = 1;
  boost::system::error_code ec;
  if (socket.local_endpoint(ec).address().is_v6())
    ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
  else
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
}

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

Clock::time_point now() { return vemocommon::utils::clock().monotonic(); }

namespace {
// Real time, as LOOK_AGAIN (see there), in nanoseconds since the clock's epoch.
using Steady = std::chrono::steady_clock;
std::atomic<int64_t> g_contested{std::numeric_limits<int64_t>::min() / 2};
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
      .count();
}
}  // namespace

bool yield_uncontested() {
  const int64_t before = steady_ns();
  ::sched_yield();
  const int64_t after = steady_ns();
  if (after - before <= std::chrono::nanoseconds(YIELDED).count()) return true;
  g_contested.store(after, std::memory_order_relaxed);
  return false;
}

bool contested_lately() {
  return steady_ns() - g_contested.load(std::memory_order_relaxed) <
         std::chrono::nanoseconds(std::chrono::seconds(1)).count();
}

void BaseTFTPProtocol::connection_made() {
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
  if (loop_load_) {
    // bounds a wait in place: the loop's own work is never held up longer
    const timeval limit{0, IN_PLACE_WAIT_US};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  handle_initialization();
  start_receive();
}

void BaseTFTPProtocol::close(const std::string& error) {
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

void BaseTFTPProtocol::retransmit_reset() {
  if (retransmit_) retransmit_->disarm();
}

void BaseTFTPProtocol::handle_initialization() {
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

void BaseTFTPProtocol::set_proto_attributes() {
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

void BaseTFTPProtocol::connection_lost(const std::string& error) {
  if (!error.empty())
    log().error("Error on connection lost: %s.\nTraceback: %s", error, error);
  else
    log().info("Connection to %s:%s terminated", remote_addr_.address().to_string(),
               remote_addr_.port());
}

void BaseTFTPProtocol::error_received(const std::string& error) {
  conn_reset();
  log().error("Error receiving packet from %s: %s. Transfer of \"%s\" aborted.\nTraceback: %s",
              addr_text(remote_addr_), error, filename_, "OSError: " + error);
  close();
}

void BaseTFTPProtocol::send_opening_packet(std::string bytes) {
  reply_to_client(new_packet(counter_, std::move(bytes)));
  start_conn_timer();
}

std::shared_ptr<Resender> BaseTFTPProtocol::new_packet(uint16_t block, std::string bytes) {
  return std::make_shared<Resender>(block, std::move(bytes));
}

void BaseTFTPProtocol::reply_to_client(std::shared_ptr<Resender> packet) {
  retransmit_ = packet;
  send_and_rearm(std::move(packet));
}

void BaseTFTPProtocol::send_and_rearm(const std::shared_ptr<Resender>& packet) {
  if (closed_) return;
  send(packet->bytes, remote_addr_);
  arm(packet);
}

void BaseTFTPProtocol::arm(const std::shared_ptr<Resender>& packet) {
  if (closed_) return;
  packet->armed = true;
  packet->deadline = now() + interval(opts_.timeout);
  if (!resend_timer_.active() || packet->deadline < next_resend_)
    set_resend_timer(packet->deadline);
}

void BaseTFTPProtocol::set_resend_timer(Clock::time_point when) {
  next_resend_ = when;
  resend_timer_.set(when, [self = shared_from_this()] { self->resend_due(); });
}

void BaseTFTPProtocol::resend_due() {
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

void BaseTFTPProtocol::for_each_sent(
    const std::function<void(const std::shared_ptr<Resender>&)>& f) {
  if (retransmit_) f(retransmit_);
}

void BaseTFTPProtocol::send(const std::string& bytes, const udp::endpoint& to) {
  boost::system::error_code ec;
  socket_.send_to(bytes, to, ec);
  if (ec && to == remote_addr_) socket_error(ec);
}

void BaseTFTPProtocol::send_many(const std::deque<std::shared_ptr<Resender>>& packets,
                                 std::size_t first, std::size_t count) {
  constexpr std::size_t BATCH = 64;
  std::array<mmsghdr, BATCH> msgs{};
  std::array<iovec, BATCH> iovs{};
  std::size_t done = 0;
  while (done < count && !closed_) {
    const std::size_t n = std::min(BATCH, count - done);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& bytes = packets[first + done + i]->bytes;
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
      send(packets[first + done]->bytes, remote_addr_);
      ++done;
    }
  }
}

void BaseTFTPProtocol::handle_err_pkt() {
  log().info("Closing connection to %s due to error. \"%s\" Not transmitted.",
             addr_text(remote_addr_), filename_);
  conn_reset();
  post_job(io_, [self = shared_from_this()] { self->close(); });
}

void BaseTFTPProtocol::conn_reset() {
  retransmit_reset();
  h_timeout_.stop();
}

void BaseTFTPProtocol::conn_timeout() {
  log().error("Connection to %s timed out, \"%s\" not transfered", addr_text(remote_addr_),
              filename_);
  retransmit_reset();
  close();
}

void BaseTFTPProtocol::conn_timeout_reset() {
  answered_ = true;
  conn_reset();
  start_conn_timer();
}

void BaseTFTPProtocol::start_conn_timer() {
  if (closed_) return;
  h_timeout_.set(now() + interval(opts_.conn_timeout),
                 [self = shared_from_this()] { self->conn_timeout(); });
}

void BaseTFTPProtocol::log_ignored(const char* text, const BaseTFTPPacket& packet,
                                   bool kind_matches) {
  if (log().is_enabled_for(vemocommon::logging::DEBUG))
    log().debug(text, shown_text(packet.to_bytes()), kind_matches, counter_);
}

bool BaseTFTPProtocol::is_correct_tid(const udp::endpoint& addr) {
  if (addr == remote_addr_) return true;
  log().info("Unknown transfer id: expected %s, got %s instead.", addr_text(remote_addr_),
             addr_text(addr));
  send(TFTPPacketFactory::err_unknown_tid().to_bytes(), addr);
  return false;
}

void BaseTFTPProtocol::wait_in_place() {
  if (in_place_ || !loop_load_ || closed_) return;
  const int fd = socket_.native_handle();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return;
  in_place_ = true;
  while (!closed_ && loop_load_->load(std::memory_order_relaxed) == 1) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    auto receive = [&](int flags) {
      len = sizeof from;
      return ::recvfrom(fd, buffer_.data(), buffer_.size(), flags,
                        reinterpret_cast<sockaddr*>(&from), &len);
    };
    // looks for the answer a moment before sleeping on it (see LOOK_AGAIN)
    auto look_until = Steady::now() + LOOK_AGAIN;
    ssize_t n = receive(MSG_DONTWAIT);
    while (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
           loop_load_->load(std::memory_order_relaxed) == 1 && Steady::now() < look_until) {
      if (!yield_uncontested()) look_until = Steady::now();
      n = receive(MSG_DONTWAIT);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        loop_load_->load(std::memory_order_relaxed) == 1)
      n = receive(0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        socket_error(boost::system::error_code(errno, boost::system::system_category()));
      break;
    }
    if (len > sender_.capacity()) break;
    std::memcpy(sender_.data(), &from, len);
    sender_.resize(len);
    const uint16_t before = counter_;
    if (is_correct_tid(sender_))
      parse_and_handle(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
    if (counter_ == before) break;
  }
  in_place_ = false;
  if (!closed_) ::fcntl(fd, F_SETFL, flags);
}

void BaseTFTPProtocol::abort_with(const TFTPErrPacket& err, const std::string& error) {
  send(err.to_bytes(), remote_addr_);
  close(error);
}

void BaseTFTPProtocol::start_receive() {
  if (closed_) return;
  receiving_ = shared_from_this();
  socket_.async_receive_from(buffer_.data(), buffer_.size(), sender_,
                             [this](const boost::system::error_code& ec, std::size_t n) {
                               const auto self = std::move(receiving_);
                               on_receive(ec, n);
                             });
}

void BaseTFTPProtocol::on_receive(const boost::system::error_code& ec, std::size_t n) {
  if (closed_ || ec == asio::error::operation_aborted) return;
  if (ec)
    socket_error(ec);
  else if (is_correct_tid(sender_))
    parse_and_handle(std::string_view(buffer_.data(), n));
  start_receive();
}

void BaseTFTPProtocol::parse_and_handle(std::string_view data) {
  if (data.size() >= 2 &&
      BaseTFTPPacket::unpack_short(data) == static_cast<uint16_t>(Opcode::ACK)) {
    // the one packet of a read transfer's every round trip, read as the factory reads it but
    // without a heap block
    datagram_received(TFTPAckPacket(BaseTFTPPacket::unpack_short(data.substr(2))));
    return;
  }
  std::unique_ptr<BaseTFTPPacket> packet;
  try {
    packet = packet_factory_.from_bytes(data);
  } catch (const std::exception& e) {
    log().error("Dropped a datagram from %s: %s", addr_text(sender_), e.what());
  }
  if (packet) datagram_received(*packet);
}

void BaseTFTPProtocol::socket_error(const boost::system::error_code& ec) {
  if (closed_) return;
  const QueuedErrors queued = drain_error_queue(socket_.native_handle(), remote_addr_);
  if (queued.client_errno != 0)
    error_received(std::strerror(queued.client_errno));
  else if (!queued.any)
    error_received(ec.message());
}

void BaseTFTPProtocol::finish() {
  if (on_closed_) {
    auto cb = std::move(on_closed_);
    on_closed_ = nullptr;
    cb(this);
  }
}

}  // namespace tftpsrv::detail
