#!/usr/bin/python3
"""A JSON-RPC service (HTTPS, --cert and --key) on loopback that answers one byte at a time.

--trickle connect: the connect probe (HEAD) is answered one byte every --interval seconds.
--trickle call: the probe and backend_getInterface are answered at once (one method, "slow");
a call of "slow" is answered one byte every --interval seconds.
A trickled probe answer is a status line and --bytes bytes of header lines "a:1", a trickled
call answer a body of which --bytes bytes come; then the connection is closed. Each trickled request appends a line to --trickling-file before its first
byte. The chosen port is written to the port file once it listens.
"""
import argparse
import http.server
import json
import os
import ssl
import time

INTERFACE = [{"name": "slow", "params": ["self"], "args": ["self"], "varargs": None,
              "keywords": None, "defaults": None}]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--trickle", choices=["connect", "call"], required=True)
    p.add_argument("--interval", type=float, default=0.5)
    p.add_argument("--bytes", type=int, default=60)
    p.add_argument("--port-file", required=True)
    p.add_argument("--trickling-file", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    args = p.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def trickle(self):
            with open(args.trickling_file, "a", encoding="utf-8") as f:
                f.write(self.command + "\n")
            if self.command == "HEAD":
                # Header lines, each whole within the read time-out: the client sees progress.
                self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                answer = b"a:1\r\n" * args.bytes
            else:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: %d\r\n\r\n" % (args.bytes + 1))
                answer = b" " * args.bytes
            self.wfile.flush()
            for byte in answer[:args.bytes]:
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(args.interval)
            self.close_connection = True

        def answer(self, body=b""):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def do_HEAD(self):
            if args.trickle == "connect":
                self.trickle()
            else:
                self.answer()

        def do_POST(self):
            request = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
            if request.get("method") == "backend_getInterface":
                reply = {"jsonrpc": "2.0", "id": request.get("id"), "result": INTERFACE,
                         "error": None}
                self.answer(json.dumps(reply).encode())
            else:
                self.trickle()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
