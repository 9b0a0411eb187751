"""Repositories: local paths (and the network kinds as they arrive), the hooks around their copies
and the bandwidth limiter every repository owns."""
from _vemo.vemo_repository import (FileRepository, PauseEvent, Repository,  # noqa: F401
                                   RepositoryHook, SpeedLimiter, getRepository)
from vemocommon.exceptions import RepositoryError  # noqa: F401
