"""The runner: its command line, logging set-up and the run of one script file."""
import sys
from pathlib import Path

from _vemo import script as _native
from vemocommon.logging import get_logger
from vemoscript._internal.config import Config, load_config

__all__ = ["VemoScript", "get_vemoscript", "main"]

logger = get_logger("vemoscript")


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
        return None if values is None else Config._from_dict(values)

    def _cli_callback(self, log_level_stderr):
        self._native.cli_callback(log_level_stderr)

    def load_config(self):
        return Config._from_dict(self._native.load_config())

    def configure_logging(self):
        self._native.configure_logging()

    def cmd_run(self, script_file):
        script_file = Path(script_file)
        code = compile(script_file.read_bytes(), str(script_file), "exec")
        # One namespace of its own, so that the script's functions see its top-level names and
        # the runner's names stay untouched.
        namespace = {
            "__builtins__": __builtins__,
            "__name__": "__vemoscript__",
            "__file__": str(script_file),
            "logger": get_logger(),
            "Path": Path,
            "Config": Config,
            "load_config": load_config,
            "get_vemoscript": get_vemoscript,
            "self": self,
            "script_file": script_file,
            "code": code,
        }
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
