"""The backend framework's base classes."""
from .Backend import Backend, DeferredCall, describeInterface, temporaryBackendOptions  # noqa: F401
from .ConfigData import ConfigDataBackend  # noqa: F401
from .Extended import ExtendedBackend, get_function_signature_and_args  # noqa: F401
from .ExtendedConfigData import ExtendedConfigDataBackend  # noqa: F401
