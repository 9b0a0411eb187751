#!/usr/bin/python3
"""A TCP listener on loopback that misbehaves during the TLS handshake.

--mode drop: reads the client's first bytes (its ClientHello) and closes the connection.
--mode silent: accepts and never answers.
The chosen port is written to the port file once it listens.
"""
import argparse
import os
import socket
import threading


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=["drop", "silent"], required=True)
    p.add_argument("--port-file", required=True)
    args = p.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    with open(args.port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(server.getsockname()[1]))
    os.replace(args.port_file + ".tmp", args.port_file)
    kept = []
    while True:
        conn, _ = server.accept()
        if args.mode == "drop":
            conn.settimeout(10)
            try:
                conn.recv(4096)
            except OSError:
                pass
            conn.close()
        else:
            kept.append(conn)


if __name__ == "__main__":
    main()
