"""Writes one hostile backup archive: hostile_archive.py CASE ARCHIVE OUTSIDE

Every case holds a sound configuration member beside its hostile one, with checksums that
match unless the case is about a bad checksum. OUTSIDE is a directory outside every restore
base that a sound restore must leave empty."""
import bz2
import hashlib
import io
import sys
import tarfile

case, archive, outside = sys.argv[1:4]
members = []  # (TarInfo, bytes or None)


def add_dir(name):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = 0o755
    members.append((info, None))


def add_file(name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = 0o644
    members.append((info, data))


def add_link(name, target):
    info = tarfile.TarInfo(name)
    info.type = tarfile.SYMTYPE
    info.linkname = target
    members.append((info, None))


add_dir("CONTENT/CONF")
add_file("CONTENT/CONF/good.conf", b"good\n")
add_dir("CONTENT/BACKENDS/FILE/file")
add_file("CONTENT/BACKENDS/FILE/file/host.ini", b"host\n")
flip = None
control = ["checksums", "sysinfo"]
compress = False
truncate = False
if case == "dotdot":
    add_file("CONTENT/CONF/../../../../../../../.." + outside + "/x", b"evil\n")
    add_file("CONTENT/BACKENDS/FILE/file/../../../../../../../.." + outside + "/y", b"evil\n")
elif case == "absolute":
    add_file("CONTENT/CONF/" + outside + "/x", b"evil\n")
    add_file(outside + "/y", b"evil\n")
elif case == "link_out":
    add_link("CONTENT/CONF/out", outside)
    add_file("CONTENT/CONF/out/x", b"evil\n")
    add_link("CONTENT/BACKENDS/FILE/file/up", "../../../../../../../.." + outside)
    add_file("CONTENT/BACKENDS/FILE/file/up/y", b"evil\n")
elif case == "flipped":
    add_file("CONTENT/CONF/later.conf", b"later content\n")
    flip = "CONTENT/CONF/later.conf"
elif case == "no_checksums":
    control = ["sysinfo"]
elif case == "no_sysinfo":
    control = ["checksums"]
elif case == "truncated_bz2":
    compress = truncate = True
else:
    sys.exit("unknown case " + case)

sums = ""
for info, data in members:
    if data is not None and not info.name.startswith("CONTROL"):
        sums += hashlib.sha1(data).hexdigest() + " " + info.name + "\n"
texts = {
    "checksums": sums.encode(),
    "sysinfo": b"hostname: srv1\nfqdn: srv1.example.org\n",
}
for name in control:
    add_file("CONTROL/" + name, texts[name])

buffer = io.BytesIO()
with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as tar:
    for info, data in members:
        if data is not None and info.name == flip:
            data = bytes([data[0] ^ 0x01]) + data[1:]
        tar.addfile(info, io.BytesIO(data) if data is not None else None)
raw = buffer.getvalue()
if compress:
    raw = bz2.compress(raw, 9)
if truncate:
    raw = raw[: len(raw) * 2 // 3]
with open(archive, "wb") as f:
    f.write(raw)
