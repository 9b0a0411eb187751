"""A scoped change of the process's working directory (every thread sees it)."""
import contextlib
import os

from _vemo.vemo_util import CdScope as _CdScope


@contextlib.contextmanager
def cd(path):
    scope = _CdScope(os.fsdecode(os.fspath(path)))
    try:
        yield
    finally:
        scope.close()
