"""The messagebus as Python sees it: the messages (one class per type, validated by the C++
records), the messagebus of a service client, and the listener base that plugins subclass. The
session handlers are the modules `process`, `terminal` and `file_transfer` of this package."""
import asyncio
import contextlib
import enum

from _vemo import client as _client
from _vemo import messagebus as _native

__all__ = ["Message", "MessageType", "Messagebus", "MessagebusListener", "timestamp",
           "TerminalMessage", "ProcessMessage", "FileTransferMessage",
           "DEFAULT_MESSAGE_VALIDITY_PERIOD", "CONNECTION_USER_CHANNEL",
           "CONNECTION_SESSION_CHANNEL"]

DEFAULT_MESSAGE_VALIDITY_PERIOD = _native.DEFAULT_MESSAGE_VALIDITY_PERIOD
CONNECTION_USER_CHANNEL = _native.CONNECTION_USER_CHANNEL
CONNECTION_SESSION_CHANNEL = _native.CONNECTION_SESSION_CHANNEL


def timestamp(add_seconds=0.0):
    """Now (UTC) plus add_seconds, as integer milliseconds since the epoch."""
    return _native.timestamp(add_seconds)


MessageType = enum.Enum("MessageType", [(t.upper(), t) for t, _ in _native.message_types()],
                        type=str)
MessageType.__doc__ = "The types of messagebus messages, by their wire names."


class Message:
    """A messagebus message: its fields in declaration order, read as attributes. Building one
    validates it; a field set afterwards is validated when the message is sent."""

    def __init__(self, **fields):
        object.__setattr__(self, "_fields", _native.build(type(self).__name__, fields))

    @classmethod
    def _of_fields(cls, fields):
        message = cls.__new__(cls)
        object.__setattr__(message, "_fields", fields)
        return message

    def __getattr__(self, name):
        try:
            return self.__dict__["_fields"][name]
        except KeyError:
            raise AttributeError(
                f"'{type(self).__name__}' object has no attribute '{name}'") from None

    def __setattr__(self, name, value):
        if name not in self._fields:
            raise AttributeError(f"'{type(self).__name__}' object has no field '{name}'")
        self._fields[name] = value

    def __eq__(self, other):
        return isinstance(other, Message) and self._fields == other._fields

    __hash__ = None

    def __repr__(self):
        return f"{type(self).__name__}(type={self.type!r}, channel={self.channel!r}, " \
               f"sender={self.sender!r})"

    def __str__(self):
        return f"({self.type}, {self.channel}, {self.sender})"

    @property
    def response_channel(self):
        """The channel an answer goes to: the back channel, else the sender."""
        return self.back_channel or self.sender

    def expired(self, now=None):
        """Whether the message's expiry time (ms since the epoch) has passed."""
        now = timestamp() if now is None else now
        return self.expires != 0 and self.expires <= now

    def to_dict(self, none_values=False):
        """The message's fields as a dict (None values only when asked)."""
        return _native.to_dict(self._fields, none_values)

    def to_msgpack(self, none_values=False):
        """The message in its MessagePack wire form."""
        return _native.to_msgpack(self._fields, none_values)

    @classmethod
    def from_dict(cls, data):
        """The class of the data's type (Message itself), or this class (its subclasses)."""
        if cls is Message:
            return _message_from_fields(_native.from_dict(data))
        return cls._of_fields(_native.build(cls.__name__, dict(data)))

    @classmethod
    def from_msgpack(cls, data):
        """A message from its MessagePack wire form (the class its type names)."""
        fields = _native.from_msgpack(bytes(data))
        if cls is Message:
            return _message_from_fields(fields)
        return cls._of_fields(_native.build(cls.__name__, fields))


class TerminalMessage(Message):
    """Base of the terminal messages; never a type of its own."""


class ProcessMessage(Message):
    """Base of the process messages; never a type of its own."""


class FileTransferMessage(Message):
    """Base of the file transfer messages; never a type of its own."""


def _family(class_name):
    for prefix, base in (("Terminal", TerminalMessage), ("Process", ProcessMessage),
                         ("File", FileTransferMessage)):
        if class_name.startswith(prefix):
            return base
    return Message


_CLASSES = {}
for _type, _class_name in _native.message_types():
    _CLASSES[_type] = type(_class_name, (_family(_class_name),), {
        "__module__": __name__,
        "__doc__": f"The messagebus message of type '{_type}'; its fields as keyword arguments."})
    globals()[_class_name] = _CLASSES[_type]
    __all__.append(_class_name)
MESSAGE_TYPE_TO_CLASS = dict(_CLASSES)
MESSAGE_TYPE_TO_CLASS["file_error"] = _CLASSES["file_transfer_error"]


def _settle(future, error):
    """Completes an asyncio future from what a native operation reported (None: success)."""
    if future.done():
        return
    if error is None:
        future.set_result(None)
    else:
        future.set_exception(error)


async def _until_done(start):
    """Calls `start(loop, done)` with the running loop; the native side calls `done(error)` from
    any thread once its work ended. Waits for that without blocking the loop and raises the
    error it was given."""
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    start(loop, lambda error: loop.call_soon_threadsafe(_settle, future, error))
    await future


def _message_from_fields(fields):
    """A received message as the class of its type (plain Message for unknown types)."""
    return MESSAGE_TYPE_TO_CLASS.get(fields.get("type"), Message)._of_fields(fields)


class MessagebusListener:
    """Listener base: override the callbacks you need. Each runs in a callback thread of its
    own; what it raises is logged with its traceback."""

    def __init__(self, messagebus=None, message_types=None):
        self.messagebus = messagebus
        self.message_types = None if message_types is None else [
            MessageType(t) for t in message_types]

    def messagebus_connection_open(self, messagebus):
        """Called when the messagebus connection is opened."""
        pass

    def messagebus_connection_established(self, messagebus):
        """Called when the messagebus connection is established."""
        pass

    def messagebus_connection_closed(self, messagebus):
        """Called when the messagebus connection is closed."""
        pass

    def messagebus_connection_failed(self, messagebus, exception):
        """Called when the messagebus connection fails, with the exception."""
        pass

    def message_received(self, message):
        """Called for every message of the listener's types."""
        pass

    def expired_message_received(self, message):
        """Called for every expired message of the listener's types."""
        pass

    @contextlib.contextmanager
    def register(self, messagebus):
        """Registers this listener with a messagebus."""
        messagebus.register_messagebus_listener(self)
        try:
            yield self
        finally:
            messagebus.unregister_messagebus_listener(self)


class Messagebus:
    """The messagebus of a service client (its `messagebus`)."""

    def __init__(self, native):
        if not isinstance(native, _client.Messagebus):
            raise TypeError("A messagebus comes from its service client")
        self._native = native

    @property
    def id(self):
        """The id of this messagebus connection."""
        return self._native.id

    @property
    def connected(self):
        """Whether the messagebus is connected."""
        return self._native.connected

    def __repr__(self):
        return repr(self._native)

    def __eq__(self, other):
        return isinstance(other, Messagebus) and self._native.same(other._native)

    __hash__ = None

    def register_messagebus_listener(self, listener):
        """Adds a listener; its callbacks run on the callback threads."""
        if getattr(listener, "messagebus", None) is None:
            listener.messagebus = self
        self._native.register_messagebus_listener(listener)

    def unregister_messagebus_listener(self, listener):
        """Removes a listener."""
        self._native.unregister_messagebus_listener(listener)

    def send_message(self, message):
        """Sends a message (validated first)."""
        self._native.send_message(message._fields)

    async def async_send_message(self, message):
        """send_message for asyncio tasks: the frame is queued on the connection's own loop and
        the task waits without blocking its event loop; raises what the send raised."""
        await _until_done(
            lambda loop, done: self._native.send_message_async(message._fields, done))

    def jsonrpc(self, method, params=None, return_result_only=True):
        """Calls a JSON-RPC method over the messagebus and returns its result (or the whole response)."""
        return self._native.jsonrpc(method, params, return_result_only)

    def connect(self, wait=True):
        """Connects the messagebus (waiting until connected unless wait is False)."""
        self._native.connect(wait)

    def disconnect(self, wait=True):
        """Disconnects the messagebus (waiting until closed unless wait is False)."""
        self._native.disconnect(wait)
