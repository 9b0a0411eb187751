"""The error tree: the domain classes below VemoError, the validation error under ValueError."""
from _vemo.errors import *  # noqa: F401,F403
from _vemo.errors import VemoError, ValidationError  # noqa: F401
