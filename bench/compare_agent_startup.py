#!/usr/bin/python3
"""Start-up time and idle memory of vemo-agent beside a Python process that imports what an
agent written in Python would load at start (json, msgpack, lz4.frame, sqlite3, ssl, asyncio).

Usage: /usr/bin/python3 bench/compare_agent_startup.py [build dir (build-rel)]
Start-up: `vemo-agent --version` beside the Python imports, whole process against whole process,
and beside /bin/true (what starting any process costs here); pairs, pinning and figures by
bench/lib/pairs.py (VEMO_BENCH_PAIRS, VEMO_BENCH_CPUS), every run printing what the first did.
Memory: resident set size after 10 s of an idle `vemo-agent run` (private var dir, no web
server) and of the Python process holding the same imports.
"""
import os
import signal
import subprocess
import sys
import tempfile
import statistics
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import pairs  # noqa: E402

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build-rel"
AGENT = os.path.abspath(os.path.join(BUILD, "bin", "vemo-agent"))
PY = "/usr/bin/python3"
IMPORTS = "import json, msgpack, lz4.frame, sqlite3, ssl, asyncio"


def rss_kib(pid):
    """Resident set and its anonymous part (the rest is shared library pages), in KiB."""
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "RssAnon"):
                found[key] = int(line.split()[1])
    return found["VmRSS"], found["RssAnon"]


def idle_rss(cmd, **kw):
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    try:
        time.sleep(10)
        return rss_kib(proc.pid)
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()


def main():
    agent = pairs.Side("vemo-agent --version", [AGENT, "--version"], check=pairs.same_output())
    python = pairs.Side("python imports", [PY, "-c", IMPORTS], check=pairs.same_output())
    pairs.compare("start-up", agent, python, unit=(1e3, " ms"))
    # What starting any process costs here (fork, exec, the loader of a tiny program).
    true = pairs.Side("/bin/true", ["/bin/true"], check=pairs.same_output(b""))
    agent_again = pairs.Side("vemo-agent --version", [AGENT, "--version"],
                             check=pairs.same_output(agent.outputs[0]))
    pairs.compare("start-up beside a bare process start", true, agent_again, unit=(1e3, " ms"))
    # The agent's figure from the pairs with /bin/true, Python's from its own pairs.
    agent_start, py_start = statistics.median(agent_again.times), statistics.median(python.times)
    baseline = statistics.median(true.times)
    with tempfile.TemporaryDirectory() as tmp:
        conf = os.path.join(tmp, "a.toml")
        with open(conf, "w") as f:
            f.write(f'[general]\nvar_dir = "{tmp}/var"\nplugin_dir = ""\n[web_server]\nenabled = false\n')
        agent_rss = idle_rss([AGENT, "--config-file", conf, "run"])
    py_rss = idle_rss([PY, "-c", IMPORTS + "; import time; time.sleep(60)"])
    print(f"  beyond /bin/true ({baseline * 1000:.2f} ms): vemo-agent "
          f"{(agent_start - baseline) * 1000:.2f} ms, python {(py_start - baseline) * 1000:.2f} ms, "
          f"ratio 1/{(py_start - baseline) / max(agent_start - baseline, 1e-6):.1f}")
    print(f"idle RSS after 10 s:   vemo-agent run {agent_rss[0]} KiB, "
          f"python imports {py_rss[0]} KiB, ratio 1/{py_rss[0] / agent_rss[0]:.1f}")
    print(f"  anonymous part:      vemo-agent run {agent_rss[1]} KiB, "
          f"python imports {py_rss[1]} KiB, ratio 1/{py_rss[1] / agent_rss[1]:.1f}")


if __name__ == "__main__":
    main()
