#include "tftpsrv/rrq_protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vemocommon/exceptions/exceptions.hpp"

namespace tftpsrv::detail {

void RRQProtocol::initialize_transfer() {
  counter_ = 1;
  sending_window_ = opts_.windowsize;
  file_handler_ = std::make_unique<FileReader>(filename_, opts_.blksize, mode_, root_);
  if (r_opts_.contains("tsize")) r_opts_.set("tsize", file_handler_->file_size());
}

std::string RRQProtocol::next_datagram() {
  return TFTPDatPacket(counter_, file_handler_->read_chunk()).to_bytes();
}

void RRQProtocol::datagram_received(const BaseTFTPPacket& packet) {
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

void RRQProtocol::datagram_received_default(const BaseTFTPPacket& packet) {
  if (packet.is_ack() && packet.is_correct_sequence(counter_)) {
    conn_timeout_reset();
    if (file_handler_->finished()) {
      close();
      return;
    }
    ++counter_;
    reply_to_client(new_packet(counter_, next_datagram()));
  } else {
    log().debug("Ack: %s; is_ack: %s; counter: %s", shown_text(packet.to_bytes()), packet.is_ack(),
                counter_);
  }
}

bool RRQProtocol::is_packet_inside_window(uint16_t n) const {
  return static_cast<uint16_t>(counter_ - n) < opts_.windowsize;
}

void RRQProtocol::datagram_received_windowsize(const BaseTFTPPacket& packet) {
  const auto n = packet.block_number();
  if (!packet.is_ack() || !n || !is_packet_inside_window(*n)) {
    log().debug("Ack: %s; is_ack: %s; counter: %s", shown_text(packet.to_bytes()), packet.is_ack(),
                counter_);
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

void RRQProtocol::send_window() {
  const std::size_t count =
      std::min(packets_.size(), static_cast<std::size_t>(std::max<int64_t>(sending_window_, 1)));
  for (std::size_t i = 0; i < packets_.size(); ++i) packets_[i]->disarm();
  if (count == 0) return;
  send_many(packets_, count);
  arm(packets_.front());
}

void RRQProtocol::resend(const std::shared_ptr<Resender>& p) {
  if (opts_.windowsize <= 1 || packets_.empty() || p != packets_.front()) {
    BaseTFTPProtocol::resend(p);
    return;
  }
  sending_window_ = std::max<int64_t>(1, sending_window_ / 2);
  if (log().is_enabled_for(vemocommon::logging::DEBUG))
    log().debug("No answer to block %s: sending window %s", p->block, sending_window_);
  send_many(packets_, std::min(packets_.size(), static_cast<std::size_t>(sending_window_)));
}

void RRQProtocol::for_each_sent(const std::function<void(const std::shared_ptr<Resender>&)>& f) {
  BaseTFTPProtocol::for_each_sent(f);
  for (const auto& p : packets_) f(p);
}

void RRQProtocol::retransmit_reset() {
  BaseTFTPProtocol::retransmit_reset();
  for (const auto& p : packets_) p->disarm();
}

}  // namespace tftpsrv::detail
