"""Process sessions over the messagebus: a peer runs a command here, feeds its standard input,
gets its output as it comes and its exit code, and can stop it. A plugin hands every received
process message to `process_messagebus_message` with an asynchronous send function (normally
`messagebus.async_send_message`) and awaits `stop_running_processes` when it shuts down."""
from _vemo import sessions as _native
from vemocommon.messagebus import (CONNECTION_USER_CHANNEL, _handle_session_message,
                                   _stop_sessions)

__all__ = ["process_messagebus_message", "stop_running_processes", "get_process_ids"]


async def process_messagebus_message(message, send_message, *, sender=CONNECTION_USER_CHANNEL,
                                     back_channel=None):
    await _handle_session_message("process", message, send_message, sender, back_channel)


async def stop_running_processes():
    await _stop_sessions("process")


def get_process_ids():
    """The process ids of the running sessions."""
    return _native.running("process")
