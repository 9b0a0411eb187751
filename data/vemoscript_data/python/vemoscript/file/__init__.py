"""File actions: temporary files and directories."""
from vemoscript.file.common import TempDir, TempFile, create_temp_dir, create_temp_file

__all__ = ["TempDir", "TempFile", "create_temp_dir", "create_temp_file"]
