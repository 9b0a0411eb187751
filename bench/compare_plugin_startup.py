#!/usr/bin/python3
"""Time to "Running until stop is requested" and idle memory of `vemo-agent run` without a
plugin and with one small plugin (a model field and a click group), beside a Python process
that imports what an agent written in Python would load (json, msgpack, lz4.frame, sqlite3, ssl,
asyncio).

Usage (as root): /usr/bin/python3 bench/compare_plugin_startup.py [build dir]
It runs itself again in namespaces of its own, as the tests do: a PID namespace (the agent's
single-instance check sees no other agent), a tmpfs on /dev/shm (its command ring) and an
overlay on /etc (the system link that set-up makes). Best of 5 starts; memory: resident set
size after 5 s idle.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

if os.environ.get("VEMO_BENCH_ISOLATED") != "1":
    os.environ["VEMO_BENCH_ISOLATED"] = "1"
    os.execvp("unshare", [
        "unshare", "--pid", "--fork", "--mount-proc", "-m", "sh", "-eu", "-c",
        'mount --make-rprivate /; mount -t tmpfs tmpfs /dev/shm; l=$(mktemp -d); '
        'mount -t tmpfs tmpfs "$l"; mkdir "$l/u" "$l/w"; mount -t overlay overlay '
        '-o lowerdir=/etc,upperdir="$l/u",workdir="$l/w" /etc; exec "$@"',
        "sh", "/usr/bin/python3", os.path.abspath(__file__), *sys.argv[1:]])

BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build")
AGENT = os.path.abspath(os.path.join(BUILD, "bin", "vemo-agent"))
IMPORTS = "import json, msgpack, lz4.frame, sqlite3, ssl, asyncio"
PLUGIN = """\
import click
from vemoagent.config import Field
from vemoagent.plugin import VemoAgentPlugin, VemoAgentPluginConfig


class P1Config(VemoAgentPluginConfig):
    port: int = Field(4011, ge=1, le=65535)


@click.group(name="p1")
def p1():
    pass


@p1.command()
def hello():
    print("hello")


class P1(VemoAgentPlugin[P1Config]):
    id = "p1"
    name = "P1"
    version = "1"

    @classmethod
    def cli(cls):
        return p1
"""


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def agent_start(directory, with_plugin):
    plugins = os.path.join(directory, "plugins")
    if with_plugin:
        os.makedirs(os.path.join(plugins, "p1", "python"), exist_ok=True)
        with open(os.path.join(plugins, "p1", "python", "__init__.py"), "w") as f:
            f.write(PLUGIN)
    conf = os.path.join(directory, "a.toml")
    with open(conf, "w") as f:
        f.write(f'[general]\nvar_dir = "{directory}/var"\nplugin_dir = "{plugins}"\n'
                '[web_server]\nenabled = false\n' + ("[plugin.p1]\nenabled = true\n"
                                                     if with_plugin else ""))
    best, rss = None, None
    for run in range(5):
        log = os.path.join(directory, "log")
        start = time.perf_counter()
        with open(log, "w+") as err:
            proc = subprocess.Popen([AGENT, "--config-file", conf, "-l", "7", "run"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=err)
            while "Running until stop is requested" not in open(log).read():
                time.sleep(0.002)
            took = time.perf_counter() - start
            best = took if best is None else min(best, took)
            if run == 0:
                time.sleep(5)
                rss = rss_kib(proc.pid)
            proc.send_signal(signal.SIGTERM)
            proc.wait(60)
    return best, rss


def python_imports():
    best = None
    for _ in range(5):
        start = time.perf_counter()
        subprocess.run(["/usr/bin/python3", "-c", IMPORTS], check=True)
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    proc = subprocess.Popen(["/usr/bin/python3", "-c", IMPORTS + "; import time; time.sleep(60)"])
    time.sleep(5)
    rss = rss_kib(proc.pid)
    proc.kill()
    proc.wait()
    return best, rss


with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
    for label, (took, rss) in (("vemo-agent run, no plugin", agent_start(a, False)),
                               ("vemo-agent run, plugin p1", agent_start(b, True)),
                               ("python3 " + IMPORTS, python_imports())):
        print(f"{label:60} {took * 1000:8.1f} ms {rss / 1024:8.1f} MiB")
