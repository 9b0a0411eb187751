#!/bin/sh
# The agent's command ring and idle cost, measured from outside in private namespaces (its own
# PID namespace, a tmpfs on /dev/shm, a throw-away layer over /etc):
#   - round trip: an independent writer (Debian's python3: mmap, msgpack, struct) publishes a
#     "test" message, wakes the reader as the agent's own writers do (a futex wake on the write
#     index; WAKE=0 leaves that out, as an outside tool that does not know of it would) and waits
#     for the agent's log line that it was handled; p50/p99/max in ms;
#   - idle wake-ups: context switches of all the agent's threads per second while it idles.
# Usage: bench/bench_agent_ipc.sh <build dir> [round trips (200)] [idle seconds (60)]
#        (AGENT=<program> measures another build of the agent)
set -eu
build=$(cd "$1" && pwd)
rounds=${2:-200}
idle=${3:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '[general]\nvar_dir = "%s/var"\nplugin_dir = ""\n[web_server]\nenabled = false\n' "$work" \
  > "$work/a.toml"
mkdir -p "$work/upper" "$work/workdir"
unshare --pid --fork --mount-proc -m sh -eu -c '
mount --make-rprivate /
mount -t tmpfs tmpfs /dev/shm
# The layer lives on a tmpfs of its own: an overlay cannot stack its upper directory on /tmp
# where /tmp is itself an overlay.
mount -t tmpfs tmpfs "$1/upper"
mkdir "$1/upper/u" "$1/upper/w"
mount -t overlay overlay -o lowerdir=/etc,upperdir="$1/upper/u",workdir="$1/upper/w" /etc
exec /usr/bin/python3 - "$@" <<"PY"
import ctypes, glob, mmap, os, signal, struct, subprocess, sys, time
import msgpack
work, agent, rounds, idle = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
SHM, SIZE = "/dev/shm/vemoagent_ipc", 8 + 32 * 1024
log = open(os.path.join(work, "agent.log"), "w+")
proc = subprocess.Popen([agent, "--config-file", os.path.join(work, "a.toml"), "-l", "5", "run"],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
while not os.path.exists(SHM):
    assert proc.poll() is None
    time.sleep(0.01)
time.sleep(0.5)
fd = os.open(SHM, os.O_RDWR)
m = mmap.mmap(fd, SIZE)
WAKE = os.environ.get("WAKE", "1") != "0"
libc = ctypes.CDLL(None, use_errno=True)
write_index = ctypes.c_uint32.from_buffer(m)  # futex word: the write index of the ring


def wake():
    # SYS_futex (202 on x86-64), FUTEX_WAKE (1), every waiter.
    libc.syscall(202, ctypes.byref(write_index), 1, 0x7FFFFFFF, None, None, 0)


def write(data):
    w, _ = struct.unpack_from("=II", m, 0)
    payload = msgpack.packb({"command": "test", "data": data})
    at = 8 + w * 1024
    struct.pack_into("=I", m, at, len(payload))
    m[at + 4:at + 4 + len(payload)] = payload
    struct.pack_into("=I", m, 0, (w + 1) % 32)
    if WAKE:
        wake()


times = []
for i in range(rounds):
    marker = "{\x27i\x27: %d}" % i
    start = time.monotonic()
    write({"i": i})
    while True:
        log.seek(0)
        if marker in log.read():
            break
        time.sleep(0.0005)
    times.append((time.monotonic() - start) * 1000)
    time.sleep(0.013 * (i % 7))  # land at different points of the reader poll
times.sort()
print("round trip write -> handled over %d messages: p50 %.1f ms, p99 %.1f ms, max %.1f ms"
      % (rounds, times[len(times) // 2], times[int(len(times) * 0.99) - 1], times[-1]))


def switches():
    total = 0
    for status in glob.glob("/proc/%d/task/*/status" % proc.pid):
        try:
            for line in open(status):
                if "ctxt_switches" in line:
                    total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


threads = len(os.listdir("/proc/%d/task" % proc.pid))
time.sleep(1)
before = switches()
time.sleep(idle)
after = switches()
print("idle over %.0f s: %.1f context switches per second (%d threads)"
      % (idle, (after - before) / idle, threads))
del write_index
proc.send_signal(signal.SIGTERM)
assert proc.wait(30) == 0
PY
' sh "$work" "${AGENT:-$build/bin/vemo-agent}" "$rounds" "$idle"
