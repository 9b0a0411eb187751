// One TFTP transfer: the UDP endpoint of its own that a read or write request gets, its
// re-sends and time-outs, on the event loop that runs it. The two kinds of transfer build on it
// (rrq_protocol.hpp, wrq_protocol.hpp); the server (protocols.hpp) starts them. Internal to the
// server: it names the event loop, which its public header does not.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tftpsrv/options.hpp"
#include "tftpsrv/tftp_packet.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/asio_loop.hpp"

namespace tftpsrv::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using vemocommon::logging::get_logger;
// The loop's sockets, timers, signals and posted tasks are the kit's (utils/asio_loop.hpp), whose
// Asio operations are compiled once for the whole program; the transfers instantiate none of them.
using vemocommon::utils::LoopUdpSocket;
using vemocommon::utils::post_job;
using LoopTask = std::function<void()>;

// The address as the log lines show it: "('127.0.0.1', 40000)".
std::string addr_text(const udp::endpoint& ep);
// Datagram bytes as text for the debug log; bytes that are no UTF-8 are replaced.
std::string shown_text(std::string_view data);
// Options as the debug log shows them.
std::string opts_text(const OptionMap& opts);

// Effective options of one transfer.
struct Effective {
  double timeout = 0.5;
  double conn_timeout = 5.0;
  std::size_t blksize = 512;
  int64_t windowsize = 1;
};

// The defaults, then the server's options, then the request's.
Effective effective_options(const OptionMap& extra, const OptionMap& r_opts);
// Seconds as a duration of the steady clock.
std::chrono::steady_clock::duration interval(double s);

// Lets ICMP errors (port unreachable) reach an unconnected socket as receive errors.
void enable_recverr(LoopUdpSocket& socket);

struct QueuedErrors {
  bool any = false;
  int client_errno = 0;  // an error about a datagram sent to the client
};

// Empties the socket's error queue. Only errors about datagrams sent to the client concern the
// transfer: an unreachable stranger (one that got "Unknown transfer id") must not end it.
QueuedErrors drain_error_queue(int fd, const udp::endpoint& client);

using Clock = std::chrono::steady_clock;

// The longest a transfer waits for its client in place before the loop serves its timers and
// tasks again (the loop's stop among them).
constexpr long IN_PLACE_WAIT_US = 20'000;

// How long a loop (or a transfer waiting in place) keeps looking for its next datagram after work
// before it sleeps: a datagram that finds its reader asleep has to wake it, and waking a thread
// on an idle processor (an interrupt to it, dear on a virtual machine) costs the sender's
// processor more than our whole answer. A lock-step client answers within this moment while it
// streams; real time, not the clock seam's. While looking, the processor is yielded to whatever
// else is ready to run on it (the clients themselves, when they share it), and once a yield
// lasted longer than a bare system call (YIELDED) another task wanted the processor: then the
// reader sleeps at once rather than take turns with it.
constexpr auto LOOK_AGAIN = std::chrono::microseconds(100);
constexpr auto YIELDED = std::chrono::microseconds(20);

// Yields the processor while looking; false when another task wanted it (the yield lasted longer
// than YIELDED), which is then noted for contested_lately.
bool yield_uncontested();
// Whether a thread of this server found its processor wanted by another task within the last
// second: the processors are busy, and a loop that serves many transfers gets no more of them
// than any one thread (see the placing of transfers).
bool contested_lately();

// The monotonic time of the clock seam.
Clock::time_point now();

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
  // under way keeps the `fire` it was started with; `fire` becomes a heap-held task only when a
  // new wait starts, not on every packet that moves the deadline.
  template <typename Fire>
  void set(Clock::time_point deadline, Fire&& fire) {
    deadline_ = deadline;
    active_ = true;
    if (!waiting_) wait(std::make_shared<LoopTask>(std::forward<Fire>(fire)));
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
  void connection_made();

  // Closes the endpoint; the timers go with it.
  void close(const std::string& error = {});

  // The count of transfers on a worker loop of its own (see wait_in_place); none on the loop
  // that also listens.
  void set_loop_load(const std::atomic<int>* load) { loop_load_ = load; }

 protected:
  virtual void initialize_transfer() = 0;
  virtual std::string next_datagram() = 0;
  virtual void datagram_received(const BaseTFTPPacket& packet) = 0;
  virtual void retransmit_reset();
  static vemocommon::logging::VEMOLogger& log() { return get_logger(); }

  void handle_initialization();
  void set_proto_attributes();
  void connection_lost(const std::string& error);
  void error_received(const std::string& error);
  void send_opening_packet(std::string bytes);
  std::shared_ptr<Resender> new_packet(uint16_t block, std::string bytes);

  // Sends the packet now and again every "timeout" seconds until its timer is disarmed.
  virtual void reply_to_client(std::shared_ptr<Resender> packet);
  void send_and_rearm(const std::shared_ptr<Resender>& packet);

  // Gives a packet sent just now its re-send deadline.
  void arm(const std::shared_ptr<Resender>& packet);
  void set_resend_timer(Clock::time_point when);

  // The packets whose re-send deadline has passed go out again.
  void resend_due();

  // A packet whose re-send deadline passed without an answer.
  virtual void resend(const std::shared_ptr<Resender>& p) { send(p->bytes, remote_addr_); }

  // Every packet that may be waiting for a re-send.
  virtual void for_each_sent(const std::function<void(const std::shared_ptr<Resender>&)>& f);
  void send(const std::string& bytes, const udp::endpoint& to);

  // Sends `count` packets from `first` on to the client in as few system calls as the kernel
  // takes them; what it does not take at once goes one by one, which waits for room and reports
  // errors.
  void send_many(const std::deque<std::shared_ptr<Resender>>& packets, std::size_t first,
                 std::size_t count);
  void handle_err_pkt();
  void conn_reset();
  void conn_timeout();
  void conn_timeout_reset();
  void start_conn_timer();

  // The debug record of a packet that moved nothing; built only when debug records are wanted.
  void log_ignored(const char* text, const BaseTFTPPacket& packet, bool kind_matches);
  bool is_correct_tid(const udp::endpoint& addr);

  // While this transfer is the only one on its worker loop, the client's next datagrams are
  // awaited here in receives of its own instead of through the loop: no readiness wait, and the
  // answer looked for a moment (LOOK_AGAIN) before the receive blocks. Back to the loop as soon
  // as a datagram moves nothing (a stranger, a duplicate, an error: the loop's timers and tasks
  // take over), the client is silent for a moment, or another transfer is handed to the loop (or
  // the loop stops).
  void wait_in_place();

  // A failure of the transfer's own work (reading or writing the file): the client gets an
  // ERROR and the transfer ends.
  void abort_with(const TFTPErrPacket& err, const std::string& error);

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
  const std::atomic<int>* loop_load_ = nullptr;
  bool in_place_ = false;
  // No packet of the client accepted yet: its address may be forged, so re-sends are counted.
  bool answered_ = false;
  int unanswered_resends_ = 0;

 private:
  void start_receive();
  void on_receive(const boost::system::error_code& ec, std::size_t n);
  void parse_and_handle(std::string_view data);
  void socket_error(const boost::system::error_code& ec);
  void finish();

  std::array<char, 65536> buffer_{};
  udp::endpoint sender_;
  // The transfer while a receive is pending: the receive's callback then holds only a pointer,
  // which needs no heap block per datagram. The callback always runs (with operation_aborted
  // once the endpoint is closed) and lets go of it.
  std::shared_ptr<BaseTFTPProtocol> receiving_;
};

}  // namespace tftpsrv::detail
