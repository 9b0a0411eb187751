"""The agent as plugins see it."""
import enum

from _vemo.agent import VERSION  # noqa: F401

__version__ = VERSION


class ServiceStatus(str, enum.Enum):
    STOPPED = "stopped"
    RUNNING = "running"


class RunMode(str, enum.Enum):
    SYSTEM = "system"
    USER = "user"
