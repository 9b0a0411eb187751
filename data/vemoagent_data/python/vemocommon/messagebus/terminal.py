"""Terminal sessions over the messagebus: a shell on a pseudo-terminal whose output goes to the
peer and which takes the peer's input and size. A plugin hands every received terminal message
to `process_messagebus_message` with an asynchronous send function (normally
`messagebus.async_send_message`) and awaits `stop_running_terminals` when it shuts down."""
from vemocommon.messagebus._sessions import session_face

__all__ = ["process_messagebus_message", "stop_running_terminals", "get_terminal_ids"]

process_messagebus_message, stop_running_terminals, get_terminal_ids = session_face(
    "terminal", __name__, __all__, "The terminal ids of the open terminals.")
