# The web server of a running agent, seen from outside with curl and /proc (run in private PID and
# mount namespaces by web_program_test.cpp, so the agent's ring, system link and pid search stay
# private):
#   python3 web_agent.py <vemo-agent> <work dir>
# Serves / with the server header and no date, three workers; a changed address and port applied
# by HUP logs "Starting webserver on [::1]:<port2>", the new address answers, the old refuses,
# workers count from 1 again; SIGINT ends it without a web thread left behind.
# Prints "ok"; a failed check raises with its reason.
import os, platform, signal, socket, subprocess, sys, time

agent, work = sys.argv[1], sys.argv[2]
conf = os.path.join(work, "a.toml")
log_path = os.path.join(work, "agent.log")


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def write_conf(address, port):
    with open(conf, "w") as f:
        f.write(f'[general]\nvar_dir = "{work}/var"\nplugin_dir = ""\n'
                f'[web_server]\naddress = "{address}"\nport = {port}\nworkers = 3\n')


def log_text():
    with open(log_path) as f:
        return f.read()


def wait_for(what, proc, limit=60):
    deadline = time.monotonic() + limit
    while what not in log_text():
        assert proc.poll() is None, "agent ended:\n" + log_text()
        assert time.monotonic() < deadline, f"no {what!r} in:\n" + log_text()
        time.sleep(0.05)


def curl(*args):
    # Bytes, so the CR LF of the answer stay as sent.
    done = subprocess.run(["curl", "-s", "--max-time", "30", *args], capture_output=True,
                          timeout=60)
    done.stdout = done.stdout.decode()
    return done


def worker_threads(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            names.append(f.read().strip())
    # The kernel keeps 15 characters of "WebServerWorker-N".
    return names.count("WebServerWorker")


port = free_port()
write_conf("127.0.0.1", port)
with open(log_path, "w") as log:
    proc = subprocess.Popen([agent, "--config-file", conf, "-l", "6", "run"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
try:
    wait_for(f"Starting webserver on 127.0.0.1:{port}", proc)
    wait_for("Starting web server worker 3", proc)
    got = curl("-i", f"http://127.0.0.1:{port}/")
    assert got.returncode == 0, got
    head, _, body = got.stdout.partition("\r\n\r\n")
    assert head.startswith("HTTP/1.1 200 OK\r\n"), head
    assert "\r\nserver: vemo-agent 4.3.16.0" in head, head
    assert "\r\ndate:" not in head.lower(), head
    assert "4.3.16.0" in body and platform.machine() in body, body
    assert worker_threads(proc.pid) == 3

    port2 = free_port(socket.AF_INET6, "::1")
    write_conf("::1", port2)
    proc.send_signal(signal.SIGHUP)
    wait_for(f"Starting webserver on [::1]:{port2}", proc)
    deadline = time.monotonic() + 60
    while log_text().count("Starting web server worker 1") < 2 or worker_threads(proc.pid) != 3:
        assert time.monotonic() < deadline, log_text()
        time.sleep(0.05)
    got = curl("-g", "-w", "%{http_code}", "-o", "/dev/null", f"http://[::1]:{port2}/")
    assert got.stdout == "200", got
    assert curl(f"http://127.0.0.1:{port}/").returncode == 7, "the old address still answers"
    text = log_text()
    assert text.count("Stopping webserver") == 1, text

    proc.send_signal(signal.SIGINT)
    assert proc.wait(60) == 0, log_text()
    text = log_text()
    assert "Shutdown complete" in text, text
    assert "Running thread after shutdown: <Thread(WebServer" not in text, text
finally:
    if proc.poll() is None:
        proc.kill()
        proc.wait()
print("ok")
