"""INI settings files, changed in place without disturbing their comments and layout."""
from vemoscript.file.ini.common import (get_option, has_option, has_section, list_sections, open,
                                        remove_option, remove_section, set_option)

__all__ = ["open", "set_option", "get_option", "has_option", "has_section", "list_sections",
           "remove_option", "remove_section"]
