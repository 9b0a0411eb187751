# The legacy logger facade over the common root logger.
import warnings

from VEMO import Logger
from vemocommon import logging
from _vemo import logging as native

root = Logger.Logger()
assert root is logging.get_logger()
assert Logger.vemo_logger_factory is Logger.Logger
legacy = ["getStderr", "setConfidentialStrings", "addConfidentialString", "setLogFormat",
          "setComponentName", "logToStdout", "getMessageSubject", "setColor", "setFileColor",
          "setConsoleColor", "setSyslogLevel", "setMessageSubjectLevel", "setConsoleLevel",
          "getConsoleLevel", "getLogFile", "setLogFile", "setFileLevel", "exit",
          "_setThreadConfig", "logException", "logFailure", "startTwistedLogging"]
missing = [name for name in legacy if not hasattr(root, name)]
assert not missing, missing
assert root.err == root.error and root.msg == root.info and root.debug3 == root.trace

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    root.setConfidentialStrings(["s3cr3t"])
    root.setColor(False)
    root.getStderr()
    root.logToStdout(True)
    assert root.getConsoleLevel() is None
texts = [str(w.message) for w in caught]
assert texts[0] == ("VEMO.Logger.setConfidentialStrings is deprecated, use "
                    "secret_filter.clear_secrets,\t\tsecret_filter.add_secrets instead."), texts
assert texts[1] == ("VEMO.Logger.setConsoleColor is deprecated, use "
                    "vemocommon.logging.logging_config instead"), texts
assert texts[2] == "VEMO.Logger.logToStdout is deprecated", texts
assert texts[3] == "VEMO.Logger.getConsoleLevel is deprecated", texts
assert len(texts) == 4, texts

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    root.setMessageSubjectLevel(7)
    assert native.observable_handler().level == Logger._LEVELS[7]
    for bad in (10, -1):
        try:
            root.setMessageSubjectLevel(bad)
            raise AssertionError("no error")
        except LookupError:
            pass
    assert native.observable_handler().level == Logger._LEVELS[7]
    try:
        root.setFileLevel(None)
        raise AssertionError("no error")
    except LookupError:
        pass
    assert root.getMessageSubject().level == Logger._LEVELS[7]
print("logger face ok")
