#include "tftpsrv/tftp_packet.hpp"

#include <array>

#include "tftpsrv/exceptions.hpp"

namespace tftpsrv {

namespace {
constexpr std::array<const char*, 6> TYPE_NAMES = {"RRQ", "WRQ", "DAT", "ACK", "ERR", "OCK"};
}

std::optional<Opcode> BaseTFTPPacket::opcode_of(std::string_view pkt_type) {
  for (std::size_t i = 0; i < TYPE_NAMES.size(); ++i)
    if (pkt_type == TYPE_NAMES[i]) return static_cast<Opcode>(i + 1);
  return std::nullopt;
}

std::optional<std::string> BaseTFTPPacket::type_name_of(uint16_t opcode) {
  if (opcode < 1 || opcode > TYPE_NAMES.size()) return std::nullopt;
  return TYPE_NAMES[opcode - 1];
}

std::string BaseTFTPPacket::pack_short(uint16_t n) {
  return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
}

uint16_t BaseTFTPPacket::unpack_short(std::string_view bytes) {
  uint16_t n = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 2; ++i)
    n = static_cast<uint16_t>((n << 8) | static_cast<unsigned char>(bytes[i]));
  return n;
}

std::string BaseTFTPPacket::opcode_bytes() const {
  return pack_short(static_cast<uint16_t>(*opcode_of(pkt_type_)));
}

std::string BaseTFTPPacket::serialize_options(const OptionMap& options) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : options) {
    if (!first) out.push_back('\0');
    first = false;
    out += name;
    out.push_back('\0');
    out += option_text(value);
  }
  return out;
}

TFTPRequestPacket::TFTPRequestPacket(std::string_view pkt_type, std::string fname, std::string mode,
                                     OptionMap r_opts)
    : BaseTFTPPacket([&] {
        std::string upper(pkt_type);
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
      }()),
      fname(text_to_bytes(fname)),
      mode(std::move(mode)),
      r_opts(std::move(r_opts)) {}

std::string TFTPRequestPacket::to_bytes() const {
  std::string out = opcode_bytes() + fname;
  if (!mode.empty()) {
    out.push_back('\0');
    out += mode;
  }
  if (!r_opts.empty()) {
    out.push_back('\0');
    out += serialize_options(r_opts);
  }
  out.push_back('\0');
  return out;
}

std::string TFTPAckPacket::to_bytes() const { return opcode_bytes() + pack_short(block_no); }

void TFTPDatPacket::start_bytes(std::string& out, uint16_t block_no) {
  const auto op = static_cast<uint16_t>(Opcode::DAT);
  const char head[4] = {static_cast<char>(op >> 8), static_cast<char>(op & 0xFF),
                        static_cast<char>(block_no >> 8), static_cast<char>(block_no & 0xFF)};
  out.assign(head, sizeof head);
}

std::string TFTPDatPacket::to_bytes() const {
  std::string out;
  out.reserve(4 + data.size());
  start_bytes(out, block_no);
  out += data;
  return out;
}

std::string TFTPOckPacket::to_bytes() const {
  std::string out = opcode_bytes() + serialize_options(options);
  out.push_back('\0');
  return out;
}

std::string TFTPErrPacket::to_bytes() const {
  std::string out = opcode_bytes() + pack_short(code) + text_to_bytes(msg);
  out.push_back('\0');
  return out;
}

std::unique_ptr<BaseTFTPPacket> TFTPPacketFactory::create_packet(std::string_view pkt_type,
                                                                 const PacketFields& f) const {
  if (pkt_type == "RRQ" || pkt_type == "WRQ")
    return std::make_unique<TFTPRequestPacket>(pkt_type, f.fname, f.mode, f.r_opts);
  if (pkt_type == "DAT") return std::make_unique<TFTPDatPacket>(f.block_no, f.data);
  if (pkt_type == "ACK") return std::make_unique<TFTPAckPacket>(f.block_no);
  if (pkt_type == "OCK") return std::make_unique<TFTPOckPacket>(f.r_opts);
  if (pkt_type == "ERR") return std::make_unique<TFTPErrPacket>(f.code, f.msg);
  throw BadPacketType("Unknown packet type - \"" + std::string(pkt_type) + "\"");
}

std::unique_ptr<BaseTFTPPacket> TFTPPacketFactory::from_bytes(std::string_view data) const {
  const auto type = data.size() < 2
                        ? std::nullopt
                        : BaseTFTPPacket::type_name_of(BaseTFTPPacket::unpack_short(data));
  if (!type) throw BadPacketType("Cannot create packet from raw bytes, unknown packet type.");
  const std::string_view body = data.substr(2);
  const std::string_view number = body.substr(0, 2);
  const std::string_view rest = body.size() > 2 ? body.substr(2) : std::string_view();
  if (*type == "RRQ" || *type == "WRQ" || *type == "OCK") {
    auto req = parse_req(body);
    auto valid = validate_req(req.fname, req.mode, req.options, supported_opts_);
    if (*type == "OCK") return std::make_unique<TFTPOckPacket>(std::move(valid.options));
    return std::make_unique<TFTPRequestPacket>(*type, std::move(valid.fname), std::move(valid.mode),
                                               std::move(valid.options));
  }
  if (*type == "DAT")
    return std::make_unique<TFTPDatPacket>(BaseTFTPPacket::unpack_short(number), std::string(rest));
  if (*type == "ACK") return std::make_unique<TFTPAckPacket>(BaseTFTPPacket::unpack_short(number));
  return std::make_unique<TFTPErrPacket>(BaseTFTPPacket::unpack_short(number), std::string(rest));
}

}  // namespace tftpsrv
