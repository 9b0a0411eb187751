"""Product packages: archives, both control file forms, package files and their side files."""
from _vemo.package import *  # noqa: F401,F403
