"""Terminal sessions over the messagebus: a shell on a pseudo-terminal whose output goes to the
peer and which takes the peer's input and size. A plugin hands every received terminal message
to `process_messagebus_message` with an asynchronous send function (normally
`messagebus.async_send_message`) and awaits `stop_running_terminals` when it shuts down."""
from _vemo import sessions as _native
from vemocommon.messagebus import (CONNECTION_USER_CHANNEL, _handle_session_message,
                                   _stop_sessions)

__all__ = ["process_messagebus_message", "stop_running_terminals", "get_terminal_ids"]


async def process_messagebus_message(message, send_message, *, sender=CONNECTION_USER_CHANNEL,
                                     back_channel=None):
    await _handle_session_message("terminal", message, send_message, sender, back_channel)


async def stop_running_terminals():
    await _stop_sessions("terminal")


def get_terminal_ids():
    """The terminal ids of the open terminals."""
    return _native.running("terminal")
