"""The agent's plugin host from outside, with fixture plugins in <dir>/plugins/<name>/python.
   plugin_host.py <scenario> <vemo-agent> <dir>
Runs in its own PID namespace (the caller starts it under `unshare --pid --fork --mount-proc`),
so that the single-instance check of `run` sees no other agent. The base-62 module names are
computed here, independently of the agent. Prints "ok"; a failed check raises with its reason.
"""
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

scenario, AGENT, DIR = sys.argv[1], sys.argv[2], sys.argv[3]
PLUGINS = os.path.join(DIR, "plugins")
CONF = os.path.join(DIR, "a.toml")
DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def base62(path):
    number = int.from_bytes(path.encode(), "big")
    out = ""
    while number:
        number, digit = divmod(number, 62)
        out = DIGITS[digit] + out
    return out or "0"


def fixture(name):
    # A fixture plugin kept in a file of its own beside this one.
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), name)) as f:
        return f.read()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(textwrap.dedent(text))


def config(extra=""):
    os.makedirs(os.path.join(DIR, "var"), exist_ok=True)
    os.makedirs(PLUGINS, exist_ok=True)
    write(CONF, f"""\
        [general]
        var_dir = "{DIR}/var"
        plugin_dir = "{PLUGINS}"
        [web_server]
        enabled = false
        [logging]
        database_level = 6
        """ + textwrap.dedent(extra))


P1 = """\
    import logging
    import click
    from vemoagent.config import Field
    from vemoagent.plugin import VemoAgentPlugin, VemoAgentPluginConfig
    from vemocommon.logging import get_logger, log_context


    class P1Config(VemoAgentPluginConfig):
        port: int = Field(4011, ge=1, le=65535, description="Port")


    @click.group(name="p1", help="P1 commands")
    def p1_group():
        pass


    @p1_group.command()
    def hello():
        # A plain print: the host flushes what a command wrote.
        print("hello from p1")


    @p1_group.command()
    def errors():
        from vemocommon.exceptions import ValidationError, VemoError
        from vemoagent.plugin import PluginManager
        print(issubclass(ValidationError, ValueError), issubclass(VemoError, Exception))
        try:
            PluginManager().get_plugin("zz")
        except RuntimeError as e:
            print(type(e).__name__, e)


    class P1Plugin(VemoAgentPlugin[P1Config]):
        id = "p1"
        name = "Plugin one"
        version = "VERSION"

        @classmethod
        def cli(cls):
            return p1_group

        def on_load(self):
            get_logger("p1").notice("on_load %s version VERSION port=%d", __name__, self.config.port)
            with log_context({"instance": "p1ctx"}):
                logging.getLogger("p1").warning("p1 warning")  # WARNING-LINE

        def on_unload(self):
            get_logger("p1").notice("on_unload version VERSION")
    """

# Reloads the agent's configuration whenever a file "reload" appears in the test directory.
CTL = """\
    import os
    import threading
    from vemoagent.plugin import VemoAgentPlugin


    class Controller(VemoAgentPlugin):
        id = "ctl"
        name = "Controller"
        version = "1"

        def on_load(self):
            self.done = threading.Event()
            self.thread = threading.Thread(target=self.watch, daemon=True)
            self.thread.start()

        def watch(self):
            trigger = os.path.join(os.path.dirname(os.path.dirname(self.path)), "reload")
            while not self.done.wait(0.05):
                if os.path.exists(trigger):
                    os.remove(trigger)
                    self.vemo_agent.reload_config()

        def on_unload(self):
            self.done.set()
            self.thread.join()
    """


def plugin(name, text, version="1"):
    write(os.path.join(PLUGINS, name, "python", "__init__.py"), text.replace("VERSION", version))


def agent(*args, env=None):
    return subprocess.run([AGENT, "--config-file", CONF, *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60, env=env)


class Running:
    """`run` with its stderr in a file; waits for texts with a generous bound."""

    def __init__(self):
        self.log = open(os.path.join(DIR, "run.log"), "w+")
        self.proc = subprocess.Popen([AGENT, "--config-file", CONF, "-l", "7", "run"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log)

    def text(self):
        self.log.seek(0)
        return self.log.read()

    def wait_for(self, needle, count=1):
        deadline = time.monotonic() + 60
        while self.text().count(needle) < count:
            assert self.proc.poll() is None, f"agent ended waiting for {needle!r}: {self.text()}"
            assert time.monotonic() < deadline, f"no {needle!r}: {self.text()}"
            time.sleep(0.05)

    def interrupt(self, sig=signal.SIGINT):
        # Before the main loop waits, an interrupt ends the program as "Interrupted".
        self.wait_for("Running until stop is requested")
        self.proc.send_signal(sig)
        code = self.proc.wait(60)
        assert code == 0, (code, self.text())
        return self.text()


def warning_line():
    with open(os.path.join(PLUGINS, "p1", "python", "__init__.py")) as f:
        return next(i for i, line in enumerate(f, 1) if "WARNING-LINE" in line)


def check_cli():
    config()
    plugin("p1", P1)
    write(os.path.join(PLUGINS, "bad_import", "python", "__init__.py"), "import nonexistent_x\n")
    write(os.path.join(PLUGINS, "no_class", "python", "__init__.py"), "X = 1\n")
    write(os.path.join(PLUGINS, "wrong_base", "python", "__init__.py"), """\
        from vemoagent.plugin import VemoAgentPlugin
        class Other: pass
        class Wrong(Other, VemoAgentPlugin):
            id = "wrong"; name = "Wrong"; version = "1"
        """)
    os.makedirs(os.path.join(PLUGINS, "no_entry", "python"))
    write(os.path.join(PLUGINS, "plain_file"), "")
    done = agent("-l", "7", "self", "command-tree")
    assert done.returncode == 0, done
    tree = [line for line in done.stdout.splitlines()]
    at = next(i for i, line in enumerate(tree) if line.endswith("── plugin"))
    assert tree[at + 1].endswith("── p1") and tree[at + 2].endswith("── hello"), tree
    err = done.stderr
    for name in ("bad_import", "no_class", "wrong_base"):
        assert f"Failed to load plugin from '{PLUGINS}/{name}': " in err, err
    assert "ModuleNotFoundError: No module named 'nonexistent_x'" in err, err
    assert "plugin class not found" in err, err
    assert f"Plugin init file '{PLUGINS}/no_entry/python/__init__.py' not found" in err, err
    assert f"Plugin init file '{PLUGINS}/plain_file/python/__init__.py' not found" in err, err
    module = "vemoagent.plugin_" + base62(os.path.join(PLUGINS, "p1"))
    assert f"Importing module '{module}'" in err, err

    done = agent("plugin", "p1", "hello")
    assert (done.returncode, done.stdout) == (0, "hello from p1\n"), done
    done = agent("plugin", "p1", "errors")
    assert done.stdout == "True True\nRuntimeError Plugin 'zz' not loaded\n", done
    done = agent("plugin", "p1", "nope")
    assert done.returncode == 2 and "No such command 'nope'" in done.stderr, done
    env = dict(os.environ, **{"VEMOAGENT.plugin.p1.port": "0"})
    done = agent("self", "command-tree", env=env)
    assert done.returncode == 1 and "plugin.p1.port" in done.stderr, done

    # A rogue package of our names on the usual variables changes nothing.
    write(os.path.join(DIR, "rogue", "vemoagent", "__init__.py"), "raise SystemExit('rogue')\n")
    write(os.path.join(DIR, "rogue", "vemocommon", "__init__.py"), "raise SystemExit('rogue')\n")
    env = dict(os.environ, PYTHONPATH=os.path.join(DIR, "rogue"), PYTHONHOME="/nonexistent",
               PYTHONSTARTUP=os.path.join(DIR, "rogue", "vemoagent", "__init__.py"))
    done = agent("plugin", "p1", "hello", env=env)
    assert (done.returncode, done.stdout) == (0, "hello from p1\n"), done


def check_run():
    config("[plugin.p1]\nenabled = true\n[plugin.ctl]\nenabled = true\n")
    plugin("p1", P1)
    plugin("ctl", CTL)
    run = Running()
    run.wait_for("on_load ")
    module = "vemoagent.plugin_" + base62(os.path.join(PLUGINS, "p1"))
    assert f"on_load {module} version 1 port=4011" in run.text(), run.text()
    line = warning_line()
    assert re.search(r"\[p1ctx +\] p1 warning +\(__init__\.py:%d\)" % line, run.text()), run.text()

    # Edited, disabled and reloaded by HUP: unloaded (the discovery pass imports the edited
    # file). Enabled and reloaded by a plugin's own thread: the new code runs.
    plugin("p1", P1, version="2")
    config("[plugin.p1]\nenabled = false\n[plugin.ctl]\nenabled = true\n")
    run.proc.send_signal(signal.SIGHUP)
    run.wait_for("on_unload version 1")
    config("[plugin.p1]\nenabled = true\n[plugin.ctl]\nenabled = true\n")
    write(os.path.join(DIR, "reload"), "")
    run.wait_for("on_load " + module + " version 2")
    text = run.interrupt()
    assert "on_unload version 2" in text and "Shutdown complete" in text, text

    db = sqlite3.connect(os.path.join(DIR, "var", "system-log.db"))
    rows = db.execute("select filename, line_number, json_extract(context, '$.instance') "
                      "from log_records where message = 'p1 warning'").fetchall()
    assert rows and rows[0] == ("__init__.py", line, "p1ctx"), rows


def check_unload_error():
    config("[plugin.p1]\nenabled = true\n[plugin.bad]\nenabled = true\n")
    plugin("bad", """\
        from vemoagent.plugin import VemoAgentPlugin
        class Bad(VemoAgentPlugin):
            id = "bad"; name = "Bad"; version = "1"
            def on_unload(self):
                raise RuntimeError("cannot unload")
        """)
    plugin("p1", P1)
    run = Running()
    run.wait_for("on_load ")
    text = run.interrupt(signal.SIGTERM)
    assert "Failed to unload plugin 'bad': cannot unload" in text, text
    assert "Stopping IPC message reader" in text, text
    assert 'raise RuntimeError("cannot unload")' in text, text
    assert "on_unload version 1" in text and "Shutdown complete" in text, text


def check_duplicate():
    config("[plugin.a]\nenabled = true\n[plugin.b]\nenabled = true\n")
    for ident in ("a", "b"):
        plugin(ident, f"""\
            from vemoagent.plugin import VemoAgentPlugin
            class Plugin(VemoAgentPlugin):
                id = "{ident}"; name = "Same {ident}"; version = "1"
            """)
    plugin("noname", """\
        from vemoagent.plugin import VemoAgentPlugin
        class NoName(VemoAgentPlugin):
            id = "noname"; version = "1"
        """)
    with open(CONF, "a") as f:
        f.write("[plugin.noname]\nenabled = true\n")
    run = Running()
    run.wait_for("Duplicate plugin class name 'Plugin' for plugins '")
    run.wait_for("Attribute 'name' is not set")
    text = run.interrupt()
    assert re.search(r"Duplicate plugin class name 'Plugin' for plugins '(a' and 'b|b' and 'a)'",
                     text), text


def maps_of(proc):
    with open(f"/proc/{proc.pid}/maps") as f:
        return f.read()


def check_maps():
    ldd = subprocess.run(["ldd", AGENT], capture_output=True, text=True, check=True).stdout
    assert "libpython" not in ldd, ldd
    config()
    run = Running()
    run.wait_for("Loading plugins from", 2)
    assert "libpython" not in maps_of(run.proc)
    run.interrupt()
    plugin("p1", P1)
    run = Running()
    deadline = time.monotonic() + 60
    while "libpython3.11" not in maps_of(run.proc):
        assert time.monotonic() < deadline and run.proc.poll() is None, run.text()
        time.sleep(0.05)
    run.interrupt()


# Commands of a plugin that exercise the Python face from inside the agent's interpreter.
FACE = fixture("plugin_host_face.py")


# Keeps the agent, its event, its service, the plugin manager and the service client past the
# agent's end: Python runs on as the interpreter ends (atexit) and must be refused, or (the
# client, which it shares) find it whole, never reach freed memory.
KEEPER = """\
    import atexit
    import sys
    from _vemo.agent import plugin_manager
    from vemoagent.plugin import VemoAgentPlugin
    import vemoagent.webserver  # noqa: F401  (gives the agent its web_server)


    def report(name, use):
        try:
            print(f"kept {name}: {use()!r}", file=sys.stderr, flush=True)
        except RuntimeError as e:
            print(f"kept {name} raised: {e}", file=sys.stderr, flush=True)


    class Keeper(VemoAgentPlugin):
        id = "keeper"
        name = "Keeper"
        version = "1"

        def on_load(self):
            agent, started, manager = self.vemo_agent, self.vemo_agent._started, plugin_manager()
            service = agent.vemo_service
            client = service.get_service_client()

            def at_exit():
                report("config", lambda: agent.config_value("general.var_dir"))
                report("event", started.is_set)
                report("wait", lambda: started.wait(None))
                report("service", lambda: service.connection_state)
                report("load", manager.load_plugins)
                report("web_server", lambda: agent.web_server)
                report("client", lambda: client.username)
            atexit.register(at_exit)
    """


def check_kept():
    config("[plugin.keeper]\nenabled = true\n")
    plugin("keeper", KEEPER)
    run = Running()
    run.wait_for("Loading plugin 'keeper'")
    text = run.interrupt()
    kept = [line for line in text.splitlines() if line.startswith("kept ")]
    gone = "raised: vemo_agent is no longer available: the agent has ended"
    # The service client is shared with its owner: kept, it stays whole.
    assert kept == [f"kept {name} {gone}" for name in ("config", "event", "wait", "service",
                                                       "load", "web_server")] + [
        "kept client: None"], text


def check_face():
    config()
    plugin("face", FACE)
    done = agent("plugin", "face", "convert")
    assert (done.returncode, done.stdout) == (0, "convert ok\n"), done
    done = agent("plugin", "face", "commands")
    assert (done.returncode, done.stdout) == (0, "commands ok\n"), done
    # The interpreter is finalised (atexit handlers run) only when no Python thread is left.
    done = agent("plugin", "face", "atexit")
    assert (done.returncode, done.stdout) == (0, "registered\natexit ran\n"), done
    done = agent("plugin", "face", "atexit", "--leave-thread")
    assert (done.returncode, done.stdout) == (0, "registered\n"), done


def check_service():
    config()
    plugin("face", FACE)
    cert, key = os.path.join(DIR, "cert.pem"), os.path.join(DIR, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    port_file, record = os.path.join(DIR, "port"), os.path.join(DIR, "record")
    service = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__),
                                                             "fake_service.py"),
                                "--port-file", port_file, "--record", record, "--cert", cert,
                                "--key", key, "--user", "u", "--password", "p"],
                               stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            assert time.monotonic() < deadline and service.poll() is None, "no fake service"
            time.sleep(0.05)
        address = "https://127.0.0.1:" + open(port_file).read().strip()
        done = agent("-l", "6", "plugin", "face", "client", address)
        assert done.returncode == 0 and done.stdout.startswith("service ok "), done
        ref_id = done.stdout.split()[2]
        # The listener's error is logged with its traceback and ends only its own callback.
        assert "Error in vemoservice-CallbackThread: listener broke" in done.stderr, done.stderr
        assert 'raise ValueError("listener broke")' in done.stderr, done.stderr
        with open(record + ".bus") as f:
            sent = [json.loads(line) for line in f]
        reply = [m for m in sent if m.get("type") == "trace_response"]
        assert len(reply) == 1, sent
        assert reply[0]["ref_id"] == ref_id and reply[0]["channel"] == "svc", reply
        assert reply[0]["req_trace"] == {"t": 5}, reply
        assert reply[0]["payload"] == {"$bytes": "AAE="}, reply
        done = agent("-l", "6", "plugin", "face", "terminal", address)
        assert (done.returncode, done.stdout) == (0, "terminal ok\n"), done
        with open(record + ".bus") as f:
            sent = [json.loads(line) for line in f]
        session = [m for m in sent if m.get("type", "").startswith("terminal_")]
        kinds = [m["type"] for m in session]
        assert kinds[0] == "terminal_open_event" and kinds[-1] == "terminal_close_event", kinds
        assert all(m["channel"] == "session:face" and m["terminal_id"] == "t1"
                   for m in session), session
        import base64
        output = b"".join(base64.b64decode(m["data"]["$bytes"]) for m in session
                          if m["type"] == "terminal_data_read")
        assert b"face-42" in output, output
    finally:
        service.terminate()
        service.wait(30)


def check_threads():
    config("[plugin.face]\nenabled = true\n")
    plugin("face", FACE)
    run = Running()
    run.wait_for("pool task")
    run.wait_for("Running until stop is requested")
    config('[plugin.face]\nenabled = true\n[vemo_service]\nurl = "https://a.invalid"\n')
    run.proc.send_signal(signal.SIGHUP)
    run.wait_for("face changed ['vemo_service.url'] https://a.invalid True")
    # The service connection thread as plugins reach it while the agent runs.
    run.wait_for("face-service-end")
    line = next(l for l in run.text().splitlines() if "face-service-end" in l)
    words = line.split("face service ", 1)[1].split()[:-1]
    assert words[0] in ("disconnected", "connecting", "disconnecting"), line
    assert words[1:] == ["ServiceClient", "False"], line
    text = run.interrupt()
    assert text.count("face changed") == 1, text
    warnings = [line for line in text.splitlines() if "Running thread after shutdown" in line]
    assert any("face-left" in line for line in warnings), text
    # The pool's idle workers are excused.
    assert not any("ThreadPoolExecutor" in line for line in warnings), warnings


def check_fault():
    config("[plugin.face]\nenabled = true\n")
    plugin("face", FACE)
    run = Running()
    run.wait_for("Running until stop is requested")
    write(os.path.join(DIR, "crash"), "")
    code = run.proc.wait(60)
    text = run.text()
    assert code == -signal.SIGSEGV, (code, text)
    assert "Fatal Python error: Segmentation fault" in text, text
    assert re.search(r'File ".*__init__\.py", line \d+ in crash_now', text), text
    # The agent's own dump follows Python's.
    assert "Stack of the faulting thread" in text, text


PACKAGES = """\
    import hashlib
    import os
    import tarfile

    import click
    from vemoagent.plugin import VemoAgentPlugin
    from vemocommon.package import ArchiveProgressListener, create_archive, get_archive_files
    from zsyncer import create_zsync_info, patch_file, Patcher


    @click.group(name="packages")
    def packages():
        pass


    @packages.command()
    @click.argument("directory")
    def check(directory):
        src = os.path.join(directory, "src")
        os.makedirs(src)
        with open(os.path.join(src, "a.bin"), "wb") as f:
            f.write(os.urandom(300000))
        seen = []
        class Listener(ArchiveProgressListener):
            def progress_changed(self, progress):
                seen.append(progress.percent_completed)
        archive = os.path.join(directory, "a.tar.bz2")
        create_archive(archive, get_archive_files(src), compression="bz2", progress_listener=Listener())
        with tarfile.open(archive) as t:
            assert t.getnames() == ["a.bin"], t.getnames()
        info = create_zsync_info(archive)
        data = open(archive, "rb").read()
        class Copy(Patcher):
            def run(self):
                for i in self.instructions:
                    self.target_file.write_at(i.target_offset, data[i.source_offset:i.source_offset + i.size])
        # No local file holds a block: everything comes through the patcher written here.
        empty = os.path.join(directory, "empty")
        open(empty, "wb").close()
        from zsyncer import get_patch_instructions
        out = os.path.join(directory, "out")
        digest = patch_file([empty], get_patch_instructions(info, empty), Copy, output_file=out)
        assert digest == hashlib.sha1(data).digest() and open(out, "rb").read() == data
        click.echo(f"packages ok {seen[-1]}")


    class Packages(VemoAgentPlugin):
        id = "packages"; name = "Packages"; version = "1"

        @classmethod
        def cli(cls):
            return packages
    """


def check_packages():
    config()
    plugin("packages", PACKAGES)
    done = agent("plugin", "packages", "check", DIR)
    assert (done.returncode, done.stdout) == (0, "packages ok 100.0\n"), done


UTF8 = """\
    import os
    import subprocess
    import sys
    import click
    from vemoagent.plugin import VemoAgentPlugin


    @click.group(name="utf8")
    def group():
        pass


    @group.command()
    @click.argument("directory")
    def check(directory):
        name = os.path.join(directory, "r\u00e9sum\u00e9.txt")
        with open(name, "w") as f:
            f.write("caf\u00e9")
        assert "r\u00e9sum\u00e9.txt" in os.listdir(directory), os.listdir(directory)
        done = subprocess.run(["/bin/echo", "\u00e0 bient\u00f4t"], capture_output=True, text=True)
        print("Gr\u00fc\u00dfe", done.stdout.strip(), sys.getfilesystemencoding())


    class Utf8Plugin(VemoAgentPlugin):
        id = "utf8"
        name = "UTF-8"
        version = "1"

        @classmethod
        def cli(cls):
            return group
    """


def check_utf8():
    # Plugins speak UTF-8 under a UTF-8 locale and under the plain "C" locale alike.
    config()
    plugin("utf8", UTF8)
    for locale in ("C.UTF-8", "C"):
        out = os.path.join(DIR, locale)
        os.makedirs(out)
        env = dict(os.environ, LANG=locale, LC_ALL=locale)
        done = subprocess.run([AGENT, "--config-file", CONF, "plugin", "utf8", "check", out],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60, env=env)
        assert done.returncode == 0, (locale, done)
        assert done.stdout == "Gr\u00fc\u00dfe \u00e0 bient\u00f4t utf-8\n".encode(), (locale, done)
        with open(os.path.join(out, "r\u00e9sum\u00e9.txt"), "rb") as f:
            assert f.read() == "caf\u00e9".encode(), locale


# No scenario is named "run": the agent's single-instance check would take this interpreter,
# whose command line holds the word, for a running agent.
{"cli": check_cli, "lifecycle": check_run, "unload-error": check_unload_error,
 "duplicate": check_duplicate, "maps": check_maps, "face": check_face, "service": check_service,
 "threads": check_threads, "fault": check_fault, "packages": check_packages,
 "utf8": check_utf8, "kept": check_kept}[scenario]()
print("ok")
