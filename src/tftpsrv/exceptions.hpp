// The TFTP server's own errors. They carry only a message.
#pragma once

#include "vemocommon/exceptions/exceptions.hpp"

namespace tftpsrv {

class TftpsrvError : public vemocommon::Error {
 public:
  using Error::Error;
  const char* class_name() const noexcept override { return "TftpsrvError"; }
};
// A first datagram that is no request.
VEMO_DECLARE_ERROR(ProtocolException, TftpsrvError);
// An option value that its parser refuses.
VEMO_DECLARE_ERROR(UnacknowledgedOption, TftpsrvError);
// A request body that cannot be split into name and mode.
VEMO_DECLARE_ERROR(BadRequest, TftpsrvError);
// An unknown opcode or packet type name.
VEMO_DECLARE_ERROR(BadPacketType, TftpsrvError);

}  // namespace tftpsrv
