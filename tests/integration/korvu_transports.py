"""The transports that the tools' integration tests run their programs over, as those tests see them: each names
its engines' threads and its wire overhead, reads its datagrams into records, and gives an injector that puts
hand-made records in front of a program's receive engine. udpcast's injector multicasts them as they stand;
rmcast's is a sender of its own (advert, backup connection, numbered records, every gap asked for replayed), so that
a receive engine takes from it what it takes from a real sender.
"""

import os
import re
import select
import socket
import struct
import subprocess
import sys
import threading
import time

import korvu_net as net

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "rmcast"))
import fake_receiver  # noqa: E402  the rmcast wire formats, as its engines' tests write them
import fake_sender  # noqa: E402


class UdpcastInjector:
    replays = 0  # nothing is ever asked for again

    def __init__(self, iface):
        self.inj = net.Injector(iface)

    def send(self, records, cut=0):
        """One datagram of (topic, tag, payload) records, its last `cut` bytes left out."""
        datagram = b"".join(net.record(*r) for r in records)
        self.inj.send(datagram[:len(datagram) - cut])

    def send_raw(self, datagram):
        self.inj.send(datagram)

    def close(self):
        self.inj.close()


class RmcastInjector:
    """A sender advertising `pattern`: it waits for the receive engine's backup connection before its first datagram,
    numbers its records from 0 and keeps each, to replay whatever the receiver asks for."""

    REPORT_DELAY_NS = 100000000

    def __init__(self, iface, pattern):
        self.fake = fake_sender.Fake(iface)
        self.pattern = pattern
        self.next_seq = 0
        self.kept = {}
        self.lock = threading.Lock()
        self.replays = 0
        self.server = None

    def connect(self, timeout=20.0):
        """Advertises until the receive engine connects (it does once it has subscribed), then sends the minSeq."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.fake.send(self.fake.advert(self.pattern, self.REPORT_DELAY_NS))
            if self.fake.run(["accept", "0.05"]) == "accepted":
                self.fake.conn.sendall(struct.pack("<Q", self.next_seq))
                self.server = threading.Thread(target=self.serve, args=(self.fake.conn,), daemon=True)
                self.server.start()
                return
        raise AssertionError("no receive engine connected to the advert of %r" % self.pattern)

    def serve(self, conn):
        """Answers the gap requests with the records kept (a blank for one never sent) until the connection ends."""
        pending = b""
        try:
            while True:
                piece = conn.recv(65536)
                if not piece:
                    return
                *commands, pending = (pending + piece).split(b"\t")
                for c in commands:
                    if not c.startswith(b"=") or c.endswith(b",0"):
                        continue
                    seq, count = (int(x) for x in c[1:].split(b","))
                    with self.lock:
                        replay = b"".join(self.kept.get(s, b"\0\0\0") for s in range(seq, seq + count))
                        self.replays += count
                    conn.sendall(replay)
        except OSError:
            return

    def send(self, records, cut=0):
        if self.server is None:
            self.connect()
        with self.lock:
            whole = []
            for topic, tag, payload in records:
                whole.append(fake_sender.record(topic.encode(), self.next_seq, tag, payload))
                self.kept[self.next_seq] = whole[-1]
                self.next_seq += 1
        datagram = b"".join(whole)
        self.fake.send(datagram[:len(datagram) - cut])

    def send_raw(self, datagram):
        if self.server is None:
            self.connect()
        self.fake.send(datagram)

    def close(self):
        if self.fake.conn is not None:
            try:
                self.fake.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.fake.conn.close()
        if self.server is not None:
            self.server.join(timeout=10)
        self.fake.listener.close()
        self.fake.udp.close()


class RmcastCapture(net.Capture):
    """Receives the group's data datagrams (those of sequenced records; adverts and heartbeats are taken in passing).
    With a topic it is also a receiver: an rmcast sender multicasts nothing while it has no backup session, so the
    capture opens one to the first sender whose advertised pattern matches the topic, subscribed to it, and
    acknowledges what came from that sender, so that the sender's out buffer never fills for it."""

    def __init__(self, topic, iface):
        super().__init__(Rmcast.group, Rmcast.port, iface)
        self.topic = topic
        self.source = self.conn = None
        self.acked = 0

    def take(self, count, timeout=None):
        got, end = [], time.monotonic() + (net.EVENT_WAIT if timeout is None else timeout)
        while len(got) < count and time.monotonic() < end:
            ready, _, _ = select.select([self.sock], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                continue
            datagram, source = self.sock.recvfrom(70000)
            records = fake_receiver.cut(datagram)
            if records and records[0][1] == 403:
                self.open_session(records[0][2], source)
            elif records and records[0][0] != fake_receiver.UNSEQUENCED:
                got.append(datagram)
                if source == self.source and records[-1][0] + 1 > self.acked:
                    self.acked = records[-1][0] + 1
                    try:
                        self.conn.sendall(b"=%d,0\t" % self.acked)
                    except OSError:
                        pass  # the sender ended the session or went: what it multicast is still captured
        return got

    def open_session(self, advert, source, timeout=20.0):
        body = advert[11:]
        pattern = body[16:144].split(b"\0")[0].decode()
        if self.topic is None or self.conn is not None or not re.fullmatch(pattern, self.topic):
            return
        ip = body[0:16].split(b"\0")[0].decode()
        port = struct.unpack_from("<H", body, 144)[0]
        self.conn = socket.create_connection((ip, port), timeout=timeout)
        self.conn.sendall(b"+" + self.topic.encode() + b"\t+\t")
        min_seq = b""
        while len(min_seq) < 8:
            piece = self.conn.recv(8 - len(min_seq))
            if not piece:
                raise AssertionError("the sender at %s:%d closed the backup connection" % (ip, port))
            min_seq += piece
        self.acked = struct.unpack("<Q", min_seq)[0]
        self.source = source

    def close(self):
        if self.conn is not None:
            self.conn.close()
        super().close()


class Transport:
    needs_port = False  # whether its engines need a netmap port rather than sockets on loopback

    @staticmethod
    def own_text(text):
        """A program's standard output without what its transport logs there about its peers."""
        return text

    @classmethod
    def own_lines(cls, lines):
        return cls.own_text("\n".join(lines)).split("\n")


class Udpcast(Transport):
    name = "udpcast"
    rx_thread, tx_thread = "udpcast-rx", "udpcast-tx"
    record_overhead = 9  # length byte, message head
    carries_attachments = False
    group, port = net.GROUP, net.PORT

    def injector(self, pattern, iface="127.0.0.1"):
        return UdpcastInjector(iface)

    def capture(self, topic=None, iface="127.0.0.1"):
        """The group's datagrams; `topic` is what the capture would subscribe to where a transport needs that."""
        return net.Capture(self.group, self.port, iface)

    @staticmethod
    def records(datagram):
        """The (topic, tag, payload) records of a datagram; ValueError on a malformed one."""
        return net.parse_records(datagram)

    @staticmethod
    def writer_marks(binary):
        """The offsets in a program's image of the release functions that mark attachments its receive engine
        assembled: none, udpcast carries no attachments."""
        return []



class Rmcast(Transport):
    name = "rmcast"
    rx_thread, tx_thread = "rmcast-rx", "rmcast-tx"
    record_overhead = 11  # topic length, len, 48-bit seq and tag
    carries_attachments = True
    group, port = fake_sender.GROUP, 4322

    def injector(self, pattern, iface="127.0.0.1"):
        return RmcastInjector(iface, pattern)

    def capture(self, topic=None, iface="127.0.0.1"):
        return RmcastCapture(topic, iface)

    @staticmethod
    def records(datagram):
        out = []
        try:
            for _, tag, r in fake_receiver.cut(datagram):
                n = r[0]
                out.append((r[3:3 + n].decode(), tag, r[3 + n + 8:]))
        except fake_receiver.Bad as e:
            raise ValueError(str(e))
        return out

    # The engines log on standard output, from their own threads, each backup session as it opens and as it ends,
    # also when the peer went first (a reset connection): such a line may come in the middle of the tool's own,
    # after the pinger's progress characters.
    SESSION_LOG = re.compile(r"[0-9]{14}\.[0-9]{9} (NOTICE|WARNING|CRITICAL): +"
                             r"(BackupRecvSession (started|retired)|BackupSendSessionT (started|retired)|peer dropped:|"
                             r"error when sending gap report to|recv failed errno=|sendmsg failed errno=)[^\n]* "
                             r"\S*korvu/app/reliable/Backup(Recv|Send)SessionT\.hpp:[0-9]+\n")

    @classmethod
    def own_text(cls, text):
        return cls.SESSION_LOG.sub("", text)

    @staticmethod
    def writer_marks(binary):
        """The dump and the heap writer's release functions, as the program's symbol table places them."""
        symbols = subprocess.run(["nm", "-C", binary], check=True, capture_output=True, text=True).stdout
        names = ("DumpMemoryAttachmentWriter::releaseNothing(", "HeapMemoryAttachmentWriter::releaseHeap(")
        marks = [int(line.split()[0], 16) for line in symbols.splitlines() if any(n in line for n in names)]
        if len(marks) != len(names):
            raise AssertionError("%s: the writers' release functions are not in its symbol table" % binary)
        return marks


class Rnetmap(Transport):
    """Its engines need a netmap port and a backup interface: the cases that run them on loopback do not apply
    (test_rnetmap_hosts.py runs them between two hosts); those of its options and refusals do."""
    name = "rnetmap"
    rx_thread, tx_thread = "rnetmap-rx", "rnetmap-tx"
    record_overhead = 11  # topic length, len, 48-bit seq and tag
    carries_attachments = True
    needs_port = True


TRANSPORTS = {t.name: t for t in (Udpcast(), Rmcast(), Rnetmap())}


def add_argument(parser):
    parser.add_argument("--transport", choices=sorted(TRANSPORTS), default="udpcast")
