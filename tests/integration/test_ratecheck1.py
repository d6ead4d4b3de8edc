"""End-to-end checks of ratecheck1, the throughput tool over tcpcast, in a private network namespace: adverts by
multicast on loopback (or through the test-only relay), messages over TCP."""

import argparse
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import korvu_net as net
import test_ratecheck4

BIN = None
RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tcpcast_relay.py")
STAMP = r"[0-9]{14}\.[0-9]{9} NOTICE:    "
SENDER_LINE = re.compile(STAMP + r"msgSize=(\d+) mps=(\d+)$")
RECEIVER_LINE = re.compile(STAMP + r"msgSize=(\d+) msgOverhead=(\d+) mps\(good\)=(\d+) Mbps\(good\)=(\d+) "
                           r"missed=(\d+)\((\d+)%\) outOfOrder=(\d+) duplicate=(\d+) Mbps\(all\)=(\d+)$")
# What the receiver may hold open under the flood of fake senders, and how many it is offered.
FEW_DESCRIPTORS = 256
FAKE_SENDERS = 300
# The receive engine's advert group, by default.
ADVERT_GROUP = ("232.43.211.235", 4321)
# A sender slow enough for a loaded machine; TCP loses nothing, so no rate is needed for missed=0.
GENTLE = ["--sendBytesPerSec", "2000000", "--sendBytesBurst", "100000"]


def cpus(k=0):
    """Two of the cpus this test may use, the k-th pair when there are enough."""
    mine = sorted(os.sched_getaffinity(0))
    pair = mine[2 * k:2 * k + 2] if len(mine) >= 2 * k + 2 else mine[:2]
    return ["--cpus"] + [str(c) for c in (pair * 2)[:2]]


def reports(lines):
    return [RECEIVER_LINE.match(l) for l in lines if RECEIVER_LINE.match(l)]


def flowing(lines):
    return [m for m in reports(lines) if int(m.group(3)) > 0]


def missed(lines):
    return sum(int(m.group(5)) for m in reports(lines))


class Ratecheck1(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        net.loopback_multicast()

    def run_tool(self, *args, timeout=20):
        return subprocess.run([BIN] + list(args), capture_output=True, text=True, timeout=timeout)

    def program(self, args):
        p = net.Program(args)
        self.addCleanup(net.end_program, p)
        return p

    def receiver(self, *args, k=1):
        rx = self.program([BIN, "--receiver"] + cpus(k) + list(args))
        self.assertTrue(rx.wait_for(lambda ls: reports(ls)), "receiver printed no report")
        return rx

    def sender(self, *args, k=0):
        return self.program([BIN, "--sender"] + cpus(k) + list(args))

    def until_flowing(self, rx, count=2, timeout=30.0):
        ok = rx.wait_for(lambda ls: len(flowing(rx.lines + ls)) >= count, timeout=timeout)
        self.assertTrue(ok or len(flowing(rx.lines)) >= count, "\n".join(rx.lines[-20:]))

    def stopped_clean(self, p):
        rc, out, err = p.stop()
        self.assertEqual(rc, 0, err)
        return p.lines + out.splitlines()

    def test_option_tables_show_each_mode_and_the_usage(self):
        for args, wanted, unwanted in ((["--sender"], ["--maxSendBatch", "--waitForSlowReceivers", "--minRecvToStart"],
                                        "--maxTcpReadBytes"),
                                       (["--receiver", "--help"], ["--maxTcpReadBytes", "--heartbeatPeriodSeconds",
                                                                   "--useTcpcastMcProxy", "--udpcastListenAddr"],
                                        "--maxSendBatch")):
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 0, args)
            text = r.stdout
            self.assertIn("additional allowed options (after --sender or --receiver)", text)
            flat = " ".join(text.split())
            self.assertIn("Warning: By default, korvu-tcpcast uses tcp AND multicast functions and it is imperative "
                          "that multicast is enabled (stop the firewall?) on your network for this to work.for the "
                          "usage of korvu-tcpcast WITHOUT multicast, see tryTopicSource method in "
                          "RecvTransportEngine.hpp and mcastEmu* config param", flat)
            self.assertIn("$sender-host: ./ratecheck1 --sender --ifaceAddr 192.168.1.101", flat)
            self.assertIn("would start the sender using NIC with 192.168.1.101 ip address and two receivers using "
                          "their 192.168.1.102, 192.168.1.103 NICs.", flat)
            for w in wanted:
                self.assertIn(w, text, args)
            self.assertNotIn(unwanted, text, args)

    def test_print_shows_the_effective_configuration(self):
        rx = json.loads(self.run_tool("--receiver", "--print", "--maxTcpReadBytes", "65536").stdout)
        self.assertEqual(rx["maxTcpReadBytes"], "65536")
        self.assertEqual(rx["korvuName"], "tcpcast-rx")
        self.assertEqual(rx["allowRecvMemoryAttachment"], "")
        self.assertNotIn("maxSendBatch", rx)
        att = json.loads(self.run_tool("--receiver", "--print", "--msgSize", "2000").stdout)
        self.assertEqual(att["allowRecvMemoryAttachment"], "1002")
        tx = json.loads(self.run_tool("--sender", "--print").stdout)
        self.assertEqual(tx["korvuName"], "tcpcast-tx")
        self.assertEqual(tx["waitForSlowReceivers"], "true")
        self.assertEqual(tx["udpcastDests"], "232.43.211.235:4321")

    def test_bad_options_name_themselves(self):
        for args, text in ((["--receiver", "--maxTcpReadBytes", "x"] + cpus(), "--maxTcpReadBytes x"),
                           (["--receiver", "--heartbeatPeriodSeconds", "0"] + cpus(), "heartbeatPeriodSeconds=0"),
                           (["--sender", "--waitForSlowReceivers", "maybe"] + cpus(), "--waitForSlowReceivers maybe"),
                           # a pattern that would loop the regex compiler for good: refused, never compiled
                           (["--sender", "--topicRegex", "a++(?#)b"] + cpus(),
                            "topicRegex=a++(?#)b is not an accepted pattern: a possessive quantifier"),
                           (["--sender", "--topicRegex", "a?+(?#x)^"] + cpus(),
                            "topicRegex=a?+(?#x)^ is not an accepted pattern: a possessive quantifier"),
                           (["--sender", "--maxSendBatch", "50000000"] + cpus(),
                            "maxSendBatch=50000000 exceeds the 16384 slots of the output queue (see "
                            "outBufferSizePower2) at korvu/app/tcpcast/src/"),
                           (["--sender", "--maxSendBatch", "0"] + cpus(),
                            "maxSendBatch=0 would never send, it needs >= 1 at korvu/app/tcpcast/src/"),
                           (["--sender", "--msgSize", "2000", "--maxSendBatch", "4294967297"] + cpus(),
                            "maxSendBatch=4294967297 exceeds the 4096 slots")):
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 1, (args, r.stdout, r.stderr))
            self.assertIn(text, r.stderr, args)

    def test_bad_tool_input_is_refused_naming_the_option_or_key(self):
        directory = tempfile.mkdtemp(prefix="ratecheck1-")
        self.addCleanup(shutil.rmtree, directory, True)
        for args, text in test_ratecheck4.refused_tool_input(directory):
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 1, (args, r.stderr))
            self.assertRegex(r.stderr, "^" + text + "\n$", args)

    def test_one_sender_two_receivers_report_without_loss(self):
        a = self.receiver(k=1)
        b = self.receiver(k=2)
        tx = self.sender(*GENTLE)
        for rx in (a, b):
            self.until_flowing(rx, 3)
        tx_lines = self.stopped_clean(tx)
        self.assertTrue(any(int(m.group(2)) > 0 for m in map(SENDER_LINE.match, tx_lines) if m))
        for rx in (a, b):
            lines = self.stopped_clean(rx)
            self.assertTrue(all(m.group(1) == "8" and m.group(2) == "13" for m in flowing(lines)))  # 12 + "t"
            self.assertEqual(missed(lines), 0, "\n".join(lines))
            # TCP neither duplicates nor reorders, from the first period on: the first message is good.
            first = test_ratecheck4.first_busy(reports(lines))
            self.assertEqual(test_ratecheck4.totals([first]), {"missed": 0, "outOfOrder": 0, "duplicate": 0},
                             first.group(0))
            self.assertEqual(test_ratecheck4.totals(reports(lines)), {"missed": 0, "outOfOrder": 0, "duplicate": 0},
                             "\n".join(lines))
            self.assertTrue(any("RecvSession started: 127.0.0.1:" in l for l in lines))

    def test_a_plain_receiver_names_the_attachment_records_it_skipped(self):
        rx = self.receiver(k=1)
        tx = self.sender("--msgSize", "2000", *GENTLE)
        sending = tx.wait_for(lambda ls: len([m for m in map(SENDER_LINE.match, ls) if m and int(m.group(2)) > 0]) >= 2,
                              timeout=30)
        self.assertTrue(sending, "\n".join(tx.lines))
        self.stopped_clean(tx)
        rc, out, err = rx.stop()
        self.assertEqual(rc, 0, err)
        skipped = re.search(r"^skipped (\d+) records with attachments of tags not allowed$", err, re.M)
        self.assertTrue(skipped and int(skipped.group(1)) > 0, err)
        self.assertEqual(flowing(rx.lines + out.splitlines()), [])

    def test_attachments_of_2000_bytes_arrive_whole(self):
        rx = self.receiver("--msgSize", "2000", k=1)
        tx = self.sender("--msgSize", "2000", *GENTLE)
        self.until_flowing(rx, 2)
        self.stopped_clean(tx)
        lines = self.stopped_clean(rx)
        self.assertTrue(all(m.group(1) == "2000" for m in flowing(lines)), "\n".join(lines))
        self.assertEqual(missed(lines), 0, "\n".join(lines))

    def test_a_killed_receiver_costs_only_itself_and_a_restarted_sender_is_found_again(self):
        a = self.receiver(k=1)
        b = self.receiver(k=2)
        tx = self.sender(*GENTLE)
        self.until_flowing(a, 2)
        self.until_flowing(b, 2)
        b.proc.kill()
        before = len(flowing(a.lines))
        self.until_flowing(a, before + 2)
        tx.proc.kill()
        self.assertTrue(a.wait_for(lambda ls: any("peer dropped:" in l for l in ls)), "\n".join(a.lines[-10:]))
        again = self.sender(*GENTLE)
        self.assertTrue(a.wait_for(lambda ls: any("RecvSession started:" in l for l in ls), timeout=30))
        before = len(flowing(a.lines))
        self.until_flowing(a, before + 2)
        self.stopped_clean(again)
        self.stopped_clean(a)

    def test_a_stopped_receiver_is_waited_for(self):
        slow = self.receiver(k=1)
        fast = self.receiver(k=2)
        tx = self.sender()
        self.until_flowing(fast, 2)
        slow.proc.send_signal(signal.SIGSTOP)
        # Once the stopped receiver's socket is full the sender waits, and the other receiver sees nothing.
        self.assertTrue(fast.wait_for(lambda ls: any(int(m.group(3)) == 0 for m in reports(ls)), timeout=30),
                        "\n".join(fast.lines[-10:]))
        slow.proc.send_signal(signal.SIGCONT)
        before = len(flowing(fast.lines))
        self.until_flowing(fast, before + 2)
        self.until_flowing(slow, 2)
        self.stopped_clean(tx)
        for rx in (slow, fast):
            lines = self.stopped_clean(rx)
            self.assertEqual(missed(lines), 0, "\n".join(lines))
            self.assertEqual(sum(1 for l in lines if "RecvSession started:" in l), 1, "one session throughout")

    def test_a_stopped_receiver_is_dropped_without_wait_for_slow_receivers(self):
        slow = self.receiver(k=1)
        fast = self.receiver(k=2)
        tx = self.sender("--waitForSlowReceivers", "false")
        self.until_flowing(fast, 2)
        slow.proc.send_signal(signal.SIGSTOP)
        ok = tx.wait_for(lambda ls: any("too slow, dropping" in l for l in ls), timeout=30)
        slow.proc.send_signal(signal.SIGCONT)
        self.assertTrue(ok, "\n".join(tx.lines[-10:]))
        before = len(flowing(fast.lines))
        self.until_flowing(fast, before + 2)
        self.stopped_clean(tx)
        self.assertEqual(missed(self.stopped_clean(fast)), 0)

    def test_ten_receivers_stopped_at_once_cost_the_others_a_few_periods(self):
        """Ten receivers that stop reading at once, beside one that keeps reading, with waitForSlowReceivers false:
        all ten go within a few advert periods (they used to go one per period or two), and the reader's reports
        show the sender held up for a few periods only."""
        fast = self.receiver(k=1)
        stopped = [self.receiver(k=2 + i % 2) for i in range(10)]
        tx = self.sender("--waitForSlowReceivers", "false")
        for rx in stopped + [fast]:
            self.until_flowing(rx, 1)
        self.until_flowing(fast, len(flowing(fast.lines)) + 2)
        for rx in stopped:
            rx.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(lambda: [rx.proc.send_signal(signal.SIGCONT) for rx in stopped if rx.proc.poll() is None])
        at = len(reports(fast.lines))
        ok = tx.wait_for(lambda ls: sum("too slow, dropping" in l for l in tx.lines + ls) >= 10, timeout=60)
        self.assertTrue(ok, "\n".join(tx.lines[-20:]))
        # Flowing again, then the lines since the stop: the held ones are few.
        before = len(flowing(fast.lines))
        self.until_flowing(fast, before + 3)
        since = reports(fast.lines)[at:]
        held = sum(1 for m in since if int(m.group(3)) == 0)
        self.assertLessEqual(held, 5, "\n".join(fast.lines[-40:]))
        self.stopped_clean(tx)
        self.assertEqual(missed(self.stopped_clean(fast)), 0)

    def test_adverts_through_a_relay(self):
        relay = self.program([sys.executable, RELAY, "--listen", "127.0.0.1:4700"])
        self.assertTrue(relay.wait_for(lambda ls: any(l.startswith("relay ") for l in ls)))
        # No multicast between them: the sender advertises to the relay, the receiver registers with it and
        # listens on its own address.
        rx = self.receiver("--useTcpcastMcProxy", "true", "--udpcastDests", "127.0.0.1:4700",
                           "--udpcastListenAddr", "ifaceAddr", "--udpcastListenPort", "4701", k=1)
        self.assertTrue(relay.wait_for(lambda ls: "registered 127.0.0.1:4701" in ls), "\n".join(relay.lines))
        tx = self.sender("--udpcastDests", "127.0.0.1:4700", *GENTLE)
        self.until_flowing(rx, 2)
        self.stopped_clean(tx)
        self.assertEqual(missed(self.stopped_clean(rx)), 0)

    def test_a_new_sender_gets_in_past_many_fake_senders_that_deliver_nothing_and_descriptors_stay_bounded(self):
        rx = self.receiver()
        subprocess.run(["prlimit", "--pid", str(rx.proc.pid), "--nofile=%d:%d" % (FEW_DESCRIPTORS, FEW_DESCRIPTORS)],
                       check=True)

        def advert(port):  # a TopicSource on 127.0.0.1, pattern .*, the port as its key
            return net.record("__tcpcastad", 203, struct.pack("<16s128sHIBQ", b"127.0.0.1", b".*", port, 1, 0, port))

        crowd = net.SenderCrowd(FAKE_SENDERS, advert, ADVERT_GROUP)
        self.addCleanup(crowd.close)
        most, held = crowd.fill(rx, self)
        tx = self.sender(*GENTLE)
        most = max(most, crowd.serve(30, rx, done=lambda: len(flowing(rx.lines)) >= 2))
        self.assertGreaterEqual(len(flowing(rx.lines)), 2,
                                "no flow within 30 s (%d fake sessions held)\n" % held + "\n".join(rx.lines[-40:]))
        self.assertLess(most, FEW_DESCRIPTORS - 8, "descriptors kept for a new sender")
        crowd.close()
        self.stopped_clean(tx)
        self.stopped_clean(rx)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    BIN = args.bin
    net.run_cases([sys.argv[0]] + rest)
