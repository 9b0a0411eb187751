"""The base of every backend: one native object whose attributes are the backend's methods,
called by name through its method table."""
import threading
from contextlib import contextmanager

from _vemo.vemo_backend import _Backend, _objectHashMatches, describeInterface  # noqa: F401

__all__ = ["Backend", "describeInterface", "temporaryBackendOptions", "DeferredCall"]


class Backend(_Backend):
    """A backend built from keyword options (name, username, password, context, option_store),
    names matched without regard to case."""

    def __init__(self, **kwargs):
        _Backend.__init__(self, "Backend", None, True, kwargs)

    _objectHashMatches = staticmethod(_objectHashMatches)


@contextmanager
def temporaryBackendOptions(backend, **options):
    """Applies options for the length of the scope and restores the ones it found."""
    saved = backend.backend_getOptions()
    backend.backend_setOptions(options)
    try:
        yield backend
    finally:
        backend.backend_setOptions(saved)


class DeferredCall:
    """A result holder that another thread fills."""

    def __init__(self, callback=None):
        self.error = None
        self.result = None
        self.finished = threading.Event()
        self.callback = callback
        self.callbackArgs = []
        self.callbackKwargs = {}

    def setCallback(self, callback, *args, **kwargs):
        """Sets the function called with the result once it is there."""
        self.callback = callback
        self.callbackArgs = args
        self.callbackKwargs = kwargs

    def _gotResult(self):
        self.finished.set()
        if self.callback:
            self.callback(self, *self.callbackArgs, **self.callbackKwargs)

    def waitForResult(self):
        """Waits for the result and returns it, or raises the error the call ended with."""
        self.finished.wait()
        if self.error:
            raise self.error
        return self.result
