"""The server on a thread of its own, serving one directory (by default the working directory of
the process when the server is made)."""
from _vemo import tftpsrv as _native

__all__ = ["TFTPServer", "default_opts", "supported_opts"]

# The protocol defaults and the options a transfer negotiates.
default_opts = dict(_native.DEFAULT_OPTS)
supported_opts = list(_native.SUPPORTED_OPTS)


class TFTPServer:
    """Listens from construction on (host, port); port 0 lets the system choose (see `port`).
    `extra_opts` are the server-wide b"timeout" and b"conn_timeout" in seconds. `root` is the
    served directory (default: the working directory now); the file system root is refused with
    a ValueError. Usable as a context manager that starts and stops it."""

    def __init__(self, host="0.0.0.0", port=9069, extra_opts=None, root=None):
        self._native = _native.TFTPServer(host, port, extra_opts, root)

    @property
    def host(self):
        """The address the server listens on."""
        return self._native.host

    @property
    def port(self):
        """The port the server listens on."""
        return self._native.port

    @property
    def serving(self):
        """Whether the server is serving."""
        return self._native.serving

    def start(self):
        """Serves on a thread of its own until stop()."""
        self._native.start()

    def stop(self):
        """Stops serving and waits for the thread; open transfers are not waited for."""
        self._native.stop()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def __repr__(self):
        return f"<TFTPServer {self.host}:{self.port}{' serving' if self.serving else ''}>"
