"""Netascii over a file opened for bytes: the host's line ends on disk, CR LF and CR NUL on the
wire."""
from _vemo import tftpsrv as _native

Netascii = _native.Netascii

__all__ = ["Netascii"]
