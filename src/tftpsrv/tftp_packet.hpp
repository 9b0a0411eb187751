// The six TFTP packet types, their wire forms and the factory that builds and parses them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tftpsrv/options.hpp"
#include "tftpsrv/tftp_parsing.hpp"

namespace tftpsrv {

enum class Opcode : uint16_t { RRQ = 1, WRQ = 2, DAT = 3, ACK = 4, ERR = 5, OCK = 6 };

class BaseTFTPPacket {
 public:
  virtual ~BaseTFTPPacket() = default;
  // Type name <-> opcode ("RRQ" <-> 1 ...); nullopt for anything else.
  static std::optional<Opcode> opcode_of(std::string_view pkt_type);
  static std::optional<std::string> type_name_of(uint16_t opcode);

  const std::string& pkt_type() const { return pkt_type_; }
  virtual std::string to_bytes() const = 0;
  bool is_ack() const { return pkt_type_ == "ACK"; }
  bool is_data() const { return pkt_type_ == "DAT"; }
  bool is_err() const { return pkt_type_ == "ERR"; }
  bool is_rrq() const { return pkt_type_ == "RRQ"; }
  bool is_wrq() const { return pkt_type_ == "WRQ"; }
  bool is_ock() const { return pkt_type_ == "OCK"; }
  // Only DATA and ACK carry a block number; every other packet is in no sequence.
  virtual std::optional<uint16_t> block_number() const { return std::nullopt; }
  bool is_correct_sequence(uint16_t expected) const { return block_number() == expected; }
  std::size_t size() const { return to_bytes().size(); }

  static std::string serialize_options(const OptionMap& options);
  static std::string pack_short(uint16_t n);
  // Big-endian value of up to two bytes (none: 0).
  static uint16_t unpack_short(std::string_view bytes);

 protected:
  explicit BaseTFTPPacket(std::string pkt_type) : pkt_type_(std::move(pkt_type)) {}
  std::string opcode_bytes() const;

 private:
  std::string pkt_type_;
};

class TFTPRequestPacket : public BaseTFTPPacket {
 public:
  TFTPRequestPacket(std::string_view pkt_type, std::string fname, std::string mode,
                    OptionMap r_opts = {});
  std::string to_bytes() const override;
  std::string fname;
  std::string mode;
  OptionMap r_opts;
};

class TFTPAckPacket : public BaseTFTPPacket {
 public:
  explicit TFTPAckPacket(uint16_t block_no) : BaseTFTPPacket("ACK"), block_no(block_no) {}
  std::string to_bytes() const override;
  std::optional<uint16_t> block_number() const override { return block_no; }
  uint16_t block_no;
};

class TFTPDatPacket : public BaseTFTPPacket {
 public:
  TFTPDatPacket(uint16_t block_no, std::string data)
      : BaseTFTPPacket("DAT"), block_no(block_no), data(std::move(data)) {}
  std::string to_bytes() const override;
  std::optional<uint16_t> block_number() const override { return block_no; }
  // Starts a DATA packet in `out` (emptied, its capacity kept): the data follows.
  static void start_bytes(std::string& out, uint16_t block_no);
  uint16_t block_no;
  std::string data;
};

class TFTPOckPacket : public BaseTFTPPacket {
 public:
  explicit TFTPOckPacket(OptionMap options = {})
      : BaseTFTPPacket("OCK"), options(std::move(options)) {}
  std::string to_bytes() const override;
  OptionMap options;
};

class TFTPErrPacket : public BaseTFTPPacket {
 public:
  // A parsed message keeps the bytes after the code as they came, terminating NUL included.
  TFTPErrPacket(uint16_t code, std::string msg)
      : BaseTFTPPacket("ERR"), code(code), msg(std::move(msg)) {}
  std::string to_bytes() const override;
  uint16_t code;
  std::string msg;
};

// The fields create_packet takes; each type reads only its own.
struct PacketFields {
  std::string fname;
  std::string mode;
  OptionMap r_opts;
  uint16_t block_no = 0;
  std::string data;
  uint16_t code = 0;
  std::string msg;
};

class TFTPPacketFactory {
 public:
  explicit TFTPPacketFactory(SupportedOptions supported_opts = {})
      : supported_opts_(std::move(supported_opts)) {}
  // BadPacketType "Unknown packet type - "<name>"" for any other type name.
  std::unique_ptr<BaseTFTPPacket> create_packet(std::string_view pkt_type,
                                                const PacketFields& fields) const;
  // BadPacketType for an unknown opcode, BadRequest for a request body that cannot be split,
  // vemocommon::ValueError for a request name outside ASCII.
  std::unique_ptr<BaseTFTPPacket> from_bytes(std::string_view data) const;

  static TFTPErrPacket err_file_not_found() { return {1, "File not found"}; }
  static TFTPErrPacket err_access_violation() { return {2, "Access violation"}; }
  static TFTPErrPacket err_unknown_tid() { return {5, "Unknown transfer id"}; }
  static TFTPErrPacket err_file_exists() { return {6, "File already exists"}; }

  const SupportedOptions& supported_opts() const { return supported_opts_; }

 private:
  SupportedOptions supported_opts_;
};

}  // namespace tftpsrv
