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

  // Sends the window from its first unacknowledged block on, as far as the sending window
  // reaches. Only that first block carries a re-send deadline: when it passes, the window goes
  // out again from there, never each packet on a timer of its own.
  void send_window();

  // No answer within the re-send interval: a loss. The window halves (a client whose socket
  // buffer overflowed gets fewer packets at once) and goes out again from its first block.
  void resend(const std::shared_ptr<Resender>& p) override;
  void for_each_sent(const std::function<void(const std::shared_ptr<Resender>&)>& f) override;
  void retransmit_reset() override;

 private:
  std::unique_ptr<FileReader> file_handler_;
  std::deque<std::shared_ptr<Resender>> packets_;
  // How many packets of the window go out at once: the negotiated window size, halved after
  // each loss and grown back by one with each answer.
  int64_t sending_window_ = 1;
};

}  // namespace tftpsrv::detail
