"""Plugins' routers and mounts on a running agent, seen from outside with curl. Run in private PID
and mount namespaces by web_program_test.cpp:
   web_plugins.py <vemo-agent> <dir>
Plugin A adds the router /boot and mounts <dir>/files at /files, plugin B the router /bootstrap;
answers, title-cased headers for GRUB, ranges, traversal, failing endpoints, a sleeping endpoint
beside the index page on one worker, and A's unload taking exactly its own routes.
Prints "ok"; a failed check raises with its reason.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time

AGENT, DIR = sys.argv[1], sys.argv[2]
PLUGINS = os.path.join(DIR, "plugins")
CONF = os.path.join(DIR, "a.toml")
LOG = os.path.join(DIR, "agent.log")
FILES = os.path.join(DIR, "files")


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(text)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


PORT = free_port()


def config(a_enabled):
    write(CONF, textwrap.dedent(f"""\
        [general]
        var_dir = "{DIR}/var"
        plugin_dir = "{PLUGINS}"
        [web_server]
        address = "127.0.0.1"
        port = {PORT}
        workers = 1
        [plugin.boota]
        enabled = {"true" if a_enabled else "false"}
        [plugin.bootb]
        enabled = true
        """))


write(os.path.join(PLUGINS, "a", "python", "__init__.py"), textwrap.dedent(f"""\
    import os
    import time
    from vemoagent.plugin import VemoAgentPlugin
    from vemoagent.webserver import Response, StaticFiles, Router

    router = Router("/boot")
    MARK = {DIR!r}


    @router.get("/x")
    def x(request):
        return Response("boot-x", headers={{"x-vemo-test1abc": "abc"}}, media_type="text/plain")


    @router.get("/sleep")
    def sleep(request):
        open(os.path.join(MARK, "sleeping"), "w").close()
        time.sleep(2)
        open(os.path.join(MARK, "slept"), "w").close()
        return Response("slept")


    @router.get("/raise")
    def fail(request):
        raise ValueError("endpoint broke")


    @router.get("/wrong")
    def wrong(request):
        return object()


    class A(VemoAgentPlugin):
        id = "boota"
        name = "A"
        version = "1"

        def on_load(self):
            self.files = StaticFiles({FILES!r})
            self.vemo_agent.web_server.add_router(router)
            self.vemo_agent.web_server.mount("/files", self.files, "files")

        def on_unload(self):
            self.vemo_agent.web_server.remove_router(router)
            self.vemo_agent.web_server.unmount(self.files)
    """))

write(os.path.join(PLUGINS, "b", "python", "__init__.py"), textwrap.dedent(f"""\
    from vemoagent.plugin import VemoAgentPlugin
    from vemoagent.webserver import FileResponse, JSONResponse, Router, get_vemo_agent

    router = Router("/bootstrap")


    @router.get("/x")
    def x(request):
        return JSONResponse({{"from": "bootstrap"}})


    @router.route("/req/{{name}}", methods=["GET", "POST"])
    def req(request):
        return {{"method": request.method, "path": request.path, "params": request.path_params,
                "query": request.query_params, "x_a": request.headers.get("X-A"),
                "body": request.body().decode(), "client": request.client[0],
                "agent": get_vemo_agent() is not None,
                "running": get_vemo_agent().web_server.running}}


    KEPT = []


    @router.post("/keep")
    def keep(request):
        KEPT.append(request)
        return len(KEPT)


    @router.get("/kept")
    def kept(request):
        return [[r.method, r.path, r.headers.get("x-a"), r.body().decode()] for r in KEPT]


    @router.post("/big", max_body_size=3 << 20)
    def big(request):
        return len(request.body())


    @router.get("/file")
    def file(request):
        return FileResponse({os.path.join(FILES, "data.bin")!r})


    class B(VemoAgentPlugin):
        id = "bootb"
        name = "B"
        version = "1"

        def on_load(self):
            self.vemo_agent.web_server.add_router(router)

        def on_unload(self):
            self.vemo_agent.web_server.remove_router(router)
    """))

data = bytes(range(256)) * 4
write(os.path.join(FILES, "data.bin"), data, "wb")
os.makedirs(os.path.join(DIR, "var"), exist_ok=True)
config(True)


def log_text():
    with open(LOG) as f:
        return f.read()


def wait_for(what, limit=60):
    deadline = time.monotonic() + limit
    while what not in log_text():
        assert proc.poll() is None, "agent ended:\n" + log_text()
        assert time.monotonic() < deadline, f"no {what!r} in:\n" + log_text()
        time.sleep(0.05)


def curl(*args):
    done = subprocess.run(["curl", "-s", "--max-time", "30", *args], capture_output=True,
                          timeout=60)
    return done.stdout


def code(path, *args):
    return curl("-o", "/dev/null", "-w", "%{http_code}", *args, URL + path).decode()


URL = f"http://127.0.0.1:{PORT}"
with open(LOG, "w") as log:
    proc = subprocess.Popen([AGENT, "--config-file", CONF, "-l", "6", "run"],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
try:
    wait_for("Mounting application 'StaticFiles' at path '/files'")
    wait_for("with prefix '/bootstrap'")

    head = curl("-A", "GRUB2/2.06", "-D", "-", "-o", "/dev/null", URL + "/boot/x").decode()
    assert "\r\nContent-Length: 6\r\n" in head and "\r\nX-Vemo-Test1Abc: abc\r\n" in head, head
    head = curl("-D", "-", "-o", "/dev/null", URL + "/boot/x").decode()
    assert "\r\ncontent-length: 6\r\n" in head and "\r\nx-vemo-test1abc: abc\r\n" in head, head

    assert curl("-r", "100-199", URL + "/files/data.bin") == data[100:200]
    assert code("/files/data.bin", "-r", "100-199") == "206"
    assert curl("-r", "0-9", URL + "/bootstrap/file") == data[:10]
    for path in ("/files/../a.toml", "/files/%2e%2e/a.toml", "/files/..%2fa.toml"):
        got = curl("--path-as-is", "-w", "%{http_code}", URL + path)
        assert b"[web_server]" not in got and got.endswith(b"404"), (path, got)

    got = json.loads(curl("-H", "X-A: one", "-d", "hello", URL + "/bootstrap/req/n%201?q=1&r=a+b"))
    assert got == {"method": "POST", "path": "/bootstrap/req/n 1", "params": {"name": "n 1"},
                   "query": {"q": "1", "r": "a b"}, "x_a": "one", "body": "hello",
                   "client": "127.0.0.1", "agent": True, "running": True}, got
    # Requests kept by an endpoint hold their own data, whatever came after them.
    for n in (1, 2):
        curl("-H", f"X-A: a{n}", "-d", f"SECRET-OF-CLIENT-{n}", URL + "/bootstrap/keep")
        curl("-d", "x" * 5000, URL + "/bootstrap/req/other")
    got = json.loads(curl(URL + "/bootstrap/kept"))
    assert got == [["POST", "/bootstrap/keep", f"a{n}", f"SECRET-OF-CLIENT-{n}"]
                   for n in (1, 2)], got

    # Bodies: 1 MiB unless the route names more.
    with open(os.path.join(DIR, "upload"), "wb") as f:
        f.write(b"u" * (2 << 20))
    upload = "@" + os.path.join(DIR, "upload")
    assert curl("--data-binary", upload, URL + "/bootstrap/big") == str(2 << 20).encode()
    assert code("/bootstrap/keep", "--data-binary", upload) == "413"

    assert code("/boot/raise") == "500" and code("/boot/wrong") == "500"
    assert "endpoint broke" in log_text()

    # One worker: while an endpoint sleeps, the index page is answered.
    slow = subprocess.Popen(["curl", "-s", "--max-time", "30", URL + "/boot/sleep"],
                            stdout=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while not os.path.exists(os.path.join(DIR, "sleeping")):
        assert time.monotonic() < deadline
        time.sleep(0.01)
    started = time.monotonic()
    assert code("/") == "200"
    elapsed = time.monotonic() - started
    assert not os.path.exists(os.path.join(DIR, "slept")), "the index waited for the sleeper"
    assert slow.communicate(timeout=30)[0] == b"slept"
    print(f"index during a sleeping endpoint: {elapsed * 1000:.0f} ms", file=sys.stderr)

    config(False)
    proc.send_signal(signal.SIGHUP)
    wait_for("Removing route '/files'")
    assert code("/boot/x") == "404"
    assert code("/files/data.bin") == "404"
    assert code("/bootstrap/x") == "200" and code("/") == "200"
    text = log_text()
    removed = sorted(line.split("Removing route ")[1].split("   ")[0]
                     for line in text.splitlines() if "Removing route " in line)
    assert removed == ["'/boot/raise'", "'/boot/sleep'", "'/boot/wrong'", "'/boot/x'",
                       "'/files'"], removed

    proc.send_signal(signal.SIGINT)
    assert proc.wait(60) == 0, log_text()
finally:
    if proc.poll() is None:
        proc.kill()
        proc.wait()
print("ok")
