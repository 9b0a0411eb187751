from _vemo.http_patcher import HTTPPatcher  # noqa: F401
