"""TFTP packets, their wire forms and the factory that builds and parses them. Option maps are
dicts keyed by the option name bytes, in request order."""
from _vemo import tftpsrv as _native

BaseTFTPPacket = _native.BaseTFTPPacket
TFTPRequestPacket = _native.TFTPRequestPacket
TFTPAckPacket = _native.TFTPAckPacket
TFTPDatPacket = _native.TFTPDatPacket
TFTPOckPacket = _native.TFTPOckPacket
TFTPErrPacket = _native.TFTPErrPacket
TFTPPacketFactory = _native.TFTPPacketFactory

__all__ = ["BaseTFTPPacket", "TFTPRequestPacket", "TFTPAckPacket", "TFTPDatPacket",
           "TFTPOckPacket", "TFTPErrPacket", "TFTPPacketFactory"]
