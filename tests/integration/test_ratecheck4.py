"""End-to-end checks of ratecheck4, the throughput tool over udpcast, in a private network namespace."""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import korvu_net as net

BIN = None
STAMP = r"[0-9]{14}\.[0-9]{9} NOTICE:    "
SENDER_LINE = re.compile(STAMP + r"msgSize=(\d+) mps=(\d+)$")
RECEIVER_LINE = re.compile(STAMP + r"msgSize=(\d+) msgOverhead=(\d+) mps\(good\)=(\d+) Mbps\(good\)=(\d+) "
                           r"missed=(\d+)\((\d+)%\) outOfOrder=(\d+) duplicate=(\d+) Mbps\(all\)=(\d+)$")
# Slow enough for any machine: four busy threads may share two cores.
GENTLE = ["--sendBytesPerSec", "1000000", "--sendBytesBurst", "131071"]


def cpus():
    return ["--cpus", "0", "1"]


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


class Ratecheck4(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        net.loopback_multicast()

    def run_tool(self, *args, timeout=20):
        return subprocess.run([BIN] + list(args), capture_output=True, text=True, timeout=timeout)

    def start_receiver(self, *args, host=None):
        # A receiver descheduled for a while on a busy machine must not lose datagrams in a small socket buffer.
        cmd = [BIN, "--receiver"] + cpus() + ["--udpRecvBufferBytes", "4194304"] + list(args)
        rx = net.Program(host.command(cmd) if host else cmd)
        self.assertTrue(rx.wait_for(lambda ls: receiver_reports(ls)), "receiver printed no report")
        time.sleep(0.3)  # its engine takes the subscription on its first passes
        return rx

    def test_sender_and_receiver_report_every_second_without_loss(self):
        rx = self.start_receiver()
        tx = net.Program([BIN, "--sender"] + sender_cpus() + GENTLE)
        tx_lines = tx.wait_for(lambda ls: sum(1 for l in ls if SENDER_LINE.match(l)) >= 4)
        rx.wait_for(lambda ls: False, timeout=1.5)
        tx_rc, tx_out, _ = tx.stop()
        time.sleep(0.5)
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
        self.assertTrue(all(m.group(1) == "8" and m.group(2) == "10" for m in flowing))  # topic "t" + 9
        self.assertEqual(totals(reports)["missed"], 0, "\n".join(rx.lines))
        self.assertEqual(totals(reports)["outOfOrder"], 0)

    def test_crafted_datagrams_give_exact_loss_reorder_and_duplicate_counts(self):
        rx = self.start_receiver()
        inj = net.Injector()
        seqs = [1, 2, 3, 5, 4, 4, 6, 10]
        # Another topic's records, with sequence numbers that would spoil every count if they got through.
        noise = net.record("u", 1001, net.netperf_message(50))
        inj.send(b"".join(net.record("t", 1001, net.netperf_message(s)) for s in seqs[:4]) + noise)
        for s in seqs[4:]:
            inj.send(noise + net.record("t", 1001, net.netperf_message(s)))
        rx.wait_for(lambda ls: False, timeout=2.5)
        _, out, _ = rx.stop()
        inj.close()
        reports = receiver_reports(rx.lines + out.splitlines())
        # 1 2 3 5 (1 missed) 4 (out of order) 4 (duplicate) 6 (1 missed) 10 (3 missed)
        self.assertEqual(totals(reports), {"missed": 5, "outOfOrder": 1, "duplicate": 1}, "\n".join(rx.lines))

    def test_malformed_datagrams_are_dropped_and_the_rest_still_counted(self):
        rx = self.start_receiver()
        inj = net.Injector()
        good = net.record("t", 1001, net.netperf_message(1))
        inj.send(good)
        inj.send(b"\x01t\x03\x00")                                 # length field below 8
        inj.send(bytes([70]) + b"t" * 70 + bytes(8))                 # topic longer than 64
        inj.send(net.record("t", 1001, net.netperf_message(2))[:-3])  # cut short
        inj.send(b"")
        inj.send(net.record("t", 1001, net.netperf_message(3)))
        rx.wait_for(lambda ls: False, timeout=2.5)
        rc, out, err = rx.stop()
        inj.close()
        self.assertEqual(rc, 0, err)
        # Only the cut record (seq 2) is lost: nothing of the malformed bytes is counted.
        self.assertEqual(totals(receiver_reports(rx.lines + out.splitlines())),
                         {"missed": 1, "outOfOrder": 0, "duplicate": 0})

    def test_sender_datagrams_hold_udpcast_records(self):
        cap = net.Capture()
        tx = net.Program([BIN, "--sender"] + sender_cpus() + GENTLE + ["--topic", "abc"])
        datagrams = cap.take(3)
        tx.stop()
        cap.close()
        self.assertEqual(len(datagrams), 3)
        seqs = []
        for d in datagrams:
            self.assertLessEqual(len(d), 1500 - 28)
            for topic, tag, payload in net.parse_records(d):
                self.assertEqual((topic, tag, len(payload)), ("abc", 1001, 8))
                size, seq = __import__("struct").unpack("<II", payload)
                self.assertEqual(size, 8)
                seqs.append(seq)
        self.assertEqual(seqs, sorted(seqs))
        self.assertEqual(len(set(seqs)), len(seqs))

    def test_both_end_in_an_orderly_way_on_sigint_and_sigterm(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            rx = self.start_receiver()
            tx = net.Program([BIN, "--sender"] + sender_cpus() + GENTLE)
            tx.wait_for(lambda ls: any(SENDER_LINE.match(l) for l in ls))
            for p in (tx, rx):
                rc, _, err = p.stop(sig, timeout=10)
                self.assertEqual(rc, 0, "signal %d: %s" % (sig, err))

    def test_print_shows_the_effective_configuration(self):
        r = self.run_tool("--receiver", "--print", "--udpcastListenPort", "4999")
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual(doc["udpcastListenPort"], "4999")
        self.assertEqual(doc["korvuName"], "udpcast-rx")
        self.assertIn("__ifaceAddr", doc)
        self.assertNotIn("maxSendBatch", doc)
        s = json.loads(self.run_tool("--sender", "--print").stdout)
        self.assertEqual(s["maxSendBatch"], "60")
        self.assertEqual(s["udpcastDests"], "232.43.211.234:4321")

    def test_option_table_for_help_and_bad_cpu_count(self):
        for args in (["--sender"], ["--receiver", "--help"], ["--sender", "--cpus", "3"]):
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 0, args)
            self.assertIn("additional allowed options (after --sender or --receiver)", r.stdout)
            self.assertIn("Warning: korvu-udpcast uses multicast", r.stdout)
            self.assertIn("--maxSendBatch" if "--sender" in args else "--udpcastListenAddr", r.stdout)

    def test_bad_runs_end_with_a_clear_error(self):
        cases = [
            (["--sender", "--cpus", "0", "63"], "--cpus 63"),
            (["--receiver", "--cpus", "999", "0"], "--cpus 999"),
            (["--sender", "--msgSize", "7"], "msgSize too small (>=8)"),
            (["--sender", "--msgSize", "70000"] + cpus(), "msgSize too large (<=65536)"),
            (["--sender", "--msgSize", "2000"] + cpus(), "no send engine for msgSize 2000: maxMessageSize needs <= 1462"),
            (["--sender", "--topicRegex", "x.*"] + cpus(), "no send engine serves topic t"),
            (["--sender", "--korvuName", "a-name-far-too-long"] + cpus(), "cannot be configured"),
            (["--sender", "--cfg", "/nonexistent.json"] + cpus(), "/nonexistent.json"),
        ]
        for args, text in cases:
            r = self.run_tool(*args)
            self.assertNotEqual(r.returncode, 0, args)
            self.assertIn(text, r.stderr, args)
        r = self.run_tool()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "1st arg needs to be either --sender or --receiver\n")

    def test_sender_and_receiver_on_two_hosts(self):
        host = net.SecondHost()
        try:
            rx = self.start_receiver("--ifaceAddr", "198.18.0.2", host=host)
            tx = net.Program([BIN, "--sender", "--ifaceAddr", "198.18.0.1"] + sender_cpus() + GENTLE)
            tx.wait_for(lambda ls: sum(1 for l in ls if SENDER_LINE.match(l)) >= 3)
            rx.wait_for(lambda ls: False, timeout=1.5)
            tx.stop()
            time.sleep(0.3)
            rc, out, err = rx.stop()
            self.assertEqual(rc, 0, err)
            reports = receiver_reports(rx.lines + out.splitlines())
            self.assertTrue(any(int(m.group(3)) > 0 for m in reports), "\n".join(rx.lines))
            self.assertEqual(totals(reports)["missed"], 0)
        finally:
            host.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    BIN = args.bin
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
