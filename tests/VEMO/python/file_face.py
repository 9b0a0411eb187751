# The file classes from a script: INI read and write, a lock that another descriptor holds, host
# keys, content lists, changelogs, the per-user file and the legacy constants.
import fcntl
import os
import time

from VEMO import Config
from VEMO.Util.File import ChangelogFile, File, IniData, IniFile, LockableFile, TextFile
from VEMO.Util.File.Vemo import (BackendACLFile, BackendDispatchConfigFile, HostKeyFile,
                                 PackageContentFile, VemoConfFile, parseFilename)
from VEMO.Util.File.Vemo.Vemorc import readVemorc

import sys  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from face_checks import fails  # noqa: E402

WORK = os.environ["WORK"]
path = os.path.join(WORK, "t.ini")
with open(path, "w") as f:
    f.write("[Main]\nKey = %(other)s/x ; note\nother = o\n")

data = IniFile(path).parse()
assert data.sections() == ["main"] and data.get("main", "key") == "%(other)s/x"
assert IniFile(path, raw=False).parse().get("main", "key") == "o/x"
# With case folding the comments of "[Main]" stay under its name as written, where writing the
# folded section does not find them; a lower-case header keeps them.
assert IniFile(path).parse(returnComments=True)[1]["Main"]["other"] == ["; note"]
data2, comments = IniFile(path).parse(["[main]", "Key = %(other)s/x ; note", "other = o"],
                                      returnComments=True)
out = os.path.join(WORK, "o.ini")
IniFile(out).generate(data2, comments)
assert open(out).read() == "[main]\nkey = %(other)s/x\n; note\nother = o\n", open(out).read()
try:
    IniFile(out).generate(None)
    raise AssertionError("no error")
except ValueError as e:
    assert str(e) == "Got no data to write"
try:
    IniFile(path).parse(["k = v"])
    raise AssertionError("no error")
except RuntimeError as e:
    assert str(e).startswith("Failed to parse ini file '%s': " % path), e
fresh = IniData()
fresh.add_section("s")
fresh.set("s", "K", "v")
assert fresh.items("s") == [("k", "v")]

# A lock held through another descriptor (as another process would) makes the reader give up.
with open(path, "a") as held:
    fcntl.flock(held, fcntl.LOCK_EX)
    started = time.monotonic()
    try:
        TextFile(path, lockFailTimeout=300).readlines()
        raise AssertionError("no error")
    except OSError as e:
        assert str(e) == "Failed to lock file '%s' after 300 millis" % path, e
    assert time.monotonic() - started >= 0.15
assert TextFile(path).readlines()[0] == "[Main]\n"
latin = os.path.join(WORK, "latin")
with open(latin, "wb") as f:
    f.write(b"gr\xfc\xdf\n")
assert TextFile(latin).readlines() == ["grüß\n"]

keys = os.path.join(WORK, "keys")
hk = HostKeyFile(keys)
hk.setVemoHostKey("pc1.test.local", "AB" * 16)
hk.generate()
assert os.stat(keys).st_mode & 0o777 == 0o600
assert HostKeyFile(keys).getVemoHostKey("pc1.test.local") == "ab" * 16

rules = BackendACLFile(os.path.join(WORK, "none")).parse(["m.*: self(attributes(!key)); all"])
assert rules == [("m.*", [{"type": "self", "allowAttributes": [], "denyAttributes": ["key"],
                           "ids": []},
                          {"type": "all", "allowAttributes": [], "denyAttributes": [],
                           "ids": []}])], rules
dispatch = BackendDispatchConfigFile(os.path.join(WORK, "none"))
assert dispatch.parse(["backend_.*: file", ".*: mysql, file"])[0] == ("backend_.*",
                                                                    ("mysql", "file"))
assert PackageContentFile("/x").parse(["f 'a\\'b' 12 abc"]) == {
    "a'b": {"type": "f", "size": 12, "md5sum": "abc", "target": ""}}
conf = VemoConfFile("/none")
conf.parse(["[groups]", "readonly = A, b"])
assert conf.getVemoGroups("readonly") == ["a", "b"] and conf.isPigzEnabled()
info = parseFilename("/x/my_prod_1.0-2.vemo")
assert (info.productId, info.version) == ("my_prod", "1.0-2") and parseFilename("p.vemo") is None

changelog = os.path.join(WORK, "changelog")
cl = ChangelogFile(changelog)
cl.setEntries([{"package": "demo", "version": "1.0", "release": "stable", "urgency": "low",
                "changelog": ["  * x"], "maintainerName": "N",
                "maintainerEmail": "n@example.org",
                "date": time.struct_time((2021, 2, 3, 4, 5, 6, 2, 34, 0))}])
cl.generate()
entries = ChangelogFile(changelog).getEntries()
assert entries[0]["date"].tm_hour == 4 and entries[0]["changelog"] == ["  * x", ""], entries

rc = os.path.join(WORK, "rc")
with open(rc, "w") as f:
    f.write("address = https://server:4447\nusername = me\n")
assert readVemorc(rc) == {"address": "https://server:4447", "username": "me"}
assert readVemorc(os.path.join(WORK, "missing")) == {}
assert Config.DEFAULT_DEPOT_USER == "wardmin" and Config.VEMO_GLOBAL_CONF == "/etc/vemo/global.conf"
assert isinstance(LockableFile(path), LockableFile)

# open hands out the stream; the file object answers for its operations while it is open
lines = os.path.join(WORK, "lines.txt")
text = TextFile(lines)
stream = text.open("w")
assert stream.write("a\nb\n") == 4 and text.tell() == 4 and stream.fileno() == text.fileno()
assert isinstance(fails(stream.write, b"bytes"), TypeError)
stream.close()
assert stream.closed and text.tell() is None and text.readline() is None
assert isinstance(fails(stream.read), ValueError)
with text.open() as stream:
    assert stream.readline() == "a\n" and text.readline() == "b\n" and stream.tell() == 4
    assert stream.seek(0) == 0 and list(stream) == ["a\n", "b\n"] and stream.mode == "r"
assert stream.closed and text.tell() is None
raw = File(lines)
with raw.open("rb") as stream:
    assert stream.read(3) == b"a\nb" and stream.encoding is None and raw.tell() == 3
locked = LockableFile(lines)
stream = locked.open("r+")
assert stream.truncate(1) == 1
locked.close()
assert stream.closed and open(lines).read() == "a"
print("file face ok")
