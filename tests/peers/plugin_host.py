"""The agent's plugin host from outside, with fixture plugins in <dir>/plugins/<name>/python.
   plugin_host.py <scenario> <vemo-agent> <dir>
Runs in its own PID namespace (the caller starts it under `unshare --pid --fork --mount-proc`),
so that the single-instance check of `run` sees no other agent. The base-62 module names are
computed here, independently of the agent. Prints "ok"; a failed check raises with its reason.
"""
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

    def interrupt(self):
        # Before the main loop waits, an interrupt ends the program as "Interrupted".
        self.wait_for("Running until stop is requested")
        self.proc.send_signal(signal.SIGINT)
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

    # Edited, disabled and reloaded: unloaded (the discovery pass imports the edited file).
    # Enabled and reloaded: the new code runs.
    plugin("p1", P1, version="2")
    config("[plugin.p1]\nenabled = false\n[plugin.ctl]\nenabled = true\n")
    write(os.path.join(DIR, "reload"), "")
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
    text = run.interrupt()
    assert "Failed to unload plugin 'bad': cannot unload" in text, text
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


# No scenario is named "run": the agent's single-instance check would take this interpreter,
# whose command line holds the word, for a running agent.
{"cli": check_cli, "lifecycle": check_run, "unload-error": check_unload_error,
 "duplicate": check_duplicate, "maps": check_maps}[scenario]()
print("ok")
