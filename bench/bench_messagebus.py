#!/usr/bin/python3
"""The Python side of bench/compare_messagebus.sh: a messagebus client with python3-websockets,
msgpack and lz4 doing what bench_messagebus does, against the same fake service.

Prints one JSON line: {"messages_per_s", "trace_p50_ms", "trace_p99_ms", "idle_rss_kib"}.
Usage: bench_messagebus.py <https url> <ca file> <user> <password> <messages> <traces>
(traces 0: receiving alone)
"""
import asyncio
import base64
import json
import ssl
import sys
import time
import urllib.request
import uuid

import lz4.frame
import msgpack
import websockets


def now_ms():
    return int(time.time() * 1000)


def rss_kib():
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Control:
    """POSTs to the service's control routes, blocking (run in a thread)."""

    def __init__(self, url, context, auth):
        self.url, self.context, self.auth = url, context, auth

    def post(self, action, body):
        request = urllib.request.Request(
            f"{self.url}/test/bus/{action}", data=json.dumps(body).encode(), method="POST",
            headers={"Authorization": self.auth, "Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.context) as response:
            return json.loads(response.read())


def encode(message):
    return lz4.frame.compress(msgpack.packb(message), compression_level=0, block_linked=True)


def decode(frame):
    return msgpack.unpackb(lz4.frame.decompress(frame), timestamp=3)


async def main():
    url, ca, user, password, count, traces = sys.argv[1:7]
    count, traces = int(count), int(traces)
    context = ssl.create_default_context(cafile=ca)
    auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
    control = Control(url, context, auth)
    bus_url = url.replace("https://", "wss://") + "/messagebus/v1?compression=lz4"
    async with websockets.connect(bus_url, ssl=context, max_size=None,
                                  extra_headers={"Authorization": auth}) as ws:
        decode(await ws.recv())  # the subscription event
        await asyncio.sleep(2)
        idle_rss = rss_kib()

        event = {"type": "event", "sender": "service:bench", "channel": "event:bench",
                 "id": str(uuid.uuid4()), "created": now_ms(), "expires": 0,
                 "event": "host_connected", "data": {"host": {"id": "client.example.org"}}}
        raw = base64.b64encode(encode(event)).decode()
        start = time.perf_counter()
        await asyncio.to_thread(control.post, "blast", {"raw": raw, "count": count})
        received = 0
        while received < count:
            message = decode(await ws.recv())
            if message.get("type") == "event":
                received += 1
        rate = count / (time.perf_counter() - start)

        async def answer_traces():
            while True:
                request = decode(await ws.recv())
                if request.get("type") != "trace_request":
                    continue
                response = {"type": "trace_response", "sender": "@",
                            "channel": request.get("back_channel") or request["sender"],
                            "id": str(uuid.uuid4()), "created": now_ms(),
                            "expires": now_ms() + 60000, "ref_id": request["id"],
                            "req_trace": request["trace"], "payload": request.get("payload"),
                            "trace": {"sender_ws_send": now_ms()}}
                await ws.send(encode(response))

        rtt = {"p50": 0.0, "p99": 0.0}  # no traces asked for: receiving alone
        if traces:
            answering = asyncio.ensure_future(answer_traces())
            rtt = await asyncio.to_thread(control.post, "trace_rtt", {"count": traces})
            answering.cancel()
    print(json.dumps({"messages_per_s": round(rate), "trace_p50_ms": round(rtt["p50"], 3),
                      "trace_p99_ms": round(rtt["p99"], 3), "idle_rss_kib": idle_rss}))


if __name__ == "__main__":
    asyncio.run(main())
