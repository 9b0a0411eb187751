"""A raw TFTP client for the error and timing cases of the TFTP server's tests.

Usage: tftp_raw.py SCENARIO PORT [ARGS...]. Each scenario drives the server at 127.0.0.1:PORT
with hand-built datagrams and prints what it saw as "key=value" lines for the test to check.
"""
import os
import socket
import struct
import sys
import time

HOST = "127.0.0.1"


def req(opcode, name, mode=b"octet", opts=()):
    body = name + b"\0" + mode + b"\0"
    for k, v in opts:
        body += k + b"\0" + v + b"\0"
    return struct.pack("!H", opcode) + body


def ack(n):
    return struct.pack("!HH", 4, n & 0xFFFF)


def data(n, payload):
    return struct.pack("!HH", 3, n & 0xFFFF) + payload


def sock(bind=(HOST, 0)):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(bind)
    return s


def recv(s, timeout):
    s.settimeout(timeout)
    try:
        return s.recvfrom(70000)
    except socket.timeout:
        return None, None


def kind(pkt):
    op, = struct.unpack("!H", pkt[:2])
    if op == 3:
        return "DATA %d %d" % (struct.unpack("!H", pkt[2:4])[0], len(pkt) - 4)
    if op == 4:
        return "ACK %d" % struct.unpack("!H", pkt[2:4])[0]
    if op == 5:
        code, = struct.unpack("!H", pkt[2:4])
        return "ERROR %d %s" % (code, pkt[4:].rstrip(b"\0").decode())
    if op == 6:
        return "OACK " + " ".join(x.decode() for x in pkt[2:].split(b"\0") if x)
    return "OP %d" % op


def out(key, value):
    print("%s=%s" % (key, value), flush=True)


def read_all(s, server, first, blksize=512):
    """Lock-step read from the first DATA on; returns the bytes."""
    got = b""
    pkt = first
    while True:
        n, = struct.unpack("!H", pkt[2:4])
        got += pkt[4:]
        s.sendto(ack(n), server)
        if len(pkt) - 4 < blksize:
            return got
        while True:
            pkt, addr = recv(s, 5)
            if pkt is None:
                raise SystemExit("stalled")
            if addr == server and pkt[:2] == b"\0\3" and struct.unpack("!H", pkt[2:4])[0] == (n + 1) & 0xFFFF:
                break


def scenario_stranger(port, name):
    c = sock()
    c.sendto(req(1, name.encode()), (HOST, port))
    first, server = recv(c, 5)
    out("first", kind(first))
    # same address, other port; and another host with the client's port
    for label, bind in (("other_port", (HOST, 0)), ("other_host", ("127.0.0.2", c.getsockname()[1]))):
        s = sock(bind)
        s.sendto(ack(1), server)
        pkt, _ = recv(s, 5)
        out(label, kind(pkt) if pkt else "none")
        s.close()
    # a stranger that is gone before the answer comes: its unreachable port is no concern of ours
    gone = sock()
    for _ in range(5):
        gone.sendto(b"\0\4\0\1", server)
    gone.close()
    time.sleep(0.2)
    body = read_all(c, server, first)
    out("received", len(body))


def scenario_oack(port, name, *opts):
    c = sock()
    pairs = [(opts[i].encode(), opts[i + 1].encode()) for i in range(0, len(opts), 2)]
    c.sendto(req(1, name.encode(), opts=pairs), (HOST, port))
    pkt, _ = recv(c, 5)
    out("reply", kind(pkt) if pkt else "none")
    c.sendto(struct.pack("!HH", 5, 0) + b"enough\0", _)


def scenario_silent(port, name, seconds, *opts):
    """Asks for a file and never answers: when does the opening packet come?"""
    c = sock()
    pairs = [(opts[i].encode(), opts[i + 1].encode()) for i in range(0, len(opts), 2)]
    start = time.monotonic()
    c.sendto(req(1, name.encode(), opts=pairs), (HOST, port))
    end = start + float(seconds)
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        pkt, _ = recv(c, left)
        if pkt is None:
            break
        out("at", "%.3f %s" % (time.monotonic() - start, kind(pkt)))


def scenario_dupack(port, name):
    c = sock()
    c.sendto(req(1, name.encode()), (HOST, port))
    first, server = recv(c, 5)
    out("first", kind(first))
    c.sendto(ack(1), server)
    c.sendto(ack(1), server)
    c.sendto(ack(1), server)
    while True:
        pkt, _ = recv(c, 1.0)
        if pkt is None:
            break
        out("got", kind(pkt))


def scenario_lockstep(port, name, skip):
    """Reads in lock-step and leaves DATA block SKIP unanswered once; lists every DATA seen, then
    what (if anything) comes after the last ACK."""
    c = sock()
    c.sendto(req(1, name.encode()), (HOST, port))
    skip, skipped, seen = int(skip), False, []
    pkt, server = recv(c, 5)
    while pkt is not None:
        seen.append(kind(pkt))
        n, = struct.unpack("!H", pkt[2:4])
        if n == skip and not skipped:
            skipped = True
        else:
            c.sendto(ack(n), server)
            if len(pkt) - 4 < 512:
                break
        pkt, _ = recv(c, 5)
    out("seq", ",".join(seen))
    pkt, _ = recv(c, 1.0)
    out("after_last", kind(pkt) if pkt else "none")


def scenario_crowd(port, name, readers):
    """Keeps READERS lock-step reads going, then asks for one more: how many blocks did the others
    get before the newcomer's first packet?"""
    import select
    socks = [sock() for _ in range(int(readers))]
    for s in socks:
        s.sendto(req(1, name.encode()), (HOST, port))
    got, newcomer = 0, None
    while True:
        ready, _, _ = select.select(socks + ([newcomer] if newcomer else []), [], [], 5.0)
        if not ready:
            out("newcomer", "none")
            return
        for s in ready:
            pkt, addr = s.recvfrom(70000)
            if s is newcomer:
                out("newcomer", kind(pkt))
                out("blocks_before", got)
                return
            if pkt[:2] != b"\0\3":
                out("reader", kind(pkt))
                return
            s.sendto(ack(struct.unpack("!H", pkt[2:4])[0]), addr)
            if newcomer:
                got += 1
            elif got < 100 * len(socks):
                got += 1
            else:
                newcomer, got = sock(), 0
                newcomer.sendto(req(1, name.encode()), (HOST, port))


def scenario_window(port, name):
    c = sock()
    c.sendto(req(1, name.encode(), opts=[(b"windowsize", b"4")]), (HOST, port))
    pkt, server = recv(c, 5)
    out("opening", kind(pkt))
    for n in (0, 2, 6, 10, 11):
        c.sendto(ack(n), server)
        seen = []
        while True:
            pkt, _ = recv(c, 0.5)
            if pkt is None:
                break
            seen.append(str(struct.unpack("!H", pkt[2:4])[0]))
        out("after_ack_%d" % n, ",".join(seen))


def scenario_window_loss(port, name, resend_interval):
    """A windowed read whose client loses answers: prints each burst of blocks the server sends
    (a burst ends after half the server's re-send interval without a packet), then reads the
    rest and prints the bytes received."""
    gap = float(resend_interval) / 2
    c = sock()
    c.sendto(req(1, name.encode(), opts=[(b"windowsize", b"8")]), (HOST, port))
    pkt, server = recv(c, 5)
    out("opening", kind(pkt))
    blocks = {}

    def burst(first_wait):
        seen = []
        pkt, _ = recv(c, first_wait)
        while pkt is not None:
            n, = struct.unpack("!H", pkt[2:4])
            blocks[n] = pkt[4:]
            seen.append(n)
            pkt, _ = recv(c, gap)
        return seen

    c.sendto(ack(0), server)
    out("after_ack_0", ",".join(map(str, burst(5))))
    out("after_silence", ",".join(map(str, burst(5))))  # the re-send timer's burst
    c.sendto(ack(2), server)
    out("after_ack_2", ",".join(map(str, burst(5))))
    c.sendto(ack(7), server)
    seen = burst(5)
    out("after_ack_7", ",".join(map(str, seen)))
    while True:
        last = seen[-1]
        if len(blocks[last]) < 512:
            c.sendto(ack(last), server)
            break
        c.sendto(ack(last), server)
        seen = burst(5)
        if not seen:
            raise SystemExit("stalled after block %d" % last)
    out("received", sum(len(blocks[n]) for n in range(1, last + 1)))


def scenario_write_partial(port, name, blocks, linger):
    """Sends some full blocks, then keeps the port open without a word for `linger` seconds."""
    c = sock()
    c.sendto(req(2, name.encode()), (HOST, port))
    pkt, server = recv(c, 5)
    out("opening", kind(pkt))
    for n in range(1, int(blocks) + 1):
        c.sendto(data(n, b"x" * 512), server)
        pkt, _ = recv(c, 5)
        out("reply", kind(pkt))
    time.sleep(float(linger))


def scenario_write_abort(port, name):
    c = sock()
    c.sendto(req(2, name.encode()), (HOST, port))
    pkt, server = recv(c, 5)
    c.sendto(data(1, b"x" * 512), server)
    pkt, _ = recv(c, 5)
    out("reply", kind(pkt))
    c.sendto(struct.pack("!HH", 5, 0) + b"user gave up\0", server)


def scenario_write_taken(port, name, directory):
    """The name is taken while the upload runs: the last block is refused."""
    c = sock()
    c.sendto(req(2, name.encode()), (HOST, port))
    pkt, server = recv(c, 5)
    out("opening", kind(pkt))
    c.sendto(data(1, b"a" * 512), server)
    pkt, _ = recv(c, 5)
    out("reply", kind(pkt))
    with open(os.path.join(directory, name), "wb") as f:
        f.write(b"someone else")
    c.sendto(data(2, b"b" * 10), server)
    pkt, _ = recv(c, 5)
    out("last", kind(pkt) if pkt else "none")


def scenario_write_twice(port, name):
    """A second upload of a name that is being written is refused at its request."""
    first = sock()
    first.sendto(req(2, name.encode()), (HOST, port))
    pkt, server = recv(first, 5)
    out("opening", kind(pkt))
    first.sendto(data(1, b"a" * 512), server)
    pkt, _ = recv(first, 5)
    out("reply", kind(pkt))
    second = sock()
    second.sendto(req(2, name.encode()), (HOST, port))
    pkt, _ = recv(second, 5)
    out("second", kind(pkt) if pkt else "none")
    first.sendto(data(2, b"b" * 10), server)
    pkt, _ = recv(first, 5)
    out("last", kind(pkt) if pkt else "none")


def scenario_write(port, name, size, *opts):
    """Uploads `size` bytes; prints every reply that is no plain ACK and the end."""
    c = sock()
    pairs = [(opts[i].encode(), opts[i + 1].encode()) for i in range(0, len(opts), 2)]
    c.sendto(req(2, name.encode(), opts=pairs), (HOST, port))
    pkt, server = recv(c, 5)
    out("opening", kind(pkt))
    payload = bytes(range(256)) * (int(size) // 256 + 1)
    payload = payload[: int(size)]
    n = 1
    while True:
        chunk = payload[(n - 1) * 512 : n * 512]
        c.sendto(data(n, chunk), server)
        pkt, _ = recv(c, 5)
        if pkt is None or pkt[:2] != b"\0\4":
            out("end", kind(pkt) if pkt else "none")
            return
        if len(chunk) < 512:
            out("end", kind(pkt))
            return
        n += 1


def scenario_junk_listener(port, name):
    """Bad datagrams to the listening port get no reply; a good request still works."""
    c = sock()
    bad = [b"", b"\0", b"\0\1", b"\0\1a", b"\0\x09abc\0octet\0", b"\0\1lonely\0",
           b"\0\1caf\xe9\0octet\0", b"\0\3\0\1data", b"\0\4\0\1", b"\0\5\0\1x\0", b"\0\6a\0b\0"]
    for b in bad:
        c.sendto(b, (HOST, port))
    pkt, _ = recv(c, 1.0)
    out("junk_reply", kind(pkt) if pkt else "none")
    c.sendto(req(1, name.encode()), (HOST, port))
    first, server = recv(c, 5)
    out("first", kind(first))
    # unparseable datagrams, ACKs for blocks never sent and DATA to a read transfer: no reply
    for b in (b"\0", b"\0\x09", b"\0\4\x01\xf4", b"\0\3\0\1zz", b"\0\1x\0octet\0"):
        c.sendto(b, server)
    pkt, _ = recv(c, 0.3)
    out("transfer_junk_reply", kind(pkt) if pkt else "none")
    out("received", len(read_all(c, server, first)))


def scenario_repeat(port, name):
    c = sock()
    r = req(1, name.encode())
    c.sendto(r, (HOST, port))
    c.sendto(r, (HOST, port))
    ports = set()
    for _ in range(2):
        pkt, addr = recv(c, 5)
        out("got", kind(pkt))
        ports.add(addr[1])
    out("ports", len(ports))


def scenario_vanish(port, name):
    """Takes DATA 1 and closes the port: the server hears of it by ICMP."""
    c = sock()
    c.sendto(req(1, name.encode()), (HOST, port))
    pkt, _ = recv(c, 5)
    out("first", kind(pkt))
    c.close()


def scenario_get(port, name, *opts):
    c = sock()
    pairs = [(opts[i].encode(), opts[i + 1].encode()) for i in range(0, len(opts), 2)]
    c.sendto(req(1, name.encode(), opts=pairs), (HOST, port))
    pkt, server = recv(c, 5)
    out("reply", kind(pkt) if pkt else "none")


def scenario_small_buffer(port, name, blksize, windowsize, rcvbuf, own_timeout):
    """A windowed read by a client whose socket buffer holds fewer packets than the window and
    that answers as atftp does: an ACK once it holds a whole window more; for a block out of order
    (after a gap, or one it holds already) one ACK of its last block in order, then nothing for
    the blocks out of order that follow; and that ACK again after `own_timeout` seconds of
    silence. Prints the
    bytes received, the DATA datagrams that reached it and how often its own time-out ran out."""
    blksize, windowsize = int(blksize), int(windowsize)
    c = sock()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(rcvbuf))
    c.sendto(req(1, name.encode(), opts=[(b"blksize", str(blksize).encode()),
                                         (b"windowsize", str(windowsize).encode())]), (HOST, port))
    pkt, server = recv(c, 5)
    out("opening", kind(pkt) if pkt else "none")
    c.sendto(ack(0), server)
    got = bytearray()
    last = 0  # the last block in order, counted without wrapping
    since_ack = 0
    answered_old = False
    arrivals = stalls = 0
    while True:
        pkt, addr = recv(c, float(own_timeout))
        if pkt is None:
            stalls += 1
            if stalls > 100:
                raise SystemExit("stalled after block %d" % last)
            c.sendto(ack(last), server)
            since_ack = 0
            continue
        if addr != server or pkt[:2] != b"\0\3":
            continue
        arrivals += 1
        n, = struct.unpack("!H", pkt[2:4])
        ahead = (n - last) & 0xFFFF
        if ahead == 1:
            last += 1
            got += pkt[4:]
            answered_old = False
            since_ack += 1
            if len(pkt) - 4 < blksize:
                c.sendto(ack(last), server)
                break
            if since_ack == windowsize:
                c.sendto(ack(last), server)
                since_ack = 0
        else:
            if not answered_old:
                c.sendto(ack(last), server)
                since_ack = 0
                answered_old = True
    out("received", len(got))
    out("arrivals", arrivals)
    out("stalls", stalls)


def main():
    scenario = globals()["scenario_" + sys.argv[1]]
    scenario(int(sys.argv[2]), *sys.argv[3:])


if __name__ == "__main__":
    main()
