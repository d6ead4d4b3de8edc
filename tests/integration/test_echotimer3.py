"""End-to-end checks of echotimer3, the round-trip tool over netmap: a pinger on host A, a ponger on host B, joined
by a veth pair and its AF_PACKET ports.

The runs use echotimer3_veth, echotimer3 built with an overlay that puts the two hosts' addresses into the frames
(tests/integration/Echotimer3VethOverlay.hpp); what needs no frame on a link runs echotimer3 itself.
"""

import argparse
import os
import subprocess
import sys
import time
import unittest

import korvu_net as net
import korvu_veth as veth
import test_echotimer2
from test_echotimer2 import A, B, PONGER_STARTED, started_pinger

BIN = None
VETH_BIN = None
# Both programs may share two cores, as over udpcast.
PING = ["-r", "ping", "-I", "netmap:kva", "--cpus", A, B, A]
PONG = ["-I", "netmap:kvb", "--cpus", B, A, B]
OPEN_WAIT = 60  # two ports opened one after the other, each settling for nmResetWaitSec 5, on a busy machine


class Echotimer3(unittest.TestCase):
    queues = 1

    def setUp(self):
        self.hosts = veth.VethHosts(self.queues)
        self.addCleanup(self.hosts.close)

    def program(self, args, on_b=False):
        p = net.Program(self.hosts.command(args) if on_b else args)
        self.addCleanup(net.end_program, p)
        return p

    def start_ponger(self, *args):
        """A ponger that has started: its receive port was open and taking frames before its engine ran, and the
        engine takes its subscription before it reads the first of them."""
        ponger = self.program([VETH_BIN] + PONG + list(args), on_b=True)
        lines = ponger.wait_for(lambda ls: PONGER_STARTED in ls, timeout=OPEN_WAIT)
        self.assertIn(PONGER_STARTED, lines, "ponger did not start")
        return ponger

    def finish(self, program, timeout=OPEN_WAIT + 30):
        out, err = program.proc.communicate(timeout=timeout)
        return program.proc.returncode, program.lines + (program.partial + out).split("\n"), err

    # as echotimer2's checks have them
    report_of = test_echotimer2.RoundTripTool.report_of
    check_paced_report = test_echotimer2.RoundTripTool.check_paced_report
    thread_cpus = test_echotimer2.RoundTripTool.thread_cpus

    def measure(self, *pinger_args):
        """A ponger on B and a pinger on A of 10 Balls a second for 4 s; checks the report as echotimer2's is
        checked and returns the pinger's report and the echoes' frames as they arrived on A."""
        cap = veth.FrameCapture(veth.A_IF)
        self.addCleanup(cap.close)
        ponger = self.start_ponger()
        pinger = self.program([VETH_BIN] + PING + ["--msgPerSec", "10", "--runTime", "4"] + list(pinger_args))
        first = pinger.wait_for(lambda ls: started_pinger(1) in ls, timeout=OPEN_WAIT)
        threads = self.thread_cpus(pinger.proc.pid, ("netmap-rx", "netmap-tx", "pinger"))
        frames = cap.take(3, lambda f: f.dst_port == veth.UDP_PORT, timeout=20)
        rc, lines, err = self.finish(pinger)
        self.assertEqual(rc, 0, err)
        self.assertEqual(first[0], "initailizing...")
        self.assertIn(started_pinger(1), lines)
        self.assertEqual(threads, (A, B, A))
        m = self.check_paced_report(lines, r"^\.+$")
        rc, out, err = ponger.stop()
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "", "a ponger prints nothing at the end")
        return m, frames

    def test_pinger_and_ponger_across_hosts_measure_round_trips_until_the_run_time(self):
        _, frames = self.measure()
        self.assertEqual(len(frames), 3)
        for f in frames:  # the echoes, from the ponger's port to the pinger's, with the hosts' own addresses
            self.assertEqual((f.src_mac, f.dst_mac, f.src_ip, f.dst_ip),
                             (veth.mac_bytes(veth.B_MAC), veth.mac_bytes(veth.A_MAC), veth.B_IP, veth.A_IP))
            self.assertEqual(f.payload[0], len("pong"))
            self.assertEqual(f.payload[1:5], b"pong")

    def test_the_send_engine_opens_the_ring_of_tx_ring_index(self):
        # One queue: ring pair 1 does not exist, and the send engine's port is the only one that names it.
        r = subprocess.run([BIN] + PING + ["--txRingIndex", "1", "--runTime", "1"], capture_output=True, text=True,
                           timeout=OPEN_WAIT)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("cannot open netmap:kva-1", r.stderr)
        self.assertEqual(r.stdout.splitlines()[0], "initailizing...")

    def test_help_and_a_bad_role(self):
        r = subprocess.run([BIN, "--help"], capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0)
        text = " ".join(r.stdout.split())  # as the table wraps its descriptions
        self.assertIn("--help Warning: korvu netmap network messaging uses multicast functions and it is imperative "
                      "that multicast is enabled (stop the firewall?) on your network for this to work.This program "
                      "can be used to test round trip korvu netmap message latency among a group of hosts.The source "
                      "code is in example dir: echotimer3 Usage example: ponger$ sudo ./echotimer3 -r pong -I "
                      "netmap:p3p2 pinger$ sudo ./echotimer3 -r ping -I netmap:eno1 would start the test using two "
                      "host ponger and pinger with default settings.", text)
        self.assertIn("ponger$ sudo ./echotimer3 -r pong -I netmap:p3p2\n", r.stdout)
        self.assertIn("-I [ --netmapPort ] arg netmap port to use, for example: netmap:eth0", text)
        self.assertIn("--txRingIndex arg (=0) a netmap dev could contain multiple tx rings - specify which one to use "
                      "in sending engine", text)
        self.assertNotIn("--ifaceAddr", text)
        # role, netmapPort and txRingIndex come before msgSize
        order = [text.index(o) for o in ("--role", "--netmapPort", "--txRingIndex", "--msgSize", "--msgPerSec",
                                         "--cpus", "--skipFirst", "--runTime")]
        self.assertEqual(order, sorted(order))
        r = subprocess.run([BIN, "-r", "pang"], capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 255)
        self.assertIn("Allowed options", r.stdout)

    def test_sizes_no_ball_has_no_rate_and_too_few_cpus_are_refused_by_name(self):
        for args, text in test_echotimer2.refused_values(PING, PONG):
            r = subprocess.run([BIN] + args, capture_output=True, text=True, timeout=20)
            self.assertEqual((r.returncode, r.stderr), (1, text), args)
            self.assertNotIn("initailizing...", r.stdout, args)


class Echotimer3TwoQueues(Echotimer3):
    queues = 2

    def test_pinger_on_ring_one_of_two(self):
        m, frames = self.measure("--txRingIndex", "1")
        self.assertGreater(int(m.group(7)), 0)


def load_tests(loader, tests, pattern):
    suite = unittest.TestSuite()
    suite.addTests(loader.loadTestsFromTestCase(Echotimer3))
    suite.addTest(Echotimer3TwoQueues("test_pinger_on_ring_one_of_two"))
    return suite


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--veth-bin", required=True)
    args, rest = parser.parse_known_args()
    BIN, VETH_BIN = args.bin, args.veth_bin
    net.run_cases([sys.argv[0]] + rest)
