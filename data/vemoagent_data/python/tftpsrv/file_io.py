"""Requested names confined to the working directory, files read and written chunk by chunk.
An upload gets its name only when its last chunk has arrived."""
from _vemo import tftpsrv as _native

sanitize_fname = _native.sanitize_fname
FileReader = _native.FileReader
FileWriter = _native.FileWriter

__all__ = ["sanitize_fname", "FileReader", "FileWriter"]
