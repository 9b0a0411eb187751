"""Process actions: run a command or a script with captured output, time-out and retries."""
from vemoscript.process.common import Process, run_command, run_script

__all__ = ["Process", "run_command", "run_script"]
