#!/usr/bin/env python3
"""A tcpcast sender written from the wire formats alone, for the receive engine's tests: it listens on TCP,
sends adverts (well-formed or forged) to a receive engine's advert port, and writes hand-made record streams.

It reads one command a line on stdin and answers one line on stdout:
  advert DPORT KEY [PATTERN]      an advert for its own listener, ip 127.0.0.1, loopback 1
  forged DPORT KIND               evil (a tag-201 record "evil"), ip16 (a 16-char ip), ipjunk (an ip with a
                                  blank and a word after it), ipctl (an ip, a newline and an escape sequence),
                                  short (a 100-byte body), truncated (the record cut short), port0 (port 0)
  flood DPORT COUNT MS KEY        COUNT adverts for its own listener within MS milliseconds
  ports DPORT COUNT FIRST PATTERN COUNT adverts of PATTERN, ip 127.0.0.1, that name the ports FIRST,
                                  FIRST + 1, ... (nobody listens there), as forged adverts do
  accept SECONDS                  waits for one connection: "accepted" or "none"
  connections                     how many connections were accepted so far, taking any pending ones
  read N SECONDS                  N bytes from the connection, as "got HEX" (fewer when it closes or times out)
  slowread N SECONDS              the same, read 1024 bytes at a time with a millisecond between reads
  rcvbuf N                        SO_RCVBUF of the connections accepted from now on (set on the listener)
  mss N                           TCP_MAXSEG of those connections, as on a link of MTU N + 40: it also keeps
                                  the peer's first send buffer small
  items SECONDS                   reads SECONDS long and counts the bare ready marks: "items N REST_HEX"
  record TOPIC TAG HEXBODY        one record (flag 0)
  attached TOPIC TAG LEN HEXBODY  one record with attachment flag 1 whose attachment record says LEN bytes
  fill N                          N attachment bytes (0, 1, 2, ... mod 251)
  raw HEX                         bytes as they stand
  closed SECONDS                  whether the peer closed the connection within SECONDS: "closed" (and the
                                  next accept waits for a new one) or "open"
  drop                            closes the connection
Topics and patterns are words; "-" stands for an empty one.
"""

import os
import select
import socket
import struct
import sys
import time

ADVERT_TOPIC = b"__tcpcastad"


def udp_record(topic, tag, body, length=None):
    length = 8 + len(body) if length is None else length
    return bytes([len(topic)]) + topic + struct.pack("<HHHH", length, 0, 0, tag) + body


def advert_body(ip, pattern, port, pid, loopback, key):
    ip = ip.encode()[:16].ljust(16, b"\0")
    pattern = pattern.encode()[:127].ljust(128, b"\0")
    return ip + pattern + struct.pack("<HIBQ", port, pid, loopback, key)


def stream_record(topic, tag, body, flag=0):
    t = topic.encode()
    return struct.pack("<BBH", len(t), flag, 8 + len(body)) + t + struct.pack("<HHHH", 0, 0, 0, tag) + body


def word(text):
    return "" if text == "-" else text


class Fake:
    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(10)
        self.port = self.listener.getsockname()[1]
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.conn = None
        self.accepted = []

    def advert(self, key, pattern=".*", ip="127.0.0.1", port=None):
        port = self.port if port is None else port
        return udp_record(ADVERT_TOPIC, 203, advert_body(ip, pattern, port, os.getpid(), 1, key))

    def to(self, dport, datagram):
        self.udp.sendto(datagram, ("127.0.0.1", int(dport)))

    def take_pending(self, seconds):
        ready, _, _ = select.select([self.listener], [], [], seconds)
        while ready:
            conn, _ = self.listener.accept()
            self.accepted.append(conn)
            if self.conn is None:
                self.conn = conn
            ready, _, _ = select.select([self.listener], [], [], 0)

    def read(self, n, seconds, chunk=None, pause=0.0):
        got, end = b"", time.monotonic() + seconds
        while len(got) < n and time.monotonic() < end:
            ready, _, _ = select.select([self.conn], [], [], max(0.0, end - time.monotonic()))
            if ready:
                piece = self.conn.recv(min(n - len(got), chunk or n))
                if not piece:
                    break
                got += piece
                if pause:
                    time.sleep(pause)
        return got

    def run(self, args):
        cmd = args[0]
        if cmd == "advert":
            pattern = word(args[3]) if len(args) > 3 else ".*"
            self.to(args[1], self.advert(int(args[2]), pattern))
        elif cmd == "forged":
            kind = args[2]
            if kind == "evil":
                topic = b"evil".ljust(64, b"\0")
                datagram = udp_record(ADVERT_TOPIC, 201, topic)
            elif kind == "ip16":
                datagram = self.advert(7, ".*", ip="127.000.000.0001")
            elif kind == "ipjunk":
                datagram = self.advert(7, ".*", ip="127.0.0.1 junk")
            elif kind == "ipctl":
                datagram = self.advert(7, ".*", ip="127.0.0.1\n\x1b]0;X\x07\x1bc")
            elif kind == "short":
                datagram = udp_record(ADVERT_TOPIC, 203, self.advert(7)[20:120])
            elif kind == "truncated":
                datagram = self.advert(7)[:100]
            elif kind == "port0":
                datagram = self.advert(7, port=0)
            else:
                return "unknown kind"
            self.to(args[1], datagram)
        elif cmd == "flood":
            count, ms, key = int(args[2]), int(args[3]), int(args[4])
            start = time.monotonic()
            for i in range(count):
                self.to(args[1], self.advert(key + i))
            return "flooded %d in %d ms" % (count, int((time.monotonic() - start) * 1000))
        elif cmd == "ports":
            count, first, pattern = int(args[2]), int(args[3]), word(args[4])
            for i in range(count):
                self.to(args[1], self.advert(i + 1, pattern, port=first + i))
        elif cmd == "accept":
            end = time.monotonic() + float(args[1])
            while self.conn is None and time.monotonic() < end:
                self.take_pending(max(0.0, end - time.monotonic()))
            return "accepted" if self.conn is not None else "none"
        elif cmd == "connections":
            self.take_pending(0)
            return "connections %d" % len(self.accepted)
        elif cmd == "read":
            return "got " + self.read(int(args[1]), float(args[2])).hex()
        elif cmd == "slowread":
            return "got " + self.read(int(args[1]), float(args[2]), 1024, 0.001).hex()
        elif cmd == "rcvbuf":
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(args[1]))
        elif cmd == "mss":
            self.listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, int(args[1]))
        elif cmd == "items":
            got = self.read(1 << 20, float(args[1]))
            items = got.split(b"\t")
            return "items %d %s" % (sum(1 for i in items[:-1] if i == b"+"), got.hex())
        elif cmd == "record":
            self.conn.sendall(stream_record(word(args[1]), int(args[2]), bytes.fromhex(word(args[3]))))
        elif cmd == "attached":
            length, body = int(args[3]), bytes.fromhex(word(args[4]))
            record = struct.pack("<QQQ", 0, 0, length) + body
            self.conn.sendall(stream_record(word(args[1]), int(args[2]), record, flag=1))
        elif cmd == "fill":
            n = int(args[1])
            self.conn.sendall(bytes(i % 251 for i in range(n)))
        elif cmd == "raw":
            self.conn.sendall(bytes.fromhex(args[1]))
        elif cmd == "closed":
            end = time.monotonic() + float(args[1])
            while time.monotonic() < end:
                ready, _, _ = select.select([self.conn], [], [], max(0.0, end - time.monotonic()))
                if ready:
                    try:
                        ended = not self.conn.recv(65536)
                    except ConnectionError:
                        ended = True
                    if ended:
                        self.conn.close()
                        self.conn = None
                        return "closed"
            return "open"
        elif cmd == "drop":
            self.conn.close()
            self.conn = None
        else:
            return "unknown command"
        return "ok"


def main():
    fake = Fake()
    print("port %d" % fake.port, flush=True)
    for line in sys.stdin:
        args = line.split()
        if not args:
            continue
        try:
            answer = fake.run(args)
        except (OSError, ValueError, IndexError, AttributeError) as e:
            answer = "error %s" % e
        print(answer, flush=True)


if __name__ == "__main__":
    main()
