"""The console user interface: the inert UI and boxes, the newt interface and its boxes, and the
factory that falls back to the inert interface where no terminal can show the newt one."""
from _vemo.vemo_ui import (  # noqa: F401
    CopyDualProgressBox, CopyProgressBox, DualProgressBox, MessageBox, ProgressBox,
    SnackCopyDualProgressBox, SnackCopyProgressBox, SnackDualProgressBox, SnackMessageBox,
    SnackProgressBox, SnackUI, UI, UIFactory)
