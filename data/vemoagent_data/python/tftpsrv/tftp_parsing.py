"""Request bodies and option values. The supported options of a factory or of validate_req are
given by name; each name brings the server's own parser."""
from _vemo import tftpsrv as _native

parse_req = _native.parse_req
validate_req = _native.validate_req
blksize_parser = _native.blksize_parser
timeout_parser = _native.timeout_parser
tsize_parser = _native.tsize_parser
windowsize_parser = _native.windowsize_parser
text_to_bytes = _native.text_to_bytes

__all__ = ["parse_req", "validate_req", "blksize_parser", "timeout_parser", "tsize_parser",
           "windowsize_parser", "text_to_bytes"]
