"""The forwarding layer: a backend that publishes every public method of the backend it
wraps; any Python object with backend methods can be wrapped."""
from _vemo.vemo_backend import get_function_signature_and_args as _signature

from .Backend import Backend, _Backend

__all__ = ["ExtendedBackend", "get_function_signature_and_args"]


class ExtendedBackend(Backend):
    """A forwarding layer: every method of the wrapped backend, its own methods winning with overwrite."""
    def __init__(self, backend, overwrite=True, **kwargs):
        _Backend.__init__(self, "ExtendedBackend", backend, overwrite, kwargs)


def get_function_signature_and_args(backend, methodName):
    """The published parameter list and the arguments a forwarder passes on."""
    return _signature(backend, methodName)
