#include "tftpsrv/protocols.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "tftpsrv/exceptions.hpp"
#include "tftpsrv/file_io.hpp"
#include "tftpsrv/rrq_protocol.hpp"
#include "tftpsrv/tftp_packet.hpp"
#include "tftpsrv/transfer.hpp"
#include "tftpsrv/wrq_protocol.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/asio_loop.hpp"

namespace tftpsrv {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using detail::addr_text;
using detail::BaseTFTPProtocol;
using detail::RRQProtocol;
using detail::shown_text;
using detail::WRQProtocol;
using vemocommon::logging::get_logger;
using vemocommon::utils::LoopUdpSocket;
using vemocommon::utils::post_job;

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
    thread = std::thread([this] { run(); });
  }
  ~TransferLoop() { shutdown(); }
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Runs the loop until stopped. After work the loop keeps looking for more for a moment
  // (LOOK_AGAIN) before it sleeps: in a storm the next datagram comes within it. A loop without
  // work sleeps.
  void run() {
    using Steady = std::chrono::steady_clock;
    io->restart();
    auto busy = Steady::now();
    while (!io->stopped()) {
      if (io->poll() > 0) {
        busy = Steady::now();
      } else if (Steady::now() - busy >= detail::LOOK_AGAIN) {
        if (io->run_one() > 0) busy = Steady::now();
      } else if (!detail::yield_uncontested()) {
        busy -= detail::LOOK_AGAIN;
      }
    }
  }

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
    // a transfer waiting in place for its client goes back to the loop, which then stops
    load.fetch_add(STOPPING, std::memory_order_relaxed);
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
  // Transfers handed to this loop and not yet ended; read by the listening loop to place the next
  // and by a transfer that waits in place, which gives way once it is not alone.
  std::atomic<int> load{0};
  static constexpr int STOPPING = 1 << 20;
  // Started beyond the loops per processor while the processors were busy: it ends once it has
  // no transfer left.
  bool extra = false;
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
  // Where transfers run: the listening loop alone, or worker loops started as transfers need them.
  std::vector<std::unique_ptr<TransferLoop>> loops;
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
    TransferLoop& runner = place();
    runner.load.fetch_add(1, std::memory_order_relaxed);
    post_job(*runner.io, [this, &runner, write, data = std::move(data), addr] {
      std::shared_ptr<BaseTFTPProtocol> transfer;
      auto on_closed = [this, &runner, source = addr.address()](BaseTFTPProtocol* p) {
        if (runner.load.fetch_sub(1, std::memory_order_relaxed) == 1 && runner.extra)
          post_job(io, [this, &runner] { retire(runner); });
        // The buffers of the transfers that ran stay with the allocator of each loop's thread:
        // with nothing to serve they go back to the system, once this transfer's own pending
        // handlers, queued before, have let it go.
        if (release(source)) post_job(*runner.io, [] { ::malloc_trim(0); });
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
      if (runner.own) transfer->set_loop_load(&runner.load);
      transfer->connection_made();
    });
  }

  // The loop for a new transfer: one without transfers, else a new one while there may be more,
  // else the least busy. A lock-step transfer mostly waits for its client, so a loop serves it
  // at once only when no other transfer's work is queued before it, and the system shares the
  // processors among threads, not among transfers: a storm of clients is served best by a loop
  // each, as far as the limit reaches. While other tasks want the processors too, a loop
  // serving many transfers gets a turn as often as any one of them and its transfers wait for
  // it: then further transfers get loops of their own (up to busy_loops), which end with them.
  TransferLoop& place() {
    if (settings.loops <= 1) return *loops.front();
    TransferLoop* least = nullptr;
    for (const auto& l : loops) {
      const int load = l->load.load(std::memory_order_relaxed);
      if (load == 0) return *l;
      if (!least || load < least->load.load(std::memory_order_relaxed)) least = l.get();
    }
    const int started = static_cast<int>(loops.size());
    if (started < settings.loops || (started < settings.busy_loops && detail::contested_lately())) {
      loops.push_back(std::make_unique<TransferLoop>());
      loops.back()->extra = started >= settings.loops;
      return *loops.back();
    }
    return *least;
  }

  // Ends an extra loop that has no transfer left (none was placed on it since it was told).
  void retire(TransferLoop& runner) {
    if (runner.load.load(std::memory_order_relaxed) != 0) return;
    const auto it =
        std::find_if(loops.begin(), loops.end(), [&](const auto& l) { return l.get() == &runner; });
    if (it != loops.end()) loops.erase(it);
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

  // Counts a transfer out; true when none is left.
  bool release(const asio::ip::address& source) {
    std::lock_guard guard(counts_lock);
    auto it = per_address.find(source);
    if (it != per_address.end() && --it->second <= 0) per_address.erase(it);
    return --active == 0;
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
  // worker loops start as transfers need them
  if (impl_->settings.loops <= 1) impl_->loops.push_back(std::make_unique<TransferLoop>(impl_->io));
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
