"""File transfers over the messagebus: a peer uploads a file here or downloads one from here in
chunks. A plugin hands every received file transfer message to `process_messagebus_message`
with an asynchronous send function (normally `messagebus.async_send_message`) and awaits
`stop_running_file_transfers` when it shuts down."""
from _vemo import sessions as _native
from vemocommon.messagebus import (CONNECTION_USER_CHANNEL, _handle_session_message,
                                   _stop_sessions)

__all__ = ["process_messagebus_message", "stop_running_file_transfers", "get_file_ids",
           "set_default_destination"]


async def process_messagebus_message(message, send_message, *, sender=CONNECTION_USER_CHANNEL,
                                     back_channel=None):
    await _handle_session_message("file_transfer", message, send_message, sender, back_channel)


async def stop_running_file_transfers():
    await _stop_sessions("file_transfer")


def get_file_ids():
    """The file ids of the running transfers."""
    return _native.running("file_transfer")


def set_default_destination(directory):
    """Where uploads go when their request names no directory (None: such uploads fail)."""
    _native.set_upload_destination(None if directory is None else str(directory))
