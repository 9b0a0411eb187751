"""Process actions. The run itself (manager and reader threads, attempts, buffers) is the
native core's; this module prepares the settings and turns bytes into text."""
import os
from pathlib import Path, PurePath
from typing import Iterable, List, Optional, Union

from _vemo import script as _native
from vemoscript._internal.exceptions import ProcessError
from vemoscript.file.common import TempFile
from vemoscript.retry import RetryConfig, get_retry_config

__all__ = ["Process", "run_command", "run_script"]

_NAMED_INTERPRETERS = ("cmd", "powershell", "bash")


def _get_interpreter_command(interpreter: str, script_file, arguments: Optional[List[str]] = None):
    path = script_file.path if isinstance(script_file, TempFile) else script_file
    return _native.get_interpreter_command(interpreter, str(path), arguments)


def _get_process_io_encoding(interpreter: Optional[str] = None) -> str:
    return _native.get_process_io_encoding(interpreter)


class _ScriptFile(TempFile):
    """The temporary file of a script body: its path was chosen by the preparation."""

    def __init__(self, path, content):
        self._retry_config = get_retry_config()
        self._path = Path(path)
        self._content = content
        self._encoding = None
        self._created = False


class Process:
    _stdout_limit = _native.STDOUT_LIMIT
    _stderr_limit = _native.STDERR_LIMIT
    _read_max = _native.READ_MAX

    def __init__(self, *, command: Union[str, List[str], None] = None,
                 script: Union[str, PurePath, None] = None,
                 interpreter: Union[str, List[str], None] = None,
                 arguments: Optional[List[Union[str, int, float]]] = None,
                 working_dir: Union[str, PurePath, None] = None, timeout: Optional[float] = None,
                 stdin: Union[str, bytes, None] = None, close_stdin: bool = True,
                 capture_output: str = "combined", encoding: Optional[str] = None,
                 success_exit_codes: Optional[Iterable[int]] = (0,),
                 retry_config: Optional[RetryConfig] = None):
        if command is not None and script is not None:
            raise ValueError("'command' and 'script' are mutually exclusive")
        if command is None and script is None:
            raise ValueError("Either 'command' or 'script' must be provided")
        if command is not None and interpreter is not None:
            raise ValueError("'interpreter' can only be used with 'script', not with 'command'")
        self._working_dir = Path(working_dir) if working_dir else None
        arguments = [str(a) for a in arguments or []]
        _native.capture_output_check(capture_output)
        self._capture_output = capture_output
        self._script = None
        self._script_file = None
        temp_path, temp_content = None, b""
        if command is not None:
            words = _native.split_command_line(command) if isinstance(command, str) else [
                str(c) for c in command]
            self._command = words + arguments
            self._encoding = encoding or "utf-8"
        else:
            is_path = isinstance(script, PurePath)
            if isinstance(interpreter, (list, tuple)):
                interpreter = [str(i) for i in interpreter]
            setup = _native.prepare_script(str(script), is_path, interpreter, arguments, encoding)
            self._command = setup["command"]
            self._encoding = setup["encoding"]
            if is_path:
                self._script_file = script
            else:
                self._script = setup["script"]
                temp_content = self._script.encode(self._encoding)
                temp_path = setup["temp_path"]
                self._script_file = _ScriptFile(temp_path, temp_content)
        if isinstance(stdin, str):
            stdin = stdin.encode(self._encoding)
        self._stdin_data = stdin
        self._close_stdin_after_start = bool(close_stdin)
        self._success_exit_codes = None if success_exit_codes is None else set(success_exit_codes)
        self._retry_config = retry_config or get_retry_config("run_process")
        self._timeout = timeout
        self._core = _native.Process(
            command=self._command, script=self._script,
            script_path=str(script) if self._script is None and script is not None else None,
            temp_script_path=temp_path, temp_content=temp_content,
            working_dir=str(self._working_dir) if self._working_dir else None, timeout=timeout,
            capture_output=capture_output, stdin_data=stdin,
            close_stdin=self._close_stdin_after_start,
            success_exit_codes=self._success_exit_codes, retry_config=self._retry_config)

    def __enter__(self):
        self._core.enter()
        return self

    def __exit__(self, exc_type, exc, tb):
        message = self._core.leave()
        if message is not None:
            raise ProcessError(message, self)
        return False

    @property
    def timed_out(self) -> bool:
        return self._core.timed_out

    @property
    def _attempts(self) -> int:
        return self._core.attempts

    def get_runtime(self) -> float:
        return self._core.get_runtime()

    def get_pid(self) -> Optional[int]:
        return self._core.get_pid()

    def get_exit_code(self) -> Optional[int]:
        return self._core.get_exit_code()

    def get_command(self) -> str:
        return self._core.get_command()

    def get_script(self) -> Optional[str]:
        return self._script

    def is_running(self, wait: float = 0.01) -> bool:
        return self._core.is_running(wait)

    def stop(self) -> None:
        self._core.stop()

    def wait(self, timeout: Optional[float] = None) -> bool:
        return self._core.wait(timeout)

    def write_bytes(self, data: bytes, close: bool = False) -> None:
        self._core.write_bytes(bytes(data), close)

    def write_text(self, data: str, close: bool = False) -> None:
        self.write_bytes(data.encode(self._encoding), close)

    def get_stdout_bytes(self) -> bytes:
        return self._core.get_stdout_bytes()

    def get_stderr_bytes(self) -> bytes:
        return self._core.get_stderr_bytes()

    def get_stdout_text(self, errors: str = "replace") -> str:
        return self.get_stdout_bytes().decode(self._encoding, errors=errors)

    def get_stderr_text(self, errors: str = "replace") -> str:
        return self.get_stderr_bytes().decode(self._encoding, errors=errors)

    def get_output_bytes(self) -> bytes:
        return self.get_stdout_bytes() + self.get_stderr_bytes()

    def get_output_text(self, errors: str = "replace") -> str:
        return self.get_output_bytes().decode(self._encoding, errors=errors)

    def get_output_lines(self, errors: str = "replace") -> List[str]:
        return self.get_output_text(errors).splitlines()

    def read_bytes(self, timeout: Optional[float] = None, truncate: bool = True,
                   stdout: bool = True, stderr: bool = True):
        return self._core.read_bytes(timeout, truncate, stdout, stderr)

    def read_stdout_bytes(self, timeout: Optional[float] = None, truncate: bool = True) -> bytes:
        return self.read_bytes(timeout, truncate, True, False)[0]

    def read_stderr_bytes(self, timeout: Optional[float] = None, truncate: bool = True) -> bytes:
        return self.read_bytes(timeout, truncate, False, True)[1]

    def read_text(self, timeout: Optional[float] = None, errors: str = "replace",
                  truncate: bool = True):
        out, err = self.read_bytes(timeout, truncate)
        return out.decode(self._encoding, errors=errors), err.decode(self._encoding, errors=errors)

    def read_stdout_text(self, timeout: Optional[float] = None, errors: str = "replace",
                         truncate: bool = True) -> str:
        return self.read_stdout_bytes(timeout, truncate).decode(self._encoding, errors=errors)

    def read_stderr_text(self, timeout: Optional[float] = None, errors: str = "replace",
                         truncate: bool = True) -> str:
        return self.read_stderr_bytes(timeout, truncate).decode(self._encoding, errors=errors)


def run_command(command: Union[str, List[str]], *, working_dir=None, timeout=None, stdin=None,
                close_stdin=True, capture_output="combined", encoding=None,
                success_exit_codes=(0,), retry_config=None) -> Process:
    process = Process(command=command, working_dir=working_dir, timeout=timeout, stdin=stdin,
                      close_stdin=close_stdin, capture_output=capture_output, encoding=encoding,
                      success_exit_codes=success_exit_codes, retry_config=retry_config)
    with process:
        pass
    return process


def run_script(script: Union[str, List[str], PurePath], *, interpreter=None, arguments=None,
               working_dir=None, timeout=None, stdin=None, close_stdin=True,
               capture_output="combined", encoding=None, success_exit_codes=(0,),
               retry_config=None) -> Process:
    if isinstance(script, (list, tuple)):
        script = _native.line_separator().join(script) + _native.line_separator()
    process = Process(script=script, interpreter=interpreter, arguments=arguments,
                      working_dir=working_dir, timeout=timeout, stdin=stdin,
                      close_stdin=close_stdin, capture_output=capture_output, encoding=encoding,
                      success_exit_codes=success_exit_codes, retry_config=retry_config)
    with process:
        pass
    return process
