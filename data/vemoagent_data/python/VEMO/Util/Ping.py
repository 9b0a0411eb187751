"""One ICMP echo request over a raw IPv4 socket (root only) and the delay of its reply."""
from _vemo.vemo_util import (checksum, ping, receive_one_ping, send_one_ping,  # noqa: F401
                             verbose_ping)

ICMP_ECHO_REQUEST = 8
