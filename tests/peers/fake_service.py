#!/usr/bin/python3
"""A small management service for the client's tests (aiohttp over TLS on loopback).

It speaks the endpoints the service client relies on (connect probe, CA download, logout,
single sign-on, driver_getSources answering the list in --driver-sources) plus a few test routes, and writes every request it got as one JSON line to
the record file (with "client_cert_cn" when the client presented a certificate that the
--client-ca verified). The chosen port is written to the port file once it listens.

JSON-RPC on POST /rpc: the request body is undone by its Content-Encoding (lz4 frame, gzip)
and decoded by its Content-Type (MessagePack or JSON); the record's "rpc" holds the decoded
request. The reply is encoded as the request asked (Accept, Accept-Encoding) unless the method
says otherwise; see RPC_METHODS. With --dav-backend the WebDAV methods go to that server
(apache2 mod_dav), and a PROPFIND on "file/" that it answers with 404 is answered with the
file's own entry, as the real service does. /evil/ serves a listing that names its ancestors.

Test routes: /status/<code>[?retry_after=N] answers that status; /echo answers the request's
headers and body as JSON; /slow?delay=S waits before answering; /redirect[?to=URL] goes to /echo (or URL).

The messagebus at /messagebus/v1: one LZ4 frame of one MessagePack map per binary frame; every
connection first gets a channel subscription event; subscription requests are applied and
answered; JSON-RPC requests are answered (methods "echo", "denied", "fail", "late"); every
message received is written as one JSON line to the record file with ".bus" appended (bytes as
{"$bytes": base64}). Control routes, POST with a JSON body: /test/bus/send {"messages": [...],
"repeat": N} sends to every open connection (missing id, created, expires are filled in);
/test/bus/raw {"raw": base64} sends those bytes as they are; /test/bus/close {"code", "reason"}; /test/bus/refuse {"count", "status", "retry_after"} refuses
the next upgrades; /test/bus/pings {"answer": bool} for the connections opened later.
With --daemon BEHAVIOUR it is also a client daemon: HEAD and POST /vemoclientd (JSON-RPC as on
/rpc, the record adding "started" and "ended", wall-clock seconds). BEHAVIOUR: "answer" (result
{"method", "params", "port"}), "sleep:S" (answers after S seconds), "close" (closes the connection
mid-answer), "garbage" (a body that is no JSON), "error" (a JSON-RPC error "Daemon failed");
--daemon-delay S waits S seconds before any answer (benchmarks).
For benchmarks: /test/bus/blast {"raw": base64, "count": N} writes N binary frames of those bytes
to every connection in one go (the service is never the bottleneck); /test/bus/trace_rtt
{"count": N} sends N trace requests one after another to the first connection, each once the
answer to the previous one came, and answers the round trips' milliseconds {"p50", "p99"}.
"""
import argparse
import asyncio
import base64
import json
import os
import secrets
import ssl
import gzip
import time
import uuid
import zlib

import aiohttp
import lz4.frame
import msgpack
from aiohttp import WSMsgType, web

DEFAULT_CHANNELS = ["@", "$"]


def to_json(value):
    if isinstance(value, bytes):
        return {"$bytes": base64.b64encode(value).decode()}
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    return value


def from_json(value):
    if isinstance(value, dict):
        if set(value) == {"$bytes"}:
            return base64.b64decode(value["$bytes"])
        return {k: from_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [from_json(v) for v in value]
    return value


def websocket_frame(payload):
    """One unmasked, final binary frame as a server writes it."""
    n = len(payload)
    if n < 126:
        head = bytes([0x82, n])
    elif n < 65536:
        head = bytes([0x82, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x82, 127]) + n.to_bytes(8, "big")
    return head + payload


def now_ms():
    return int(time.time() * 1000)


def make_message(fields):
    message = {"id": str(uuid.uuid4()), "created": now_ms(), "expires": now_ms() + 60000}
    message.update(from_json(fields))
    return message

# The interface description the service hands out (the form backends produce).
INTERFACE = [
    {"name": "backend_getInterface", "params": [], "args": ["self"], "varargs": None,
     "keywords": None, "defaults": None},
    {"name": "backend_exit", "params": [], "args": ["self"], "varargs": None,
     "keywords": None, "defaults": None},
    {"name": "echo_abc", "params": ["a", "*b", "*c"], "args": ["self", "a", "b", "c"],
     "varargs": None, "keywords": None, "defaults": [5, 6]},
    {"name": "echo_varargs", "params": ["a", "*args"], "args": ["self", "a"],
     "varargs": "args", "keywords": None, "defaults": None},
    {"name": "echo_keywords", "params": ["a", "**kwargs"], "args": ["self", "a"],
     "varargs": None, "keywords": "kwargs", "defaults": None},
    {"name": "host_getObjects", "params": ["*attributes", "**filter"],
     "args": ["self", "attributes"], "varargs": None, "keywords": "filter", "defaults": [[]]},
    {"name": "host_getHashes", "params": ["*attributes", "**filter"],
     "args": ["self", "attributes"], "varargs": None, "keywords": "filter", "defaults": [[]]},
    {"name": "driver_getSources", "params": ["productId", "clientId", "architecture", "*osVersion"],
     "args": ["self", "productId", "clientId", "architecture", "osVersion"], "varargs": None,
     "keywords": None, "defaults": [None]},
    {"params": ["x"], "args": ["self", "x"]},  # no name: the client skips it
]

HOSTS = [
    {"type": "VemoClient", "id": f"client{i}.example.org", "description": f"client {i}",
     "hardwareAddress": f"00:11:22:33:44:{i:02x}", "ipAddress": f"192.0.2.{i + 1}"}
    for i in range(3)
]


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--also-host", help="a second loopback address to listen on, same port")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file", required=True)
    p.add_argument("--record", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--ca-certs", help="PEM served at /ssl/ca-certs.pem and /ssl/vemo-ca-cert.pem")
    p.add_argument("--client-ca", help="require client certificates issued by this CA")
    p.add_argument("--server-header", default="vemo-service 4.3.20.0")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--host-id")
    p.add_argument("--host-key")
    p.add_argument("--unix-timestamp", type=int)
    p.add_argument("--date-header")
    p.add_argument("--head-status", type=int, default=200)
    p.add_argument("--dav-backend", help="base URL of the WebDAV server behind this service")
    p.add_argument("--daemon", help="answer POST /vemoclientd with this behaviour")
    p.add_argument("--daemon-delay", type=float, default=0.0)
    p.add_argument("--driver-sources", help="JSON file of the list driver_getSources answers")
    p.add_argument("--more-interface",
                   help="JSON file of method records added to the interface while it exists")
    return p.parse_args()


class Service:
    def __init__(self, args):
        self.args = args
        self.record_file = open(args.record, "a", encoding="utf-8")
        self.sso_sessions = {}  # session id -> logged in
        self.sso_event = asyncio.Event()
        self.bus_record = open(args.record + ".bus", "a", encoding="utf-8")
        self.sockets = []  # (websocket, subscribed channels)
        self.refuse = {"count": 0}
        self.answer_pings = True
        self.dav_session = None
        self.trace_waiters = {}  # request id -> future of the answer's arrival

    def record(self, request, body, extra=None):
        entry = {
            "method": request.method,
            "path": request.path_qs,
            "headers": {k: v for k, v in request.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        peercert = request.transport.get_extra_info("peercert") if request.transport else None
        if peercert:
            # The subject's common name of the certificate the client authenticated with.
            entry["client_cert_cn"] = next(
                (v for rdn in peercert.get("subject", ()) for k, v in rdn if k == "commonName"), None)
        entry.update(extra or {})
        self.record_file.write(json.dumps(entry) + "\n")
        self.record_file.flush()

    def authorized(self, request):
        if self.args.user is None:
            return True
        expected = base64.b64encode(f"{self.args.user}:{self.args.password}".encode()).decode()
        return request.headers.get("Authorization") == "Basic " + expected

    @web.middleware
    async def middleware(self, request, handler):
        # The bodies of JSON-RPC and WebDAV are recorded in their own way (or not at all: they
        # may be large and are streamed through).
        streamed = request.method in ("PUT", "GET", "PROPFIND", "DELETE")
        if not (request.method == "POST" and request.path in ("/rpc", "/vemoclientd")):
            self.record(request, b"" if streamed else await request.read())
        public = request.path.startswith("/auth/") or request.path.startswith("/ssl/")
        if not public and not self.authorized(request):
            return web.Response(status=401, text="Unauthorized")
        response = await handler(request)
        response.headers["Server"] = self.args.server_header
        return response

    async def rpc_head(self, request):
        headers = {}
        if self.args.host_id:
            headers["x-vemo-new-host-id"] = self.args.host_id
        if self.args.host_key:
            headers["x-vemo-new-host-key"] = self.args.host_key
        if self.args.unix_timestamp is not None:
            headers["x-date-unix-timestamp"] = str(self.args.unix_timestamp)
        if self.args.date_header:
            headers["Date"] = self.args.date_header
        response = web.Response(status=self.args.head_status, headers=headers)
        response.set_cookie("vemo-session", secrets.token_hex(8))
        return response

    async def decode_rpc(self, request):
        raw = await request.read()
        encoding = request.headers.get("Content-Encoding", "")
        if encoding == "lz4":
            raw = lz4.frame.decompress(raw)
        elif encoding == "gzip" and raw[:2] == b"\x1f\x8b":
            raw = gzip.decompress(raw)
        if request.headers.get("Content-Type") == "application/msgpack":
            return raw, msgpack.unpackb(raw, timestamp=3)
        return raw, json.loads(raw)

    async def daemon_post(self, request):
        started = time.time()
        raw, rpc = await self.decode_rpc(request)
        behaviour = self.args.daemon or "answer"
        reply = {"jsonrpc": "2.0", "id": rpc.get("id"), "result": None, "error": None}
        if self.args.daemon_delay:
            await asyncio.sleep(self.args.daemon_delay)
        if behaviour.startswith("sleep:"):
            await asyncio.sleep(float(behaviour.split(":", 1)[1]))
        if rpc.get("method") in ("backend_exit",):
            pass
        elif behaviour == "close":
            self.record(request, raw, {"rpc": rpc, "started": started, "ended": time.time()})
            response = web.StreamResponse(status=200, headers={
                "Content-Type": "application/json", "Content-Length": "1000"})
            await response.prepare(request)
            await response.write(b'{"result": [1, 2')
            request.transport.close()
            return response
        elif behaviour == "garbage":
            self.record(request, raw, {"rpc": rpc, "started": started, "ended": time.time()})
            return web.Response(status=200, body=b"\xc1 no json", content_type="application/json")
        elif behaviour == "error":
            reply["error"] = {"message": "Daemon failed", "class": "RuntimeError"}
        else:
            reply["result"] = {"method": rpc.get("method"), "params": rpc.get("params", []),
                               "port": request.transport.get_extra_info("sockname")[1]}
        self.record(request, raw, {"rpc": rpc, "started": started, "ended": time.time()})
        return self.rpc_reply(request, reply, 200, None)

    async def rpc_post(self, request):
        raw = await request.read()
        encoding = request.headers.get("Content-Encoding", "")
        if encoding == "lz4":
            raw = lz4.frame.decompress(raw)
        elif encoding == "gzip" and raw[:2] == b"\x1f\x8b":
            # aiohttp undoes gzip itself (and refuses a body that is not gzip)
            raw = gzip.decompress(raw)
        if request.headers.get("Content-Type") == "application/msgpack":
            rpc = msgpack.unpackb(raw, timestamp=3)
        else:
            rpc = json.loads(raw)
        self.record(request, raw, {"rpc": rpc})
        method, params = rpc.get("method"), rpc.get("params", [])
        reply = {"jsonrpc": "2.0", "id": rpc.get("id"), "result": None, "error": None}
        status, form = 200, None
        if method == "backend_getInterface":
            reply["result"] = INTERFACE
            more = self.args.more_interface
            if more and os.path.exists(more):
                with open(more, encoding="utf-8") as f:
                    reply["result"] = INTERFACE + json.load(f)
        elif method in ("host_getObjects", "host_getHashes"):
            reply["result"] = HOSTS
        elif method == "driver_getSources":
            with open(self.args.driver_sources or os.devnull, encoding="utf-8") as f:
                reply["result"] = json.loads(f.read() or "[]")
        elif method.startswith("echo"):
            reply["result"] = params
        elif method == "fail_error_200":
            reply["error"] = {"message": "Host 'x' not found", "class": "BackendMissingDataError"}
        elif method == "fail_error_500":
            status = 500
            reply["error"] = {"message": "Backend failed", "class": "BackendError"}
        elif method == "fail_error_text":
            reply["error"] = "plain error text"
        elif method == "fail_500_text":
            return web.Response(status=500, text="<html>oops</html>", content_type="text/html")
        elif method == "bad_reply":
            return web.Response(status=200, body=b"\xc1 neither", content_type="application/json")
        elif method == "truncated_lz4":
            body = lz4.frame.compress(json.dumps({"result": list(range(1000))}).encode())
            return web.Response(status=200, body=body[: len(body) // 2],
                                headers={"Content-Type": "application/json",
                                         "Content-Encoding": "lz4"})
        elif method == "truncated_gzip":
            body = gzip.compress(json.dumps({"result": list(range(1000))}).encode())
            return web.Response(status=200, body=body[: len(body) // 2],
                                headers={"Content-Type": "application/json",
                                         "Content-Encoding": "gzip"})
        elif method.startswith("reply_"):
            # reply_<content type word>_<encoding>: the reply in the form named
            form = method.split("_")[1:]
            reply["result"] = params
        else:
            status = 500
            reply["error"] = {"message": f"Invalid method '{method}'"}
        return self.rpc_reply(request, reply, status, form)

    def rpc_reply(self, request, reply, status, form):
        accept = request.headers.get("Accept", "application/json")
        accepted = request.headers.get("Accept-Encoding", "")
        kind = "msgpack" if accept == "application/msgpack" else "json"
        encoding = "lz4" if accepted == "lz4" else ("gzip" if accepted == "gzip" else "")
        if form:
            kind, encoding = form[0], (form[1] if len(form) > 1 else "")
        if kind == "msgpack":
            body, ctype = msgpack.packb(reply, use_bin_type=True), "application/msgpack"
        else:
            body, ctype = json.dumps(reply).encode(), "application/json"
        headers = {"Content-Type": ctype}
        if encoding == "lz4":
            body = lz4.frame.compress(body)
        elif encoding == "gzip":
            body = gzip.compress(body)
        elif encoding == "deflate":
            body = zlib.compress(body)
        if encoding:
            headers["Content-Encoding"] = encoding
        return web.Response(status=status, body=body, headers=headers)

    async def dav(self, request):
        if request.path.startswith("/evil/"):
            return await self.evil(request)
        if not self.args.dav_backend:
            return web.Response(status=404)
        url = self.args.dav_backend + request.raw_path
        headers = {k: v for k, v in request.headers.items()
                   if k.lower() in ("depth", "content-type", "content-length")}
        session = self.dav_session
        data = request.content if request.method == "PUT" else None
        upstream = await session.request(request.method, url, headers=headers, data=data)
        if (request.method == "PROPFIND" and upstream.status == 404
                and request.raw_path.endswith("/")):
            upstream.release()
            upstream = await session.request(request.method, url.rstrip("/"), headers=headers)
        response = web.StreamResponse(status=upstream.status, headers={
            k: v for k, v in upstream.headers.items()
            if k.lower() in ("content-type", "content-length")})
        await response.prepare(request)
        async for piece in upstream.content.iter_chunked(1 << 16):
            await response.write(piece)
        upstream.release()
        await response.write_eof()
        return response

    async def evil(self, request):
        def entry(href, collection, size=None):
            prop = "<D:resourcetype><D:collection/></D:resourcetype>" if collection else (
                f"<D:resourcetype/><D:getcontentlength>{size}</D:getcontentlength>")
            return (f"<D:response><D:href>{href}</D:href><D:propstat><D:prop>{prop}"
                    "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>")
        path = request.path
        if request.method == "GET" and path == "/evil/dir/ok.txt":
            return web.Response(body=b"ok")
        if request.method != "PROPFIND":
            return web.Response(status=405)
        if path == "/evil/dir/":
            entries = [entry("/evil/dir/", True), entry("/evil/", True), entry("/evil/dir", True),
                       entry("/other/tree/", True), entry("/evil/dir/../../outside/", True),
                       entry("/evil/dir/./", True), entry("/evil/dir/ok.txt", False, 2)]
        elif path == "/evil/dir/ok.txt/":
            entries = [entry("/evil/dir/ok.txt", False, 2)]
        else:
            return web.Response(status=404)
        xml = ('<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">'
               + "".join(entries) + "</D:multistatus>")
        return web.Response(status=207, body=xml.encode(), content_type="application/xml")

    async def ssl_file(self, request):
        if not self.args.ca_certs:
            return web.Response(status=404, text="no CA")
        with open(self.args.ca_certs, encoding="utf-8") as f:
            return web.Response(text=f.read(), content_type="application/x-pem-file")

    async def logout(self, request):
        return web.Response(status=200)

    async def authenticated(self, request):
        return web.json_response(request.cookies.get("vemo-session") in self.sso_sessions
                                 and self.sso_sessions[request.cookies["vemo-session"]])

    async def session_id(self, request):
        sid = secrets.token_hex(8)
        self.sso_sessions[sid] = False
        response = web.json_response(sid)
        response.set_cookie("vemo-session", sid)
        return response

    async def saml_login(self, request):
        sid = request.query.get("session_id")
        if sid in self.sso_sessions and request.query.get("redirect") == "close_window":
            self.sso_sessions[sid] = True
            self.sso_event.set()
        return web.Response(text="<html>logged in</html>", content_type="text/html")

    async def wait_authenticated(self, request):
        data = json.loads(await request.text())
        sid = request.cookies.get("vemo-session")
        deadline = time.monotonic() + float(data.get("wait_time", 60))
        while not self.sso_sessions.get(sid) and time.monotonic() < deadline:
            self.sso_event.clear()
            try:
                await asyncio.wait_for(self.sso_event.wait(), deadline - time.monotonic())
            except asyncio.TimeoutError:
                break
        return web.json_response(bool(self.sso_sessions.get(sid)))

    async def status(self, request):
        headers = {}
        if "retry_after" in request.query:
            headers["Retry-After"] = request.query["retry_after"]
        code = int(request.match_info["code"])
        return web.Response(status=code, text=f"status {code}", headers=headers)

    async def echo(self, request):
        return web.json_response({"headers": dict(request.headers),
                                  "body": (await request.read()).decode("utf-8", "replace")})

    async def slow(self, request):
        await asyncio.sleep(float(request.query.get("delay", "5")))
        return web.Response(text="late")

    async def bus_send(self, ws, message):
        await ws.send_bytes(lz4.frame.compress(msgpack.packb(message), compression_level=0,
                                               block_linked=True))

    async def messagebus(self, request):
        if self.refuse["count"] > 0:
            self.refuse["count"] -= 1
            headers = {}
            if self.refuse.get("retry_after") is not None:
                headers["Retry-After"] = str(self.refuse["retry_after"])
            return web.Response(status=int(self.refuse.get("status", 503)), headers=headers,
                                text="service busy")
        ws = web.WebSocketResponse(autoping=self.answer_pings)
        await ws.prepare(request)
        entry = [ws, list(DEFAULT_CHANNELS), None]  # socket, channels, close asked for
        self.sockets.append(entry)
        await self.bus_send(ws, make_message({"type": "channel_subscription_event", "sender": "@",
                                              "channel": "@", "subscribed_channels": entry[1]}))
        try:
            async for msg in ws:
                if msg.type != WSMsgType.BINARY:
                    continue
                message = msgpack.unpackb(lz4.frame.decompress(msg.data))
                self.bus_record.write(json.dumps(to_json(message)) + "\n")
                self.bus_record.flush()
                await self.bus_answer(ws, entry, message)
            if entry[2]:
                # Closed here: aiohttp would end the handler with 1000 before the control
                # route's close gets to send its code.
                await ws.close(code=entry[2][0], message=entry[2][1])
        finally:
            self.sockets.remove(entry)
        return ws

    async def bus_answer(self, ws, entry, message):
        kind = message.get("type")
        waiter = self.trace_waiters.pop(message.get("ref_id"), None) if kind == "trace_response" else None
        if waiter is not None and not waiter.done():
            waiter.set_result(time.perf_counter())
        if kind == "channel_subscription_request":
            op, channels = message.get("operation"), message.get("channels") or []
            if op == "set":
                entry[1] = list(channels)
            elif op == "add":
                entry[1] += [c for c in channels if c not in entry[1]]
            elif op == "remove":
                entry[1] = [c for c in entry[1] if c not in channels]
            await self.bus_send(ws, make_message({
                "type": "channel_subscription_event", "sender": "@", "channel": message["sender"],
                "ref_id": message["id"], "subscribed_channels": entry[1]}))
        elif kind == "jsonrpc_request":
            method, params = message.get("method"), message.get("params")
            answer = {"type": "jsonrpc_response", "sender": "service:config:jsonrpc",
                      "channel": message.get("back_channel") or message["sender"],
                      "ref_id": message["id"], "rpc_id": message["rpc_id"], "result": None,
                      "error": None}
            if method == "echo":
                answer["result"] = params
            elif method == "denied":
                answer["error"] = {"code": 0, "message": "Permission denied",
                                   "data": {"class": "BackendPermissionDeniedError"}}
            elif method == "fail":
                answer["error"] = {"code": 0, "message": "It failed", "data": {"class": "ValueError"}}
            elif method == "late":
                answer["created"] = now_ms() - 120000
                answer["expires"] = now_ms() - 60000
                answer["result"] = params
            await self.bus_send(ws, make_message(answer))

    async def bus_control(self, request):
        action = request.match_info["action"]
        data = json.loads(await request.text() or "{}")
        if action == "send":
            messages = [make_message(m) for m in data.get("messages", [])] * int(data.get("repeat", 1))
            for ws, *_ in list(self.sockets):
                for message in messages:
                    await self.bus_send(ws, message)
        elif action == "raw":
            for ws, *_ in list(self.sockets):
                await ws.send_bytes(base64.b64decode(data["raw"]))
        elif action == "close":
            for entry in list(self.sockets):
                entry[2] = (int(data.get("code", 1000)), data.get("reason", "").encode())
                await entry[0].close(code=entry[2][0], message=entry[2][1])
        elif action == "refuse":
            self.refuse = data
        elif action == "pings":
            self.answer_pings = bool(data.get("answer", True))
        elif action == "blast":
            frames = websocket_frame(base64.b64decode(data["raw"])) * int(data.get("count", 1))
            for ws, *_ in list(self.sockets):
                # Straight to the connection's transport: one write of every frame.
                ws._req.transport.write(frames)
        elif action == "trace_rtt":
            return web.json_response(await self.trace_rtt(int(data.get("count", 100))))
        return web.json_response({"connections": len(self.sockets)})

    async def trace_rtt(self, count):
        ws = self.sockets[0][0]
        rtts = []
        for _ in range(count):
            message = make_message({"type": "trace_request", "sender": "service:bench",
                                    "channel": "host:bench", "trace": {}, "payload": b"x" * 32})
            waiter = asyncio.get_running_loop().create_future()
            self.trace_waiters[message["id"]] = waiter
            start = time.perf_counter()
            await self.bus_send(ws, message)
            rtts.append((await asyncio.wait_for(waiter, 30) - start) * 1000)
        rtts.sort()
        return {"p50": rtts[len(rtts) // 2], "p99": rtts[min(len(rtts) - 1, len(rtts) * 99 // 100)]}

    async def redirect(self, request):
        raise web.HTTPFound(request.query.get("to", "/echo"))


async def main():
    args = parse_args()
    service = Service(args)
    app = web.Application(middlewares=[service.middleware])
    app.router.add_route("HEAD", "/rpc", service.rpc_head)
    app.router.add_route("HEAD", "/custom", service.rpc_head)
    app.router.add_post("/rpc", service.rpc_post)
    app.router.add_route("HEAD", "/vemoclientd", service.rpc_head)
    app.router.add_post("/vemoclientd", service.daemon_post)
    app.router.add_get("/ssl/{name}", service.ssl_file)
    app.router.add_post("/session/logout", service.logout)
    app.router.add_get("/auth/authenticated", service.authenticated)
    app.router.add_get("/auth/session_id", service.session_id)
    app.router.add_get("/auth/saml/login", service.saml_login)
    app.router.add_post("/auth/wait_authenticated", service.wait_authenticated)
    app.router.add_route("*", "/status/{code}", service.status)
    app.router.add_route("*", "/echo", service.echo)
    app.router.add_get("/slow", service.slow)
    app.router.add_get("/redirect", service.redirect)
    app.router.add_get("/messagebus/v1", service.messagebus)
    app.router.add_post("/test/bus/{action}", service.bus_control)
    service.dav_session = aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=None))
    for method in ("PROPFIND", "GET", "PUT", "DELETE"):
        app.router.add_route(method, "/{tail:.*}", service.dav)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    if args.client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(args.client_ca)

    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    if args.also_host:
        await web.TCPSite(runner, args.also_host, port, ssl_context=context).start()
    with open(args.port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(port))
    os.replace(args.port_file + ".tmp", args.port_file)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
