"""Writes an archive with exactly the members given, hostile ones included, through Python's own
tarfile and zipfile modules (an independent writer). The kind follows the archive's name: .zip,
.tar, .tar.gz/.tgz, .tar.bz2, .tar.xz.

    make_archive.py ARCHIVE MEMBERS_JSON

MEMBERS_JSON: a list of {"name", "type": "file"|"dir"|"symlink"|"hardlink", "source"?: path of the
content, "data"?: text content, "target"?: link target, "mode"?: int}.
"""
import io
import json
import sys
import tarfile
import zipfile


def content(member):
    if "source" in member:
        with open(member["source"], "rb") as f:
            return f.read()
    return member.get("data", "").encode()


def write_zip(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for m in members:
            info = zipfile.ZipInfo(m["name"] + ("/" if m["type"] == "dir" else ""))
            if m["type"] == "symlink":
                info.external_attr = (0o120777 << 16)
                z.writestr(info, m["target"])
                continue
            mode = m.get("mode", 0o755 if m["type"] == "dir" else 0o644)
            kind = 0o040000 if m["type"] == "dir" else 0o100000
            info.external_attr = ((kind | mode) << 16) | (0x10 if m["type"] == "dir" else 0)
            z.writestr(info, b"" if m["type"] == "dir" else content(m))


def write_tar(path, members):
    mode = "w"
    for suffix, compression in ((".tar.gz", "gz"), (".tgz", "gz"), (".tar.bz2", "bz2"),
                                (".tar.xz", "xz")):
        if path.endswith(suffix):
            mode = "w:" + compression
    with tarfile.open(path, mode, format=tarfile.PAX_FORMAT) as t:
        for m in members:
            info = tarfile.TarInfo(m["name"])
            data = b""
            if m["type"] == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = m.get("mode", 0o755)
            elif m["type"] == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = m["target"]
            elif m["type"] == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = m["target"]
            else:
                data = content(m)
                info.size = len(data)
                info.mode = m.get("mode", 0o644)
            t.addfile(info, io.BytesIO(data) if data else None)


def main():
    path, members = sys.argv[1], json.loads(sys.argv[2])
    (write_zip if path.endswith(".zip") else write_tar)(path, members)


if __name__ == "__main__":
    main()
