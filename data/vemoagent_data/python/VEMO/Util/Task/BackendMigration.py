"""Moving a server's data from the file backend to MySQL: migrate_file_to_mysql moves it,
patch_dispatch_conf switches the dispatch rules."""
from _vemo.vemo_backend import migrate_file_to_mysql, patch_dispatch_conf  # noqa: F401
