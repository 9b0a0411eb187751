"""Process sessions over the messagebus: a peer runs a command here, feeds its standard input,
gets its output as it comes and its exit code, and can stop it. A plugin hands every received
process message to `process_messagebus_message` with an asynchronous send function (normally
`messagebus.async_send_message`) and awaits `stop_running_processes` when it shuts down."""
from vemocommon.messagebus._sessions import session_face

__all__ = ["process_messagebus_message", "stop_running_processes", "get_process_ids"]

process_messagebus_message, stop_running_processes, get_process_ids = session_face(
    "process", __name__, __all__, "The process ids of the running sessions.")
