#!/usr/bin/python3
"""How far `vemo-agent log tail -f` runs behind a writer of 1,000 records/s, beside a sqlite3
reader that polls the same table, and the start-up of `vemo-agent config show`.

Usage: /usr/bin/python3 bench/compare_log_tail.py [build dir (build-rel)] [seconds (10)]
                                                   [poll ms (200)]
The writer inserts one row per millisecond into the log database as the agent's handler does
(one transaction per batch of 10 rows), each message carrying its time of insertion. Latency is
the time from insertion to the line reaching the reader. The polling reader asks for rows above
the last id every poll interval. Each run is one follower process (this script again, with
--follow) that starts a fresh database, its writer and one reader and prints the latencies:
the tail and the poller are measured in alternating pairs, pinned alike, each run by the same
writer and follower (they used to share one writer in one run, the poller a thread of the
bench itself). Pairs, pinning and figures by bench/lib/pairs.py (VEMO_BENCH_PAIRS,
VEMO_BENCH_CPUS); the figure is the median latency, and every run must have seen every record
written. Start-up: `config show` and `config show --output-format json` beside `--version`,
whole process against whole process.
"""
import json
import os
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import pairs  # noqa: E402


def writer(db, stop, written):
    conn = sqlite3.connect(db, isolation_level=None)
    start = time.monotonic()
    while not stop.is_set():
        conn.execute("BEGIN")
        for _ in range(10):
            now = time.time()
            conn.execute(
                "INSERT INTO log_records (timestamp_ms, level, message, filename, line_number,"
                " pid) VALUES (?, 20, ?, 'bench.py', 1, 1)", (int(now * 1000), "t=%.6f" % now))
            written[0] += 1
        conn.execute("COMMIT")
        ahead = start + written[0] / 1000 - time.monotonic()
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


def follow_sqlite(db, stop, poll, lines, arrived):
    conn = sqlite3.connect(db)
    last = conn.execute("SELECT coalesce(max(id), 0) FROM log_records").fetchone()[0]
    while True:
        done = stop.is_set()
        for row_id, message in conn.execute(
                "SELECT id, message FROM log_records WHERE id > ? ORDER BY id", (last,)):
            last = row_id
            lines.append(message)
            arrived.append(time.time())
        if done:
            break
        time.sleep(poll)


def follow(agent, probe, reader, seconds, poll):
    """One run: a fresh database, the writer and one reader; prints its figures as JSON."""
    with tempfile.TemporaryDirectory() as work:
        conf = os.path.join(work, "a.toml")
        with open(conf, "w") as f:
            f.write('[general]\nvar_dir = "%s/var"\nplugin_dir = ""\n[web_server]\nenabled = false\n'
                    % work)
        db = os.path.join(work, "var", "system-log.db")
        os.makedirs(os.path.dirname(db))
        subprocess.run([probe, "logdb", "write", db, "1", "1"], check=True,
                       stdout=subprocess.DEVNULL)
        stop, reader_stop, written, lines, arrived = (threading.Event(), threading.Event(), [0],
                                                      [], [])
        tail = None
        if reader == "tail":
            tail = subprocess.Popen([agent, "--config-file", conf, "--no-logging", "log", "tail",
                                     "-f", "-n", "0"], stdout=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL)
            r = threading.Thread(target=follow_tail, args=(tail, lines, arrived))
        else:
            r = threading.Thread(target=follow_sqlite, args=(db, reader_stop, poll, lines, arrived))
        r.start()
        time.sleep(1)
        w = threading.Thread(target=writer, args=(db, stop, written))
        w.start()
        time.sleep(seconds)
        stop.set()
        w.join()
        time.sleep(1)
        reader_stop.set()
        if tail:
            tail.send_signal(signal.SIGINT)
            tail.wait()
        r.join()
        lat = latencies(lines, arrived)
        print(json.dumps({"written": written[0], "seen": len(lat),
                          "p50": lat[len(lat) // 2] if lat else None,
                          "p99": lat[int(len(lat) * 0.99)] if lat else None,
                          "max": lat[-1] if lat else None}))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--follow":
        agent, probe, reader, seconds, poll = sys.argv[2:7]
        return follow(agent, probe, reader, float(seconds), float(poll))
    build = sys.argv[1] if len(sys.argv) > 1 else "build-rel"
    seconds = sys.argv[2] if len(sys.argv) > 2 else "10"
    poll = float(sys.argv[3]) / 1000 if len(sys.argv) > 3 else 0.2
    agent = os.path.abspath(os.path.join(build, "bin", "vemo-agent"))
    probe = os.path.abspath(os.path.join(build, "bin", "vemo-probe"))

    def all_seen(out):
        got = json.loads(out)
        if got["seen"] != got["written"]:
            raise SystemExit(f"the reader saw {got['seen']} of {got['written']} records")

    def reader(name, kind):
        return pairs.Side(name, ["/usr/bin/python3", os.path.abspath(__file__), "--follow", agent,
                                 probe, kind, seconds, str(poll)],
                          check=all_seen, figure=lambda out: json.loads(out)["p50"] / 1000)

    sides = [reader("log tail -f", "tail"), reader("sqlite3 poll %d ms" % (poll * 1000), "poll")]
    pairs.compare(f"following a writer of 1,000 records/s for {seconds} s (median latency)",
                  *sides, unit=(1e3, " ms"), kind="latency")
    for side in sides:
        runs = [json.loads(out) for out in side.outputs]
        print("  %-28s p99 %7.1f ms, max %7.1f ms (medians of the runs)"
              % (side.name, statistics.median(r["p99"] for r in runs),
                 statistics.median(r["max"] for r in runs)))

    with tempfile.TemporaryDirectory() as work:
        conf = os.path.join(work, "a.toml")
        with open(conf, "w") as f:
            f.write('[general]\nvar_dir = "%s/var"\nplugin_dir = ""\n[web_server]\nenabled = false\n'
                    % work)
        for name, argv in [("config show", [agent, "--config-file", conf, "config", "show"]),
                           ("config show (json)", [agent, "--config-file", conf, "config", "show",
                                                   "--output-format", "json"])]:
            pairs.compare(f"start-up: {name} beside --version",
                          pairs.Side(name, argv, check=pairs.same_output()),
                          pairs.Side("--version", [agent, "--version"],
                                     check=pairs.same_output()),
                          unit=(1e3, " ms"))


main()
