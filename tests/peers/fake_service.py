#!/usr/bin/python3
"""A small management service for the client's tests (aiohttp over TLS on loopback).

It speaks the endpoints the service client relies on (connect probe, CA download, logout,
single sign-on) plus a few test routes, and writes every request it got as one JSON line to
the record file. The chosen port is written to the port file once it listens.

JSON-RPC on POST /rpc: the request body is undone by its Content-Encoding (lz4 frame, gzip)
and decoded by its Content-Type (MessagePack or JSON); the record's "rpc" holds the decoded
request. The reply is encoded as the request asked (Accept, Accept-Encoding) unless the method
says otherwise; see RPC_METHODS. With --dav-backend the WebDAV methods go to that server
(apache2 mod_dav), and a PROPFIND on "file/" that it answers with 404 is answered with the
file's own entry, as the real service does. /evil/ serves a listing that names its ancestors.

Test routes: /status/<code>[?retry_after=N] answers that status; /echo answers the request's
headers and body as JSON; /slow?delay=S waits before answering; /redirect[?to=URL] goes to /echo (or URL).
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
import zlib

import aiohttp
import lz4.frame
import msgpack
from aiohttp import web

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
    return p.parse_args()


class Service:
    def __init__(self, args):
        self.args = args
        self.record_file = open(args.record, "a", encoding="utf-8")
        self.sso_sessions = {}  # session id -> logged in
        self.sso_event = asyncio.Event()
        self.dav_session = None

    def record(self, request, body, extra=None):
        entry = {
            "method": request.method,
            "path": request.path_qs,
            "headers": {k: v for k, v in request.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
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
        if not (request.method == "POST" and request.path == "/rpc"):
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
        elif method in ("host_getObjects", "host_getHashes"):
            reply["result"] = HOSTS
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
