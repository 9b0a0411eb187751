// The wire form of messages: one MessagePack map.
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/utils/msgpack.hpp"

namespace vemocommon::messagebus {

namespace {

Map decode_map(std::string_view data) {
  Value v = utils::msgpack_decode(data);
  if (!v.is_map())
    throw ValueError(std::string("MessagePack data is not a map but ") + v.type_name());
  return std::move(v.as_map_mut());
}

}  // namespace

MessagePtr Message::from_msgpack(std::string_view data) { return from_dict(decode_map(data)); }

std::string Message::to_msgpack(bool none_values) const {
  return utils::msgpack_encode(Value(to_dict(none_values)));
}

#define VEMO_FROM_MSGPACK(Name) \
  Name Name::from_msgpack(std::string_view data) { return Name(decode_map(data)); }

VEMO_FROM_MSGPACK(GeneralErrorMessage)
VEMO_FROM_MSGPACK(EventMessage)
VEMO_FROM_MSGPACK(ChannelSubscriptionRequestMessage)
VEMO_FROM_MSGPACK(ChannelSubscriptionEventMessage)
VEMO_FROM_MSGPACK(TraceRequestMessage)
VEMO_FROM_MSGPACK(TraceResponseMessage)
VEMO_FROM_MSGPACK(JSONRPCRequestMessage)
VEMO_FROM_MSGPACK(JSONRPCResponseMessage)
VEMO_FROM_MSGPACK(TerminalErrorMessage)
VEMO_FROM_MSGPACK(TerminalOpenRequestMessage)
VEMO_FROM_MSGPACK(TerminalOpenEventMessage)
VEMO_FROM_MSGPACK(TerminalResizeRequestMessage)
VEMO_FROM_MSGPACK(TerminalResizeEventMessage)
VEMO_FROM_MSGPACK(TerminalDataReadMessage)
VEMO_FROM_MSGPACK(TerminalDataWriteMessage)
VEMO_FROM_MSGPACK(TerminalCloseRequestMessage)
VEMO_FROM_MSGPACK(TerminalCloseEventMessage)
VEMO_FROM_MSGPACK(ProcessErrorMessage)
VEMO_FROM_MSGPACK(ProcessStartRequestMessage)
VEMO_FROM_MSGPACK(ProcessStartEventMessage)
VEMO_FROM_MSGPACK(ProcessStopRequestMessage)
VEMO_FROM_MSGPACK(ProcessStopEventMessage)
VEMO_FROM_MSGPACK(ProcessDataReadMessage)
VEMO_FROM_MSGPACK(ProcessDataWriteMessage)
VEMO_FROM_MSGPACK(FileTransferErrorMessage)
VEMO_FROM_MSGPACK(FileUploadRequestMessage)
VEMO_FROM_MSGPACK(FileUploadResponseMessage)
VEMO_FROM_MSGPACK(FileUploadResultMessage)
VEMO_FROM_MSGPACK(FileDownloadRequestMessage)
VEMO_FROM_MSGPACK(FileDownloadAbortRequestMessage)
VEMO_FROM_MSGPACK(FileDownloadInformationMessage)
VEMO_FROM_MSGPACK(FileChunkMessage)

#undef VEMO_FROM_MSGPACK

}  // namespace vemocommon::messagebus
