"""The common library's errors under the management library's names, and its own
CommandNotFoundException."""
from vemocommon.exceptions import (  # noqa: F401
    BackendBadValueError, BackendConfigurationError, BackendError, BackendIOError,
    BackendMissingDataError, BackendReferentialIntegrityError, BackendTemporaryError,
    BackendUnableToConnectError, BackendUnaccomplishableError, CanceledException,
    LicenseConfigurationError, LicenseMissingError, RepositoryError, VemoBackupBackendNotFound,
    VemoBackupFileError, VemoBackupFileNotFound, VemoBadRpcError, VemoError,
    VemoProductOrderingError, VemoRpcError, VemoServiceAuthenticationError,
    VemoServiceClientCertificateError, VemoServiceConnectionError,
    VemoServiceConnectionRefusedError, VemoServicePermissionError, VemoServiceTimeoutError,
    VemoServiceVerificationError)
from _vemo.vemo_lib import CommandNotFoundException  # noqa: F401

# The same classes under their backend names.
BackendAuthenticationError = VemoServiceAuthenticationError
BackendPermissionDeniedError = VemoServicePermissionError
del VemoServicePermissionError
