#include "tftpsrv/rrq_protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vemocommon/exceptions/exceptions.hpp"

namespace tftpsrv::detail {

namespace {

// A burst this large fits the receive buffer that Linux gives a socket by default (208 KiB, of
// which a datagram of 8 KiB takes about twice its size on loopback).
constexpr std::size_t RRQ_BURST_BYTES = 64 * 1024;
// Long enough for a woken client to read a burst, short enough that bursts still stream.
constexpr auto RRQ_PAUSE_MIN = std::chrono::microseconds(100);
constexpr auto RRQ_PAUSE_MAX = std::chrono::milliseconds(16);
// What a client takes to read one datagram that it then ignores.
constexpr auto RRQ_DRAIN_PER_PACKET = std::chrono::microseconds(20);
// Windows answered in full before the bursts may grow past the limit a loss set.
constexpr int RRQ_CLEAN_TO_GROW = 16;

}  // namespace

void RRQProtocol::initialize_transfer() {
  counter_ = 1;
  burst_limit_ = std::max<int64_t>(1, opts_.windowsize);
  burst_ = std::clamp<int64_t>(
      static_cast<int64_t>(RRQ_BURST_BYTES / std::max<std::size_t>(opts_.blksize, 1)), 1,
      burst_limit_);
  pause_ = RRQ_PAUSE_MIN;
  file_handler_ = std::make_unique<FileReader>(filename_, opts_.blksize, mode_, root_);
  if (r_opts_.contains("tsize")) r_opts_.set("tsize", file_handler_->file_size());
}

bool RRQProtocol::read_data(std::string& out, uint16_t block) {
  TFTPDatPacket::start_bytes(out, block);
  file_handler_->read_chunk_into(out);
  return file_handler_->finished();
}

std::string RRQProtocol::next_datagram() {
  std::string out;
  out.reserve(4 + opts_.blksize);
  sent_final_ = read_data(out, counter_);
  return out;
}

void RRQProtocol::prepare_next() {
  if (!next_) next_ = new_packet(0, {});
  next_ready_ = false;
  const auto block = static_cast<uint16_t>(counter_ + 1);
  next_->block = block;
  next_final_ = read_data(next_->bytes, block);
  next_ready_ = true;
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
    if (sent_final_) {
      conn_timeout_reset();
      close();
      return;
    }
    // a read that failed ahead is tried again now, and its error ends the transfer
    if (!next_ready_) prepare_next();
    ++counter_;
    next_ready_ = false;
    std::swap(retransmit_, next_);
    sent_final_ = next_final_;
    send(retransmit_->bytes, remote_addr_);
    if (closed_) return;
    next_->disarm();
    conn_timeout_reset();
    arm(retransmit_);
    if (sent_final_) return;
    try {
      prepare_next();
    } catch (const vemocommon::OSError&) {
      next_ready_ = false;
    }
    wait_in_place();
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
  // the block counted without wrapping, as far back as the window reaches
  const uint16_t back = static_cast<uint16_t>(counter_ - *n);
  const uint64_t acked = back > counter64_ ? 0 : counter64_ - back;
  // blocks up to and including n leave the window; later ones (by the same modular distance)
  // stay, also when a stale ACK names a block acknowledged before
  while (!packets_.empty() &&
         static_cast<uint16_t>(*n - packets_.front()->block) < opts_.windowsize)
    packets_.pop_front();
  // An answer behind what was sent: the client missed a block (or saw one twice, after a
  // re-send). The bursts shrink once for all the answers of one such event: those about blocks
  // sent before it are its echoes.
  const bool behind = acked < sent_upto_;
  if (behind && acked >= recover_) slow_down();
  if (!behind) speed_up();
  while (static_cast<int64_t>(packets_.size()) < opts_.windowsize && !file_handler_->finished()) {
    ++counter_;
    ++counter64_;
    packets_.push_back(new_packet(counter_, next_datagram()));
  }
  // after a miss the client still has to read the blocks it ignores, those sent after the one it
  // missed: the window follows when it may have room again
  send_window(behind ? pause_ + RRQ_DRAIN_PER_PACKET * static_cast<int64_t>(sent_upto_ - acked)
                     : Clock::duration::zero());
}

void RRQProtocol::slow_down() {
  recover_ = sent_upto_;
  if (burst_ > 1) {
    burst_limit_ = std::max<int64_t>(1, burst_ - 1);
    burst_ = std::max<int64_t>(1, burst_ / 2);
    clean_at_limit_ = 0;
  } else {
    pause_ = std::min<Clock::duration>(RRQ_PAUSE_MAX, pause_ * 2);
  }
}

void RRQProtocol::speed_up() {
  if (pause_ > RRQ_PAUSE_MIN)
    pause_ = std::max<Clock::duration>(RRQ_PAUSE_MIN, pause_ - pause_ / 8);
  if (burst_ < burst_limit_) {
    ++burst_;
  } else if (burst_limit_ < opts_.windowsize && ++clean_at_limit_ >= RRQ_CLEAN_TO_GROW) {
    // a limit learnt from a moment when the client was not scheduled is tried again, slowly
    ++burst_limit_;
    clean_at_limit_ = 0;
  }
}

void RRQProtocol::send_window(Clock::duration after) {
  for (const auto& p : packets_) p->disarm();
  pace_timer_.stop();
  round_sent_ = 0;
  if (after == Clock::duration::zero()) {
    send_burst();
  } else if (!packets_.empty()) {
    arm(packets_.front());
    pace_later(after);
  }
}

void RRQProtocol::pace_later(Clock::duration after) {
  pace_timer_.set(
      now() + after,
      [self = std::static_pointer_cast<RRQProtocol>(shared_from_this())] { self->send_burst(); });
}

void RRQProtocol::send_burst() {
  if (closed_ || packets_.empty()) return;
  const std::size_t count =
      std::min(packets_.size() - round_sent_, static_cast<std::size_t>(burst_));
  if (count > 0) send_many(packets_, round_sent_, count);
  round_sent_ += count;
  if (closed_) return;
  // the window ends at counter64_; the last packet of this burst lies that far before its end
  sent_upto_ = std::max<uint64_t>(sent_upto_, counter64_ - (packets_.size() - round_sent_));
  // the re-send interval counts from the latest burst: a paced window is no loss
  arm(packets_.front());
  if (round_sent_ < packets_.size()) pace_later(pause_);
}

void RRQProtocol::resend(const std::shared_ptr<Resender>& p) {
  if (opts_.windowsize <= 1 || packets_.empty() || p != packets_.front()) {
    BaseTFTPProtocol::resend(p);
    return;
  }
  slow_down();
  if (log().is_enabled_for(vemocommon::logging::DEBUG))
    log().debug("No answer to block %s: bursts of %s", p->block, burst_);
  send_window(Clock::duration::zero());
}

void RRQProtocol::for_each_sent(const std::function<void(const std::shared_ptr<Resender>&)>& f) {
  BaseTFTPProtocol::for_each_sent(f);
  for (const auto& p : packets_) f(p);
}

void RRQProtocol::retransmit_reset() {
  BaseTFTPProtocol::retransmit_reset();
  for (const auto& p : packets_) p->disarm();
  pace_timer_.stop();
}

}  // namespace tftpsrv::detail
