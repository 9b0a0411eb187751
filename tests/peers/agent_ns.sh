#!/bin/sh
# Runs vemo-agent in private namespaces so that no other agent of the machine (another test run,
# a developer's ./run.sh) is seen, and no real /etc/vemo is touched.
#   agent_ns.sh run-twice <vemo-agent> <config file>
#     in its own PID and mount namespaces: starts `run`, starts a second `run` (must exit 1 naming the
#     first one's pid), interrupts the first (must end with 0 after "Shutdown complete", with no
#     /etc/vemo-agent made: a build tree's agent is not installed); then
#     starts a third and kills it with SIGSEGV (its stack must reach stderr).
#   agent_ns.sh vemo-conf <vemo-agent> <config file>
#     in its own mount namespace with a tmpfs on /etc/vemo holding a depot server's vemo.conf:
#     the logged configuration (read by Python's json) carries the service URL, the host id as
#     user name and depot id, the password masked; the host key is in no output; the file is
#     left as it was.
#   agent_ns.sh by-hand <vemo-agent> <config file>
#     in its own PID and mount namespaces, with a systemctl that fails as on a host without
#     systemd (which the commands do not repeat):
#     `service stop` with nothing running says so; with an agent started by hand (not by
#     systemd) `config reload` and `service reload` signal it and it reloads.
# Prints "ok" on success; any failed check ends with a non-zero status and its reason.
set -eu
mode=$1
agent=$2
conf=$3
case "$mode" in
run-twice)
  # The agent's own ring and system link stay in this namespace: a tmpfs on /dev/shm and a
  # throw-away layer over /etc.
  exec unshare --pid --fork --mount-proc -m sh -eu -c '
mount --make-rprivate /
mount -t tmpfs tmpfs /dev/shm
layer=/dev/shm
mkdir "$layer/upper" "$layer/work"
mount -t overlay overlay -o lowerdir=/etc,upperdir="$layer/upper",workdir="$layer/work" /etc
exec /usr/bin/python3 - "$@"' sh "$agent" "$conf" <<'PY'
import os, signal, subprocess, sys, tempfile, time
agent, conf = sys.argv[1], sys.argv[2]
# The ring appears once the agent has set up its signal and fault handling; a signal sent
# before that meets the default action, which is not what is tested here.
RING = "/dev/shm/vemoagent_ipc"


def start(log):
    proc = subprocess.Popen([agent, "--config-file", conf, "run"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + 60
    while True:
        log.seek(0)
        text = log.read()
        if "vemo-agent 4.3.16.0 running on '" in text and os.path.exists(RING):
            return proc
        assert proc.poll() is None, "agent ended: " + text
        assert time.monotonic() < deadline, "agent did not start: " + text
        time.sleep(0.05)


# An agent run from the build tree leaves the host's /etc alone (no system link).
if os.path.lexists("/etc/vemo-agent"):
    os.remove("/etc/vemo-agent")
with tempfile.TemporaryFile("w+") as log:
    first = start(log)
    second = subprocess.run([agent, "--config-file", conf, "run"], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=60)
    assert second.returncode == 1, second
    assert f"vemo-agent already running (pid {first.pid})" in second.stderr, second.stderr
    # A refused start never claims to be running.
    assert " running on " not in second.stderr, second.stderr
    first.send_signal(signal.SIGINT)
    assert first.wait(60) == 0, first.returncode
    log.seek(0)
    text = log.read()
    assert "Shutdown complete" in text, text
    assert not os.path.lexists("/etc/vemo-agent"), os.readlink("/etc/vemo-agent")
with tempfile.TemporaryFile("w+") as log:
    third = start(log)
    third.send_signal(signal.SIGSEGV)
    assert third.wait(60) == -signal.SIGSEGV, third.returncode
    log.seek(0)
    text = log.read()
    assert "Fatal error: Segmentation fault" in text, text
    assert "Stack of the faulting thread" in text, text
print("ok")
PY
  ;;
by-hand)
  exec unshare --pid --fork --mount-proc -m sh -eu -c '
mount --make-rprivate /
mount -t tmpfs tmpfs /dev/shm
layer=/dev/shm
mkdir "$layer/upper" "$layer/work" "$layer/bin"
mount -t overlay overlay -o lowerdir=/etc,upperdir="$layer/upper",workdir="$layer/work" /etc
# As on a host that systemd did not boot: two lines of complaint and a failure.
cat >"$layer/bin/systemctl" <<EOF
#!/bin/sh
echo "System has not been booted with systemd as init system (PID 1). Cannot operate." >&2
echo "Failed to connect to bus: Host is down" >&2
exit 1
EOF
chmod 755 "$layer/bin/systemctl"
PATH="$layer/bin:$PATH" exec /usr/bin/python3 - "$@"' sh "$agent" "$conf" <<'PY'
import os, signal, subprocess, sys, tempfile, time
agent, conf = sys.argv[1], sys.argv[2]


def command(*args):
    return subprocess.run([agent, "--config-file", conf, *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


done = command("service", "stop")
assert done.returncode == 0, done
assert "vemo-agent is not running, nothing was stopped" in done.stdout + done.stderr, done
assert "successfully" not in done.stdout + done.stderr, done
with tempfile.TemporaryFile("w+") as log:
    proc = subprocess.Popen([agent, "--config-file", conf, "-l", "6", "run"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + 60
    while True:
        log.seek(0)
        text = log.read()
        if "vemo-agent 4.3.16.0 running on '" in text and os.path.exists("/dev/shm/vemoagent_ipc"):
            break
        assert proc.poll() is None, "agent ended: " + text
        assert time.monotonic() < deadline, "agent did not start: " + text
        time.sleep(0.05)
    for n, args in enumerate((("config", "reload"), ("service", "reload")), start=1):
        done = command(*args)
        assert done.returncode == 0, done
        assert f"Service vemo-agent (pid {proc.pid}) reloaded" in done.stdout + done.stderr, done
        # The reload by signal needs no systemd: its absence is no error worth a word.
        assert "systemd" not in done.stderr and "bus" not in done.stderr, done
        while True:
            log.seek(0)
            if log.read().count("Reloading config") >= n:
                break
            assert time.monotonic() < deadline, "no reload: " + log.read()
            time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    assert proc.wait(60) == 0, proc.returncode
print("ok")
PY
  ;;
vemo-conf)
  exec unshare -m sh -eu -c '
agent=$1
conf=$2
mount --make-rprivate / 2>/dev/null || true
# /etc/vemo may not exist on the host: it is made in a throw-away layer over /etc, never in /etc.
# Scratch space that ends with the namespace: a tmpfs of its own on /dev/shm.
mount -t tmpfs tmpfs /dev/shm
layer=/dev/shm
mkdir "$layer/upper" "$layer/work"
mount -t overlay overlay -o lowerdir=/etc,upperdir="$layer/upper",workdir="$layer/work" /etc
mkdir -p /etc/vemo
mount -t tmpfs tmpfs /etc/vemo
key=0123456789abcdef0123456789abcdef
printf "[host]\nid = \"depot1.example.org\"\nkey = \"%s\"\nserver-role = \"depotserver\"\n\n[service]\nurl = \"https://svc.example.org:4447\"\n" "$key" > /etc/vemo/vemo.conf
before=$(md5sum /etc/vemo/vemo.conf)
out=$layer/out
err=$layer/err
"$agent" --config-file "$conf" -l 7 self command-tree > "$out" 2> "$err"
test "$(md5sum /etc/vemo/vemo.conf)" = "$before"
if grep -q "$key" "$out" "$err"; then echo "host key in the output"; exit 1; fi
/usr/bin/python3 - "$err" <<PY
import json, sys
text = open(sys.argv[1]).read()
at = text.index("Config is now: ") + len("Config is now: ")
config, _ = json.JSONDecoder().raw_decode(text[at:])
svc = config["vemo_service"]
assert svc["url"] == "https://svc.example.org:4447", svc
assert svc["username"] == "depot1.example.org", svc
assert svc["password"] == "*" * 10, svc
assert config["general"]["depot_id"] == "depot1.example.org", config["general"]
PY
# A broken file fails every command with its error, but not the version or the root help.
printf "[host\n" > /etc/vemo/vemo.conf
status=0
"$agent" --config-file "$conf" self command-tree > "$out" 2> "$err" || status=$?
test "$status" = 1
grep -q "line 1" "$err"
"$agent" --version > "$out"
"$agent" --help > "$out"
echo ok
' sh "$agent" "$conf"
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac
