#!/usr/bin/env python3
"""An rmcast receiver written from the wire formats alone, for the send engine's tests: it joins the group on
127.0.0.1, reads the advert, opens the backup connection it names, and takes the multicast records in order,
ignoring some data datagrams on purpose and asking for them over TCP.

It greets with "ready", then reads one command a line on stdin and answers one line on stdout:
  join PORT                  joins the group (232.43.211.236) on PORT
  advert SECONDS             reads datagrams until one starts with an advert: "advert IP PORT DELAYNS REGEX BYTES"
                             (BYTES 195 alone, 214 with a SeqAlert) or "bad " and why
  connect IP PORT TOPIC      connects, subscribes to TOPIC, sends the ready mark, reads the minSeq: "minseq N"
  receive N SKIP SECONDS     takes records 0..N-1 of topic "t", tag 1001, body the seq as a u64; every SKIPth data
                             datagram (none when 0) is ignored and asked for again; acknowledges as it goes;
                             reads on until an advert came too (SECONDS at most): the datagrams of each kind,
                             the records ignored, the gap requests, the replayed records compared:
                             "done KIND1 KIND2 KIND3 KIND4 IGNORED REQUESTS COMPARED" or "bad " and why
  send HEX                   writes these bytes on the connection
  closed SECONDS             "closed" once the sender ended the connection, else "open"
"""

import select
import socket
import struct
import sys
import time

GROUP = "232.43.211.236"
UNSEQUENCED = 0xFFFFFFFFFFFF


class Bad(Exception):
    pass


def cut(datagram):
    """The records of a datagram: (seq, tag, bytes)."""
    out = []
    at = 0
    while at < len(datagram):
        if at + 3 > len(datagram):
            raise Bad("a record head cut at %d" % at)
        topic, length = datagram[at], struct.unpack_from("<H", datagram, at + 1)[0]
        end = at + 3 + topic + length
        if topic > 64 or length < 8 or end > len(datagram):
            raise Bad("a malformed record at %d" % at)
        head = struct.unpack_from("<Q", datagram, at + 3 + topic)[0]
        out.append((head & UNSEQUENCED, head >> 48, datagram[at:end]))
        at = end
    return out


def expected(seq):
    return bytes([1]) + struct.pack("<H", 16) + b"t" + struct.pack("<QQ", seq | (1001 << 48), seq)


class Fake:
    def __init__(self):
        self.udp = None
        self.conn = None

    def join(self, port):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.udp.bind((GROUP, port))
        mreq = socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1")
        self.udp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)

    def datagram(self, end):
        ready, _, _ = select.select([self.udp], [], [], max(0.0, end - time.monotonic()))
        return self.udp.recv(65536) if ready else None

    def advert(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            d = self.datagram(end)
            if d is None or d[0:1] != b"\0" or struct.unpack_from("<H", d, 1)[0] != 192:
                continue
            if len(d) not in (195, 214):
                return "bad advert datagram of %d bytes" % len(d)
            if d[3:11] != b"\xff" * 6 + struct.pack("<H", 403):
                return "bad advert head " + d[:11].hex()
            body = d[11:195]
            ip = body[0:16].split(b"\0")[0].decode()
            regex = body[16:144].split(b"\0")[0].decode()
            if body[143] != 0:
                return "bad advert: the pattern's last byte is not NUL"
            port, delay, created = struct.unpack_from("<H6xQQ", body, 144)
            if port == 0 or abs(created / 1e9 - time.time()) > 3600:
                return "bad advert port %d created %d" % (port, created)
            return "advert %s %d %d %s %d" % (ip, port, delay, regex, len(d))
        return "bad no advert"

    def read_exactly(self, n, end):
        out = b""
        while len(out) < n:
            ready, _, _ = select.select([self.conn], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                raise Bad("the stream stopped after %d of %d bytes" % (len(out), n))
            piece = self.conn.recv(n - len(out))
            if not piece:
                raise Bad("the sender closed the connection")
            out += piece
        return out

    def connect(self, ip, port, topic):
        self.conn = socket.create_connection((ip, port), timeout=10)
        self.conn.sendall(b"+" + topic.encode() + b"\t+\t")
        return "minseq %d" % struct.unpack("<Q", self.read_exactly(8, time.monotonic() + 20))[0]

    def receive(self, n, skip, seconds):
        end = time.monotonic() + seconds
        kinds = [0, 0, 0, 0]
        ignored = {}  # seq -> the bytes the multicast brought
        got = {}
        requests = compared = 0
        data = 0
        next_seq = 0

        def gap(first, count):
            nonlocal requests, compared
            requests += 1
            self.conn.sendall(b"=%d,%d\t" % (first, count))
            for seq in range(first, first + count):
                head = self.read_exactly(3, end)
                if head == b"\0\0\0":
                    raise Bad("a blank for subscribed record %d" % seq)
                rest = self.read_exactly(head[0] + struct.unpack_from("<H", head, 1)[0], end)
                record = head + rest
                if seq in ignored:
                    if ignored[seq] != record:
                        raise Bad("record %d replayed as %s, multicast as %s" % (seq, record.hex(), ignored[seq].hex()))
                    compared += 1
                got[seq] = record

        while next_seq < n or kinds[0] + kinds[1] == 0:
            d = self.datagram(end)
            if d is None:
                raise Bad("time is up at %d of %d" % (next_seq, n))
            records = cut(d)
            tags = [r[1] for r in records]
            if tags == [403] and len(d) == 195:
                kinds[0] += 1
            elif tags == [403, 406] and len(d) == 214:
                kinds[1] += 1
            elif tags == [406] and len(d) == 19:
                kinds[3] += 1
                alert = struct.unpack_from("<Q", d, 11)[0]
                if alert > next_seq:
                    gap(next_seq, alert - next_seq)
                    next_seq = alert
            elif all(r[0] != UNSEQUENCED and r[1] not in (403, 406) for r in records):
                kinds[2] += 1
                seqs = [r[0] for r in records]
                if seqs != list(range(seqs[0], seqs[0] + len(seqs))):
                    raise Bad("a data datagram out of order: %s" % seqs)
                data += 1
                if skip != 0 and data % skip == 0:
                    for seq, _, record in records:
                        ignored[seq] = record
                    continue
                if seqs[0] > next_seq:
                    gap(next_seq, seqs[0] - next_seq)
                    next_seq = seqs[0]
                for seq, _, record in records:
                    if seq == next_seq:
                        got[seq] = record
                        next_seq += 1
                self.conn.sendall(b"=%d,0\t" % next_seq)
            else:
                raise Bad("a datagram of another kind: tags %s, %d bytes" % (tags, len(d)))
        for seq in range(n):
            if got.get(seq) != expected(seq):
                raise Bad("record %d is %s" % (seq, got.get(seq, b"").hex()))
        return "done %d %d %d %d %d %d %d" % (*kinds, len(ignored), requests, compared)

    def closed(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.conn], [], [], max(0.0, end - time.monotonic()))
            if ready:
                try:
                    if not self.conn.recv(65536):
                        return "closed"
                except OSError:
                    return "closed"
        return "open"

    def run(self, args):
        cmd = args[0]
        try:
            if cmd == "join":
                self.join(int(args[1]))
            elif cmd == "advert":
                return self.advert(float(args[1]))
            elif cmd == "connect":
                return self.connect(args[1], int(args[2]), args[3])
            elif cmd == "receive":
                return self.receive(int(args[1]), int(args[2]), float(args[3]))
            elif cmd == "send":
                self.conn.sendall(bytes.fromhex(args[1]))
            elif cmd == "closed":
                return self.closed(float(args[1]))
            else:
                return "unknown command"
        except Bad as e:
            return "bad " + str(e)
        except OSError as e:
            return "bad " + repr(e)
        return "ok"


def main():
    fake = Fake()
    print("ready", flush=True)
    for line in sys.stdin:
        args = line.split()
        if args:
            print(fake.run(args), flush=True)


if __name__ == "__main__":
    main()
