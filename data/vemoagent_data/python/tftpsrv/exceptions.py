"""The server's own errors; they carry only a message."""

__all__ = ["TftpsrvError", "ProtocolException", "UnacknowledgedOption", "BadRequest", "BadPacketType"]


class TftpsrvError(Exception):
    """Base of the server's own errors."""


class ProtocolException(TftpsrvError):
    """A first datagram that is no request."""


class UnacknowledgedOption(TftpsrvError):
    """An option value that its parser refuses."""


class BadRequest(TftpsrvError):
    """A request body that cannot be split into name and mode."""


class BadPacketType(TftpsrvError):
    """An unknown opcode or packet type name."""
