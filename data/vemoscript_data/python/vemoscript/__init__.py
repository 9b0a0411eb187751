"""The script action library: retries, temporary files, processes and the files scripts edit."""
__version__ = "5.0.0.0"
