"""zsync control files, block matching, the patchers and patch_file."""
from _vemo.zsyncer import *  # noqa: F401,F403
