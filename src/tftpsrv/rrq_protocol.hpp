// A read request's transfer: the file goes to the client in DATA blocks, one at a time or a
// window of them, each window acknowledged by the client.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "tftpsrv/file_io.hpp"
#include "tftpsrv/transfer.hpp"

namespace tftpsrv::detail {

class RRQProtocol : public BaseTFTPProtocol {
 public:
  template <typename... A>
  explicit RRQProtocol(A&&... args) : BaseTFTPProtocol(std::forward<A>(args)...) {
    log().info("Initiating RRQProtocol with %s", addr_text(remote_addr_));
  }

 protected:
  void initialize_transfer() override;
  std::string next_datagram() override;
  void datagram_received(const BaseTFTPPacket& packet) override;
  void datagram_received_default(const BaseTFTPPacket& packet);
  bool is_packet_inside_window(uint16_t n) const;
  void datagram_received_windowsize(const BaseTFTPPacket& packet);

  // Sends the window from its first unacknowledged block on, all of it: a client acknowledges
  // once it holds a whole window, so a shorter one would wait for the re-send timer. The window
  // goes out in bursts with a short pause between them, so that a client whose socket buffer
  // holds fewer packets than the window drains it between bursts instead of dropping the rest.
  void send_window(Clock::duration after);
  void send_burst();
  void pace_later(Clock::duration after);
  // A block went missing at the client: smaller bursts, or longer pauses once they are single
  // packets. Each full window answered undoes a little of it.
  void slow_down();
  void speed_up();

  // No answer within the re-send interval: a loss. The bursts halve (and the pause between them
  // grows once they are single packets), and the window goes out again from its first block.
  void resend(const std::shared_ptr<Resender>& p) override;
  void for_each_sent(const std::function<void(const std::shared_ptr<Resender>&)>& f) override;
  void retransmit_reset() override;

 private:
  // Lock-step: the next DATA packet is read while the client still holds the one before, so
  // that an ACK is answered by a send alone. The two packets take turns, their buffers kept.
  void prepare_next();
  // DATA packet `block` from the file into `out` (its buffer kept); whether it is the file's last.
  bool read_data(std::string& out, uint16_t block);
  std::shared_ptr<Resender> next_;
  bool next_ready_ = false;
  bool next_final_ = false;
  // The DATA packet out now is the file's last (shorter than the block size, maybe empty): the
  // reader is finished before its ACK arrives, since the packet after it is read ahead.
  bool sent_final_ = false;

  std::unique_ptr<FileReader> file_handler_;
  std::deque<std::shared_ptr<Resender>> packets_;
  // Packets sent back to back: at first as many as fit a common socket buffer, halved after a
  // loss and grown by one with each window answered in full up to `burst_limit_`, which a loss
  // lowers to just below the burst that overflowed; the client's buffer does not grow during a
  // transfer.
  int64_t burst_ = 1;
  int64_t burst_limit_ = 1;
  // The pause between bursts; it doubles on a loss while bursts are single packets, for a client
  // that is slow to drain even one.
  Clock::duration pause_{};
  int clean_at_limit_ = 0;
  // Block numbers without wrapping: the last put into the window, the highest sent, and the
  // highest sent when the bursts last shrank.
  uint64_t counter64_ = 0;
  uint64_t sent_upto_ = 0;
  uint64_t recover_ = 0;
  // Packets of the window sent in the round under way.
  std::size_t round_sent_ = 0;
  LazyTimer pace_timer_{io_};
};

}  // namespace tftpsrv::detail
