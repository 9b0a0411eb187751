"""Signs a program directory the way a release is signed, written apart from the agent's own
code: Python's hashlib lists every file and link, the openssl command-line tool makes the
Ed25519 signature over the list.

    sign_program_dir.py DIR VERSION PRIVATE_KEY_PEM

Writes DIR/vemo-agent.manifest and DIR/vemo-agent.manifest.sig.
"""
import hashlib
import os
import subprocess
import sys

MANIFEST = "vemo-agent.manifest"
SIGNATURE = MANIFEST + ".sig"


def entries(top):
    out = []
    for root, dirs, files in os.walk(top):
        names = list(files)
        # Links to directories are listed as links, never walked into.
        names += [d for d in dirs if os.path.islink(os.path.join(root, d))]
        for name in names:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, top).replace(os.sep, "/")
            if rel in (MANIFEST, SIGNATURE):
                continue
            if os.path.islink(path):
                out.append((rel, "link\t%s\t%s\n" % (os.readlink(path), rel)))
            else:
                with open(path, "rb") as f:
                    data = f.read()
                out.append((rel, "file\t%s\t%d\t%s\n" % (hashlib.sha256(data).hexdigest(), len(data), rel)))
    out.sort(key=lambda e: e[0].encode())
    return out


def main():
    top, version, key = sys.argv[1:4]
    text = "vemo-agent-manifest\t1\nversion\t%s\n" % version
    text += "".join(line for _, line in entries(top))
    manifest = os.path.join(top, MANIFEST)
    with open(manifest, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", manifest,
                    "-out", os.path.join(top, SIGNATURE)], check=True)


main()
