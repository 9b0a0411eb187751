// A write request's transfer: the client's DATA blocks are stored and acknowledged one by one;
// the last one is acknowledged once the file is kept.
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

class WRQProtocol : public BaseTFTPProtocol {
 public:
  template <typename... A>
  explicit WRQProtocol(A&&... args) : BaseTFTPProtocol(std::forward<A>(args)...) {
    log().info("Initiating WRQProtocol with %s", addr_text(remote_addr_));
  }

 protected:
  void initialize_transfer() override;
  std::string next_datagram() override { return TFTPAckPacket(counter_).to_bytes(); }

  void datagram_received(const BaseTFTPPacket& packet) override;

 private:
  std::unique_ptr<FileWriter> file_handler_;
};

}  // namespace tftpsrv::detail
