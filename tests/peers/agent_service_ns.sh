#!/bin/sh
# The systemd operations of the service commands, the config reload and a following `log tail`
# beside a running agent, checked from outside in private namespaces: a PID namespace (the
# process scan sees only this test's agents), a tmpfs on /dev/shm (the command ring of no other
# agent), an overlay on /etc (the system link of the set-up) and a tmpfs on /etc/systemd/system
# (the unit file). A fake systemctl first on PATH records its arguments in "calls" beside it; it
# exits with the code in "rc-<verb>" (0 without one) and hangs when "hang-<verb>" exists.
#   agent_service_ns.sh <vemo-agent> <vemo-probe> <config file> <work dir> <unit file source>
# Prints "ok" on success; a failed check ends with its reason.
set -eu
agent=$1
probe=$2
conf=$3
work=$4
unit=$5
mkdir -p "$work/upper" "$work/workdir" "$work/bin"
exec unshare --pid --fork --mount-proc -m sh -eu -c '
mount --make-rprivate /
mount -t tmpfs tmpfs /dev/shm
mount -t overlay overlay -o lowerdir=/etc,upperdir="$4/upper",workdir="$4/workdir" /etc
mkdir -p /etc/systemd/system
mount -t tmpfs tmpfs /etc/systemd/system
exec /usr/bin/python3 - "$@" <<"PY"
import os, signal, stat, subprocess, sys, time
agent, probe, conf, work, unit = sys.argv[1:6]
UNIT = "/etc/systemd/system/vemo-agent.service"
bindir = os.path.join(work, "bin")
with open(os.path.join(bindir, "systemctl"), "w") as f:
    f.write("#!/bin/sh\n"
            "d=$(dirname \"$0\")\n"
            "echo \"$@\" >> \"$d/calls\"\n"
            "if [ -e \"$d/hang-$1\" ]; then exec sleep 60; fi\n"
            "if [ -e \"$d/rc-$1\" ]; then exit $(cat \"$d/rc-$1\"); fi\n"
            "exit 0\n")
os.chmod(os.path.join(bindir, "systemctl"), 0o755)
env = dict(os.environ, PATH=bindir + ":" + os.environ["PATH"])
env.pop("INVOCATION_ID", None)


def answer(verb, rc=None, hang=False):
    path = os.path.join(bindir, "rc-" + verb)
    if rc is None:
        if os.path.exists(path):
            os.remove(path)
    else:
        with open(path, "w") as f:
            f.write(str(rc))
    hang_path = os.path.join(bindir, "hang-" + verb)
    if hang:
        open(hang_path, "w").close()
    elif os.path.exists(hang_path):
        os.remove(hang_path)


def calls():
    path = os.path.join(bindir, "calls")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        text = f.read()
    os.remove(path)
    return text.splitlines()


def cli(*args, extra=None, path=None, level="4"):
    e = dict(env, **(extra or {}))
    if path is not None:
        e["PATH"] = path
    done = subprocess.run([agent, "--config-file", conf, "-l", level] + list(args), env=e,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout + done.stderr


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def unit_state():
    st = os.stat(UNIT)
    with open(UNIT) as f:
        return f.read(), stat.S_IMODE(st.st_mode)


with open(unit) as f:
    unit_text = f.read()
# Installed, the unit runs the program that installed it.
installed_text = unit_text.replace("/usr/lib/vemo-agent/vemo-agent", os.path.realpath(agent))
check(installed_text != unit_text, "the shipped unit names no program to replace")

# Install and start: the status first, then reload, enable, start; the unit written 0644.
answer("is-active", 3)
rc, text = cli("service", "install", "--start")
check(rc == 0 and "Service successfully installed" in text, text)
got = calls()
check(got == ["is-active --quiet vemo-agent", "daemon-reload", "enable vemo-agent",
              "start vemo-agent"], got)
check(unit_state() == (installed_text, 0o644), unit_state())

# Again while it runs: stopped first; an older unit of another mode is replaced whole, and
# nothing else is left in the directory.
with open(UNIT, "w") as f:
    f.write("[Service]\nExecStart=/bin/false\n")
os.chmod(UNIT, 0o600)
answer("is-active", 0)
rc, text = cli("service", "install")
check(rc == 0 and "Service successfully installed" in text, text)
got = calls()
check(got == ["is-active --quiet vemo-agent", "stop vemo-agent", "daemon-reload",
              "enable vemo-agent"], got)
check(unit_state() == (installed_text, 0o644), unit_state())
check(os.listdir("/etc/systemd/system") == ["vemo-agent.service"],
      os.listdir("/etc/systemd/system"))

# A failing systemctl call is a failure with the command and its code.
answer("is-active", 3)
answer("enable", 1)
rc, text = cli("service", "install", "--start")
check(rc == 1 and "Failed to install service: " in text and "enable" in text
      and "exit status 1" in text, text)
check(calls() == ["is-active --quiet vemo-agent", "daemon-reload", "enable vemo-agent"], "calls")
answer("enable")
answer("start", 5)
rc, text = cli("service", "start")
check(rc == 1 and "Failed to start service: " in text and "exit status 5" in text, text)
check(calls() == ["start vemo-agent"], "start")
answer("start")
for command, verb, done in [("start", "start", "started"), ("restart", "restart", "restarted")]:
    rc, text = cli("service", command)
    check(rc == 0 and "Service successfully " + done in text, text)
    check(calls() == [verb + " vemo-agent"], command)
# A stop asks first: a running service is stopped, and with nothing running it says so.
is_active = os.path.join(bindir, "rc-is-active")
was = open(is_active).read() if os.path.exists(is_active) else None
answer("is-active", 0)
rc, text = cli("service", "stop")
check(rc == 0 and "Service successfully stopped" in text, text)
check(calls() == ["is-active --quiet vemo-agent", "stop vemo-agent"], "stop")
answer("is-active", 3)
rc, text = cli("service", "stop")
check(rc == 0 and "vemo-agent is not running, nothing was stopped" in text, text)
check("successfully" not in text, text)
check(calls() == ["is-active --quiet vemo-agent"], "stop with nothing running")
answer("is-active", None if was is None else int(was))

# Status: the exit code of is-active alone.
rc, text = cli("service", "status")
check(rc == 0 and "Service status: stopped" in text, text)
answer("is-active", 0)
rc, text = cli("service", "status")
check(rc == 0 and "Service status: running" in text, text)
calls()

# Removing: the failing stop is ignored, a missing unit file is no error, systemd reloads.
answer("stop", 5)
for _ in range(2):
    rc, text = cli("service", "remove")
    check(rc == 0 and "Service successfully removed" in text, text)
    check(calls() == ["stop vemo-agent", "daemon-reload"], "remove")
    check(not os.path.exists(UNIT), "unit left")
answer("stop")
answer("daemon-reload", 1)
rc, text = cli("service", "remove")
check(rc == 1 and "Failed to remove service: " in text, text)
answer("daemon-reload")
calls()

# No systemctl at all, and one that hangs: the operation fails, nothing is installed.
rc, text = cli("service", "status", path="/nonexistent")
check(rc == 1 and "Failed to get service status: " in text, text)
rc, text = cli("service", "install", path="/nonexistent")
check(rc == 1 and "Failed to install service: " in text, text)
check(not os.path.exists(UNIT), "unit installed without systemctl")
answer("is-active", hang=True)
started = time.monotonic()
rc, text = cli("service", "install")
check(rc == 1 and "Failed to install service: " in text, text)
check(time.monotonic() - started < 50, "the time-out did not end the hanging call")
check(not os.path.exists(UNIT), "unit installed after a hanging status")
answer("is-active", 3)
calls()

# The unit, its program made absolute, is one systemd takes.
verify_dir = os.path.join(work, "verify")
os.makedirs(verify_dir)
with open(os.path.join(verify_dir, "vemo-agent.service"), "w") as f:
    f.write(unit_text.replace("/usr/lib/vemo-agent/vemo-agent", os.path.abspath(agent)))
# (systemd-analyze keeps state under /run: it gets one of its own.)
done = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /run && exec \"$@\"",
                       "sh", "systemd-analyze", "verify",
                       os.path.join(verify_dir, "vemo-agent.service")],
                      capture_output=True, text=True, timeout=120)
check(done.returncode == 0 and "vemo-agent.service" not in done.stderr, done)


def wait_for(what, log, count=1, proc=None):
    deadline = time.monotonic() + 60
    while True:
        log.seek(0)
        text = log.read()
        if text.count(what) >= count:
            return text
        check(proc is None or proc.poll() is None, "agent ended: " + text)
        check(time.monotonic() < deadline, "no %r in: %s" % (what, text))
        time.sleep(0.02)


# A running agent that stores nothing in its database (level 0), the database there already.
db = os.path.join(os.path.dirname(conf), "var", "system-log.db")
os.makedirs(os.path.dirname(db), exist_ok=True)
done = subprocess.run([probe, "logdb", "write", db, "1", "1"], capture_output=True, timeout=60)
check(done.returncode == 0, done)
log = open(os.path.join(work, "agent.log"), "w+")
proc = subprocess.Popen([agent, "--config-file", conf, "-l", "6", "run"], env=env,
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
wait_for("vemo-agent 4.3.16.0 running on", log, proc=proc)
wait_for("shared memory", log, proc=proc)

# Following with debug records: the agent stores them while the command runs and stops when it
# ends (INT, exit code 0).
tail = subprocess.Popen([agent, "--config-file", conf, "log", "tail", "-f", "-l", "7"], env=env,
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
wait_for("update dynamic config with data: {\x27logging\x27: {\x27database_level\x27: 7}}", log,
         proc=proc)
seen = b""
deadline = time.monotonic() + 60
while b"Dynamic config updated" not in seen:
    check(time.monotonic() < deadline, "no debug record of the agent: %r" % seen)
    chunk = os.read(tail.stdout.fileno(), 4096)
    check(chunk, "tail ended: %r" % seen)
    seen += chunk
tail.send_signal(signal.SIGINT)
out, err = tail.communicate(timeout=60)
check(tail.returncode == 0, (tail.returncode, err))
check(b"Interrupted" not in err, err)
wait_for("update dynamic config with data: {\x27logging\x27: {\x27database_level\x27: None}}", log,
         proc=proc)

# A reload after changing the file reaches the running agent by HUP.
rc, text = cli("config", "set", "--reload", "web_server.workers=2")
check(rc == 0 and "Applied the following configuration update:" in text, text)
wait_for("Received signal 1", log, proc=proc)

# Under systemd the stop is a TERM to the agent, without systemctl.
rc, text = cli("service", "stop", extra={"INVOCATION_ID": "x"}, level="6")
check(rc == 0 and "Service successfully stopped" in text, text)
check("Sending SIGTERM to vemo-agent with PID %d" % proc.pid in text, text)
check(proc.wait(60) == 0, proc.returncode)
check("Received signal 15" in wait_for("Shutdown complete", log), "no TERM")
check(calls() == [], "systemctl called")
rc, text = cli("service", "stop", extra={"INVOCATION_ID": "x"}, level="6")
check(rc == 0 and "vemo-agent not running" in text, text)
check("nothing was stopped" in text and "successfully" not in text, text)
check(calls() == [], "systemctl called")

# Without an agent the reload fails after the file was changed.
rc, text = cli("config", "set", "--reload", "web_server.workers=3")
check(rc == 1 and "Failed to find running vemo-agent process" in text, text)
with open(conf) as f:
    check("workers = 3" in f.read(), "file not changed")
print("ok")
PY
' sh "$agent" "$probe" "$conf" "$work" "$unit"
