#!/usr/bin/python3
"""A small management service for the client's tests (aiohttp over TLS on loopback).

It speaks the endpoints the service client relies on (connect probe, CA download, logout,
single sign-on) plus a few test routes, and writes every request it got as one JSON line to
the record file. The chosen port is written to the port file once it listens.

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
import time

from aiohttp import web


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
