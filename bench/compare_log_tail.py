#!/usr/bin/python3
"""How far `vemo-agent log tail -f` runs behind a writer of 1,000 records/s, beside a sqlite3
reader that polls the same table, and the start-up of `vemo-agent config show`.

Usage: /usr/bin/python3 bench/compare_log_tail.py [build dir] [seconds (10)] [poll ms (200)]
The writer inserts one row per millisecond into the log database as the agent's handler does
(one transaction per batch of 10 rows), each message carrying its time of insertion. Latency is
the time from insertion to the line reaching the reader's output; p50/p99/max in ms. The polling
reader asks for rows above the last id every poll interval. Start-up: best of 20 runs of
`config show` and `config show --output-format json`, beside `--version`.
"""
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build")
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
POLL = float(sys.argv[3]) / 1000 if len(sys.argv) > 3 else 0.2
AGENT = os.path.abspath(os.path.join(BUILD, "bin", "vemo-agent"))
PROBE = os.path.abspath(os.path.join(BUILD, "bin", "vemo-probe"))


def writer(db, stop):
    conn = sqlite3.connect(db, isolation_level=None)
    n = 0
    start = time.monotonic()
    while not stop.is_set():
        conn.execute("BEGIN")
        for _ in range(10):
            now = time.time()
            conn.execute(
                "INSERT INTO log_records (timestamp_ms, level, message, filename, line_number,"
                " pid) VALUES (?, 20, ?, 'bench.py', 1, 1)", (int(now * 1000), "t=%.6f" % now))
            n += 1
        conn.execute("COMMIT")
        ahead = start + n / 1000 - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
    conn.close()


def latencies(lines, arrived):
    out = []
    for line, at in zip(lines, arrived):
        i = line.find("t=")
        if i >= 0:
            out.append((at - float(line[i + 2:].split()[0])) * 1000)
    return sorted(out)


def summary(name, lat):
    if not lat:
        return "%-28s no lines" % name
    return "%-28s %6d lines  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms" % (
        name, len(lat), lat[len(lat) // 2], lat[int(len(lat) * 0.99)], lat[-1])


def follow_tail(proc, lines, arrived):
    buf = b""
    while True:
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        now = time.time()
        buf += chunk
        *done, buf = buf.split(b"\n")
        for line in done:
            lines.append(line.decode())
            arrived.append(now)


def follow_sqlite(db, stop, lines, arrived):
    conn = sqlite3.connect(db)
    last = conn.execute("SELECT coalesce(max(id), 0) FROM log_records").fetchone()[0]
    while not stop.is_set():
        for row_id, message in conn.execute(
                "SELECT id, message FROM log_records WHERE id > ? ORDER BY id", (last,)):
            last = row_id
            lines.append(message)
            arrived.append(time.time())
        time.sleep(POLL)


def best_of(cmd, runs=20):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best * 1000


def main():
    with tempfile.TemporaryDirectory() as work:
        conf = os.path.join(work, "a.toml")
        with open(conf, "w") as f:
            f.write('[general]\nvar_dir = "%s/var"\nplugin_dir = ""\n[web_server]\nenabled = false\n'
                    % work)
        db = os.path.join(work, "var", "system-log.db")
        os.makedirs(os.path.dirname(db))
        subprocess.run([PROBE, "logdb", "write", db, "1", "1"], check=True,
                       stdout=subprocess.DEVNULL)
        stop = threading.Event()
        results = {"log tail -f": ([], []), "sqlite3 poll %d ms" % (POLL * 1000): ([], [])}
        tail = subprocess.Popen([AGENT, "--config-file", conf, "--no-logging", "log", "tail",
                                 "-f", "-n", "0"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        readers = [
            threading.Thread(target=follow_tail, args=(tail,) + results["log tail -f"]),
            threading.Thread(target=follow_sqlite,
                             args=(db, stop) + results["sqlite3 poll %d ms" % (POLL * 1000)]),
        ]
        for r in readers:
            r.start()
        time.sleep(1)
        w = threading.Thread(target=writer, args=(db, stop))
        w.start()
        time.sleep(SECONDS)
        stop.set()
        w.join()
        time.sleep(1)
        tail.send_signal(signal.SIGINT)
        tail.wait()
        for r in readers:
            r.join()
        print("Following a writer of 1,000 records/s for %.0f s:" % SECONDS)
        for name, (lines, arrived) in results.items():
            print("  " + summary(name, latencies(lines, arrived)))
        print("Start-up, best of 20:")
        for name, cmd in [("--version", [AGENT, "--version"]),
                          ("config show", [AGENT, "--config-file", conf, "config", "show"]),
                          ("config show (json)", [AGENT, "--config-file", conf, "config", "show",
                                                  "--output-format", "json"])]:
            print("  %-28s %7.1f ms" % (name, best_of(cmd)))


main()
