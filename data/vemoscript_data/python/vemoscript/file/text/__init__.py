"""Text files edited line by line, and placeholder patching of templates."""
from vemoscript.file.text.common import TextFile, patch_text_file

__all__ = ["TextFile", "patch_text_file"]
