"""zsyncer.HTTPPatcher as plugins use it: a fixture plugin's command patches a file from
range_server.py through the agent's Python face.
   http_patcher_face.py <vemo-agent> <dir>
Prints "ok"; a failed check raises with its reason."""
import os
import subprocess
import sys
import textwrap
import time

AGENT, DIR = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
PLUGINS = os.path.join(DIR, "plugins")
CONF = os.path.join(DIR, "a.toml")


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(text)


PLUGIN = '''\
import click
from vemoagent.plugin import VemoAgentPlugin
from zsyncer import HTTPPatcher


class Instruction:
    def __init__(self, offset, size):
        self.source = -1
        self.source_offset = self.target_offset = offset
        self.size = size


class Listener:
    def __init__(self):
        self.seen = []

    def progress_changed(self, patcher, position, total, per_second):
        self.seen.append((patcher.url, position, total))


class Broken:
    def progress_changed(self, patcher, position, total, per_second):
        raise ValueError("listener broke")


@click.group(name="hp")
def hp():
    pass


@hp.command()
@click.argument("base")
@click.argument("out")
def fetch(base, out):
    wanted = [Instruction(i * 1000, 100) for i in range(40)]
    listener = Listener()
    with open(out, "r+b") as f:
        patcher = HTTPPatcher(wanted, f, base + "/multi/f", headers={"X-Face": "1"},
                              max_ranges_per_request=25)
        patcher.register_progress_listener(Broken())
        patcher.register_progress_listener(listener)
        patcher.run()
    assert patcher.headers["Accept-Encoding"] == "identity", patcher.headers
    assert (patcher.total_position, patcher.total_size) == (4000, 4000)
    assert listener.seen and listener.seen[-1] == (base + "/multi/f", 4000, 4000), listener.seen
    errors = []
    with open(out, "r+b") as f:
        for mode, abort in (("whole", False), ("multi", True)):
            patcher = HTTPPatcher([Instruction(0, 10)], f, base + "/" + mode + "/f")
            if abort:
                patcher.abort()
            try:
                patcher.run()
            except RuntimeError as e:
                errors.append(str(e))
    print(errors)


class HP(VemoAgentPlugin):
    id = "hp"
    name = "HTTP patcher face"
    version = "1"

    @classmethod
    def cli(cls):
        return hp
'''


def main():
    os.makedirs(os.path.join(DIR, "var"), exist_ok=True)
    write(CONF, textwrap.dedent(f"""\
        [general]
        var_dir = "{DIR}/var"
        plugin_dir = "{PLUGINS}"
        [web_server]
        enabled = false
        """))
    write(os.path.join(PLUGINS, "hp", "python", "__init__.py"), PLUGIN)
    data = os.urandom(300000)
    write(os.path.join(DIR, "root", "f"), data, "wb")
    port_file, log = os.path.join(DIR, "port"), os.path.join(DIR, "requests.jsonl")
    server = subprocess.Popen([sys.executable, os.path.join(HERE, "range_server.py"), "--root",
                               os.path.join(DIR, "root"), "--port-file", port_file, "--log", log],
                              stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(port_file):
            assert time.monotonic() < deadline and server.poll() is None, "no range server"
            time.sleep(0.05)
        base = "http://127.0.0.1:" + open(port_file).read().strip()
        out = os.path.join(DIR, "out")
        write(out, b"\0" * 300000, "wb")
        done = subprocess.run([AGENT, "--config-file", CONF, "plugin", "hp", "fetch", base, out],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done
        assert done.stdout == "['Content-Range header missing', 'Aborted']\n", done
        assert "listener broke" in done.stderr, done.stderr
        with open(out, "rb") as f:
            got = f.read()
        for i in range(40):
            assert got[i * 1000:i * 1000 + 100] == data[i * 1000:i * 1000 + 100], i
        with open(log) as f:
            requests = [line for line in f if line.strip()]
        # 40 ranges at 25 a request, then the "whole" request; the aborted one sends nothing.
        assert len(requests) == 3, requests
        assert all('"X-Face", "1"' in line for line in requests[:2]), requests
    finally:
        server.terminate()
        server.wait(30)


main()
print("ok")
