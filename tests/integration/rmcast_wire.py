"""rmcast's wire as its integration tests see it, computed from the record layouts alone: the sequenced record, the
advert and the SeqAlert, the datagrams that carry them, and a backup client that speaks the TCP protocol by hand.
The send engine's unit tests drive the same client through tests/app/rmcast/fake_receiver.py."""

import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "rmcast"))

import fake_receiver  # noqa: E402  (its record cutter and backup connection)

GROUP = fake_receiver.GROUP
PORT = 4322
UNSEQUENCED = fake_receiver.UNSEQUENCED
ADVERT_TAG, SEQ_ALERT_TAG = 403, 406
ADVERT_BYTES, SEQ_ALERT_BYTES = 195, 19
cut = fake_receiver.cut
Bad = fake_receiver.Bad


def head(topic, length, seq, tag):
    """A record's bytes up to its payload: topic length, len, topic, 48-bit seq, tag."""
    t = topic.encode()
    return bytes([len(t)]) + struct.pack("<H", length) + t + struct.pack("<Q", seq)[:6] + struct.pack("<H", tag)


def netperf_record(seq, topic="t", msg_size=8):
    """The throughput sender's message `seq` as a sequenced record: msgSize, the seq again, filler."""
    body = struct.pack("<II", msg_size, seq) + bytes(msg_size - 8)
    return head(topic, 8 + len(body), seq, 1001) + body


def advert(ip, regex, port, delay_ns, created, source=bytes(16)):
    """The advert record as a sender builds it: the pattern cut to 127 characters; the padding and the source,
    which the sender does not set, go out zero (nothing of its memory travels)."""
    body = ip.encode().ljust(16, b"\0")[:16] + regex.encode()[:127].ljust(128, b"\0") + struct.pack("<H", port) + \
        bytes(6) + struct.pack("<QQ", delay_ns, created) + source
    return head("", 8 + len(body), UNSEQUENCED, ADVERT_TAG) + body


def seq_alert(next_seq):
    return head("", 16, UNSEQUENCED, SEQ_ALERT_TAG) + struct.pack("<Q", next_seq)


def advert_created(record):
    """The creation time an advert carries (nanoseconds since the epoch)."""
    return struct.unpack_from("<Q", record, 11 + 160)[0]


class Capture(fake_receiver.Fake):
    """The group's datagrams as a member on 127.0.0.1 receives them."""

    def __init__(self, port=PORT):
        super().__init__()
        self.join(port)

    def until(self, predicate, timeout=20.0):
        """Datagrams read until predicate(datagram) holds for one (the last returned), or the time is up."""
        got, end = [], time.monotonic() + timeout
        while time.monotonic() < end:
            d = self.datagram(end)
            if d is not None:
                got.append(d)
                if predicate(d):
                    break
        return got

    def close(self):
        self.udp.close()


def is_advert(datagram):
    return len(datagram) >= ADVERT_BYTES and datagram[0] == 0 and struct.unpack_from("<H", datagram, 1)[0] == 192 \
        and struct.unpack_from("<H", datagram, 9)[0] == ADVERT_TAG


def data_seqs(datagram):
    """The seqs of a data datagram's records, [] for a control datagram."""
    return [seq for seq, tag, _ in cut(datagram) if seq != UNSEQUENCED]


class BackupClient(fake_receiver.Fake):
    """A receiver's backup connection by hand: subscribe, ready, then gap requests and acknowledgements."""

    def __init__(self, ip, port, subscriptions=("t",), source=None, sender=None):
        """`source`: the loopback address the connection comes from (another host, as the sender sees it).
        `sender`: the sender's Program, whose log a broken stream's error then carries: a sender that drops the
        session says why."""
        super().__init__()
        self.sender = sender
        self.conn = socket.create_connection((ip, port), timeout=10, source_address=(source, 0) if source else None)
        try:
            self.conn.sendall(b"".join(b"+" + s.encode() + b"\t" for s in subscriptions) + b"+\t")
            self.min_seq = struct.unpack("<Q", self.read_exactly(8, time.monotonic() + 20))[0]
        except BaseException:
            self.conn.close()  # refused, or closed before its minSeq
            raise

    def read_exactly(self, n, end):
        try:
            return super().read_exactly(n, end)
        except fake_receiver.Bad as e:
            if self.sender is None:
                raise
            self.sender.wait_for(lambda ls: False, timeout=1.0)  # what it logged up to now
            said = [l for l in self.sender.lines if "WARNING" in l or "CRITICAL" in l or "ERROR" in l]
            raise fake_receiver.Bad("%s; the sender's warnings:\n%s" % (e, "\n".join(said) or "(none)")) from e

    def id(self):
        """The session's name at the sender: this end's address and port."""
        ip, port = self.conn.getsockname()
        return "%s:%d" % (ip, port)

    def send(self, text):
        self.conn.sendall(text.encode())

    def entries(self, count, timeout=20.0):
        """The next `count` entries of the backup stream: whole records, or b"\\0\\0\\0" for a blank."""
        end, out = time.monotonic() + timeout, []
        for _ in range(count):
            first = self.read_exactly(3, end)
            if first == b"\0\0\0":
                out.append(first)
                continue
            out.append(first + self.read_exactly(first[0] + struct.unpack_from("<H", first, 1)[0], end))
        return out

    def close(self):
        self.conn.close()


def checksum(header):
    """The IPv4 header checksum (RFC 1071)."""
    total = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


class Spoofer:
    """Sends UDP datagrams with any IPv4 source, through a raw socket (root in the test's own namespace): what a
    hostile peer on the segment can do with the real sender's address and port."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)

    def send(self, payload, source, group=GROUP, port=PORT):
        """`source` is (ip, port), as the real sender's datagrams carry it."""
        udp = struct.pack("!HHHH", source[1], port, 8 + len(payload), 0) + payload  # no UDP checksum
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 1, socket.IPPROTO_UDP, 0,
                             socket.inet_aton(source[0]), socket.inet_aton(group))
        header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
        self.sock.sendto(header + udp, (group, 0))

    def close(self):
        self.sock.close()


class SourceCapture(Capture):
    """The group's datagrams with the address each came from."""

    def data_source(self, timeout=20.0):
        """The (ip, port) of the first data datagram heard: the real sender's source."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            ready, _, _ = select.select([self.udp], [], [], max(0.0, end - time.monotonic()))
            if ready:
                d, source = self.udp.recvfrom(65536)
                if data_seqs(d):
                    return source
        return None


class FakeSender:
    """A sender that advertises a backup server of its own, accepts receivers, sends them minSeq and multicasts
    what it is told to, and serves no gap request: a peer whose silence the receivers must contain."""

    def __init__(self, regex=".*"):
        self.listen = socket.socket()
        self.listen.bind(("127.0.0.1", 0))
        self.listen.listen(8)
        self.port = self.listen.getsockname()[1]
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        self.udp.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        self.regex = regex
        self.conns = []

    def advertise(self):
        self.udp.sendto(advert("127.0.0.1", self.regex, self.port, 1000000, 0), (GROUP, PORT))

    def accept(self, min_seq, timeout=20.0):
        """Advertises until a receiver connects; reads its subscriptions and sends it `min_seq`."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.advertise()
            ready, _, _ = select.select([self.listen], [], [], 0.2)
            if ready:
                conn, _ = self.listen.accept()
                self.conns.append(conn)
                conn.sendall(struct.pack("<Q", min_seq))
                return True
        return False

    def multicast(self, datagram):
        self.udp.sendto(datagram, (GROUP, PORT))

    def closed(self, timeout):
        """Whether the receiver ended the connection within `timeout`; what it sent is read and dropped."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            ready, _, _ = select.select(self.conns, [], [], max(0.0, end - time.monotonic()))
            for c in ready:
                try:
                    if not c.recv(65536):
                        return True
                except ConnectionResetError:
                    return True
        return False

    def close(self):
        for c in self.conns:
            c.close()
        self.listen.close()
        self.udp.close()
