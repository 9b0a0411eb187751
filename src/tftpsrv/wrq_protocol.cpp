#include "tftpsrv/wrq_protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vemocommon/exceptions/exceptions.hpp"

namespace tftpsrv::detail {

void WRQProtocol::initialize_transfer() {
  counter_ = 0;
  file_handler_ = std::make_unique<FileWriter>(filename_, opts_.blksize, mode_, root_);
}

void WRQProtocol::datagram_received(const BaseTFTPPacket& packet) {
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

}  // namespace tftpsrv::detail
