"""The retry policy: exponential backoff with jitter, limited by attempts and total time. The
waits, the limits and the hooks are the native core's, shared with the C++ callers."""
import functools
from dataclasses import dataclass
from typing import Any, Callable, Optional, Tuple, Type, Union

from _vemo import script as _native

__all__ = ["Retry", "retry", "RetryConfig", "NoRetry"]


@dataclass(frozen=True, kw_only=True)
class RetryConfig:
    """How a step is retried. `on` is a predicate on the error or an error type (or tuple)."""

    on: Union[Callable[[BaseException], bool], Type[BaseException], Tuple[Type[BaseException], ...]]
    attempts: int = 5
    timeout: float = 45.0
    wait_initial: float = 0.1
    wait_max: float = 5.0
    wait_jitter: float = 1.0
    wait_exp_base: float = 2
    # The name of a preset whose test the native core knows (set by get_retry_config).
    _preset: Optional[str] = None

    def _accepts(self, error):
        if isinstance(self.on, type) or isinstance(self.on, tuple):
            return isinstance(error, self.on)
        return bool(self.on(error))


NoRetry = RetryConfig(on=lambda _error: False, attempts=0, _preset="never")


def _is_os_error(error):
    return isinstance(error, OSError)


def _is_not_timeout(error):
    return not isinstance(error, TimeoutError)


def get_retry_config(type: str = "file_io") -> RetryConfig:  # noqa: A002
    if type == "file_io":
        return RetryConfig(on=_is_os_error, _preset="file_io")
    if type == "run_process":
        return RetryConfig(on=_is_not_timeout, _preset="run_process")
    raise ValueError(f"Invalid retry config type: {type}")


class RetryDetails:
    """What a hook hears about one scheduled retry."""

    def __init__(self, error, retry_num, wait_for, waited_so_far):
        self.error = error
        self.retry_num = retry_num
        self.wait_for = wait_for
        self.waited_so_far = waited_so_far


def logging_hook(details):
    _native.logging_hook(repr(details.error), details.retry_num, details.wait_for,
                         details.waited_so_far)


class _Attempt:
    """The scope of one attempt: holds back the error of its body for the iterator."""

    def __init__(self, number):
        self.retry_state = number
        self.error = None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc is None or not isinstance(exc, Exception):
            return False
        self.error = exc
        return True


class Retry:
    """An iterator of attempts: ``for attempt in Retry(config): with attempt: step()``."""

    def __init__(self, retry_config: RetryConfig):
        self.retry_config = retry_config

    def __iter__(self):
        state = _native.RetryState(self.retry_config)
        while True:
            attempt = _Attempt(state.attempt_number)
            yield attempt
            error = attempt.error
            if error is None:
                return
            if not self.retry_config._accepts(error) or not state.schedule_retry(repr(error)):
                raise error


def retry(retry_config: Optional[RetryConfig] = None) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """A wrapper that retries every call of the wrapped function under `retry_config`."""
    config = retry_config or RetryConfig(on=OSError, _preset="file_io")

    def wrap(function):
        @functools.wraps(function)
        def wrapped(*args, **kwargs):
            for attempt in Retry(config):
                with attempt:
                    return function(*args, **kwargs)
            return None

        return wrapped

    return wrap
