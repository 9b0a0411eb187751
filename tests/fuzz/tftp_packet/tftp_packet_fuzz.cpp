// libFuzzer target of the TFTP server's datagram parser with every supported option: arbitrary
// bytes as one datagram. Beyond what the sanitizers find, it stops on a broken promise the
// transfers rely on: a parsed packet keeps its opcode, acknowledged options are supported and in
// their ranges, DATA carries exactly the bytes after its header, and a request, DATA or ACK
// written out parses back to the same bytes.
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "tftpsrv/exceptions.hpp"
#include "tftpsrv/tftp_packet.hpp"
#include "tftpsrv/tftp_parsing.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using namespace tftpsrv;
using vemo_fuzz::require;

namespace {

void require_acknowledged(const OptionMap& options) {
  for (const auto& [name, value] : options) {
    const double v = option_number(value);
    if (name == "blksize")
      require(v >= MIN_BLKSIZE && v <= MAX_BLKSIZE);
    else if (name == "timeout")
      require(v >= MIN_TIMEOUT && v <= MAX_TIMEOUT);
    else if (name == "windowsize")
      require(v >= MIN_WINDOWSIZE && v <= MAX_WINDOWSIZE);
    else
      require(name == "tsize");
  }
}

}  // namespace

VEMO_FUZZ_TARGET(tftp_packet) {
  static const TFTPPacketFactory factory(all_supported_options());
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<BaseTFTPPacket> packet;
  try {
    packet = factory.from_bytes(datagram);
  } catch (const TftpsrvError&) {
    return 0;  // no packet: unknown opcode, a request body without name and mode
  } catch (const vemocommon::ValueError&) {
    return 0;  // a file name that is not ASCII
  }
  require(size >= 2);
  if (const auto* req = dynamic_cast<const TFTPRequestPacket*>(packet.get())) {
    require(!req->fname.empty() && !req->mode.empty());
    require_acknowledged(req->r_opts);
  } else if (const auto* oack = dynamic_cast<const TFTPOckPacket*>(packet.get())) {
    require_acknowledged(oack->options);
  } else if (const auto* dat = dynamic_cast<const TFTPDatPacket*>(packet.get())) {
    require(dat->data == (size > 4 ? datagram.substr(4) : std::string_view()));
  }
  std::string written;
  try {
    written = packet->to_bytes();
  } catch (const vemocommon::ValueError&) {
    require(packet->is_err());  // an ERROR message that is not ASCII cannot be written back
    return 0;
  }
  require(written.substr(0, 2) == datagram.substr(0, 2));
  // an ERROR's message keeps the NUL it came with, and a received OACK is read like a request
  // body (its first pair taken as name and mode), which the transfers never act on
  if (packet->is_err() || packet->is_ock()) return 0;
  const auto again = factory.from_bytes(written);
  require(again->pkt_type() == packet->pkt_type() && again->to_bytes() == written);
  return 0;
}
