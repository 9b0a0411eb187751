#!/usr/bin/python3
"""Time to "Running until stop is requested" and idle memory of `vemo-agent run` without a
plugin and with one small plugin (a model field and a click group), beside a Python process
that imports what an agent written in Python would load (json, msgpack, lz4.frame, sqlite3, ssl,
asyncio).

Usage (as root): /usr/bin/python3 bench/compare_plugin_startup.py [build dir (build-rel)]
It runs itself again in namespaces of its own, as the tests do: a PID namespace (the agent's
single-instance check sees no other agent), a tmpfs on /dev/shm (its command ring) and an
overlay on /etc (the system link that set-up makes). Each start is one process of this script
(--start) that starts the agent, or the Python process, and times it until it says it is ready
(the agent's log line; the Python process a line it prints after its imports), then stops it;
pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS): the agent
without a plugin beside Python, with the plugin beside without. A start that ends before it is
ready fails the run. Memory: resident set size after 5 s idle, once each.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import pairs  # noqa: E402

if os.environ.get("VEMO_BENCH_ISOLATED") != "1":
    os.environ["VEMO_BENCH_ISOLATED"] = "1"
    os.execvp("unshare", [
        "unshare", "--pid", "--fork", "--mount-proc", "-m", "sh", "-eu", "-c",
        'mount --make-rprivate /; mount -t tmpfs tmpfs /dev/shm; l=$(mktemp -d); '
        'mount -t tmpfs tmpfs "$l"; mkdir "$l/u" "$l/w"; mount -t overlay overlay '
        '-o lowerdir=/etc,upperdir="$l/u",workdir="$l/w" /etc; exec "$@"',
        "sh", "/usr/bin/python3", os.path.abspath(__file__), *sys.argv[1:]])

BUILD = sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] != "--start" else "build-rel"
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


def configure(directory, with_plugin):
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
    return conf


def start_once(agent, conf, keep=0.0):
    """Starts the agent (or, without conf, the Python process), waits until it is ready, keeps it
    `keep` seconds more, stops it; returns the seconds to ready and the RSS at the end (KiB)."""
    start = time.perf_counter()
    if conf is None:
        proc = subprocess.Popen(["/usr/bin/python3", "-c", IMPORTS + "; import time; "
                                 "print('ready', flush=True); time.sleep(60)"],
                                stdout=subprocess.PIPE)
        if proc.stdout.readline() != b"ready\n":
            sys.exit("the Python process ended before it was ready")
        took = time.perf_counter() - start
    else:
        log = conf + ".log"
        with open(log, "w+") as err:
            proc = subprocess.Popen([agent, "--config-file", conf, "-l", "7", "run"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=err)
            while "Running until stop is requested" not in open(log).read():
                if proc.poll() is not None:
                    sys.exit(f"the agent ended ({proc.returncode}) before it was ready:\n"
                             + open(log).read()[-1500:])
                time.sleep(0.002)
            took = time.perf_counter() - start
    time.sleep(keep)
    rss = rss_kib(proc.pid)
    proc.send_signal(signal.SIGTERM if conf else signal.SIGKILL)
    proc.wait(60)
    return took, rss


if len(sys.argv) > 1 and sys.argv[1] == "--start":
    conf = sys.argv[3] if len(sys.argv) > 3 else None
    print(start_once(sys.argv[2], conf)[0])
    sys.exit(0)


def side(name, conf=None):
    return pairs.Side(name, ["/usr/bin/python3", os.path.abspath(__file__), "--start", AGENT]
                      + ([conf] if conf else []), figure=float)


with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
    bare, plugin = configure(a, False), configure(b, True)
    no_plugin = side("vemo-agent run, no plugin", bare)
    pairs.compare("start until ready", no_plugin, side("python3 " + IMPORTS),
                  unit=(1e3, " ms"), kind="time to ready")
    pairs.compare("start until ready", side("vemo-agent run, plugin p1", plugin),
                  side("vemo-agent run, no plugin", bare), unit=(1e3, " ms"),
                  kind="time to ready")
    for label, conf in (("vemo-agent run, no plugin", bare), ("vemo-agent run, plugin p1", plugin),
                        ("python3 " + IMPORTS, None)):
        print(f"{label:60} RSS after 5 s idle {start_once(AGENT, conf, 5)[1] / 1024:8.1f} MiB")
