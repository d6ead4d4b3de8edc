"""End-to-end checks of ratecheck3, the throughput tool over rmcast, in a private network namespace: its option
tables, the bytes it puts on the group, its backup server driven by hand, and real receivers that miss nothing
while peers come and go."""

import argparse
import json
import os
import re
import socket
import struct
import sys
import time
import unittest

import korvu_net as net
import rmcast_wire as wire

STAMP = r"[0-9]{14}\.[0-9]{9} "
NOTICE = STAMP + "NOTICE:    "
WARNING = STAMP + "WARNING:   "
CRITICAL = STAMP + "CRITICAL:  "
TRAILER = r" \S+:[0-9]+$"
SENDER_LINE = re.compile(NOTICE + r"msgSize=(\d+) mps=(\d+)$")
RECEIVER_LINE = re.compile(NOTICE + r"msgSize=(\d+) msgOverhead=(\d+) mps\(good\)=(\d+) Mbps\(good\)=(\d+) "
                           r"missed=(\d+)\((\d+)%\) outOfOrder=(\d+) duplicate=(\d+) Mbps\(all\)=(\d+)$")
LISTEN = re.compile(NOTICE + r"listen at TopicBackupSource:([0-9.]+):(\d+)" + TRAILER)
RECV_STARTED = re.compile(NOTICE + r"BackupRecvSession started ([0-9.]+:\d+) with minSeq=(\d+)" + TRAILER)
# Same-host peers hear each other only with the sender's multicast loopback on.
LOOP = ["--loopback", "true"]
# Rate control on, well below what two cores sustain; replays draw on the same budget as the multicast, a byte
# for a byte, so a loss on the way costs the sender what was replayed, no more.
RATE = ["--sendBytesPerSec", "2000000", "--sendBytesBurst", "131071"]
RECV_BUFFER = ["--udpRecvBufferBytes", "4194304"]
USAGE = ("Warning: korvu-rmcast uses tcp AND multicast functions and it is imperative that multicast is enabled (stop "
         "the firewall?) on your network for this to work.Example:\n"
         "running \n"
         "$sender-host: ./ratecheck3 --sender --ifaceAddr 192.168.1.101 \n"
         "$receiver-host1: ./ratecheck3 --receiver --ifaceAddr 192.168.1.102\n"
         "$receiver-host2: ./ratecheck3 --receiver --ifaceAddr 192.168.1.103\n"
         "would start the sender using NIC with 192.168.1.101 ip address and two receivers using their 192.168.1.102, "
         "192.168.1.103 NICs.")


def cpus(index=0):
    """Two cpus for the index-th program, spread over those this test may use (all on two in CI)."""
    allowed = sorted(os.sched_getaffinity(0))
    pair = [allowed[(2 * index) % len(allowed)], allowed[(2 * index + 1) % len(allowed)]]
    return ["--cpus"] + [str(c) for c in pair]


def squash(text):
    return "".join(text.split())


def receiver_reports(lines):
    return [m for m in (RECEIVER_LINE.match(l) for l in lines) if m]


def good(m):
    return int(m.group(3))


def faults(reports):
    """The report lines that show a loss or a reordering."""
    return [m.group(0) for m in reports if int(m.group(5)) or int(m.group(7))]


class Ratecheck3(net.ToolTestCase):
    @classmethod
    def setUpClass(cls):
        net.loopback_multicast()

    def setUp(self):
        super().setUp()
        self.senders = {}  # (ip, port) of a backup server: the sender's Program

    def start_sender(self, *args, index=0):
        """A sender whose backup server listens; returns it with the advertised address and port."""
        tx = self.program([self.tool, "--sender"] + cpus(index) + LOOP + RATE + list(args))
        tx.wait_for(lambda ls: any(LISTEN.match(l) for l in ls))
        listen = [LISTEN.match(l) for l in tx.lines if LISTEN.match(l)]
        self.assertTrue(listen, "sender never listened: " + "\n".join(tx.lines))
        ip, port = listen[0].group(1), int(listen[0].group(2))
        self.senders[(ip, port)] = tx
        return tx, ip, port

    def start_receiver(self, *args, index=1):
        rx = self.program([self.tool, "--receiver"] + cpus(index) + RECV_BUFFER + list(args))
        self.assertTrue(rx.wait_for(lambda ls: receiver_reports(ls)), "receiver printed no report")
        return rx

    def client(self, ip, port, subscriptions=("t",)):
        c = wire.BackupClient(ip, port, subscriptions, sender=self.senders.get((ip, port)))
        self.addCleanup(c.close)
        return c

    def capture(self):
        cap = wire.Capture()
        self.addCleanup(cap.close)
        return cap

    def flowing(self, rx, count, timeout=30.0):
        """Reads until `count` more report lines of rx have counted messages; fails the test otherwise."""
        lines = rx.wait_for(lambda ls: sum(1 for m in receiver_reports(ls) if good(m)) >= count, timeout=timeout)
        self.assertGreaterEqual(sum(1 for m in receiver_reports(lines) if good(m)), count, "\n".join(rx.lines))
        return lines

    def test_option_tables_usage_and_print(self):
        for args, keys in ((["--sender"], ["--waitForSlowReceivers", "--minRecvToStart", "--replayHistoryForNewRecv"]),
                           (["--receiver", "--help"], ["--allowRecvMemoryAttachment", "--maxTcpReadBytes"])):
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 0, (args, r.stderr))
            self.assertIn("additional allowed options (after --sender or --receiver)", r.stdout, args)
            # The usage text ends the help option's description, wrapped to the table's width.
            self.assertIn(squash(USAGE + "-c [ --cfg ] arg"), squash(r.stdout), args)
            for key in keys + ["--tcpIfaceAddr", "--mcastAddr", "--nagling"]:
                self.assertIn(key, r.stdout, (args, key))
        cases = [(["--receiver", "--msgSize", "2000"], "1002"), (["--receiver"], ""),
                 (["--receiver", "--msgSize", "1000"], "")]
        for args, allowed in cases:
            r = self.run_tool(*(args + ["--print"]))
            self.assertEqual(r.returncode, 0, (args, r.stderr))
            doc = json.loads(r.stdout)
            self.assertEqual(doc["allowRecvMemoryAttachment"], allowed, args)
            self.assertEqual((doc["korvuName"], doc["mcastAddr"], doc["mcastPort"]), ("rmcast-rx", wire.GROUP, "4322"))
            self.assertNotIn("waitForSlowReceivers", doc, args)
        s = json.loads(self.run_tool("--sender", "--print", "--waitForSlowReceivers", "false").stdout)
        self.assertEqual((s["korvuName"], s["waitForSlowReceivers"], s["minRecvToStart"]), ("rmcast-tx", "false", "1"))
        self.assertEqual(s["tcpIfaceAddr"], "ifaceAddr")
        self.assertNotIn("allowRecvMemoryAttachment", s)

    def test_adverts_and_seq_alerts_on_the_group_hold_their_layouts_byte_for_byte(self):
        regex = "t|" + "x" * 140  # cut to 127 characters on the wire
        cap = self.capture()
        began = time.time()
        tx, ip, port = self.start_sender("--topicRegex", regex, "--recvReportDelayMicrosec", "2500")
        # Before any receiver: first an advert with a SeqAlert of 0, then alerts alone, and adverts every second.
        first = cap.until(lambda d: True)
        self.assertEqual(len(first), 1, "nothing heard")
        a = first[0][:wire.ADVERT_BYTES]
        created = wire.advert_created(a)
        self.assertTrue(began - 5 <= created / 1e9 <= time.time() + 5, created)
        self.assertEqual(ip, "127.0.0.1")
        self.assertEqual(first[0], wire.advert(ip, regex, port, 2500 * 1000, created) + wire.seq_alert(0))
        alone = cap.until(lambda d: not wire.is_advert(d), timeout=5)
        self.assertEqual(alone[-1:], [wire.seq_alert(0)])
        # A ready backup session starts the sender; it never acknowledges, so the 8192-record out buffer fills
        # and the alerts settle on the seq after the last record multicast.
        c = self.client(ip, port)
        self.assertEqual(c.min_seq, 0)
        highest, kinds = -1, set()

        def settled(d):
            nonlocal highest
            seqs = wire.data_seqs(d)
            if seqs:
                self.assertEqual(seqs, list(range(highest + 1, highest + 1 + len(seqs))), "data out of order")
                self.assertLessEqual(len(d), 1500 - 28)
                self.assertLessEqual(len(seqs), 60)
                self.assertEqual(d, b"".join(wire.netperf_record(s) for s in seqs))
                highest = seqs[-1]
                kinds.add("data")
                return False
            if wire.is_advert(d):
                self.assertEqual(d[:wire.ADVERT_BYTES], a)
                self.assertIn(d[wire.ADVERT_BYTES:], (b"", wire.seq_alert(highest + 1)))
                kinds.add("advert")
                return False
            self.assertEqual(d, wire.seq_alert(highest + 1), "an alert after record %d" % highest)
            return highest == 8191

        got = cap.until(settled, timeout=30)
        self.assertEqual(highest, 8191, "%d datagrams, %s" % (len(got), kinds))
        self.assertEqual(got[-1], wire.seq_alert(8192))
        self.assertIn("data", kinds)
        self.stop_clean(tx)

    def test_a_backup_client_by_hand_handshake_replay_ack_and_bad_data(self):
        cap = self.capture()
        tx, ip, port = self.start_sender()
        c = self.client(ip, port)
        self.assertEqual(c.min_seq, 0)
        cap.until(lambda d: max(wire.data_seqs(d), default=-1) >= 9)
        # Records on the stream are those of the group, seq and all; one of another topic is a blank.
        c.send("=0,5\t")
        self.assertEqual(c.entries(5), [wire.netperf_record(s) for s in range(5)])
        other = self.client(ip, port, ("u",))
        self.assertEqual(other.min_seq, 5)  # the backup reader stands where the first session was served to
        other.send("=5,3\t")
        self.assertEqual(other.entries(3), [b"\0\0\0"] * 3)
        c.send("=5,0\t=5,2\t")  # an acknowledgement moves the low mark; a request from it is served
        self.assertEqual(c.entries(2), [wire.netperf_record(5), wire.netperf_record(6)])
        late, big, far = self.client(ip, port), self.client(ip, port), self.client(ip, port)
        self.assertEqual([x.min_seq for x in (late, big, far)], [7] * 3)  # the lower of the two sessions' marks
        # More than the out buffer holds is no fault: what was multicast comes now, the rest as it goes out. The
        # two sessions above hold the out buffer at 7, so the sender stops after the 8192 records from there.
        big.send("=7,8193\t")
        self.assertEqual(big.entries(8192, timeout=60), [wire.netperf_record(s) for s in range(7, 7 + 8192)])
        # Below the low mark, not two numbers, beginning beyond what was multicast.
        cases = [(c, "=3,1", "3,1"), (late, "=x,1", "x,1"), (far, "=1000000,1", "1000000,1")]
        for client, request, shown in cases:
            name = client.id()
            client.send(request + "\t")
            self.assertEqual(client.closed(20), "closed", request)
            bad = re.compile(CRITICAL + re.escape(name + ", received bad data " + shown + " stopping connection") +
                             TRAILER)
            tx.wait_for(lambda ls: any(bad.match(l) for l in ls))
            self.assertTrue(any(bad.match(l) for l in tx.lines), (request, "\n".join(tx.lines)))
        self.assertFalse(any("received bad data 7,8193" in l for l in tx.lines))
        lines = "\n".join(self.stop_clean(tx))
        # big's last record, 8199, goes out once the two sessions that hold the out buffer are gone, if before the
        # stop.
        for client, sent in ((c, [7]), (other, [3]), (late, [0]), (big, [8192, 8193]), (far, [0])):
            self.assertIn("BackupSendSessionT started: %s minSeq=%d " % (client.id(), client.min_seq), lines)
            self.assertTrue(any("BackupSendSessionT retired: %s lifetime sent:%d " % (client.id(), n) in lines
                                for n in sent), (client.id(), sent, lines))

    def test_a_request_past_what_was_sent_is_served_as_the_sender_goes_on_and_the_session_kept(self):
        cap = self.capture()
        tx, ip, port = self.start_sender()
        c = self.client(ip, port)
        cap.until(lambda d: max(wire.data_seqs(d), default=-1) >= 9)
        # Far more than the sender has multicast, and than its out buffer holds: this session's low mark follows
        # the request as it is served, so the sender goes on and every entry comes, in order.
        want = 3 * 8192
        c.send("=0,%d\t" % want)
        self.assertEqual(c.entries(want, timeout=120), [wire.netperf_record(s) for s in range(want)])
        c.send("=%d,0\t=%d,3\t" % (want, want))
        self.assertEqual(c.entries(3), [wire.netperf_record(s) for s in range(want, want + 3)])
        lines = self.stop_clean(tx)
        self.assertFalse([l for l in lines if "bad data" in l or "dropping" in l], "\n".join(lines))
        self.assertIn("BackupSendSessionT retired: %s lifetime sent:%d " % (c.id(), want + 3), "\n".join(lines))

    def test_an_attachment_travels_as_a_train_on_the_group_and_on_the_backup_stream(self):
        cap = self.capture()
        tx, ip, port = self.start_sender("--msgSize", "2000")
        with open(self.tool, "rb") as f:
            program = f.read(2000)  # the sender's attachment: the first bytes of its own executable
        c = self.client(ip, port)
        records = []
        cap.until(lambda d: records.extend(r for seq, _, r in wire.cut(d) if seq != wire.UNSEQUENCED) or
                  len(records) >= 10)
        self.assertGreaterEqual(len(records), 10)
        for k in range(2):  # two messages, five consecutive records each: start, 951 + 951 + 98 bytes, message
            start, *pieces, final = records[5 * k:5 * k + 5]
            first = 5 * k
            self.assertEqual(start[:14], wire.head("t", 48, first, 5) + struct.pack("<H", 1002), k)
            self.assertEqual((len(start), struct.unpack_from("<QQ", start, 14 + 6 + 16)), (52, (2000, 3)), k)
            for i, (piece, at) in enumerate(zip(pieces, (0, 951, 1902))):
                part = program[at:at + 951]
                self.assertEqual(piece, wire.head("t", 8 + len(part), first + 1 + i, 6) + part, (k, i))
            self.assertEqual((len(final), final[:12]), (12 + 32, wire.head("t", 8 + 32, first + 4, 1002)), k)
            self.assertEqual(struct.unpack_from("<QII", final, 12 + 16), (2000, k, 0), k)
        # The backup replays a train byte for byte as the group carried it.
        c.send("=0,10\t")
        self.assertEqual(c.entries(10), records[:10])
        self.stop_clean(tx)

    def test_a_sender_and_two_receivers_miss_nothing(self):
        receivers = [self.start_receiver(index=1), self.start_receiver(index=2)]
        tx, _, _ = self.start_sender("--minRecvToStart", "2")
        for rx in receivers:
            self.flowing(rx, 3)
        sent = [m for m in (SENDER_LINE.match(l) for l in self.stop_clean(tx)) if m]
        self.assertTrue(any(int(m.group(2)) > 0 for m in sent))
        for rx in receivers:
            reports = receiver_reports(self.stop_clean(rx))
            self.assertEqual(faults(reports), [])
            self.assertTrue(all(m.group(1) == "8" and m.group(2) == "12" for m in reports if good(m)))

    def test_an_orderly_sender_stop_is_a_peer_leaving_on_its_receivers(self):
        receivers = [self.start_receiver(index=1), self.start_receiver(index=2)]
        tx, _, port = self.start_sender("--minRecvToStart", "2")
        for rx in receivers:
            self.flowing(rx, 2)
        sender = self.stop_clean(tx)
        self.assertEqual([l for l in sender if "CRITICAL" in l], [])
        left = re.compile(WARNING + re.escape("peer dropped:127.0.0.1:%d" % port) + TRAILER)
        for rx in receivers:
            rx.wait_for(lambda ls: any(left.match(l) for l in ls))
            lines = self.stop_clean(rx)
            self.assertTrue(any(left.match(l) for l in lines), "\n".join(lines))
            self.assertEqual([l for l in lines if "CRITICAL" in l], [], "\n".join(lines))

    def test_a_killed_receiver_leaves_the_other_flowing(self):
        doomed, kept = self.start_receiver(index=1), self.start_receiver(index=2)
        tx, _, _ = self.start_sender("--minRecvToStart", "2")
        self.flowing(doomed, 1)
        self.flowing(kept, 1)
        doomed.proc.kill()
        doomed.proc.wait()
        tx.wait_for(lambda ls: any("BackupSendSessionT retired: " in l for l in ls))
        self.assertTrue(any("BackupSendSessionT retired: " in l for l in tx.lines), "\n".join(tx.lines))
        self.flowing(kept, 3)
        self.assertEqual(faults(receiver_reports(self.stop_clean(kept))), [])
        self.stop_clean(tx)

    def test_a_late_receiver_is_caught_up_and_misses_nothing(self):
        early = self.start_receiver(index=1)
        tx, _, _ = self.start_sender()
        self.flowing(early, 2)
        late = self.start_receiver(index=2)
        self.flowing(late, 3)
        for rx in (early, late):
            self.assertEqual(faults(receiver_reports(self.stop_clean(rx))), [])
        self.stop_clean(tx)

    def test_forged_and_malformed_datagrams_on_the_group_cost_the_receiver_nothing(self):
        rx = self.start_receiver(index=1)
        tx, _, _ = self.start_sender()
        self.flowing(rx, 1)
        silent = socket.socket()  # accepts a backup connection and never says a word
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))  # bound, never listening: a connection to it is refused
        self.addCleanup(closed.close)
        unsequenced = wire.UNSEQUENCED
        garbage = [b"", b"\0\x10", wire.head("", 3, 0, 1001), bytes([200]) + b"\x10\0" + b"t" * 20,
                   wire.head("", 20, unsequenced, wire.ADVERT_TAG) + bytes(12),  # an advert cut short
                   wire.advert("127.0.0.1", "(", closed.getsockname()[1], 1000000, 0),  # no pattern
                   bytearray(wire.advert("1" * 16, "", 1, 1000000, 0)).replace(bytes(128), b"x" * 128, 1),
                   wire.advert("127.0.0.1", ".*", closed.getsockname()[1], 1000000, 0),
                   wire.seq_alert(1 << 40), wire.netperf_record(5)]
        for d in garbage:
            inj = net.Injector()
            self.addCleanup(inj.close)
            inj.send(bytes(d), wire.GROUP, wire.PORT)
        # A sender that advertises a backup server which never starts, then multicasts: its records wait for a
        # start that never comes, until the receiver gives the session up.
        liar = net.Injector()
        self.addCleanup(liar.close)
        liar.send(wire.advert("127.0.0.1", ".*", silent.getsockname()[1], 1000000, 0), wire.GROUP, wire.PORT)
        for seq in range(3):
            rx.wait_for(lambda ls: receiver_reports(ls))
            liar.send(wire.netperf_record(seq), wire.GROUP, wire.PORT)
        self.flowing(rx, 3)
        lines = self.stop_clean(rx)
        self.assertEqual(faults(receiver_reports(lines)), [])
        self.assertTrue(any("did not start" in l and "127.0.0.1:%d" % silent.getsockname()[1] in l for l in lines),
                        "\n".join(lines))
        self.stop_clean(tx)

    def test_a_forged_advert_address_reaches_the_log_escaped(self):
        rx = self.start_receiver(index=1)
        # inet_aton reads the address up to the newline; what follows it would forge a log line, retitle and reset
        # the terminal that shows the receiver's output.
        forged = wire.advert("1.2.3.4\n\x1b]0;X\x07\x1bc", ".*", 0, 1000000, 0)
        self.assertEqual(forged[11:27].hex(), "312e322e332e340a1b5d303b58071b63")
        inj = net.Injector()
        self.addCleanup(inj.close)
        inj.send(forged, wire.GROUP, wire.PORT)
        shown = re.compile(CRITICAL + re.escape('advert ignored: ip "1.2.3.4\\x0a\\x1b]0;X\\x07\\x1bc" is no IPv4 '
                                                'address') + TRAILER)
        rx.wait_for(lambda ls: any(shown.match(l) for l in ls))
        self.assertTrue(rx.wait_for(lambda ls: receiver_reports(ls)), "the receiver reports on")
        rc, out, err = rx.stop()
        self.assertEqual(rc, 0, err)
        lines = rx.lines + out.split("\n")
        self.assertTrue(any(shown.match(l) for l in lines), "\n".join(lines))
        for text in [out, err] + rx.lines:
            self.assertNotIn("\x1b", text)
            self.assertNotIn("\x07", text)
        self.assertEqual([l for l in lines if "0;X" in l and not shown.match(l)], [], "the field within its own line")

    def test_a_killed_sender_restarted_is_taken_up_again(self):
        rx = self.start_receiver(index=1)
        first, _, first_port = self.start_sender()
        self.flowing(rx, 2)
        first.proc.kill()
        first.proc.wait()
        second, _, second_port = self.start_sender()
        self.assertNotEqual(first_port, second_port)
        rx.wait_for(lambda ls: any(RECV_STARTED.match(l) and RECV_STARTED.match(l).group(1).endswith(
            ":%d" % second_port) for l in ls))
        # The new sender numbers its messages from 0 again: the receiver counts them out of order until they pass
        # the last one it had, then good ones again, and none missed.
        restart = len(rx.lines)
        self.flowing(rx, 2)
        lines = self.stop_clean(rx)
        started = [m.group(1) for m in (RECV_STARTED.match(l) for l in lines) if m]
        self.assertEqual(started, ["127.0.0.1:%d" % first_port, "127.0.0.1:%d" % second_port])
        self.assertEqual(faults(receiver_reports(lines[:restart])), [])
        self.assertEqual([m.group(0) for m in receiver_reports(lines) if int(m.group(5))], [])
        self.stop_clean(second)

    def test_a_slow_backup_session_is_dropped_by_name_when_not_waited_for(self):
        rx = self.start_receiver(index=1)
        tx, ip, port = self.start_sender("--waitForSlowReceivers", "false", "--minRecvToStart", "2")
        slow = self.client(ip, port)  # ready, and never acknowledges
        self.flowing(rx, 1)
        dropped = re.compile(CRITICAL + re.escape(slow.id() + " too slow, dropping") + TRAILER)
        tx.wait_for(lambda ls: any(dropped.match(l) for l in ls), timeout=30)
        self.assertTrue(any(dropped.match(l) for l in tx.lines), "\n".join(tx.lines))
        self.assertEqual(slow.closed(20), "closed")
        self.assertEqual(sum(1 for l in tx.lines if "too slow, dropping" in l), 1)
        self.flowing(rx, 2)
        self.assertEqual(faults(receiver_reports(self.stop_clean(rx))), [])
        self.stop_clean(tx)

    def test_a_silent_backup_session_is_dropped_by_name_and_the_receiver_flows_again(self):
        # Slow receivers are waited for (the default), but a session that says it is ready and then nothing holds
        # the out buffer full; its kernel answers keepalives, so only its silence shows.
        rx = self.start_receiver(index=1)
        tx, ip, port = self.start_sender("--minRecvToStart", "2")
        silent = self.client(ip, port)
        self.flowing(rx, 1)
        dropped = re.compile(CRITICAL + re.escape(silent.id() + " acknowledged nothing for 3 advert periods while "
                                                                "the out buffer is full, dropping") + TRAILER)
        tx.wait_for(lambda ls: any(dropped.match(l) for l in ls), timeout=30)
        self.assertTrue(any(dropped.match(l) for l in tx.lines), "\n".join(tx.lines))
        self.assertEqual(silent.closed(20), "closed")
        self.flowing(rx, 2)
        self.assertEqual(faults(receiver_reports(self.stop_clean(rx))), [])
        lines = self.stop_clean(tx)
        self.assertEqual(sum(1 for l in lines if "dropping" in l), 1, "\n".join(lines))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    Ratecheck3.tool = args.bin
    net.run_cases([sys.argv[0]] + rest)
