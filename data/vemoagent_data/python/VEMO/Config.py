"""Legacy constants of the management library, fixed when this module is first imported."""
from _vemo.vemo_file import legacyConstants as _legacyConstants

_constants = _legacyConstants()
VEMO_ADMIN_GROUP = _constants["VEMO_ADMIN_GROUP"]
FILE_ADMIN_GROUP = _constants["FILE_ADMIN_GROUP"]
VEMOCONFD_USER = _constants["VEMOCONFD_USER"]
DEFAULT_DEPOT_USER = _constants["DEFAULT_DEPOT_USER"]
DEFAULT_DEPOT_USER_HOME = _constants["DEFAULT_DEPOT_USER_HOME"]
VEMO_GLOBAL_CONF = _constants["VEMO_GLOBAL_CONF"]
del _constants
