"""Runs a program with its standard output and error on a new pseudo-terminal.

Usage: on_terminal.py INPUT PROGRAM [ARGS...]
The program reads INPUT on its standard input; everything the terminal shows is copied to this
script's standard output. Exits with the program's exit status.
"""
import os
import pty
import sys

pid, master = pty.fork()
if pid == 0:
    fd = os.open(sys.argv[1], os.O_RDONLY)
    os.dup2(fd, 0)
    os.close(fd)
    os.execv(sys.argv[2], sys.argv[2:])
while True:
    try:
        data = os.read(master, 65536)
    except OSError:  # EIO once the program and its terminal are gone
        break
    if not data:
        break
    sys.stdout.buffer.write(data)
sys.stdout.flush()
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
