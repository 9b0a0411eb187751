#!/usr/bin/python3
"""An HTTP server of byte ranges whose answers probe the edge cases of range clients.

   range_server.py --root DIR --port-file F --log F [--cert PEM --key PEM]

GET /<mode>/<name> serves the file DIR/<name> for the ranges of the Range header; every
request is written to the log as one JSON line {"path", "headers": [[name, value], ...]} (in
the order and spelling received) before it is answered. The port is written to the port file
once the server listens. Modes:
  multi     one range: 206 with Content-Range; several: multipart/byteranges, in order
  bare      multipart whose body begins with the delimiter itself, boundary quoted
  first     only the first range, as a single-range 206
  whole     200 with the whole file, no Content-Range
  reverse   multipart with the parts in reverse order
  lie       as multi, but every byte of the parts' data is wrong
  merge     one part covering every requested range and the gaps between them
  lower     multipart with the part headers in lower case, chunked transfer encoding
  twice     multipart repeating its first part at the end
  shifted   single range one byte later than asked
  dup       single range whose Content-Range header comes twice, a wrong one first
  status    503 with a body that is not UTF-8
  cut       announces the whole multipart body, sends half of it and closes
  empty     multipart holding only the closing delimiter
  stall     the status line and headers, then nothing
  split-K   multipart with a preamble that puts the second delimiter K bytes before the
            65,536th byte of the body (0: the first part ends exactly there)
"""
import argparse
import json
import os
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BOUNDARY = "3d6b6a416f9b5"
LOCK = threading.Lock()


def parse_ranges(header, size):
    ranges = []
    for item in header.split("=", 1)[1].split(","):
        start, end = item.strip().split("-")
        ranges.append((int(start), min(int(end), size - 1)))
    return ranges


def part_head(start, end, size, lower=False):
    names = ("content-type", "content-range") if lower else ("Content-Type", "Content-Range")
    return (f"\r\n--{BOUNDARY}\r\n{names[0]}: application/octet-stream\r\n"
            f"{names[1]}: bytes {start}-{end}/{size}\r\n\r\n").encode()


def multipart(data, ranges, lower=False):
    body = b"".join(part_head(s, e, len(data), lower) + data[s:e + 1] for s, e in ranges)
    return body + f"\r\n--{BOUNDARY}--\r\n".encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type=None, content_range=None, length=None,
               chunked=False):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        if content_range:
            self.send_header("Content-Range", content_range)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()
        if chunked:
            for i in range(0, len(body), 1000):
                piece = body[i:i + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)

    def do_GET(self):
        with LOCK, open(self.server.log_file, "a") as log:
            log.write(json.dumps({"path": self.path, "headers": list(self.headers.items())}) + "\n")
        mode, name = self.path.lstrip("/").split("/", 1)
        with open(os.path.join(self.server.root, name), "rb") as f:
            data = f.read()
        size = len(data)
        ranges = parse_ranges(self.headers.get("Range", "bytes=0-0"), size)
        multi = f"multipart/byteranges; boundary={BOUNDARY}"
        if mode == "status":
            return self.answer(503, b"busy \xff\xfe now", "text/plain")
        if mode == "whole":
            return self.answer(200, data, "application/octet-stream")
        if mode == "stall":
            self.send_response(206)
            self.send_header("Content-Range", f"bytes 0-9/{size}")
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.flush()
            self.server.stall.wait(120)
            return
        if mode == "shifted":
            s, e = ranges[0][0] + 1, ranges[0][1] + 1
            return self.answer(206, data[s:e + 1], "application/octet-stream",
                               f"bytes {s}-{e}/{size}")
        if mode == "dup":
            s, e = ranges[0]
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {s + 1}-{e + 1}/{size}")
            self.send_header("content-range", f"bytes {s}-{e}/{size}")
            self.send_header("Content-Length", str(e - s + 1))
            self.end_headers()
            self.wfile.write(data[s:e + 1])
            return
        if mode == "first" or (mode == "multi" and len(ranges) == 1):
            s, e = ranges[0]
            return self.answer(206, data[s:e + 1], "application/octet-stream",
                               f"bytes {s}-{e}/{size}")
        if mode == "multi":
            return self.answer(206, multipart(data, ranges), multi)
        if mode == "bare":
            body = multipart(data, ranges)[2:]
            return self.answer(206, body, f'multipart/byteranges; boundary="{BOUNDARY}"')
        if mode == "lie":
            # Right headers over wrong bytes: every byte of the file turned.
            return self.answer(206, multipart(bytes(b ^ 0x55 for b in data), ranges), multi)
        if mode == "reverse":
            return self.answer(206, multipart(data, ranges[::-1]), multi)
        if mode == "merge":
            s, e = min(r[0] for r in ranges), max(r[1] for r in ranges)
            return self.answer(206, multipart(data, [(s, e)]), multi)
        if mode == "lower":
            return self.answer(206, multipart(data, ranges, lower=True), multi, chunked=True)
        if mode == "empty":
            return self.answer(206, multipart(data, []), multi)
        if mode == "twice":
            return self.answer(206, multipart(data, ranges + ranges[:1]), multi)
        if mode == "cut":
            body = multipart(data, ranges)
            self.answer(206, body[:len(body) // 2], multi, length=len(body))
            self.close_connection = True
            return
        if mode.startswith("split-"):
            first = part_head(*ranges[0], size) + data[ranges[0][0]:ranges[0][1] + 1]
            preamble = b"x" * (65536 - int(mode[6:]) - len(first))
            return self.answer(206, preamble + multipart(data, ranges), multi)
        self.answer(404, b"no such mode", "text/plain")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    args = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root, server.log_file, server.stall = args.root, args.log, threading.Event()
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
