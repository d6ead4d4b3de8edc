"""End-to-end checks of the throughput tool, in a private network namespace: ratecheck4 over udpcast, and the same
cases for ratecheck3 over rmcast (--transport rmcast) and, those that run no engine, for ratecheck2 over rnetmap
(--transport rnetmap); where the transports differ, the case says how."""

import argparse
import itertools
import json
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import korvu_net as net
import korvu_transports as transports

BIN = None
T = None  # the program's transport (korvu_transports)
STAMP = r"[0-9]{14}\.[0-9]{9} NOTICE:    "
SENDER_LINE = re.compile(STAMP + r"msgSize=(\d+) mps=(\d+)$")
RECEIVER_LINE = re.compile(STAMP + r"msgSize=(\d+) msgOverhead=(\d+) mps\(good\)=(\d+) Mbps\(good\)=(\d+) "
                           r"missed=(\d+)\((\d+)%\) outOfOrder=(\d+) duplicate=(\d+) Mbps\(all\)=(\d+)$")
# Slow enough for any machine: four busy threads may share two cores.
GENTLE = ["--sendBytesPerSec", "1000000", "--sendBytesBurst", "131071"]
# For runs that assert no loss: a volume that the receiver's socket buffer holds whole even if its engine were
# never scheduled while the sender runs (about 3 records a second, each its own datagram; see fits_buffer).
# One record a batch: the engine hands a batch's slots back to the sender only once all of it has left, and
# the sender's client, blocked until then, reports only between its sends.
SLOW_RATE, SLOW_BURST = 60, 100
SLOW = ["--sendBytesPerSec", str(SLOW_RATE), "--sendBytesBurst", str(SLOW_BURST), "--maxSendBatch", "1"]

# Per transport: the option of the port its datagrams go to, and a top-level key of the sender with its value;
# the warning its usage text starts with, and an option that only a receiver has.
PRINTED = {"udpcast": ("udpcastListenPort", ("udpcastDests", "232.43.211.234:4321")),
           "rmcast": ("mcastPort", ("mcastAddr", "232.43.211.236")),
           "rnetmap": ("tcpPort", ("netmapPort", "netmapPort UNSPECIFIED"))}
WARNING = {"udpcast": "Warning: korvu-udpcast uses multicast", "rmcast": "Warning: korvu-rmcast uses tcp AND multicast",
           "rnetmap": "Warning: korvu-rnetmap uses tcp AND netmap functions"}
# The usage texts, word for word, after the tool's own help: the transport's warning, then the examples; rnetmap's
# names two interfaces.
USAGE = ("{warning} functions and it is imperative that multicast is enabled (stop the firewall?) on your network for "
         "this to work.Example:\nrunning \n$sender-host: ./{program} --sender --ifaceAddr 192.168.1.101 \n"
         "$receiver-host1: ./{program} --receiver --ifaceAddr 192.168.1.102\n$receiver-host2: ./{program} --receiver "
         "--ifaceAddr 192.168.1.103\nwould start the sender using NIC with 192.168.1.101 ip address and two receivers "
         "using their 192.168.1.102, 192.168.1.103 NICs.")
NETMAP_USAGE = ("{warning} and it is imperative that netmap driver is installed on your hosts for this to work."
                "Warning: korvu-rnetmap requires TWO different NICs per host (primary for netmap and backup for TCP)."
                "Warning: one netmap device only works with one process on its host.Example:\nrunning \n"
                "$sender-host: ./{program} --sender --tcpIfaceAddr 192.168.1.101 --netmapPort netmap:p3p2-0\n"
                "$receiver-host1: ./{program} --receiver --tcpIfaceAddr 192.168.1.103 --netmapPort netmap:eno1 \n"
                "$receiver-host2: ./{program} --receiver --tcpIfaceAddr 192.168.1.102 --netmapPort netmap:eno1 \n"
                "would start the sender using NIC p3p2 and NIC 192.168.1.101 and two receivers using their "
                "eno1+192.168.1.103 and eno2+192.168.1.102 NICs.")
RECEIVER_OPTION = {"udpcast": "--udpcastListenAddr", "rmcast": "--maxTcpReadBytes", "rnetmap": "--maxTcpReadBytes"}
# The key of the address the backup or the datagrams use.
IFACE_KEY = {"udpcast": "ifaceAddr", "rmcast": "ifaceAddr", "rnetmap": "tcpIfaceAddr"}
# Malformed records: a length field below 8, a topic longer than 64.
MALFORMED = {"udpcast": [b"\x01t\x03\x00", bytes([70]) + b"t" * 70 + bytes(8)],
             "rmcast": [b"\x01\x03\x00t", bytes([70]) + struct.pack("<H", 16) + b"t" * 70 + bytes(16)]}
# A record cut short: lost over udpcast; over rmcast the receiver asks for its sequence number and the backup
# stream brings it whole (one record replayed).
CUT = {"udpcast": {"missed": 1, "replayed": 0}, "rmcast": {"missed": 0, "replayed": 1}}
# The largest maxSendBatch the send engine reads, and its output queue's slots for msgSize 8 by default.
MAX_SEND_BATCH = {"udpcast": 18446744073709551615, "rmcast": 4294967295, "rnetmap": 4294967295}
OUT_SLOTS = {"udpcast": 512, "rmcast": 8192, "rnetmap": 32768}


def record_bytes():
    """A record of topic "t" and an 8-byte message on the wire."""
    return T.record_overhead + 1 + 8
RECV_BUFFER = 4194304


def cpus():
    """The first two cpus this test may use (one twice on a single cpu): under taskset the tool refuses others."""
    mine = sorted(os.sched_getaffinity(0))
    return ["--cpus"] + [str(c) for c in (mine * 2)[:2]]


def refused_tool_input(directory):
    """Tool options no run can take, each with the one line a throughput tool of any transport is refused with, as
    a pattern: a topic longer than a topic holds, a cpu list not of two, a size power no ring can have, named by its
    option or key whether it comes from the command line or from a --cfg file (`directory` holds the files)."""
    def cfg(name, doc):
        path = os.path.join(directory, name)
        with open(path, "w") as f:
            json.dump(doc, f)
        return ["--cfg", path]

    no_space = r"failed to allocated space at \./korvu/pattern/LockFreeBufferMisc\.hpp:\d+"
    cpu_count = re.escape(": needs 2 cpu numbers: the engine's and the client's")
    return [
        (["--sender", "--topic", "t" * 65] + cpus(), re.escape("--topic " + "t" * 65) + ": 65 characters, a topic "
         "has at most 64"),
        (["--receiver", "--topic", "r" * 70] + cpus(), re.escape("--topic " + "r" * 70) + ": 70 characters, a topic "
         "has at most 64"),
        (["--sender", "--cpus", "6"], "--cpus 6" + cpu_count),
        (["--receiver", "--cpus", "1", "2", "3"], "--cpus 1 2 3" + cpu_count),
        (["--sender", "--outBufferSizePower2", "40"] + cpus(), "outBufferSizePower2=40: " + no_space),
        (["--receiver", "--cmdBufferSizePower2", "40"] + cpus(), "cmdBufferSizePower2=40: " + no_space),
        (["--sender"] + cfg("out.json", {"tx": {"outBufferSizePower2": 33}}) + cpus(),
         "outBufferSizePower2=33: " + no_space),
        (["--receiver"] + cfg("cmd.json", {"cmdBufferSizePower2": "40", "rx": {}}) + cpus(),
         "cmdBufferSizePower2=40: " + no_space),
        (["--sender"] + cfg("wide.json", {"tx": {"outBufferSizePower2": "70000"}}) + cpus(),
         "outBufferSizePower2=70000: " + no_space),
        (["--receiver"] + cfg("wider.json", {"rx": {"cmdBufferSizePower2": "99999999999999999999"}}) + cpus(),
         re.escape("cmdBufferSizePower2=99999999999999999999 is outside 0..18446744073709551615 at "
                   "./korvu/app/engine/SizeSetting.hpp:") + r"\d+"),
        (["--receiver", "--inBuferSizePower2", "40"] + cpus(),
         re.escape("--inBuferSizePower2 40: 2^40 slots of 16 bytes do not fit in one ring (2^32 bytes at most)")),
        (["--sender", "--msgSize", "0"] + cpus(), re.escape("msgSize too small (>=8) at ./korvu/app/utils/NetPerf.hpp:")
         + r"\d+"),
    ]


def sender_cpus():
    # Four spinning threads: on a machine with the cores, the sender does not take the receiver's.
    return ["--cpus", "2", "3"] if len(os.sched_getaffinity(0)) >= 4 and {2, 3} <= os.sched_getaffinity(0) else cpus()


def receiver_reports(lines):
    return [RECEIVER_LINE.match(l) for l in lines if RECEIVER_LINE.match(l)]


def totals(reports):
    """Counters summed over report lines: periods split them, the sums are exact."""
    return {"missed": sum(int(m.group(5)) for m in reports),
            "outOfOrder": sum(int(m.group(7)) for m in reports),
            "duplicate": sum(int(m.group(8)) for m in reports)}


def first_busy(reports):
    """The first report line that counted a message, good or not; None when none did."""
    return next((m for m in reports if int(m.group(3)) or int(m.group(5)) or int(m.group(7)) or int(m.group(8))),
                None)


def fits_buffer(seconds):
    """Whether all that a SLOW sender can send in `seconds` fits in a receiver's socket buffer at once."""
    datagrams = (SLOW_BURST + SLOW_RATE * seconds) / record_bytes() + 1
    return datagrams * net.DATAGRAM_COST < net.receive_buffer_bytes(RECV_BUFFER)


def probe_until(rx, inj, seqs, shown, timeout=20.0):
    """Sends probe messages of topic "t", one per seq taken from `seqs`, until a report of the receiver satisfies
    shown(match): the receive engine takes its subscription on its first passes, and nothing counts before.
    Returns the number of probes sent."""
    sent, end = 0, time.monotonic() + timeout
    while time.monotonic() < end:
        inj.send([("t", 1001, net.netperf_message(next(seqs)))])
        sent += 1
        if any(shown(m) for m in receiver_reports(rx.wait_for(lambda ls: receiver_reports(ls), timeout=0.02))):
            return sent
    raise AssertionError("the receiver never counted a probe")


def runs_engines(test):
    """A case that runs engines on loopback: not for a transport whose engines need a netmap port."""
    test.runs_engines = True
    return test


def assembles_attachments(test):
    """A case about the attachments a receive engine assembles: not for a transport that carries none."""
    test.assembles_attachments = True
    return test


def applies(case):
    """Whether a case applies to the transport under test."""
    return not ((getattr(case, "runs_engines", False) and T.needs_port) or
                (getattr(case, "assembles_attachments", False) and not T.carries_attachments))


class ThroughputTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        net.loopback_multicast()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ratecheck4-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_tool(self, *args, timeout=20):
        return subprocess.run([BIN] + list(args), capture_output=True, text=True, timeout=timeout)

    def start_receiver(self, *args, host=None):
        """A receiver that has printed its first report; a descheduled one must not lose datagrams in a small
        socket buffer."""
        cmd = [BIN, "--receiver"] + cpus() + ["--udpRecvBufferBytes", str(RECV_BUFFER)] + list(args)
        rx = net.Program(host.command(cmd) if host else cmd)
        self.addCleanup(net.end_program, rx)
        self.assertTrue(rx.wait_for(lambda ls: receiver_reports(ls)), "receiver printed no report")
        return rx

    def injector(self, iface="127.0.0.1"):
        inj = T.injector("t", iface)
        self.addCleanup(inj.close)
        return inj

    def subscribed_receiver(self, *args, host=None, iface="127.0.0.1"):
        """A receiver that has counted probes: seq 0 again and again, the first good and each after it a duplicate
        of it, so that a sender starting at 0 after it counts no loss and no reordering."""
        rx = self.start_receiver(*args, host=host)
        probe_until(rx, self.injector(iface), itertools.repeat(0), lambda m: int(m.group(8)) > 0)
        return rx

    def counting_receiver(self, *args):
        """A receiver that has counted probes 1, 2, 3 ... with nothing missed; returns it and the next seq."""
        rx = self.start_receiver(*args)
        return rx, 1 + probe_until(rx, self.injector(), itertools.count(1), lambda m: int(m.group(3)) > 0)

    def stop_at_totals(self, rx, expected, timeout=20.0):
        """Reads the receiver's reports until their totals reach `expected` (they never go back), stops it and
        checks that it ended well with exactly those totals; returns its stderr."""
        rx.wait_for(lambda ls: totals(receiver_reports(rx.lines + ls)) == expected, timeout=timeout)
        rc, out, err = rx.stop()
        self.assertEqual(rc, 0, err)
        self.assertEqual(totals(receiver_reports(rx.lines + out.splitlines())), expected, "\n".join(rx.lines))
        return err

    @runs_engines
    def test_sender_and_receiver_report_every_second_without_loss(self):
        rx = self.subscribed_receiver()
        began = time.monotonic()
        tx = net.Program([BIN, "--sender"] + sender_cpus() + SLOW)
        self.addCleanup(net.end_program, tx)
        tx_lines = tx.wait_for(lambda ls: sum(1 for l in ls if SENDER_LINE.match(l)) >= 4)
        rx.wait_for(lambda ls: sum(1 for m in receiver_reports(rx.lines + ls) if int(m.group(3)) > 0) >= 2)
        tx_rc, tx_out, _ = tx.stop()
        ran = time.monotonic() - began
        rx_rc, rx_out, rx_err = rx.stop()
        self.assertEqual(tx_rc, 0)
        self.assertEqual(rx_rc, 0, rx_err)
        sent = [SENDER_LINE.match(l) for l in tx_lines + tx_out.splitlines() if SENDER_LINE.match(l)]
        self.assertGreaterEqual(len(sent), 4)
        self.assertTrue(all(m.group(1) == "8" for m in sent))
        self.assertTrue(any(int(m.group(2)) > 0 for m in sent))
        reports = receiver_reports(rx.lines + rx_out.splitlines())
        flowing = [m for m in reports if int(m.group(3)) > 0]
        self.assertGreaterEqual(len(flowing), 2, "\n".join(rx.lines))
        overhead = str(1 + T.record_overhead)  # topic "t" and the transport's own
        self.assertTrue(all(m.group(1) == "8" and m.group(2) == overhead for m in flowing), "\n".join(rx.lines))
        self.assertTrue(fits_buffer(ran), "ran %.1f s: more than the socket buffer holds" % ran)
        self.assertEqual(totals(reports)["missed"], 0, "\n".join(rx.lines))
        self.assertEqual(totals(reports)["outOfOrder"], 0)

    @runs_engines
    def test_a_receivers_first_period_counts_the_senders_first_message_good(self):
        # A receiver that has counted nothing when the sender starts: the sender's seq 0 is the first message of
        # its run, good, and no duplicate of the 0 the count starts from.
        rx = self.start_receiver()
        began = time.monotonic()
        tx = net.Program([BIN, "--sender"] + sender_cpus() + SLOW)
        self.addCleanup(net.end_program, tx)
        rx.wait_for(lambda ls: sum(1 for m in receiver_reports(rx.lines + ls) if int(m.group(3)) > 0) >= 2)
        tx_rc, _, tx_err = tx.stop()
        ran = time.monotonic() - began
        self.assertEqual(tx_rc, 0, tx_err)
        rc, out, err = rx.stop()
        self.assertEqual(rc, 0, err)
        reports = receiver_reports(rx.lines + out.splitlines())
        first = first_busy(reports)
        self.assertIsNotNone(first, "\n".join(rx.lines))
        self.assertEqual(totals([first]), {"missed": 0, "outOfOrder": 0, "duplicate": 0}, first.group(0))
        self.assertTrue(fits_buffer(ran), "ran %.1f s: more than the socket buffer holds" % ran)
        self.assertEqual(totals(reports), {"missed": 0, "outOfOrder": 0, "duplicate": 0}, "\n".join(rx.lines))

    @runs_engines
    def test_crafted_datagrams_give_exact_loss_reorder_and_duplicate_counts(self):
        rx, base = self.counting_receiver()
        inj = self.injector()
        seqs = [base + s for s in (0, 1, 2, 4, 3, 3, 5, 9)]
        # Another topic's records, with sequence numbers that would spoil every count if they got through.
        noise = ("u", 1001, net.netperf_message(base + 50))
        inj.send([("t", 1001, net.netperf_message(s)) for s in seqs[:4]] + [noise])
        for s in seqs[4:]:
            inj.send([noise, ("t", 1001, net.netperf_message(s))])
        # +0 +1 +2 +4 (1 missed) +3 (out of order) +3 (duplicate) +5 (1 missed) +9 (3 missed)
        self.stop_at_totals(rx, {"missed": 5, "outOfOrder": 1, "duplicate": 1})

    @runs_engines
    def test_malformed_datagrams_are_dropped_and_the_rest_still_counted(self):
        rx, base = self.counting_receiver()
        inj = self.injector()
        inj.send([("t", 1001, net.netperf_message(base))])
        for malformed in MALFORMED[T.name]:
            inj.send_raw(malformed)
        inj.send([("t", 1001, net.netperf_message(base + 1))], cut=3)
        inj.send_raw(b"")
        inj.send([("t", 1001, net.netperf_message(base + 2))])
        inj.send([("t", 1001, net.netperf_message(base + 2))])  # its duplicate shows that all before it counted
        # At most the cut record is lost: nothing of the malformed bytes is counted.
        self.stop_at_totals(rx, {"missed": CUT[T.name]["missed"], "outOfOrder": 0, "duplicate": 1})
        self.assertEqual(inj.replays, CUT[T.name]["replayed"])

    @runs_engines
    def test_a_forged_attachment_record_is_counted_as_an_unknown_tag_and_never_followed(self):
        rx, base = self.counting_receiver()
        inj = self.injector()
        # A tag-1002 record whose release function points into the receiver's own code and whose attachment
        # into its memory: a receiver that followed either would run or read what a peer chose.
        forged = net.attachment_record(net.mapping_address(rx.proc.pid, "r-x"), net.mapping_address(rx.proc.pid), 4096)
        inj.send([("t", 1002, forged + struct.pack("<II", base, 0))])
        # The next message skips one seq: the miss it shows is counted after the forged record.
        inj.send([("t", 1001, net.netperf_message(base + 1))])
        err = self.stop_at_totals(rx, {"missed": 1, "outOfOrder": 0, "duplicate": 0})
        self.assertIn("ignored 1 messages of an unknown type tag\n", err)

    @runs_engines
    def test_forged_attachment_messages_at_a_large_msg_size_are_never_followed(self):
        # msgSize 2000: a receiver over rmcast takes attachment messages, but only as the end of a train its engine
        # assembled; over udpcast the tag stays unknown.
        rx, base = self.counting_receiver("--msgSize", "2000")
        inj = self.injector()
        pid = rx.proc.pid
        memory = net.mapping_address(pid)
        # Release functions pointing into the receiver's code, then at the writers' own (where there are writers).
        releases = [net.mapping_address(pid, "r-x")] + [memory + offset for offset in T.writer_marks(BIN)]
        for i, release in enumerate(releases):
            inj.send([("t", 1002, net.attachment_record(release, memory, 4096) + struct.pack("<II", base + i, 0))])
        inj.send([("t", 1001, net.netperf_message(base + len(releases)))])
        # Over rmcast each is dropped by the engine, a message without its train: the last one shows them missed.
        dropped = len(releases) if T.carries_attachments else 0
        err = self.stop_at_totals(rx, {"missed": len(releases), "outOfOrder": 0, "duplicate": 0})
        self.assertNotIn("msgSize=4096", "\n".join(rx.lines))
        unknown = len(releases) - dropped
        self.assertEqual("ignored %d messages of an unknown type tag\n" % unknown in err, unknown != 0, err)

    @runs_engines
    @assembles_attachments
    def test_records_that_forge_a_writers_mark_are_dropped(self):
        marks = T.writer_marks(BIN)
        self.assertTrue(marks, "the %s receive engine assembles attachments: it has writers' marks" % T.name)
        # A plain receiver: a record of a tag it takes no attachments for is delivered as it stands, unless its body
        # starts with the release function of an attachment this process's engine assembled.
        rx, base = self.counting_receiver()
        inj = self.injector()
        memory = net.mapping_address(rx.proc.pid)
        for i, offset in enumerate(marks):
            forged = net.attachment_record(memory + offset, memory, 4096) + struct.pack("<II", base + i, 0)
            inj.send([("t", 1002, forged)])
        inj.send([("t", 1001, net.netperf_message(base + len(marks)))])
        err = self.stop_at_totals(rx, {"missed": len(marks), "outOfOrder": 0, "duplicate": 0})
        self.assertNotIn("ignored", err)

    @runs_engines
    def test_sender_datagrams_hold_the_transports_records(self):
        cap = T.capture("abc")
        tx = net.Program([BIN, "--sender"] + sender_cpus() + GENTLE + ["--topic", "abc"])
        datagrams = cap.take(3)
        tx.stop()
        cap.close()
        self.assertEqual(len(datagrams), 3)
        seqs = []
        for d in datagrams:
            self.assertLessEqual(len(d), 1500 - 28)
            for topic, tag, payload in T.records(d):
                self.assertEqual((topic, tag, len(payload)), ("abc", 1001, 8))
                size, seq = struct.unpack("<II", payload)
                self.assertEqual(size, 8)
                seqs.append(seq)
        self.assertEqual(seqs, sorted(seqs))
        self.assertEqual(len(set(seqs)), len(seqs))

    @runs_engines
    def test_both_end_in_an_orderly_way_on_sigint_and_sigterm(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            rx = self.start_receiver()
            tx = net.Program([BIN, "--sender"] + sender_cpus() + GENTLE)
            self.addCleanup(net.end_program, tx)
            tx.wait_for(lambda ls: any(SENDER_LINE.match(l) for l in ls))
            for p in (tx, rx):
                rc, _, err = p.stop(sig, timeout=10)
                self.assertEqual(rc, 0, "signal %d: %s" % (sig, err))

    def test_default_cpus_give_way_to_the_core_a_narrower_mask_allows(self):
        # Started on one core alone, as taskset -c starts it, each mode runs all its threads there instead of on the
        # default cores 0 and 1, and says so once. A transport whose engines need a port says it and stops there.
        core = net.narrow_core()
        notice = re.compile(STAMP + re.escape("--cpus 0 1 (the default): this process may use core %d; running on "
                                              "cpus %d %d" % (core, core, core)) + r" \S+:\d+$")
        for mode, args, report in (("--sender", GENTLE, SENDER_LINE), ("--receiver", ["--topic", "t"], RECEIVER_LINE)):
            cmd = net.on_cores([core], [BIN, mode] + args)
            if T.needs_port:
                r = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, 1, (mode, r.stderr))
                self.assertEqual(len([l for l in r.stdout.splitlines() if notice.match(l)]), 1, (mode, r.stdout))
                continue
            p = net.Program(cmd)
            self.addCleanup(net.end_program, p)
            p.wait_for(lambda ls: any(report.match(l) for l in ls))
            threads = net.thread_cpus(p.proc.pid, [T.tx_thread if mode == "--sender" else T.rx_thread])
            rc, out, err = p.stop()
            self.assertEqual(rc, 0, (mode, err))
            lines = p.lines + out.splitlines()
            self.assertEqual(len([l for l in lines if notice.match(l)]), 1, (mode, "\n".join(lines)))
            self.assertEqual({c for cpus in threads.values() for c in cpus}, {str(core)}, (mode, threads))

    def test_given_cpus_outside_the_process_mask_are_refused_by_name(self):
        core = net.narrow_core()
        other = net.other_core(core)
        if other is None:
            self.skipTest("a machine of one core")
        for mode in ("--sender", "--receiver"):
            r = subprocess.run(net.on_cores([core], [BIN, mode, "--cpus", str(core), str(other)]), capture_output=True,
                               text=True, timeout=20)
            self.assertEqual((r.returncode, r.stderr), (1, "--cpus %d: this process may use core %d\n" % (other, core)),
                             mode)

    def test_print_shows_the_effective_configuration(self):
        port, (key, value) = PRINTED[T.name]
        r = self.run_tool("--receiver", "--print", "--" + port, "4999")
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual(doc[port], "4999")
        self.assertEqual(doc["korvuName"], T.rx_thread)
        self.assertIn("__" + IFACE_KEY[T.name], doc)
        self.assertNotIn("maxSendBatch", doc)
        s = json.loads(self.run_tool("--sender", "--print").stdout)
        self.assertEqual(s["maxSendBatch"], "60")
        self.assertEqual(s[key], value)

    def test_option_table_for_help_and_bad_cpu_count(self):
        for args, rc, err in ((["--sender"], 0, ""), (["--receiver", "--help"], 0, ""),
                              (["--sender", "--cpus", "3"], 1,
                               "--cpus 3: needs 2 cpu numbers: the engine's and the client's\n")):
            r = self.run_tool(*args)
            self.assertEqual((r.returncode, r.stderr), (rc, err), args)
            self.assertIn("additional allowed options (after --sender or --receiver)", r.stdout)
            words = " ".join(r.stdout.split())  # wrapped where its words fall
            self.assertIn(WARNING[T.name], words, args)
            usage = (NETMAP_USAGE if T.needs_port else USAGE).format(warning=WARNING[T.name],
                                                                     program=os.path.basename(BIN))
            self.assertIn(" ".join(usage.split()), words, args)
            self.assertIn("--maxSendBatch" if "--sender" in args else RECEIVER_OPTION[T.name], r.stdout)

    def test_bad_runs_end_with_a_clear_error(self):
        deep = os.path.join(self.dir, "deep.json")
        with open(deep, "w") as f:
            f.write('{"tx": ' * 50000 + "1" + "}" * 50000)
        big = os.path.join(self.dir, "big.json")
        with open(big, "w") as f:
            f.write('{"rx": {}, "pad": "' + "x" * (4 << 20) + '"}')
        u64 = ": takes a number from 0 to 18446744073709551615"
        batch = ": takes a number from 0 to %d" % MAX_SEND_BATCH[T.name]
        port = PRINTED[T.name][0]
        slots = OUT_SLOTS[T.name]
        cases = [
            (["--sender", "--maxSendBatch", "abc"] + cpus(), "--maxSendBatch abc" + batch),
            (["--sender", "--maxSendBatch", "-5"] + cpus(), "--maxSendBatch -5" + batch),
            (["--sender", "--mtu", "9000x"] + cpus(), "--mtu 9000x" + u64),
            (["--sender", "--loopback", "yes"] + cpus(), "--loopback yes: takes true, false, 1 or 0"),
            (["--receiver", "--" + port, "70000"] + cpus(), "--%s 70000: takes a number from 0 to 65535" % port),
            (["--receiver", "--cmdBufferSizePower2", "-1", "--print"], "--cmdBufferSizePower2 -1: takes a number"),
            (["--receiver", "--msgSize", "-8"] + cpus(), "the argument ('-8') for option '--msgSize' is invalid"),
            (["--receiver", "--msgSize", "-1", "--inBuferSizePower2", "2"] + cpus(),
             "the argument ('-1') for option '--msgSize' is invalid"),
            (["--receiver", "--inBuferSizePower2", "40"] + cpus(), "--inBuferSizePower2 40: 2^40 slots of 16 bytes"),
            (["--receiver", "--inBuferSizePower2", "-1"] + cpus(),
             "the argument ('-1') for option '--inBuferSizePower2' is invalid"),
            (["--sender", "--cpus", "0", "65536"], "the argument ('65536') for option '--cpus' is invalid"),
            (["--sender", "--cfg", deep] + cpus(), deep + "(1): objects and arrays nested deeper than 64 levels"),
            (["--receiver", "--cfg", deep] + cpus(), deep + "(1): objects and arrays nested deeper than 64 levels"),
            (["--sender", "--cpus", cpus()[1], "63"], "--cpus 63"),
            (["--receiver", "--cpus", "999", cpus()[1]], "--cpus 999"),
            (["--sender", "--msgSize", "7"], "msgSize too small (>=8)"),
            (["--sender", "--topicRegex", "a++(?#)b"] + cpus(),
             "topicRegex=a++(?#)b is not an accepted pattern: a possessive quantifier"),
            (["--sender", "--topicRegex", "a{2}+(?#)b"] + cpus(),
             "topicRegex=a{2}+(?#)b is not an accepted pattern: a possessive quantifier"),
            (["--sender", "--cfg", "/nonexistent.json"] + cpus(), "/nonexistent.json"),
            (["--sender", "--cfg", "/dev/zero"] + cpus(),
             "/dev/zero: more than 4194304 bytes, too large for a configuration"),
            (["--receiver", "--cfg", big] + cpus(), big + ": more than 4194304 bytes, too large for a configuration"),
        ] + self.bad_runs_of_the_transport()
        # Refused once an engine is built: one over rnetmap needs a port first.
        cases += [] if T.needs_port else [
            (["--sender", "--topicRegex", "x.*"] + cpus(), "no send engine serves topic t"),
            (["--sender", "--korvuName", "a-name-far-too-long"] + cpus(), "cannot be configured"),
            (["--sender", "--maxSendBatch", "50000000"] + cpus(),
             "maxSendBatch=50000000 exceeds the %d slots of the output queue (see outBufferSizePower2)" % slots),
        ]
        for args, text in cases:
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 1, (args, r.stderr))
            self.assertIn(text, r.stderr, args)
            self.assertNotIn("auto set --inBuferSizePower2", r.stdout, args)
        r = self.run_tool()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "1st arg needs to be either --sender or --receiver\n")

    def test_bad_tool_input_is_refused_naming_the_option_or_key(self):
        for args, text in refused_tool_input(self.dir):
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 1, (args, r.stderr))
            self.assertRegex(r.stderr, "^" + text + "\n$", args)

    def bad_runs_of_the_transport(self):
        """Over udpcast every message is a plain one, of at most 65536 bytes. Over rmcast and rnetmap a msgSize above
        1000 sends the program file as an attachment, which bounds it, and the send engine reads maxSendBatch as a
        u32."""
        if T.name == "udpcast":
            return [
                (["--receiver", "--msgSize", "18446744073709551608"] + cpus(), "msgSize too large (<=65536)"),
                (["--receiver", "--msgSize", "65537"] + cpus(), "msgSize too large (<=65536)"),
                (["--sender", "--msgSize", "70000"] + cpus(), "msgSize too large (<=65536)"),
                (["--sender", "--msgSize", "2000"] + cpus(),
                 "no send engine for msgSize 2000: maxMessageSize needs <= 1462"),
                (["--sender", "--maxSendBatch", "4294967297"] + cpus(),
                 "maxSendBatch=4294967297 exceeds the 512 slots"),
            ]
        size = os.path.getsize(BIN)
        reliable = [
            (["--sender", "--msgSize", str(size + 1)] + cpus(), "exceeds test allowed msg size <=%d" % size),
            (["--sender", "--msgSize", "18446744073709551608"] + cpus(), "exceeds test allowed msg size <=%d" % size),
            (["--sender", "--maxSendBatch", "4294967297"] + cpus(),
             "--maxSendBatch 4294967297: takes a number from 0 to 4294967295"),
        ]
        if T.name == "rmcast":
            return reliable
        # rnetmap: both its interfaces must be named (the file's size is checked only once an engine is built), its
        # frames fit the mtu, and one range serves nmOpenFlags, unsigned for the sender and an int for the receiver.
        lo = ["--tcpIfaceAddr", "127.0.0.1"]
        return reliable[2:] + [
            (["--sender"] + cpus(), "tcpIfaceAddr UNSPECIFIED does not resolve locally"),
            (["--sender", "--tcpIfaceAddr", "ifaceAddr"] + cpus(),
             "invalid param and no default user Config set (ifaceAddr)"),
            (["--sender"] + lo + cpus(), "wrong netmapPort format netmapPort UNSPECIFIED"),
            (["--receiver", "--inBuferSizePower2", "2"] + lo + cpus(), "cannot open netmapPort UNSPECIFIED"),
            (["--sender", "--netmapPort", "netmap:lo", "--mtu", "100"] + lo + cpus(), "mtu=100 is outside 280..65535"),
            (["--sender", "--nmOpenFlags", "4294967296"] + cpus(),
             "--nmOpenFlags 4294967296: takes a number from 0 to 2147483647"),
            (["--receiver", "--nmOpenFlags", "-1"] + cpus(), "--nmOpenFlags -1: takes a number from 0 to 2147483647"),
        ]

    def test_an_allocation_that_fails_at_set_up_is_a_clear_error(self):
        def small_address_space():
            net.die_with_parent()
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

        # A queue of 2^24 records of 128 bytes, 2 GiB, in an address space of 1 GiB.
        r = subprocess.run([BIN, "--sender", "--outBufferSizePower2", "24"] + cpus(), capture_output=True, text=True,
                           timeout=20, preexec_fn=small_address_space)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("no send engine for msgSize 8: cannot allocate the memory the configuration asks for "
                      "(std::bad_alloc)", r.stderr)

    @runs_engines
    def test_a_value_that_does_not_convert_runs_on_the_default_and_says_so(self):
        defaults = json.loads(self.run_tool("--sender", "--print").stdout)
        path = os.path.join(self.dir, "tx.json")
        with open(path, "w") as f:
            json.dump({"tx": {"mtu": "abc", "outBufferSizePower2": "lots", "maxSendBatch": [1],
                              "sendBytesBurst": {"a": 1}}}, f)
        tx = net.Program([BIN, "--sender", "--cfg", path] + cpus())
        self.addCleanup(net.end_program, tx)
        self.assertTrue(tx.wait_for(lambda ls: any(SENDER_LINE.match(l) for l in ls)), "sender printed no report")
        rc, out, _ = tx.stop()
        self.assertEqual(rc, 0)
        lines = tx.lines + out.splitlines()
        # each key once, however often the engine reads it
        for key, shown in (("mtu", '"abc"'), ("outBufferSizePower2", '"lots"'), ("maxSendBatch", "an array"),
                           ("sendBytesBurst", "an object")):
            wanted = "WARNING:   configuration key %s: %s does not convert, using the default %s " % (key, shown,
                                                                                                  defaults[key])
            self.assertEqual(len([l for l in lines if wanted in l]), 1, (wanted, "\n".join(lines)))

    @runs_engines
    def test_sender_and_receiver_on_two_hosts(self):
        host = net.SecondHost()
        self.addCleanup(host.close)
        rx = self.subscribed_receiver("--ifaceAddr", "198.18.0.2", host=host, iface="198.18.0.1")
        began = time.monotonic()
        tx = net.Program([BIN, "--sender", "--ifaceAddr", "198.18.0.1"] + sender_cpus() + SLOW)
        self.addCleanup(net.end_program, tx)
        rx.wait_for(lambda ls: sum(1 for m in receiver_reports(rx.lines + ls) if int(m.group(3)) > 0) >= 2)
        tx.stop()
        ran = time.monotonic() - began
        rc, out, err = rx.stop()
        self.assertEqual(rc, 0, err)
        reports = receiver_reports(rx.lines + out.splitlines())
        self.assertTrue(any(int(m.group(3)) > 0 for m in reports), "\n".join(rx.lines))
        self.assertTrue(fits_buffer(ran), "ran %.1f s: more than the socket buffer holds" % ran)
        self.assertEqual(totals(reports)["missed"], 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    transports.add_argument(parser)
    args, rest = parser.parse_known_args()
    BIN = args.bin
    T = transports.TRANSPORTS[args.transport]
    net.run_cases([sys.argv[0]] + rest, applies)
