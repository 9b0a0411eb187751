"""Repositories: local paths, web servers, WebDAV depots and SMB/CIFS shares, the hooks around
their copies, the bandwidth limiter every repository owns, and the depot synchroniser."""
from _vemo.vemo_repository import (CIFSRepository, DepotToLocalDirectorySychronizer,  # noqa: F401
                                   FileRepository, HTTPRepository, PauseEvent, Repository,
                                   RepositoryHook, SpeedLimiter, WebDAVRepository, getRepository)
from vemocommon.exceptions import RepositoryError  # noqa: F401
