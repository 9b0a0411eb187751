#!/bin/sh
# The running agent's command ring, signals, reload and set-up, checked from outside in private
# namespaces: its own PID namespace (the process scan sees only this test's agents), a tmpfs on
# /dev/shm (the ring of no other agent is touched) and an overlay on /etc (the system link lands
# in a throw-away layer). A fake systemctl first on PATH records its arguments and answers with
# the exit code in the file "rc" beside it.
#   agent_ipc_ns.sh <vemo-agent> <vemo-probe> <config file> <work dir>
# The ring is written by an independent writer (Debian's python3: mmap, msgpack, struct "=I")
# and by `vemo-probe ipc-write`. Prints "ok" on success; a failed check ends with its reason.
set -eu
agent=$1
probe=$2
conf=$3
work=$4
mkdir -p "$work/upper" "$work/workdir" "$work/bin"
exec unshare --pid --fork --mount-proc -m sh -eu -c '
mount --make-rprivate /
mount -t tmpfs tmpfs /dev/shm
mount -t overlay overlay -o lowerdir=/etc,upperdir="$4/upper",workdir="$4/workdir" /etc
exec /usr/bin/python3 - "$@" <<"PY"
import hashlib, mmap, os, signal, stat, struct, subprocess, sqlite3, sys, time, tomllib
import msgpack
agent, probe, conf, work = sys.argv[1:5]
SHM = "/dev/shm/vemoagent_ipc"
SIZE = 8 + 32 * 1024

bindir = os.path.join(work, "bin")
with open(os.path.join(bindir, "systemctl"), "w") as f:
    f.write("#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/calls\"\nexit $(cat \"$(dirname \"$0\")/rc\")\n")
os.chmod(os.path.join(bindir, "systemctl"), 0o755)
env = dict(os.environ, PATH=bindir + ":" + os.environ["PATH"])


def wait_for(what, log, count=1, proc=None):
    deadline = time.monotonic() + 30
    while True:
        log.seek(0)
        text = log.read()
        if text.count(what) >= count:
            return text
        assert proc is None or proc.poll() is None, "agent ended: " + text
        assert time.monotonic() < deadline, "no %r in: %s" % (what, text)
        time.sleep(0.02)


def start(log):
    proc = subprocess.Popen([agent, "--config-file", conf, "-l", "6", "run"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
    wait_for("vemo-agent 4.3.16.0 running on", log, proc=proc)
    wait_for("shared memory", log, proc=proc)
    return proc


def indexes():
    with open(SHM, "rb") as f:
        return struct.unpack("=II", f.read(8))


def write_slot(payload, length=None):
    """An independent writer: the payload into the next slot, then the write index."""
    fd = os.open(SHM, os.O_RDWR)
    try:
        m = mmap.mmap(fd, SIZE)
        w, r = struct.unpack_from("=II", m, 0)
        at = 8 + w * 1024
        struct.pack_into("=I", m, at, len(payload) if length is None else length)
        m[at + 4:at + 4 + len(payload)] = payload
        struct.pack_into("=I", m, 0, (w + 1) % 32)
        m.close()
    finally:
        os.close(fd)


def message(command, data):
    return msgpack.packb({"command": command, "data": data})


def probe_write(command, data=None):
    args = [probe, "ipc-write", command] + ([data] if data is not None else [])
    return subprocess.run(args, capture_output=True, text=True, timeout=30)


# The setup command: the template into an empty file, root:root 0600, content kept later and the
# mode put back; the system link made once and then left alone.
empty = os.path.join(work, "e.toml")
open(empty, "w").close()
v = os.path.join(work, "v")
done = subprocess.run([agent, "--var-dir", v, "--config-file", empty, "setup"],
                      capture_output=True, text=True, timeout=60)
assert done.returncode == 0, done
assert os.path.isdir(os.path.join(v, "config")), done
with open(empty, "rb") as f:
    tomllib.load(f)
st = os.stat(empty)
assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), st.st_size > 0) == (0, 0, 0o600, True), st
assert os.readlink("/etc/vemo-agent") == os.path.join(v, "config")
with open(empty, "a") as f:
    f.write("# mine\n")
os.chmod(empty, 0o644)
digest = hashlib.sha256(open(empty, "rb").read()).hexdigest()
done = subprocess.run([agent, "--var-dir", os.path.join(work, "v2"), "--config-file", empty,
                       "setup"], capture_output=True, text=True, timeout=60)
assert done.returncode == 0, done
assert hashlib.sha256(open(empty, "rb").read()).hexdigest() == digest
assert stat.S_IMODE(os.stat(empty).st_mode) == 0o600
assert os.readlink("/etc/vemo-agent") == os.path.join(v, "config")

# A stray object of another owner, mode and size is replaced by one of its own.
with open(SHM, "wb") as f:
    f.write(b"\xff" * 100)
os.chown(SHM, 65534, 65534)
os.chmod(SHM, 0o666)
log = open(os.path.join(work, "agent1.log"), "w+")
proc = start(log)
st = os.stat(SHM)
assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_size) == (0o600, 0, SIZE), st
wait_for("Created shared memory", log)

write_slot(message("test", {"x": 1}))
wait_for("Received test IPC message with data: {\x27x\x27: 1}", log, proc=proc)
# A length past the slot, bytes that are no MessagePack and an unknown command are skipped;
# the message behind them is handled.
write_slot(b"", length=1021)
write_slot(b"\xc1\xc1\xc1")
write_slot(message("restart", {}))
write_slot(message("test", {"after": "bad"}))
text = wait_for("Received test IPC message with data: {\x27after\x27: \x27bad\x27}", log, proc=proc)
assert "Invalid message length: 1021" in text, text
assert "validation error for IPCMessage" in text, text

# The probe: 995 characters fill a slot to 1020 bytes, 996 do not fit.
done = probe_write("test", "{\"s\":\"%s\"}" % ("a" * 995))
assert done.returncode == 0 and done.stdout.strip().isdigit(), done
wait_for("Received test IPC message with data: {\x27s\x27: \x27aaa", log, proc=proc)
before = indexes()
done = probe_write("test", "{\"s\":\"%s\"}" % ("a" * 996))
assert done.returncode == 1 and done.stdout == "!ValueError: Message too large for slot\n", done
assert indexes() == before

# Dynamic configuration: database rows while the level is 6, none after null. Messages are
# handled in order, so a test message behind an update shows that the update is done.
db = os.path.join(os.path.dirname(conf), "var", "system-log.db")
assert probe_write("dynamic_config", "{\"logging\":{\"database_level\":6}}").returncode == 0
probe_write("test", "{\"n\":1}")
wait_for("Received test IPC message with data: {\x27n\x27: 1}", log, proc=proc)


def rows():
    for _ in range(300):
        try:
            with sqlite3.connect(db) as c:
                return c.execute("select count(*) from log_records").fetchone()[0]
        except sqlite3.OperationalError:
            time.sleep(0.05)
    raise AssertionError("no log database at " + db)


deadline = time.monotonic() + 30
while rows() == 0:
    assert time.monotonic() < deadline, "no rows in " + db
    time.sleep(0.05)
assert probe_write("dynamic_config", "{\"logging\":{\"database_level\":null}}").returncode == 0
probe_write("test", "{\"n\":3}")
wait_for("Received test IPC message with data: {\x27n\x27: 3}", log, proc=proc)
# Which of the n messages reached the database is checked after the shutdown, when every queued
# record has been written: a count taken now could still grow by records logged before the update.

# A stopped reader: 31 messages wait, the 32nd is refused and leaves the write index. The stop
# is taken by one thread, which stops the others when it next runs: until every thread shows
# it, the reader can still take a message written meanwhile.
def stopped(pid):
    try:
        return all(open("/proc/%d/task/%s/stat" % (pid, t)).read().rsplit(")", 1)[1].split()[0]
                   == "T" for t in os.listdir("/proc/%d/task" % pid))
    except OSError:  # a thread that ended meanwhile
        return False


os.kill(proc.pid, signal.SIGSTOP)
deadline = time.monotonic() + 30
while not stopped(proc.pid):
    assert time.monotonic() < deadline, "the agent did not stop"
    time.sleep(0.01)
for i in range(31):
    done = probe_write("test", "{\"k\":%d}" % i)
    assert done.returncode == 0, (i, done)
before = indexes()
done = probe_write("test", "{\"k\":31}")
assert done.returncode == 1 and done.stdout.startswith("!IPCError: "), done
assert indexes() == before, (indexes(), before)
os.kill(proc.pid, signal.SIGCONT)
text = wait_for("Received test IPC message with data: {\x27k\x27: 30}", log, proc=proc)
assert all("{\x27k\x27: %d}" % i in text for i in range(31)), text
assert "{\x27k\x27: 31}" not in text

# HUP reloads on the main thread; `service reload` asks systemd first, then sends HUP (also when
# systemd does not run the agent).
os.kill(proc.pid, signal.SIGHUP)
wait_for("Received signal 1", log, proc=proc)
wait_for("Reloading config", log, proc=proc)
with open(os.path.join(bindir, "rc"), "w") as f:
    f.write("0")
done = subprocess.run([agent, "--config-file", conf, "service", "reload"], env=env,
                      capture_output=True, text=True, timeout=60)
assert done.returncode == 0, done
assert "Service vemo-agent (pid %d) reloaded" % proc.pid in done.stdout + done.stderr, done
wait_for("Received signal 1", log, count=2, proc=proc)
with open(os.path.join(bindir, "calls")) as f:
    assert f.read() == "is-active --quiet vemo-agent\n"
# systemd does not run it: the agent started by hand is found and signalled all the same.
with open(os.path.join(bindir, "rc"), "w") as f:
    f.write("3")
done = subprocess.run([agent, "--config-file", conf, "service", "reload"], env=env,
                      capture_output=True, text=True, timeout=60)
assert done.returncode == 0, done
assert "Service vemo-agent (pid %d) reloaded" % proc.pid in done.stdout + done.stderr, done
wait_for("Received signal 1", log, count=3, proc=proc)
done = subprocess.run([agent, "--config-file", conf, "service", "status"], env=env,
                      capture_output=True, text=True, timeout=60)
assert done.returncode == 0 and "stopped" in done.stdout + done.stderr, done

# The shutdown command ends the agent and removes the ring.
assert probe_write("shutdown").returncode == 0
assert proc.wait(30) == 0, proc.returncode
text = wait_for("Shutdown complete", log)
assert not os.path.exists(SHM)
with sqlite3.connect(db) as c:
    logged = [m for (m,) in c.execute("select message from log_records")]
assert any("{\x27n\x27: 1}" in m for m in logged), logged
assert not any("{\x27n\x27: 3}" in m for m in logged), logged
done = probe_write("test")
assert done.stdout == "!IPCConnectionError: Shared memory \x27vemoagent_ipc\x27 not found\n", done

# An object left by a crashed agent (the right owner, mode and size) is taken over, its unread
# messages dropped; TERM ends the agent with 0.
fd = os.open(SHM, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
os.ftruncate(fd, SIZE)
os.close(fd)
write_slot(message("test", {"stale": True}))
log2 = open(os.path.join(work, "agent2.log"), "w+")
proc = start(log2)
wait_for("Attached to shared memory", log2, proc=proc)
assert indexes() == (0, 0), indexes()
write_slot(message("test", {"fresh": True}))
text = wait_for("Received test IPC message with data: {\x27fresh\x27: True}", log2, proc=proc)
assert "stale" not in text, text
os.kill(proc.pid, signal.SIGTERM)
assert proc.wait(30) == 0, proc.returncode
text = wait_for("Shutdown complete", log2)
assert "Received signal 15" in text, text
print("ok")
PY
' sh "$agent" "$probe" "$conf" "$work"
