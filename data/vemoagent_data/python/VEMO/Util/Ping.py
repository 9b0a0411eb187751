"""One ICMP echo request over a raw IPv4 socket (root only) and the delay of its reply."""
from _vemo.vemo_util import checksum, ping, verbose_ping  # noqa: F401

ICMP_ECHO_REQUEST = 8
