"""File transfers over the messagebus: a peer uploads a file here or downloads one from here in
chunks. A plugin hands every received file transfer message to `process_messagebus_message`
with an asynchronous send function (normally `messagebus.async_send_message`) and awaits
`stop_running_file_transfers` when it shuts down."""
from _vemo import sessions as _native
from vemocommon.messagebus._sessions import session_face

__all__ = ["process_messagebus_message", "stop_running_file_transfers", "get_file_ids",
           "set_default_destination"]

process_messagebus_message, stop_running_file_transfers, get_file_ids = session_face(
    "file_transfer", __name__, __all__[:3], "The file ids of the running transfers.")


def set_default_destination(directory):
    """Where uploads go when their request names no directory (None: such uploads fail)."""
    _native.set_upload_destination(None if directory is None else str(directory))
