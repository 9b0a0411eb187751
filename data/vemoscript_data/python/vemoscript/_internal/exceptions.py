"""The library's own errors."""

__all__ = ["VemoScriptError", "OperatingSystemUnsupportedError", "ProcessError"]


class VemoScriptError(Exception):
    """Base of the library's own errors."""


class OperatingSystemUnsupportedError(VemoScriptError):
    """An action that the running operating system does not offer."""


class ProcessError(VemoScriptError):
    """A process run that failed; `process` is the Process whose last attempt it describes."""

    def __init__(self, message, process=None):
        super().__init__(message)
        self.process = process

    def get_command(self):
        return self.process.get_command() if self.process else None

    @property
    def command(self):
        return self.get_command()

    def get_script(self):
        return self.process.get_script() if self.process else None

    @property
    def script(self):
        return self.get_script()

    def get_exit_code(self):
        return self.process.get_exit_code() if self.process else None

    @property
    def exit_code(self):
        return self.get_exit_code()

    def get_output_text(self, errors="replace"):
        return self.process.get_output_text(errors=errors) if self.process else ""

    @property
    def output(self):
        return self.get_output_text("replace")
