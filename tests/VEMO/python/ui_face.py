# The console user interface from a script with no terminal: the inert interface, its boxes and
# the factory's fallback, errors as Python sees them.
import os
import sys

from VEMO.UI import (CopyDualProgressBox, MessageBox, ProgressBox, SnackMessageBox, SnackUI, UI,
                     UIFactory)
from VEMO.Util.Message import ProgressObserver, ProgressSubject
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from face_checks import fails  # noqa: E402


ui = UI()
ui.addConfidentialString("one")
ui.addConfidentialString(2)
ui.addConfidentialString("one")
assert ui.confidentialStrings == ["one", "2"], ui.confidentialStrings
error = fails(ui.addConfidentialString, "")
assert isinstance(error, ValueError) and str(error) == "Cannot use empty string as confidential string"
ui.setConfidentialStrings(["x"])
assert ui.confidentialStrings == ["x"]

# neutral answers
assert ui.yesno("Go?") is True
assert ui.getValue(text="t", password=True) is None
assert ui.getSelection([{"name": "a", "selected": True}], radio=True) == []
entries = [{"name": "user", "value": "me"}]
assert ui.getValues(entries) is entries and entries[0]["value"] == "me"
assert ui.getWidth() == 0 and ui.getScreen() is None
assert ui.showMessage("hello", seconds=1) is None
box = ui.createProgressBox(total=10, title="Copy")
assert type(box) is ProgressBox and box.getState() is None
box.setState(3)
assert type(ui.createCopyDualProgressBox()) is CopyDualProgressBox
assert type(ui.getMessageBox()) is MessageBox
assert not isinstance(box, ProgressObserver)  # the inert boxes observe nothing

# no terminal here: the newt interface refuses, the factory falls back unless asked for it
assert not os.isatty(0) or not os.isatty(1)
assert isinstance(fails(SnackUI), RuntimeError)
assert type(UIFactory()) is UI
assert type(UIFactory("dummy")) is UI
assert isinstance(fails(UIFactory, "snack"), RuntimeError)
assert issubclass(SnackUI, UI) and issubclass(SnackMessageBox, ProgressObserver)
subject = ProgressSubject("s")
subject.setEnd(5)

print("ui face ok")
