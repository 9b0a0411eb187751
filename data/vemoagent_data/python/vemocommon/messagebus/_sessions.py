"""What the session modules `process`, `terminal` and `file_transfer` share: each is the same
face over the native handlers of its family, so one function makes the face of each."""
import asyncio

from _vemo import sessions as _native
from vemocommon.messagebus import CONNECTION_USER_CHANNEL, Message, _until_done


def session_face(family, module, names, ids_doc):
    """The functions of the module of one session family, named by `names` in this order: the
    handler of one message, the stop of every running session, the ids of the running ones."""

    async def handle(message, send_message, *, sender=CONNECTION_USER_CHANNEL,
                     back_channel=None):
        fields = message._fields if isinstance(message, Message) else dict(message)
        await _until_done(lambda loop, done: _native.handle(
            family, fields, send_message, loop, sender, back_channel, done))

    async def stop_running():
        await _until_done(lambda loop, done: _native.stop(family, done))

    def running_ids():
        return _native.running(family)

    handle.__doc__ = (f"Hands one {family} message to the native handler and waits until its "
                      "handling returned; the handler answers through the awaitable "
                      "`send_message` on this task's loop.")
    stop_running.__doc__ = f"Stops every running {family} session."
    running_ids.__doc__ = ids_doc
    functions = (handle, stop_running, running_ids)
    for name, function in zip(names, functions, strict=True):
        function.__name__ = function.__qualname__ = name
        function.__module__ = module
    return functions
