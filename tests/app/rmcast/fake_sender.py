#!/usr/bin/env python3
"""An rmcast sender written from the wire formats alone, for the receive engine's tests: it multicasts hand-made
datagrams (adverts, sequenced records, heartbeats, raw bytes) from 127.0.0.1 (or the address it is built with) and
serves one backup connection (the minSeq, the stream's records, what the receiver sends it).

It greets with "ports TCP UDP" (its backup listener and the port its datagrams come from), then reads one command
a line on stdin and answers one line on stdout:
  group PORT                 the group port datagrams go to (the group is 232.43.211.236)
  advert PATTERN DELAYNS     an advert for its own listener, ip 127.0.0.1
  data SEQS                  one datagram of records "t", tag 1001, body the seq as a u64; SEQS is "a,b,c"
  alert NEXT                 one datagram with a heartbeat announcing NEXT
  raw HEX                    one datagram of these bytes
  accept SECONDS             waits for one connection: "accepted" or "none"
  minseq N                   the stream's first eight bytes
  stream SEQS                the records of SEQS on the stream, as data makes them
  expect TEXT SECONDS        reads the connection until what it received holds TEXT ('~' stands for a TAB):
                             "found" (what came up to its end is consumed) or "missing " and what came, in hex
  requests                   every gap request received so far: "requests" and " SEQ,COUNT" for each
  drop                       closes the connection
"""

import select
import socket
import struct
import sys
import time

GROUP = "232.43.211.236"
UNSEQUENCED = 0xFFFFFFFFFFFF


def record(topic, seq, tag, body):
    head = struct.pack("<Q", (seq & UNSEQUENCED) | (tag << 48))
    return bytes([len(topic)]) + struct.pack("<H", 8 + len(body)) + topic + head + body


def data_record(seq):
    return record(b"t", seq, 1001, struct.pack("<Q", seq))


def seqs(text):
    return [int(s) for s in text.split(",")]


class Fake:
    def __init__(self, iface="127.0.0.1"):
        self.iface = iface
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((iface, 0))
        self.listener.listen(4)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface))
        self.udp.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        self.udp.bind((iface, 0))
        self.group_port = 4322
        self.conn = None
        self.received = b""
        self.log = b""  # everything received on the connection

    def ports(self):
        return "ports %d %d" % (self.listener.getsockname()[1], self.udp.getsockname()[1])

    def send(self, datagram):
        self.udp.sendto(datagram, (GROUP, self.group_port))

    def advert(self, pattern, delay_ns):
        body = self.iface.encode().ljust(16, b"\0") + pattern.encode()[:127].ljust(128, b"\0")
        body += struct.pack("<H6xQQ", self.listener.getsockname()[1], delay_ns, int(time.time() * 1e9))
        body += b"\0" * 16
        return record(b"", UNSEQUENCED, 403, body)

    def expect(self, text, seconds):
        end = time.monotonic() + seconds
        while text not in self.received and time.monotonic() < end and self.conn is not None:
            ready, _, _ = select.select([self.conn], [], [], max(0.0, end - time.monotonic()))
            if ready:
                piece = self.conn.recv(4096)
                if not piece:
                    break
                self.received += piece
                self.log += piece
        at = self.received.find(text)
        if at < 0:
            return "missing " + self.received.hex()
        self.received = self.received[at + len(text):]
        return "found"

    def run(self, args):
        cmd = args[0]
        if cmd == "group":
            self.group_port = int(args[1])
        elif cmd == "advert":
            self.send(self.advert(args[1], int(args[2])))
        elif cmd == "data":
            self.send(b"".join(data_record(s) for s in seqs(args[1])))
        elif cmd == "alert":
            self.send(record(b"", UNSEQUENCED, 406, struct.pack("<Q", int(args[1]))))
        elif cmd == "raw":
            self.send(bytes.fromhex(args[1]))
        elif cmd == "accept":
            ready, _, _ = select.select([self.listener], [], [], float(args[1]))
            if not ready:
                return "none"
            self.conn, _ = self.listener.accept()
            self.received = self.log = b""
            return "accepted"
        elif cmd == "minseq":
            self.conn.sendall(struct.pack("<Q", int(args[1])))
        elif cmd == "stream":
            self.conn.sendall(b"".join(data_record(s) for s in seqs(args[1])))
        elif cmd == "expect":
            return self.expect(args[1].replace("~", "\t").encode(), float(args[2]))
        elif cmd == "requests":
            self.expect(b"\0", 0)  # takes what is there without waiting
            gaps = [c[1:] for c in self.log.decode(errors="replace").split("\t") if c.startswith("=")]
            return "requests" + "".join(" " + g for g in gaps if not g.endswith(",0"))
        elif cmd == "drop":
            self.conn.close()
            self.conn = None
        else:
            return "unknown command"
        return "ok"


def main():
    fake = Fake()
    print(fake.ports(), flush=True)
    for line in sys.stdin:
        args = line.split()
        if args:
            print(fake.run(args), flush=True)


if __name__ == "__main__":
    main()
