#!/usr/bin/env python3
"""A TCP proxy for tests on loopback: relays connections to one server and
injects faults into what the server sends back.

  faultproxy.py --target 127.0.0.1:8080 [--port 0]
                [--drop-after N [--drop-count K]]
                [--stall-after N --stall-seconds S [--stall-count K]]
                [--status CODE --status-count K]

--drop-after N     closes a connection once N bytes of the server's answer
                   have been passed on (the first K connections; all of them
                   without --drop-count): a download through the proxy breaks
                   every N bytes.
--stall-after N    stops passing the answer on for S seconds once N bytes of
                   it have been passed on (the first K connections).
--status CODE      answers the next K requests itself with that HTTP status
                   and a short error page, without asking the server.

Listens on 127.0.0.1 (port 0: a free one) and prints "PORT <n>" on its first
line of output once it accepts connections. Each connection is logged on
standard error. Ends on SIGTERM or SIGINT.
"""
import argparse
import signal
import socket
import sys
import threading
import time

REASONS = {400: "Bad Request", 403: "Forbidden", 404: "Not Found", 500: "Internal Server Error",
           502: "Bad Gateway", 503: "Service Unavailable"}


class Budget:
    """A count of faults left; None means no limit."""

    def __init__(self, count):
        self.left = count
        self.lock = threading.Lock()

    def take(self):
        with self.lock:
            if self.left is None:
                return True
            if self.left <= 0:
                return False
            self.left -= 1
            return True


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--target", required=True, help="host:port of the server")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--drop-after", type=int, default=0)
    p.add_argument("--drop-count", type=int, default=None)
    p.add_argument("--stall-after", type=int, default=-1)
    p.add_argument("--stall-seconds", type=float, default=0.0)
    p.add_argument("--stall-count", type=int, default=None)
    p.add_argument("--status", type=int, default=0)
    p.add_argument("--status-count", type=int, default=0)
    a = p.parse_args()
    host, _, port = a.target.rpartition(":")
    if not host or not port.isdigit():
        p.error("--target must be host:port")
    a.target = (host, int(port))
    if a.drop_after < 0:
        p.error("--drop-after must not be negative")
    return a


def log(text):
    sys.stderr.write("faultproxy: " + text + "\n")
    sys.stderr.flush()


def read_request_head(conn):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def answer_status(conn, code):
    read_request_head(conn)
    body = ("<html><body><h1>%d %s</h1></body></html>\n" % (code, REASONS.get(code, "Error"))).encode()
    head = ("HTTP/1.1 %d %s\r\nContent-Type: text/html\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % (code, REASONS.get(code, "Error"), len(body))).encode()
    conn.sendall(head + body)


def pump_up(client, server):
    """Client to server, untouched."""
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            server.sendall(data)
    except OSError:
        pass
    try:
        server.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def pump_down(server, client, drop_at, stall_at, stall_seconds):
    """Server to client, with the connection's faults; returns bytes passed on."""
    sent = 0
    try:
        while True:
            want = 65536
            if drop_at is not None:
                want = min(want, drop_at - sent)
                if want <= 0:
                    return sent, "dropped"
            if stall_at is not None and sent >= stall_at:
                time.sleep(stall_seconds)
                stall_at = None
            if stall_at is not None:
                want = min(want, max(stall_at - sent, 1))
            data = server.recv(want)
            if not data:
                return sent, "ended"
            client.sendall(data)
            sent += len(data)
    except OSError as e:
        return sent, "error %s" % e


def handle(conn, number, args, drops, stalls, statuses):
    try:
        if args.status and statuses.take():
            answer_status(conn, args.status)
            log("connection %d answered %d" % (number, args.status))
            return
        try:
            server = socket.create_connection(args.target)
        except OSError as e:
            log("connection %d: server unreachable: %s" % (number, e))
            return
        drop_at = args.drop_after if args.drop_after > 0 and drops.take() else None
        stall_at = args.stall_after if args.stall_after >= 0 and args.stall_seconds > 0 and stalls.take() else None
        up = threading.Thread(target=pump_up, args=(conn, server), daemon=True)
        up.start()
        sent, how = pump_down(server, conn, drop_at, stall_at, args.stall_seconds)
        log("connection %d: %d bytes passed on, %s" % (number, sent, how))
        # Shutting both sockets down also wakes the other direction's pump.
        for s in (server, conn):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        up.join(5)
        server.close()
    finally:
        conn.close()


def main():
    args = parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    drops = Budget(args.drop_count)
    stalls = Budget(args.stall_count)
    statuses = Budget(args.status_count)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    number = 0
    try:
        while True:
            conn, _ = listener.accept()
            number += 1
            threading.Thread(target=handle, args=(conn, number, args, drops, stalls, statuses),
                             daemon=True).start()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
