"""ratecheck2 between two hosts: frames over a veth pair through the port layer's AF_PACKET backend, the backup
sessions over a second veth pair. Loss comes from the receiving port's scripted faults or from an nftables rule
on the receiving host's bridge; every message still arrives once and in order, also while a second receiver is
killed and after the sender is killed and started again. Frames carry only the test hosts' addresses."""

import argparse
import os
import re
import struct
import subprocess
import sys
import unittest

import korvu_net as net
import korvu_veth as veth
import rmcast_wire as wire
from test_rmcast_loss import cpus, nft, reports

RATECHECK2 = None
TABLE = "korvu_rnetmap_loss"
NOTICE = r"[0-9]{14}\.[0-9]{9} NOTICE: +"
RECV_STARTED = re.compile(NOTICE + r"BackupRecvSession started ([0-9.]+:\d+) with minSeq=\d+ \S+:[0-9]+$")
RETIRED = re.compile(r"BackupRecvSession retired: \S+ lifetime recved:(\d+) ")
LISTENING = re.compile(NOTICE + r"listen at TopicBackupSource:([0-9.]+):(\d+) \S+:[0-9]+$")
# Frames "here" leave by kva; "there" they arrive on kvb, the only port of the bridge kvbr. A receiver on kvb
# sees every frame, one on kvbr only what the bridge's input rules let through.
FRAMES_HERE, FRAMES_THERE = "198.18.0.1", "198.18.0.2"
BACKUP_HERE, BACKUP_THERE = "198.18.1.1", "198.18.1.2"
# Rate control well below what two cores sustain, so that repairs never starve the receivers of time.
RATE = ["--sendBytesPerSec", "4000000", "--sendBytesBurst", "131071"]
FAULTS_ENV = "KORVU_NMPORT_FAULTS"


class FrameHosts(net.SecondHost):
    """This namespace and a second one joined by two veth pairs: kva/kvb for frames (kvb enslaved to the bridge
    kvbr over there, which holds its address), kvc/kvd for the backup sessions. Only SecondHost's commands and
    clean-up are taken, not its pair."""

    def __init__(self):
        net.require_private_netns()
        self.name = "kvn%d" % os.getpid()
        net.sh("ip", "netns", "add", self.name)
        try:
            net.sh("ip", "link", "add", "kva", "type", "veth", "peer", "name", "kvb", "netns", self.name)
            net.sh("ip", "link", "add", "kvc", "type", "veth", "peer", "name", "kvd", "netns", self.name)
            for cmd in (["addr", "add", FRAMES_HERE + "/24", "dev", "kva"], ["link", "set", "kva", "up"],
                        ["addr", "add", BACKUP_HERE + "/24", "dev", "kvc"], ["link", "set", "kvc", "up"]):
                net.sh("ip", *cmd)
            for cmd in (["link", "set", "lo", "up"],
                        ["link", "add", "kvbr", "type", "bridge", "stp_state", "0", "forward_delay", "0"],
                        ["link", "set", "kvb", "master", "kvbr"], ["link", "set", "kvb", "up"],
                        ["addr", "add", FRAMES_THERE + "/24", "dev", "kvbr"], ["link", "set", "kvbr", "up"],
                        ["addr", "add", BACKUP_THERE + "/24", "dev", "kvd"], ["link", "set", "kvd", "up"]):
                net.sh("ip", "netns", "exec", self.name, "ip", *cmd)
            # The bridge takes kvb's address: frames to it reach both kvb and, through the bridge, kvbr.
            self.mac = subprocess.run(self.command(["cat", "/sys/class/net/kvbr/address"]), check=True,
                                      capture_output=True, text=True).stdout.strip()
        except BaseException:
            self.close()
            raise


def faults(lines):
    """The report lines that show a loss or a reordering."""
    return [m.group(0) for m in reports(lines) if int(m.group(5)) or int(m.group(7))]


def repaired(lines):
    """The records the receiver's ended backup sessions took over TCP (a sender gone first ends them)."""
    return sum(int(m.group(1)) for m in (RETIRED.search(l) for l in lines) if m)


class RnetmapHosts(net.ToolTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tool = RATECHECK2
        cls.hosts = FrameHosts()

    @classmethod
    def tearDownClass(cls):
        cls.hosts.close()

    def start_receiver(self, *args, port="netmap:kvb", index=1, faults=None):
        env = ["env", "%s=%s" % (FAULTS_ENV, faults)] if faults else []
        rx = self.program(self.hosts.command(env + [
            RATECHECK2, "--receiver", "--netmapPort", port, "--tcpIfaceAddr", BACKUP_THERE, "--nmResetWaitSec",
            "0"] + cpus(2, index) + list(args)))
        self.assertTrue(rx.wait_for(lambda ls: reports(ls)), "receiver printed nothing")
        return rx

    def start_sender(self, *args):
        # The sender computes the checksums: the bridge's input path drops IPv4 headers without one.
        tx = self.program([RATECHECK2, "--sender", "--netmapPort", "netmap:kva", "--tcpIfaceAddr", BACKUP_HERE,
                           "--srcIp", FRAMES_HERE, "--dstIp", FRAMES_THERE, "--dstEthAddr", self.hosts.mac,
                           "--nmResetWaitSec", "0", "--doChecksum", "true"] + RATE + cpus(2, 0) + list(args))
        tx.wait_for(lambda ls: any(LISTENING.match(l) for l in ls))
        listening = [m for m in (LISTENING.match(l) for l in tx.lines) if m]
        self.assertEqual(len(listening), 1, "\n".join(tx.lines))
        self.assertEqual(listening[0].group(1), BACKUP_HERE)
        return tx, int(listening[0].group(2))

    def flowing(self, rx, count, timeout=30.0):
        """Reads until `count` more report lines of rx have counted messages; fails the test otherwise."""
        lines = rx.wait_for(lambda ls: sum(1 for m in reports(ls) if int(m.group(3))) >= count, timeout=timeout)
        self.assertGreaterEqual(sum(1 for m in reports(lines) if int(m.group(3))), count, "\n".join(rx.lines))
        return lines

    def stop_clean_with_stderr(self, p):
        rc, out, err = p.stop()
        self.assertEqual(rc, 0, err)
        return p.lines + out.splitlines(), err

    def run_through(self, rx, *args, seconds=4):
        """A sender for `seconds` report lines of rx that count messages; returns rx's lines and standard error."""
        tx, _ = self.start_sender(*args)
        self.flowing(rx, seconds)
        self.stop_clean(tx)
        lines, err = self.stop_clean_with_stderr(rx)
        self.assertEqual(faults(lines), [], "\n".join(lines))
        # Nor a duplicate, the first period's first message included.
        self.assertEqual([m.group(0) for m in reports(lines) if int(m.group(8))], [], "\n".join(lines))
        self.assertGreater(sum(int(m.group(3)) for m in reports(lines)), 0)
        return lines, err

    def test_every_message_arrives_without_loss(self):
        lines, _ = self.run_through(self.start_receiver())
        self.assertEqual(sum(1 for l in lines if RECV_STARTED.match(l)), 1, "\n".join(lines))

    def test_every_message_arrives_once_and_in_order_through_the_ports_faults(self):
        # At msgSize 2000 every message is a train of attachment segments, repaired like any other record.
        for plan, args in (("rxDropPercent=1,seed=3", []), ("rxDropPercent=10,seed=5", []), ("rxDropEvery=7", []),
                           ("rxDropPercent=2,seed=7", ["--msgSize", "2000"])):
            with self.subTest(plan=plan, args=args):
                lines, err = self.run_through(self.start_receiver(*args, faults=plan), *args)
                self.assertIn("scripted faults on netmap:kvb: " + plan, err)
                self.assertGreater(repaired(lines), 0, "\n".join(lines))

    def test_every_message_arrives_once_and_in_order_through_nftables_loss(self):
        self.addCleanup(nft, self.hosts, "delete", "table", "bridge", TABLE)
        for args in (["add", "table", "bridge", TABLE],
                     ["add", "chain", "bridge", TABLE, "in", "{ type filter hook input priority 0; }"],
                     ["add", "rule", "bridge", TABLE, "in", "iifname", "kvb", "ip", "saddr", FRAMES_HERE, "udp",
                      "dport", "1234", "numgen", "random", "mod", "100", "<", "2", "counter", "drop"]):
            r = nft(self.hosts, *args)
            if r.returncode != 0:
                self.skipTest("nft %s: %s" % (" ".join(args), r.stderr))
        lines, _ = self.run_through(self.start_receiver(port="netmap:kvbr"))
        self.assertGreater(repaired(lines), 0, "\n".join(lines))
        listing = nft(self.hosts, "list", "chain", "bridge", TABLE, "in").stdout
        m = re.search(r"packets (\d+)", listing)
        self.assertGreater(int(m.group(1)) if m else 0, 0, "the rule dropped nothing: " + listing)

    def test_a_frame_without_dont_fragment_is_skipped_even_from_the_senders_address(self):
        rx = self.start_receiver()
        tx, _ = self.start_sender()
        self.flowing(rx, 2)
        # A message on the test's topic from the sender's frame address, unsequenced and numbered far beyond the
        # sender: read, it would show as missed messages, and every real one after it as out of order.
        forged = (FRAMES_THERE, 1234), wire.head("t", 16, wire.UNSEQUENCED, 1001) + struct.pack("<II", 8, 0xFFFFFF00)
        loose = veth.udp_socket(FRAMES_HERE, 0, dont_fragment=False)
        self.addCleanup(loose.close)
        loose.sendto(forged[1], forged[0])
        self.flowing(rx, 3)
        self.assertEqual(faults(rx.lines), [], "\n".join(rx.lines))
        # The same datagram with don't-fragment set is read: the first one did reach the receiver's port.
        strict = veth.udp_socket(FRAMES_HERE, 0)
        self.addCleanup(strict.close)
        strict.sendto(forged[1], forged[0])
        rx.wait_for(lambda ls: faults(ls), timeout=30)
        self.stop_clean(tx)
        lines = self.stop_clean(rx)
        self.assertNotEqual(faults(lines), [], "\n".join(lines))

    def test_a_killed_receiver_costs_the_other_nothing(self):
        kept = self.start_receiver(port="netmap:kvb", index=1)
        killed = self.start_receiver(port="netmap:kvbr", index=2)
        tx, _ = self.start_sender("--minRecvToStart", "2")
        self.flowing(kept, 2)
        self.flowing(killed, 1)
        killed.proc.kill()
        killed.proc.wait()
        self.flowing(kept, 3)
        self.stop_clean(tx)
        lines = self.stop_clean(kept)
        self.assertEqual(faults(lines), [], "\n".join(lines))

    def test_a_restarted_sender_is_taken_up_again(self):
        rx = self.start_receiver()
        first, first_port = self.start_sender()
        self.flowing(rx, 2)
        first.proc.kill()
        first.proc.wait()
        second, second_port = self.start_sender()
        self.assertNotEqual(first_port, second_port)
        restart = len(rx.lines)
        rx.wait_for(lambda ls: any(RECV_STARTED.match(l) and RECV_STARTED.match(l).group(1).endswith(
            ":%d" % second_port) for l in ls))
        # The new sender numbers from 0 again: out of order until it passes the last number seen, none missed.
        self.flowing(rx, 2)
        self.stop_clean(second)
        lines = self.stop_clean(rx)
        started = [m.group(1) for m in (RECV_STARTED.match(l) for l in lines) if m]
        self.assertEqual(started, ["%s:%d" % (BACKUP_HERE, first_port), "%s:%d" % (BACKUP_HERE, second_port)])
        self.assertEqual(faults(lines[:restart]), [])
        self.assertEqual([m.group(0) for m in reports(lines) if int(m.group(5))], [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    RATECHECK2 = args.bin
    net.run_cases([sys.argv[0]] + rest)
