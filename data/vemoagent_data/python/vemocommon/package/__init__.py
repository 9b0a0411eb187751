from _vemo.repo_meta import *  # noqa: F401,F403 (repository metadata, WIM information)
