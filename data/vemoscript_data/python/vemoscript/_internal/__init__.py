"""The runner, its configuration and the library's errors."""
__version__ = "5.0.0.0"
