"""Side-by-side runs for the bench/compare_*.sh scripts, so that every comparison is made alike:

- the two sides run in alternating pairs (ours first in even pairs, theirs first in odd ones), at
  least 5 pairs (VEMO_BENCH_PAIRS raises it), so a machine that gets busier or quieter during the
  run weighs on both alike;
- both sides are pinned to the same CPU list (VEMO_BENCH_CPUS, a taskset list; without it the
  CPUs the runner was started on, so an outer `taskset` holds and scripts started side by side on
  different CPUs stay apart); a server that both sides talk to is pinned apart from them
  (VEMO_BENCH_SERVER_CPUS, default "1,2"), and two servers compared with each other get the same
  list;
- a side is a whole process (an argument vector, timed from start to end) or reports its own
  figure on its output (`figure` picks it out: in-process seconds, a rate turned into seconds
  per item, a count of instructions), never a mix of the two;
- the output of every run is checked (`check` gets the run's stdout and raises when it is
  wrong: a digest, a diff, a parse back), so a fast wrong answer never counts;
- the medians with their ranges, the ratio of the medians (above 1: ours faster), the median of
  the per-pair ratios, and the load average before and after are printed; for whole processes
  also the CPU time the side's processes took (what the load disturbs least) and their peak
  resident size.

Use from a script run by /usr/bin/python3:
    sys.path.insert(0, os.path.join(bench_dir, "lib")); import pairs
    pairs.compare("label", pairs.Side("vemo", argv, check=...), pairs.Side("tool", argv2, ...))
or from the shell: /usr/bin/python3 bench/lib/pairs.py LABEL -- OURS_ARGV... -- THEIRS_ARGV...
(each argument vector a program with its arguments; `bash -c 'fn'` runs an exported function).
"""
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

MIN_PAIRS = 5


def cpus():
    given = os.environ.get("VEMO_BENCH_CPUS") or os.environ.get("VEMO_BENCH_CPU")
    if given:
        return given
    return ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))


def pair_count(default=MIN_PAIRS):
    return max(MIN_PAIRS, int(os.environ.get("VEMO_BENCH_PAIRS", default)))


def pinned(argv):
    return ["taskset", "-c", cpus()] + list(argv)


def server_cpus():
    return os.environ.get("VEMO_BENCH_SERVER_CPUS") or "1,2"


def pinned_server(argv):
    return ["taskset", "-c", server_cpus()] + list(argv)


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


class Side:
    """One side of a pair.

    argv: the program and its arguments (pinned when run); or a callable returning them.
    prepare: called before each run, untimed (fresh target directory, dropped copy ...).
    cwd, env: the process's working directory and environment.
    check: called with the run's stdout (bytes) after each run; raises when it is wrong.
    figure: when given, takes the stdout and returns the side's own figure (in-process seconds,
        or seconds per item of a rate, or a count); then both sides of a comparison must give
        the same kind of figure (in-process against in-process).
    stdin: bytes fed to the process.
    merge_stderr: the process's standard error goes into the output that check and figure get
        (for a figure a tool prints there, as perf and valgrind do).
    peak_rss: run the process under GNU time, whose report of its child's peak resident size is
        the process's own (a child of this runner counts the runner's size up to its exec); it
        adds time's start to the side, so both sides of a comparison must ask for it alike.
    """

    def __init__(self, name, argv, prepare=None, check=None, figure=None, stdin=None, env=None,
                 cwd=None, merge_stderr=False, peak_rss=False):
        self.name, self.argv, self.prepare, self.check = name, argv, prepare, check
        self.figure, self.stdin, self.env, self.cwd = figure, stdin, env, cwd
        self.merge_stderr, self.peak_rss = merge_stderr, peak_rss
        self.times, self.cpu, self.rss_kib, self.outputs = [], [], [], []

    def run(self):
        if self.prepare:
            self.prepare()
        argv = list(self.argv() if callable(self.argv) else self.argv)
        report = tempfile.NamedTemporaryFile(prefix="pairs_rss_") if self.peak_rss else None
        if report:
            argv = ["/usr/bin/time", "-f", "%M", "-o", report.name] + argv
        # Output into unnamed files rather than pipes, so the process is waited for by wait4
        # here and its own resource use (with its waited-for children) comes back per run.
        with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
            start = time.perf_counter()
            proc = subprocess.Popen(pinned(argv), stdin=subprocess.PIPE if self.stdin else None,
                                    stdout=out_file,
                                    stderr=out_file if self.merge_stderr else err_file,
                                    env=self.env, cwd=self.cwd)
            if self.stdin:
                try:
                    proc.stdin.write(self.stdin)
                    proc.stdin.close()
                except BrokenPipeError:
                    pass
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.perf_counter() - start
            proc.returncode = os.waitstatus_to_exitcode(status)
            out_file.seek(0)
            err_file.seek(0)
            out, err = out_file.read(), err_file.read()
        # The CPU time of the side's processes (those it waited for): steadier than the wall
        # time on a loaded machine.
        self.cpu.append(usage.ru_utime + usage.ru_stime)
        if report:
            with report:
                self.rss_kib.append(int(open(report.name).read().split()[-1] or 0))
        else:
            self.rss_kib.append(usage.ru_maxrss)
        if proc.returncode != 0:
            raise SystemExit(f"{self.name} failed ({proc.returncode}): {' '.join(map(str, argv))}"
                             f"\n{(out + err).decode(errors='replace')[-2000:]}")
        if self.check:
            self.check(out)
        self.outputs.append(out)
        self.times.append(self.figure(out) if self.figure else wall)


def _span(values, unit):
    scale, suffix = unit
    med = statistics.median(values) * scale
    return f"{med:9.3f}{suffix} ({min(values) * scale:.3f}-{max(values) * scale:.3f})"


def peak_rss(side):
    """The side's peak resident size over its runs. A child started from this process counts
    this process's resident size up to its exec (the kernel keeps the larger), so a figure at or
    below this process's own peak says only that the side stayed below it."""
    own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    peak = max(side.rss_kib)
    if peak <= own and not side.peak_rss:
        return f"peak RSS <= {own / 1024:.1f} MiB (the runner's own)"
    return f"peak RSS {peak / 1024:.1f} MiB"


def compare(label, ours, theirs, pairs=None, unit=(1.0, " s"), per=None, kind=None):
    """Runs the pairs and prints the figures; returns the ratio of the medians (theirs / ours).

    per: (count, what) to print the median also per item, e.g. (1000, "call").
    kind: what the sides' own figures are, when they give them (default "in-process")."""
    if (ours.figure is None) != (theirs.figure is None):
        raise ValueError("a whole process is not compared with an in-process figure")
    if ours.peak_rss != theirs.peak_rss:
        raise ValueError("both sides run under GNU time or neither")
    n = pairs or pair_count()
    before = load()
    for i in range(n):
        for side in (ours, theirs) if i % 2 == 0 else (theirs, ours):
            side.run()
    after = load()
    ratio = statistics.median(theirs.times) / statistics.median(ours.times)
    per_pair = sorted(t / o for o, t in zip(ours.times, theirs.times))
    kind = (kind or "in-process") if ours.figure else "whole process"
    print(f"{label}: {n} alternating pairs, {kind}, CPUs {cpus()}; {before}, at the end {after}")
    for side in (ours, theirs):
        line = f"  {side.name:<28} {_span(side.times, unit)}"
        if per:
            count, what = per
            line += f"   {statistics.median(side.times) / count * 1e6:.1f} us per {what}"
        print(line)
    print(f"  ratio {ratio:.2f}x (above 1: ours faster); per pair median "
          f"{statistics.median(per_pair):.2f}x ({per_pair[0]:.2f}-{per_pair[-1]:.2f})")
    if not ours.figure:
        for side in (ours, theirs):
            print(f"  {side.name:<28} CPU {_span(side.cpu, unit)}   {peak_rss(side)}")
        print(f"  CPU ratio {statistics.median(theirs.cpu) / max(statistics.median(ours.cpu), 1e-9):.2f}x")
    sys.stdout.flush()
    return ratio


def same_output(expected=None):
    """A check that every run of a side prints the same as the first (or as `expected`)."""
    seen = [expected]

    def check(out):
        if seen[0] is None:
            seen[0] = out
        elif out != seen[0]:
            raise SystemExit(f"output changed between runs:\n{seen[0][:300]!r}\n{out[:300]!r}")

    return check


def gbench(out, name=None):
    """The figures of one Google Benchmark run (--benchmark_format=json on standard output): the
    benchmark named (its settings after a slash may follow the name), or the only one, with a
    failed run raised as wrong."""
    import json
    runs = json.loads(out)["benchmarks"]
    found = [b for b in runs if name is None or b["name"].split("/")[0] == name]
    if len(found) != 1:
        raise SystemExit(f"benchmark {name or ''} not found once in {[b['name'] for b in runs]}")
    if found[0].get("error_occurred"):
        raise SystemExit(f"{found[0]['name']}: {found[0].get('error_message')}")
    return found[0]


def gbench_seconds(bench):
    """Real time of one iteration of a benchmark from gbench(), in seconds."""
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[bench.get("time_unit", "ns")]
    return bench["real_time"] * scale


def main(argv):
    # LABEL -- OURS... -- THEIRS...: whole processes, each checked to print the same every run.
    if len(argv) < 5 or argv[1] != "--" or argv[2:].count("--") != 1:
        raise SystemExit(__doc__)
    cut = argv.index("--", 2)
    compare(argv[0], Side("ours", argv[2:cut], check=same_output()),
            Side("theirs", argv[cut + 1:], check=same_output()))


if __name__ == "__main__":
    main(sys.argv[1:])
