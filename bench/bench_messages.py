"""Side-by-side figures for bench_messages: the same two messages as plain dicts, built (with a
fresh UUID4 and time stamps, as a new message gets them), packed and unpacked with Debian's
python3-msgpack. No validation happens here, so this is a floor for a Python message model.

usage: /usr/bin/python3 bench/bench_messages.py
"""
import time
import timeit
import uuid

import msgpack


def timestamp():
    return int(time.time() * 1000)


def trace_request():
    now = timestamp()
    return {"type": "trace_request", "sender": "@", "channel": "host:client.domain.tld",
            "id": str(uuid.uuid4()), "created": now, "expires": now + 60000,
            "trace": {"broker_ws_receive": 1704164645000, "broker_redis_send": 1704164645001},
            "payload": b"x" * 4096}


def terminal_data():
    now = timestamp()
    return {"type": "terminal_data_read", "sender": "@",
            "channel": "session:2b9c1a4e-6f0d-4c83-9a57-1e2d3c4b5a69",
            "id": str(uuid.uuid4()), "created": now, "expires": now + 60000,
            "terminal_id": "5f1d3c2b-7a6e-4d0c-8b9a-0f1e2d3c4b5a", "data": b"y" * 256}


def rate(fn, seconds=1.0):
    n, t = 1000, 0.0
    while True:
        t = timeit.timeit(fn, number=n)
        if t > seconds / 4:
            break
        n *= 4
    return n / t


for name, make in (("trace_request_4k", trace_request), ("terminal_data_256", terminal_data)):
    d = make()
    wire = msgpack.packb(d, use_bin_type=True)
    print("%-18s build  %10.0f msg/s" % (name, rate(make)))
    print("%-18s encode %10.0f msg/s" % (name, rate(lambda: msgpack.packb(d, use_bin_type=True))))
    print("%-18s decode %10.0f msg/s" % (name, rate(lambda: msgpack.unpackb(wire, raw=False))))
