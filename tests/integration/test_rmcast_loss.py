"""ratecheck3 and echotimer1 between two hosts joined by a veth pair, with real loss: an nftables rule in the
receiving host's namespace drops a share of the group's datagrams (never the backup TCP sessions), and everything
still arrives, once and in order."""

import argparse
import math
import os
import re
import subprocess
import sys
import time
import unittest

import korvu_net as net
import rmcast_wire as wire

RATECHECK3 = ECHOTIMER1 = None
HERE, THERE = "198.18.0.1", "198.18.0.2"
RECEIVER_LINE = re.compile(r"[0-9]{14}\.[0-9]{9} NOTICE:    msgSize=(\d+) msgOverhead=(\d+) mps\(good\)=(\d+) "
                           r"Mbps\(good\)=(\d+) missed=(\d+)\((\d+)%\) outOfOrder=(\d+) duplicate=(\d+) "
                           r"Mbps\(all\)=(\d+)$")
REPORT = re.compile(r"^round trip time \(sec\):\((\d+)/(\d+)\):mean=(\d+\.\d{9}) std_dev=(\S+) "
                    r"min=(\d+\.\d{9}) max=(\d+\.\d{9}) sampleSize=(\d+)$")
PONGER_STARTED = "Started, press ctrl-c to stop"
SECONDS = 20  # of reports per loss rate
BALLS_PER_SECOND = 100
TABLE = "korvu_loss"


def seconds(text):
    whole, frac = text.split(".")
    return int(whole) + int(frac) / 1e9


def cpus(count, index):
    """`count` cpus for the index-th program, spread over those this test may use (all on two in CI)."""
    allowed = sorted(os.sched_getaffinity(0))
    return ["--cpus"] + [str(allowed[(count * index + i) % len(allowed)]) for i in range(count)]


def nft(host, *args):
    cmd = ["nft"] + list(args)
    return subprocess.run(host.command(cmd) if host else cmd, capture_output=True, text=True)


def reports(lines):
    return [m for m in (RECEIVER_LINE.match(l) for l in lines) if m]


def drop_rule(host, percent):
    """Drops `percent` % of the datagrams to the group's port arriving in host's namespace (this one for None)."""
    nft(host, "delete", "table", "inet", TABLE)
    for args in (["add", "table", "inet", TABLE],
                 ["add", "chain", "inet", TABLE, "in", "{ type filter hook input priority 0; }"],
                 ["add", "rule", "inet", TABLE, "in", "ip", "daddr", wire.GROUP, "udp", "dport", str(wire.PORT),
                  "numgen", "random", "mod", "100", "<", str(percent), "counter", "drop"]):
        r = nft(host, *args)
        if r.returncode != 0:
            raise AssertionError("nft %s: %s" % (" ".join(args), r.stderr))


def dropped(host):
    listing = nft(host, "list", "chain", "inet", TABLE, "in").stdout
    m = re.search(r"packets (\d+)", listing)
    return int(m.group(1)) if m else 0


class RmcastLoss(net.ToolTestCase):
    @classmethod
    def setUpClass(cls):
        net.require_private_netns()
        if subprocess.run(["nft", "list", "ruleset"], capture_output=True).returncode != 0:
            raise unittest.SkipTest("nft cannot be used here")
        cls.host = net.SecondHost()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def throughput_under_loss(self, percent, *args):
        """A receiver across the veth behind a drop rule, a sender here, SECONDS report lines once messages flow;
        returns the receiver's report lines and the datagrams the rule dropped."""
        drop_rule(self.host, percent)
        rx = self.program(self.host.command([RATECHECK3, "--receiver", "--ifaceAddr", THERE] + cpus(2, 0) +
                                            ["--udpRecvBufferBytes", "4194304"] + list(args)))
        self.assertTrue(rx.wait_for(lambda ls: any(RECEIVER_LINE.match(l) for l in ls)), "receiver printed nothing")
        tx = self.program([RATECHECK3, "--sender", "--ifaceAddr", HERE] + cpus(2, 1) + list(args))
        rx.wait_for(lambda ls: any(int(m.group(3)) for m in reports(ls)), timeout=30)
        flowing = len(reports(rx.lines))
        # Each line takes a second; a pause without any (a stuck receiver) ends the wait early.
        end = time.monotonic() + 3 * SECONDS
        while len(reports(rx.lines)) < flowing + SECONDS and time.monotonic() < end:
            if not reports(rx.wait_for(lambda ls: reports(ls), timeout=30)):
                break
        self.stop_clean(tx)
        lines = reports(self.stop_clean(rx))
        self.assertGreaterEqual(len(lines), flowing + SECONDS, "\n".join(rx.lines))
        return lines, dropped(self.host)

    def test_every_message_arrives_once_and_in_order_through_loss(self):
        # At msgSize 2000 every message is a train of five records; a train missing a piece is never delivered,
        # so that a whole message is one the receiver counts.
        for percent, args in ((1, []), (2, []), (10, []), (2, ["--msgSize", "2000"])):
            with self.subTest(percent=percent, args=args):
                lines, lost = self.throughput_under_loss(percent, *args)
                bad = [m.group(0) for m in lines if int(m.group(5)) or int(m.group(7))]
                self.assertEqual(bad, [], "%d %% %s" % (percent, args))
                self.assertGreater(sum(int(m.group(3)) for m in lines), 0)
                self.assertGreater(lost, 0, "the rule dropped nothing")
                print("%d %% %s: %d datagrams dropped, about %d messages" % (percent, " ".join(args), lost,
                                                                          sum(int(m.group(3)) for m in lines)))

    def test_every_ball_returns_through_loss(self):
        drop_rule(self.host, 2)
        drop_rule(None, 2)
        self.addCleanup(nft, None, "delete", "table", "inet", TABLE)
        ponger = self.program(self.host.command([ECHOTIMER1, "-I", THERE] + cpus(3, 0)))
        self.assertIn(PONGER_STARTED, ponger.wait_for(lambda ls: PONGER_STARTED in ls), "ponger did not start")
        pinger = self.program([ECHOTIMER1, "-r", "ping", "-I", HERE, "--msgPerSec", str(BALLS_PER_SECOND)] +
                              cpus(3, 1))
        # Balls count once the first echo came back, both backup sessions up: the pinger then prints one '.'
        # for every msgPerSec Balls sent.
        pinger.wait_for(lambda ls: pinger.partial.count(".") >= SECONDS, timeout=3 * SECONDS + 30)
        self.assertGreaterEqual(pinger.partial.count("."), SECONDS, pinger.partial)
        lines = self.stop_clean(pinger)
        self.stop_clean(ponger)
        m = [REPORT.match(l) for l in lines if REPORT.match(l)]
        self.assertEqual(len(m), 1, "\n".join(lines))
        samples, sent = int(m[0].group(1)), int(m[0].group(2))
        self.assertEqual(int(m[0].group(7)), samples)
        self.assertGreaterEqual(sent, (SECONDS - 1) * BALLS_PER_SECOND)
        # Balls on their way when the measurement starts have their echoes counted but were not counted as sent,
        # and those on their way when it stops are counted as sent without an echo: at each end at most as many
        # as the longest round trip covers. A loss left unrepaired would halt the ponger's receiver for good and
        # cost every Ball after it.
        in_flight = math.ceil(seconds(m[0].group(6)) * BALLS_PER_SECOND) + 1
        self.assertLessEqual(abs(samples - sent), in_flight, m[0].group(0))
        print("2 %%: %s" % m[0].group(0))
        self.assertGreater(dropped(self.host) + dropped(None), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--ratecheck3", required=True)
    parser.add_argument("--echotimer1", required=True)
    args, rest = parser.parse_known_args()
    RATECHECK3, ECHOTIMER1 = args.ratecheck3, args.echotimer1
    net.run_cases([sys.argv[0]] + rest)
