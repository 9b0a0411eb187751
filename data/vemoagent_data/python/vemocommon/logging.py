"""Logging into the C++ core: loggers with the vemo levels, the logging context and the secret
filter. Records carry the Python caller's file, line and function and the thread's context.
Importing this module bridges the standard logging module's root logger into the same core."""
import contextlib
import logging as _std
import sys
import traceback

from _vemo import logging as _native

SECRET = _native.SECRET
TRACE = _native.TRACE
DEBUG = _native.DEBUG
INFO = _native.INFO
NOTICE = _native.NOTICE
WARNING = _native.WARNING
ERROR = _native.ERROR
CRITICAL = _native.CRITICAL
ESSENTIAL = _native.ESSENTIAL

__all__ = ["get_logger", "log_context", "secret_filter", "VemoLogger", "SECRET", "TRACE",
           "DEBUG", "INFO", "NOTICE", "WARNING", "ERROR", "CRITICAL", "ESSENTIAL"]


def _exc_text(exc_info):
    if not exc_info:
        return ""
    if exc_info is True:
        exc_info = sys.exc_info()
    elif isinstance(exc_info, BaseException):
        exc_info = (type(exc_info), exc_info, exc_info.__traceback__)
    if exc_info[0] is None:
        return ""
    return "".join(traceback.format_exception(*exc_info)).rstrip("\n")


def _message(msg, args):
    if args and len(args) == 1 and isinstance(args[0], dict) and args[0]:
        args = args[0]
    return str(msg) % args if args else str(msg)


class VemoLogger:
    """A named logger of the core; names are dotted as in the standard logging module."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"<VemoLogger {self.name or 'root'}>"

    def is_enabled_for(self, level):
        """Whether a record of this level would be written by any handler."""
        return _native.is_enabled_for(self.name, level)

    isEnabledFor = is_enabled_for

    def log(self, level, msg, *args, exc_info=None, stacklevel=1, **_kwargs):
        """Logs msg % args at the level, with the caller's file, line and function."""
        if not _native.is_enabled_for(self.name, level):
            return
        frame = sys._getframe(stacklevel)
        # Our own methods call log: the caller is the first frame outside this file.
        while frame is not None and frame.f_code.co_filename == __file__:
            frame = frame.f_back
        code = frame.f_code if frame is not None else None
        _native.log(self.name, level, _message(msg, args),
                    code.co_filename if code else "(unknown file)",
                    frame.f_lineno if frame is not None else 0,
                    code.co_name if code else "(unknown function)", _exc_text(exc_info))

    def secret(self, msg, *args, **kwargs):
        """Logs msg % args at level SECRET."""
        self.log(SECRET, msg, *args, **kwargs)

    confidential = secret

    def trace(self, msg, *args, **kwargs):
        """Logs msg % args at level TRACE."""
        self.log(TRACE, msg, *args, **kwargs)

    debug2 = trace

    def debug(self, msg, *args, **kwargs):
        """Logs msg % args at level DEBUG."""
        self.log(DEBUG, msg, *args, **kwargs)

    def info(self, msg, *args, **kwargs):
        """Logs msg % args at level INFO."""
        self.log(INFO, msg, *args, **kwargs)

    def notice(self, msg, *args, **kwargs):
        """Logs msg % args at level NOTICE."""
        self.log(NOTICE, msg, *args, **kwargs)

    def warning(self, msg, *args, **kwargs):
        """Logs msg % args at level WARNING."""
        self.log(WARNING, msg, *args, **kwargs)

    warn = warning

    def error(self, msg, *args, **kwargs):
        """Logs msg % args at level ERROR."""
        self.log(ERROR, msg, *args, **kwargs)

    def exception(self, msg, *args, exc_info=True, **kwargs):
        """Logs msg % args at level ERROR with the traceback of the exception being handled."""
        self.log(ERROR, msg, *args, exc_info=exc_info, **kwargs)

    def critical(self, msg, *args, **kwargs):
        """Logs msg % args at level CRITICAL."""
        self.log(CRITICAL, msg, *args, **kwargs)

    def essential(self, msg, *args, **kwargs):
        """Logs msg % args at level ESSENTIAL."""
        self.log(ESSENTIAL, msg, *args, **kwargs)

    comment = devel = essential


_loggers = {}


def get_logger(name=None):
    """The logger of that dotted name (the root logger for None or 'root'), one per name."""
    name = "" if name in (None, "root") else name
    logger = _loggers.get(name)
    if logger is None:
        logger = _loggers.setdefault(name, VemoLogger(name))
    return logger


getLogger = get_logger
logger = get_logger()


@contextlib.contextmanager
def log_context(new_context, replace=True):
    """The thread's logging context for the block (replaced, or updated with replace=False)."""
    token = _native.set_context(new_context, replace)
    try:
        yield
    finally:
        _native.reset_context(token)


def get_context():
    """The thread's logging context, a dict."""
    return _native.get_context()


class _SecretFilter:
    def add_secrets(self, *secrets):
        """Masks these texts in every record from now on."""
        _native.add_secrets([str(s) for s in secrets])

    def remove_secrets(self, *secrets):
        """Stops masking these texts."""
        _native.remove_secrets([str(s) for s in secrets])


secret_filter = _SecretFilter()


def _level_of(std_level):
    """The core level of a standard logging level."""
    for bound, level in ((_std.CRITICAL, CRITICAL), (_std.ERROR, ERROR), (_std.WARNING, WARNING),
                         (25, NOTICE), (_std.INFO, INFO), (_std.DEBUG, DEBUG)):
        if std_level >= bound:
            return level
    return TRACE


class _BridgeHandler(_std.Handler):
    """Hands every record of the standard logging module to the core, which filters and writes
    it like its own."""

    def emit(self, record):
        name = "" if record.name == "root" else record.name
        level = _level_of(record.levelno)
        if not _native.is_enabled_for(name, level):
            return
        try:
            message = record.getMessage()
        except Exception:  # a bad template must not end the caller
            message = f"{record.msg!r} {record.args!r}"
        exc_text = _exc_text(record.exc_info) if record.exc_info else ""
        _native.log(name, level, message, record.pathname, record.lineno, record.funcName,
                    exc_text)


def _bridge_standard_logging():
    root = _std.getLogger()
    if not any(isinstance(h, _BridgeHandler) for h in root.handlers):
        root.handlers[:] = [_BridgeHandler()]
    # The core decides by its own levels.
    root.setLevel(1)


_bridge_standard_logging()
