"""The runner: its command line, logging set-up and the run of one script file.

A script should start as fast as the interpreter does: this module imports nothing beyond the
native core when it loads. The names it offers scripts (`logger`, `Path`, `Config`,
`load_config`) are made on first use, as module attributes and inside a script alike."""
import sys

from _vemo import script as _native

__all__ = ["VemoScript", "get_vemoscript", "main"]


def _make_logger():
    from vemocommon.logging import get_logger
    return get_logger("vemoscript")


def _make_root_logger():
    from vemocommon.logging import get_logger
    return get_logger()


def _path():
    from pathlib import Path
    return Path


def _config(name):
    def make():
        from vemoscript._internal import config
        return getattr(config, name)
    return make


_LAZY = {"logger": _make_logger, "Path": _path, "Config": _config("Config"),
         "load_config": _config("load_config")}


def __getattr__(name):
    make = _LAZY.get(name)
    if make is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = make()
    globals()[name] = value
    return value


class _ScriptNamespace(dict):
    """A script's namespace: the runner's names come into it when the script first uses them."""

    def __init__(self, lazy, names):
        super().__init__(names)
        self._lazy = lazy

    def __missing__(self, name):
        make = self._lazy.get(name)
        if make is None:
            raise KeyError(name)
        value = make()
        self[name] = value
        return value


class VemoScript:
    """One runner; the command line itself is parsed by the native core (`main`)."""

    def __init__(self, _native_runner=None):
        self._native = _native_runner or _native.new_runner()
        self.cli = _Cli()

    @property
    def cli_config(self):
        return self._native.cli_config

    @property
    def config(self):
        values = self._native.config
        return None if values is None else _config("Config")()._from_dict(values)

    def _cli_callback(self, log_level_stderr):
        self._native.cli_callback(log_level_stderr)

    def load_config(self):
        return _config("Config")()._from_dict(self._native.load_config())

    def configure_logging(self):
        self._native.configure_logging()

    def cmd_run(self, script_file):
        script_file = str(script_file)
        with open(script_file, "rb") as f:
            code = _native.compile_source(f.read(), script_file)
        # One namespace of its own, so that the script's functions see its top-level names and
        # the runner's names stay untouched.
        lazy = dict(_LAZY, logger=_make_root_logger, get_vemoscript=lambda: get_vemoscript,
                    script_file=lambda: _path()(script_file))
        namespace = _ScriptNamespace(lazy, {"__builtins__": __builtins__,
                                            "__name__": "__vemoscript__",
                                            "__file__": script_file, "self": self, "code": code})
        exec(code, namespace)


class _Cli:
    """The command group: runs the runner's command line in this interpreter."""

    def main(self, args=None, standalone_mode=True):
        return _native.main(["vemo-script"] + list(sys.argv[1:] if args is None else args))

    __call__ = main


def get_vemoscript():
    return VemoScript()


def _run_native(native_runner, script_file):
    VemoScript(native_runner).cmd_run(script_file)


def main(argv=None):
    """Runs the command line (`argv`: program name first) and returns the exit status."""
    args = list(sys.argv if argv is None else argv)
    return _native.main(args or ["vemo-script"])
