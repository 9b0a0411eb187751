"""The thread pool, the process-wide pool and threads that another thread can end."""
import inspect
import threading

from _vemo import vemo_util as _native
from _vemo.vemo_util import ThreadPool, ThreadPoolException, Worker  # noqa: F401
from vemocommon.logging import get_logger

logger = get_logger("vemo.general")


def getGlobalThreadPool(*args, **kwargs):
    """The process's one shared thread pool (made with the arguments on first use)."""
    return _native.getGlobalThreadPool(*args, **kwargs)


class KillableThread(threading.Thread):
    """A thread that raise_exc makes raise an exception at its next step of Python code; a
    blocking call in progress finishes first, and the caller does not wait."""

    def _get_my_tid(self):
        if hasattr(self, "_thread_id"):
            return self._thread_id
        for tid, thread in threading._active.items():  # noqa: SLF001 - the table of live threads
            if thread is self:
                self._thread_id = tid
                return tid
        return None

    def raise_exc(self, exctype):
        """Raises an exception of that type in the thread."""
        if not inspect.isclass(exctype):
            raise TypeError("Only types can be raised (not instances)")
        tid = self._get_my_tid()
        if tid is None:
            logger.warning("Cannot terminate, could not determine the thread's id")
            return
        found = _native._async_raise(tid, exctype)
        if found == 0:
            logger.warning("Invalid thread id %s", tid)
        elif found > 1:
            # More than one thread touched: take it back rather than hit a stranger.
            _native._async_raise(tid, None)
            raise SystemError("PyThreadState_SetAsyncExc failed")

    def terminate(self):
        """Ends the thread by raising SystemExit in it."""
        if not self.is_alive():
            logger.debug("Cannot terminate, thread must be started")
            return
        self.raise_exc(SystemExit)
