"""Key-value (".env" style) settings files."""
from vemoscript.file.keyvalue.common import get_value, remove_key, set_value

__all__ = ["get_value", "remove_key", "set_value"]
