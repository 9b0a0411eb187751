"""Product package files: packing a package source tree into a ".vemo" file, and installing or
unpacking such a file on a depot."""
from _vemo.vemo_product import (DEFAULT_TMP_DIR, EXCLUDE_DIRS_ON_PACK_REGEX,  # noqa: F401
                                EXCLUDE_FILES_ON_PACK_REGEX, PACKAGE_SCRIPT_TIMEOUT,
                                ProductPackageFile, ProductPackageSource)
# The control files the package objects hand out answer with data objects.
from VEMO.Util.File.Vemo import PackageControlFile  # noqa: F401,E402
