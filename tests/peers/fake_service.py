#!/usr/bin/python3
"""A small management service for the client's tests (aiohttp over TLS on loopback).

It speaks the endpoints the service client relies on (connect probe, CA download, logout,
single sign-on) plus a few test routes, and writes every request it got as one JSON line to
the record file. The chosen port is written to the port file once it listens.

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
"""
import argparse
import asyncio
import base64
import json
import os
import secrets
import ssl
import time
import uuid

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


def now_ms():
    return int(time.time() * 1000)


def make_message(fields):
    message = {"id": str(uuid.uuid4()), "created": now_ms(), "expires": now_ms() + 60000}
    message.update(from_json(fields))
    return message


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

    def record(self, request, body):
        entry = {
            "method": request.method,
            "path": request.path_qs,
            "headers": {k: v for k, v in request.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        self.record_file.write(json.dumps(entry) + "\n")
        self.record_file.flush()

    def authorized(self, request):
        if self.args.user is None:
            return True
        expected = base64.b64encode(f"{self.args.user}:{self.args.password}".encode()).decode()
        return request.headers.get("Authorization") == "Basic " + expected

    @web.middleware
    async def middleware(self, request, handler):
        body = await request.read()
        self.record(request, body)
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

    async def rpc_post(self, request):
        return web.json_response({"jsonrpc": "2.0", "id": 1, "result": None})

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
        return web.json_response({"connections": len(self.sockets)})

    async def redirect(self, request):
        raise web.HTTPFound(request.query.get("to", "/echo"))


async def main():
    args = parse_args()
    service = Service(args)
    app = web.Application(middlewares=[service.middleware])
    app.router.add_route("HEAD", "/rpc", service.rpc_head)
    app.router.add_route("HEAD", "/custom", service.rpc_head)
    app.router.add_post("/rpc", service.rpc_post)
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
