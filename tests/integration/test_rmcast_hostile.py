"""ratecheck3 against hostile peers on its own segment, in a private network namespace: a datagram forged from the
real sender's address with a number no sender could reach, a sender of its own that never fills a gap, an advert
forged from the real sender's address naming a server that never starts the session, a flood of adverts
naming silent ports, many senders of their own that start their sessions and never deliver, against a receiver
with few descriptors, and backup clients that hold the sender's out buffer: one that only repeats an
acknowledgement, silent ones replaced as soon as they are dropped. Each must cost only itself, or the honest
receivers a few advert periods at most: the real sender's receiver goes on, misses nothing, and keeps its
session."""

import argparse
import re
import socket
import struct
import subprocess
import sys
import time
import unittest

import korvu_net as net
import rmcast_wire as wire
import test_rmcast_tools as tools

STARTED = re.compile(tools.NOTICE + r"BackupRecvSession started 127\.0\.0\.1:(\d+) with minSeq=(\d+)" + tools.TRAILER)


# What the receiver may hold open under the flood below, and how many fake senders it is offered.
FEW_DESCRIPTORS = 256
FAKE_SENDERS = 300


def good_lines(lines):
    return [m for m in tools.receiver_reports(lines) if tools.good(m)]


# A second host on the segment, as the sender sees it: the backup clients that hold its out buffer come from here.
ATTACKER = "127.0.0.2"
HOLD_DROPPED = re.compile(tools.STAMP + r"CRITICAL:  127\.0\.0\.2:\d+ (acknowledged nothing for 3 advert periods "
                          r"while the out buffer is full|too slow|holds the full out buffer without progress, its "
                          r"address dropped before), dropping" + tools.TRAILER)


class Hostile(tools.Ratecheck3):
    """The real sender and receiver as the tool tests start them; only the peers differ."""

    def real_pair(self):
        """A receiver and the real sender it takes messages from, flowing; with the sender's backup port."""
        rx = self.start_receiver(index=1)
        tx, _, port = self.start_sender()
        self.flowing(rx, 2)
        return rx, tx, port

    @staticmethod
    def sessions_of(lines, port):
        return [m for m in (STARTED.match(l) for l in lines) if m and int(m.group(1)) == port]

    def spoofer(self):
        s = wire.Spoofer()
        self.addCleanup(s.close)
        return s

    def real_source(self):
        cap = wire.SourceCapture()
        self.addCleanup(cap.close)
        source = cap.data_source()
        self.assertIsNotNone(source, "no data datagram heard")
        return source

    def finish(self, rx, tx, port):
        """Both stop cleanly; the receiver missed nothing and never needed a second session with the sender."""
        lines = self.stop_clean(rx)
        self.assertEqual(tools.faults(tools.receiver_reports(lines)), [], "\n".join(lines))
        self.assertEqual(len(self.sessions_of(lines, port)), 1, "\n".join(lines))
        sent = self.stop_clean(tx)
        self.assertFalse([l for l in sent if "received bad data" in l or "too slow" in l], "\n".join(sent))
        return lines

    def test_a_far_ahead_number_forged_from_the_real_senders_address_costs_nothing(self):
        rx, tx, port = self.real_pair()
        source = self.real_source()
        spoof = self.spoofer()
        spoof.send(wire.head("t", 16, (1 << 47) - 5, 1001) + struct.pack("<II", 8, 0), source)
        spoof.send(wire.seq_alert(1 << 40), source)
        self.flowing(rx, 3)
        self.finish(rx, tx, port)

    def test_a_sender_that_never_fills_its_gap_holds_nobody_else_and_loses_its_session(self):
        rx, tx, port = self.real_pair()
        fake = wire.FakeSender()
        self.addCleanup(fake.close)
        self.assertTrue(fake.accept(0), "the receiver never connected to the fake sender")
        rx.wait_for(lambda ls: False, timeout=0.1)  # what it printed before the gap
        before = len(rx.lines)
        fake.multicast(wire.netperf_record(5))  # 0 to 4 are never served
        for seq in range(6, 30):
            fake.multicast(wire.netperf_record(seq))
        dropped = re.compile(tools.STAMP + r"WARNING:   127\.0\.0\.1:%d replayed nothing of an open gap for \d+s, "
                             r"dropping" % fake.port + tools.TRAILER)
        # The fake goes on advertising every 2 s, as a sender does, so that the receiver gives its gap 3 periods
        # of 2 s: a window of several report lines however late a busy machine prints them.
        end = time.monotonic() + 120
        while not any(dropped.match(l) for l in rx.lines[before:]) and time.monotonic() < end:
            fake.advertise()
            rx.wait_for(lambda ls: any(dropped.match(l) for l in ls), timeout=2)
        gap = rx.lines[before:]
        drop = next((i for i, l in enumerate(gap) if dropped.match(l)), None)
        self.assertIsNotNone(drop, "\n".join(rx.lines))
        # While the fake sender's gap stayed open the real sender's messages went on arriving: report lines printed
        # in the gap, past the first (whose second began before it), counted some. A held receiver's count none.
        within = tools.receiver_reports(gap[:drop])[1:]
        self.assertGreaterEqual(len([m for m in within if tools.good(m)]), 2, "\n".join(gap))
        self.assertTrue(fake.closed(10), "the stalled session is closed")
        self.flowing(rx, 2)
        lines = self.finish(rx, tx, port)
        # None of the fake sender's records reached the application, the first busy period included.
        self.assertFalse([m.group(0) for m in good_lines(lines) if int(m.group(8))], "no duplicates")

    def test_an_advert_forged_from_the_real_senders_address_never_cuts_it_off(self):
        rx, tx, port = self.real_pair()
        source = self.real_source()
        silent = socket.socket()  # accepts connections into its backlog and never sends a minSeq
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.spoofer().send(wire.advert("127.0.0.1", ".*", silent.getsockname()[1], 1000000, 0), source)
        gone = re.compile(r".*did not start within 5s, the first to 127\.0\.0\.1:%d" % silent.getsockname()[1])
        lines = rx.wait_for(lambda ls: any(gone.match(l) for l in ls), timeout=20)
        self.assertTrue(any(gone.match(l) for l in rx.lines), "\n".join(rx.lines))
        self.assertGreaterEqual(len(good_lines(lines)), 3, "the real sender's messages went on meanwhile")
        self.flowing(rx, 3)  # and after the forged session went
        self.finish(rx, tx, port)

    def test_a_real_sender_is_found_within_a_flood_of_adverts_naming_silent_ports(self):
        # Connections to these ports are never answered: the flood's sessions wait for a connect that never ends.
        subprocess.run(["nft", "add", "table", "inet", "korvu_hostile"], check=True)
        self.addCleanup(subprocess.run, ["nft", "delete", "table", "inet", "korvu_hostile"])
        subprocess.run(["nft", "add", "chain", "inet", "korvu_hostile", "out", "{ type filter hook output priority 0; }"],
                       check=True)
        subprocess.run(["nft", "add", "rule", "inet", "korvu_hostile", "out", "tcp", "dport", "20000-29999", "drop"],
                       check=True)
        rx = self.start_receiver(index=1)
        flood = net.Injector()
        self.addCleanup(flood.close)
        adverts = [wire.advert("127.0.0.1", ".*", 20000 + k, 1000000, 0) for k in range(10000)]
        end = time.monotonic() + 3
        k = 0
        while time.monotonic() < end:  # 300 a second, for 3 s before the real sender starts
            flood.send(adverts[k], wire.GROUP, wire.PORT)
            k += 1
            time.sleep(1 / 300)
        tx, _, port = self.start_sender()
        began = time.monotonic()
        while not self.sessions_of(rx.lines, port) and time.monotonic() - began < 8:
            flood.send(adverts[k % len(adverts)], wire.GROUP, wire.PORT)
            k += 1
            rx.wait_for(lambda ls: bool(ls), timeout=1 / 300)  # paces the flood, and reads what the receiver says
        self.assertTrue(self.sessions_of(rx.lines, port), "the real sender was not found within 8 s of the flood")
        self.flowing(rx, 2)
        self.finish(rx, tx, port)

    def hold(self, tx_args, clients, chatter, seconds=15.0):
        """`clients` backup clients from ATTACKER that say they are ready and then take nothing (with `chatter`,
        each repeats its first acknowledgement every half second), each replaced as soon as it is dropped, for
        `seconds`, beside the real pair. The honest receiver's report lines during the attack that took less than a
        fifth of its pace before are returned, with the sender's lines."""
        rx = self.start_receiver(index=1)
        tx, ip, port = self.start_sender(*tx_args)
        self.flowing(rx, 3)
        first = tools.receiver_reports(rx.lines)
        before = len(first)
        pace = sorted(tools.good(m) for m in first[-2:])[0]  # a whole period's messages before the attack
        held = [None] * clients
        connects = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for k, c in enumerate(held):
                if c is not None and c.closed(0.01) == "closed":
                    c.close()
                    held[k] = c = None
                if c is None:
                    try:
                        c = wire.BackupClient(ip, port, source=ATTACKER)
                        connects += 1
                    except (OSError, wire.fake_receiver.Bad):
                        continue  # refused: its address is struck for a while; try again on the next round
                    self.addCleanup(c.close)
                    held[k] = c
                if chatter:
                    try:
                        c.send("=%d,0\t" % c.min_seq)
                    except OSError:
                        pass
            rx.wait_for(lambda ls: False, timeout=0.5)  # paces the rounds, and reads what the receiver says
        reports = tools.receiver_reports(rx.lines)[before:]
        held_back = [m.group(0) for m in reports if tools.good(m) < pace / 5]
        self.assertGreaterEqual(len(reports), seconds - 3, "\n".join(rx.lines))
        for c in held:
            if c is not None:
                c.close()
        self.flowing(rx, 2)
        lines = self.stop_clean(rx)
        self.assertEqual(tools.faults(tools.receiver_reports(lines)), [], "\n".join(lines))
        self.assertEqual(len(self.sessions_of(lines, port)), 1, "\n".join(lines))
        sent = self.stop_clean(tx)
        self.assertTrue(any(HOLD_DROPPED.match(l) for l in sent), "\n".join(sent))
        self.assertGreaterEqual(connects, clients)
        return held_back, sent

    def test_a_client_that_only_repeats_an_acknowledgement_is_dropped_and_cannot_renew_its_hold(self):
        held_back, sent = self.hold([], clients=1, chatter=True)
        # Three whole advert periods without progress, the partial first one, and the report that straddles them.
        self.assertLessEqual(len(held_back), 6, "\n".join(held_back + sent))

    def test_silent_clients_replaced_as_they_are_dropped_cost_a_few_advert_periods_at_most(self):
        held_back, sent = self.hold([], clients=4, chatter=False)
        self.assertLessEqual(len(held_back), 6, "\n".join(held_back + sent))

    def test_without_waiting_for_slow_receivers_a_replaced_holder_costs_a_few_advert_periods_at_most(self):
        held_back, sent = self.hold(["--waitForSlowReceivers", "false"], clients=1, chatter=True)
        self.assertLessEqual(len(held_back), 4, "\n".join(held_back + sent))

    def test_a_new_sender_gets_in_past_many_fake_senders_that_deliver_nothing_and_descriptors_stay_bounded(self):
        rx = self.start_receiver(index=1)
        subprocess.run(["prlimit", "--pid", str(rx.proc.pid), "--nofile=%d:%d" % (FEW_DESCRIPTORS, FEW_DESCRIPTORS)],
                       check=True)
        crowd = net.SenderCrowd(FAKE_SENDERS, lambda port: wire.advert("127.0.0.1", ".*", port, 1000000, 0),
                                (wire.GROUP, wire.PORT), greeting=struct.pack("<Q", 0))
        self.addCleanup(crowd.close)
        most, held = crowd.fill(rx, self)
        tx, _, port = self.start_sender()
        began = time.monotonic()
        most = max(most, crowd.serve(20, rx, done=lambda: bool(self.sessions_of(rx.lines, port))))
        self.assertTrue(self.sessions_of(rx.lines, port),
                        "the real sender was not found within 20 s (%d fake sessions held)\n" % held +
                        "\n".join(rx.lines[-40:]))
        self.assertLess(time.monotonic() - began, 20)
        # It flows while the fake senders go on advertising.
        most = max(most, crowd.serve(30, rx, done=lambda: len(good_lines(rx.lines)) >= 3))
        self.assertGreaterEqual(len(good_lines(rx.lines)), 3, "\n".join(rx.lines[-40:]))
        # Descriptors were kept for a new sender all along, and the exhaustion, if seen, was said once.
        self.assertLess(most, FEW_DESCRIPTORS - 8, "descriptors of the receiver at most")
        self.assertLessEqual(sum(1 for l in rx.lines if "getifaddrs failed" in l), 1, "\n".join(rx.lines[-40:]))
        crowd.close()
        self.stop_clean(tx)
        self.stop_clean(rx)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    Hostile.tool = args.bin
    # Only the cases written here: the tool tests' own run under their own name.
    own = unittest.TestSuite(Hostile(name) for name in sorted(vars(Hostile)) if name.startswith("test_"))
    net.run_cases([sys.argv[0]] + rest, defaultTest="own")
