"""The legacy logger facade: colour constants, level numbers and the factory Logger, which hands
out the common root logger equipped with the legacy operations (each deprecated)."""
import types as _types
import warnings as _warnings

from _vemo import logging as _native_logging
from _vemo import vemo_lib as _native
from vemocommon import logging as _logging

(COLORS_AVAILABLE, DEBUG_COLOR, INFO_COLOR, NOTICE_COLOR, WARNING_COLOR, ERROR_COLOR,
 CRITICAL_COLOR, CONFIDENTIAL_COLOR, ESSENTIAL_COLOR) = _native.colors()
COLORS_AVAILABLE = list(COLORS_AVAILABLE)
(COLOR_NORMAL, COLOR_BLACK, COLOR_RED, COLOR_GREEN, COLOR_YELLOW, COLOR_BLUE, COLOR_MAGENTA,
 COLOR_CYAN, COLOR_WHITE, COLOR_LIGHT_BLACK, COLOR_LIGHT_RED, COLOR_LIGHT_GREEN,
 COLOR_LIGHT_YELLOW, COLOR_LIGHT_BLUE, COLOR_LIGHT_MAGENTA, COLOR_LIGHT_CYAN,
 COLOR_LIGHT_WHITE) = COLORS_AVAILABLE
COMMENT_COLOR = ESSENTIAL_COLOR

LOG_NONE, LOG_ESSENTIAL, LOG_CRITICAL, LOG_ERROR, LOG_WARNING = 0, 1, 2, 3, 4
LOG_NOTICE, LOG_INFO, LOG_DEBUG, LOG_SECRET = 5, 6, 7, 9

_LEVELS = dict(_native_logging.VEMO_LEVEL_TO_LEVEL)


def _deprecated(name, ending=None):
    text = f"VEMO.Logger.{name} is deprecated" + (ending or "")
    _warnings.warn(text, DeprecationWarning, stacklevel=3)


def _internal(level):
    """The internal level of a 0-9 level; a look-up error of the level table otherwise."""
    return _LEVELS[level]


def _sanitizeLogLevel(level):
    return level


def _nothing(name, ending=None, answer=None, warn=True):
    def operation(self, *args, **kwargs):
        if warn:
            _deprecated(name, ending)
        return answer
    operation.__name__ = name
    return operation


_FORMAT = ", use vemocommon.logging.set_format instead."
_CONFIG = ", use vemocommon.logging.logging_config instead"
_OBSERVABLE = ", use vemocommon.logging.ObservableHandler instead"


def _setConfidentialStrings(self, strings):
    _deprecated("setConfidentialStrings",
                ", use secret_filter.clear_secrets,\t\tsecret_filter.add_secrets instead.")
    _native_logging.clear_secrets()
    _logging.secret_filter.add_secrets(*strings)


def _addConfidentialString(self, string):
    _deprecated("addConfidentialString", ", use secret_filter.add_secrets instead.")
    _logging.secret_filter.add_secrets(string)


def _getMessageSubject(self):
    _deprecated("getMessageSubject", _OBSERVABLE)
    return _native_logging.observable_handler()


def _setConsoleColor(self, color):
    _deprecated("setConsoleColor", _CONFIG)
    _native_logging.logging_config(
        stderr_format=_native_logging.DEFAULT_COLORED_FORMAT if color
        else _native_logging.DEFAULT_FORMAT)


def _setColor(self, color):
    self.setConsoleColor(color)


def _setMessageSubjectLevel(self, level=0):
    internal = _internal(level)
    _deprecated("setMessageSubjectLevel", _OBSERVABLE)
    _native_logging.set_observable_level(internal)


def _setConsoleLevel(self, logLevel, object=None):
    _deprecated("setConsoleLevel", ", instead modify the StreamHandler loglevel.")
    if logLevel is not None:
        _native_logging.logging_config(stderr_level=_internal(logLevel))


def _setLogFile(self, logFile, currentThread=False, object=None):
    _deprecated("setLogFile", ", instead add a FileHandler to logger.")
    _native_logging.logging_config(log_file=logFile)


def _setFileLevel(self, logLevel, object=None):
    _deprecated("setFileLevel", ", instead modify the FileHandler loglevel.")
    _native_logging.logging_config(file_level=_internal(logLevel))


def _logException(self, e, logLevel=80):
    _deprecated("logException", ", instead use logger.log with exc_info=True.")
    self.log(logLevel, str(e), exc_info=(type(e), e, e.__traceback__), stacklevel=2)


_OPERATIONS = {
    "getStderr": _nothing("getStderr", warn=False),
    "getStdout": _nothing("getStdout", warn=False),
    "setConfidentialStrings": _setConfidentialStrings,
    "addConfidentialString": _addConfidentialString,
    "setLogFormat": _nothing("setLogFormat", _FORMAT),
    "setConsoleFormat": _nothing("setConsoleFormat", _FORMAT),
    "setComponentName": _nothing("setComponentName", ", use vemocommon.logging.context instead."),
    "logToStdout": _nothing("logToStdout"),
    "setSyslogFormat": _nothing("setSyslogFormat", _FORMAT),
    "setFileFormat": _nothing("setFileFormat", _FORMAT),
    "setUniventionFormat": _nothing("setUniventionFormat", _FORMAT),
    "setMessageSubjectFormat": _nothing("setMessageSubjectFormat"),
    "setUniventionLogger": _nothing("setUniventionLogger"),
    "setUniventionClass": _nothing("setUniventionClass"),
    "getMessageSubject": _getMessageSubject,
    "setColor": _setColor,
    "setFileColor": _nothing("setFileColor", _CONFIG),
    "setConsoleColor": _setConsoleColor,
    "setSyslogLevel": _nothing("setSyslogLevel"),
    "setMessageSubjectLevel": _setMessageSubjectLevel,
    "setConsoleLevel": _setConsoleLevel,
    "getConsoleLevel": _nothing("getConsoleLevel"),
    "getFileLevel": _nothing("getFileLevel"),
    "getLogFile": _nothing("getLogFile"),
    "setLogFile": _setLogFile,
    "linkLogFile": _nothing("linkLogFile"),
    "setFileLevel": _setFileLevel,
    "exit": _nothing("exit"),
    "_setThreadConfig": _nothing("_setThreadConfig"),
    "_getThreadConfig": _nothing("_getThreadConfig"),
    "_setObjectConfig": _nothing("_setObjectConfig"),
    "_getObjectConfig": _nothing("_getObjectConfig"),
    "logException": _logException,
    "logFailure": _nothing("logFailure"),
    "logTraceback": _nothing("logTraceback"),
    "logWarnings": _nothing("logWarnings"),
    "startTwistedLogging": _nothing("startTwistedLogging"),
}

_root = _logging.get_logger()
for _name, _operation in _OPERATIONS.items():
    setattr(_root, _name, _types.MethodType(_operation, _root))
_root.debug3 = _root.trace
_root.err = _root.error
_root.msg = _root.info
_root.comment = _root.essential
del _name, _operation


def Logger(logFile=None):
    _warnings.warn("VEMO.Logger.Logger is deprecated, use vemocommon.logging.logger instead.",
                   DeprecationWarning, stacklevel=2)
    if logFile is not None:
        _native_logging.logging_config(log_file=logFile)
    return _root


vemo_logger_factory = Logger
