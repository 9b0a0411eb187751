"""The backend base classes under their older module name."""
from VEMO.Backend.Base import *  # noqa: F401,F403
from VEMO.Backend.Base import (Backend, ConfigDataBackend, DeferredCall,  # noqa: F401
                               ExtendedBackend, ExtendedConfigDataBackend,
                               describeInterface,
                               get_function_signature_and_args, temporaryBackendOptions)
