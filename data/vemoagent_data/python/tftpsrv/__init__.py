"""The TFTP server: packets, option parsing, confined file access, netascii and a server that
serves the current working directory. The cores are the native ones of the tftpsrv program."""
from _vemo import tftpsrv as _native

__version__ = _native.VERSION
__all__ = ["__version__"]
